#include "screens/RequestFailure.h"

#include "platform/text/Format.h"
#include "ui/Lang.h"

namespace parlivo::screens {

using services::HttpErrorCode::Timeout;
using services::HttpErrorCode::Unreadable;
using ui::Lang;

std::string RequestFailure::UnreachableLine() {
    return Lang::K("Cannot reach the server. Check the connection and try again.");
}

std::optional<std::string> RequestFailure::ExchangeLine(std::int32_t errorCode, const services::HttpFailureDetail& failure) {
    // A time-out also counts as unreachable in the detail: the code tells the two apart.
    if (errorCode == Timeout) return Lang::K("The server did not answer in time. Please try again.");
    if (failure.unreachable) return UnreachableLine();
    if (errorCode == Unreadable) return Lang::K("The server's answer could not be read. Please try again later.");
    return std::nullopt;
}

std::string RequestFailure::Line(std::int32_t errorCode, const services::HttpFailureDetail& failure, const std::string& otherwise) {
    if (auto line = ExchangeLine(errorCode, failure)) return *line;
    if (failure.status >= 500)
        return platform::text::Format(Lang::K("The server had a problem (status {0}). Please try again later."), failure.status);
    if (failure.status > 0) return platform::text::Format(Lang::K("The server refused the request (status {0})."), failure.status);
    return otherwise;
}

} // namespace parlivo::screens

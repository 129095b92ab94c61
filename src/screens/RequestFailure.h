#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "services/HttpResponse.h"

namespace parlivo::screens {

// Why a request to a server gave nothing, as the one short line a screen shows its user, in
// the interface language. The details (codes, the transport's words) belong in the log.
struct RequestFailure {
    // No connection could be made, or the exchange broke.
    static std::string UnreachableLine();
    // The exchange itself failed: no connection, no answer in time, or an answer that could
    // not be read. Nothing when an answer came and was read (the server refused).
    static std::optional<std::string> ExchangeLine(std::int32_t errorCode, const services::HttpFailureDetail& failure);
    // ExchangeLine, or for a refusal the server's status; otherwise when there is neither.
    static std::string Line(std::int32_t errorCode, const services::HttpFailureDetail& failure, const std::string& otherwise);

    template <typename T>
    static std::string Line(const services::HttpResponse<T>& r, const std::string& otherwise) {
        return Line(r.errorCode, r.failure, otherwise);
    }
};

} // namespace parlivo::screens

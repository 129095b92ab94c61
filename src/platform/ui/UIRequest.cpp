/*
 * Takes request targets, cookies and origins apart and judges them, using just the arguments and
 * no shared state.
 */
#include "platform/ui/UIRequest.h"

#include "platform/Asio.h"
#include "platform/http/HttpText.h"

namespace parlivo::platform::ui {

std::string_view QueryOf(std::string_view target) {
    auto q = target.find('?');
    return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

// Cuts the query off before decoding, so an encoded question mark stays in the path: /a%3Fb?x=1
// gives /a?b.
std::string RequestPath(std::string_view target) { return http::UrlDecode(target.substr(0, target.find('?'))); }

bool PlainPath(std::string_view path) {
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f || c == '\\') return false;
    }
    return true;
}

bool LoopbackPeer(const std::string& peer) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(peer, ec);
    // Text that does not parse as an address counts as not loopback, which is the stricter answer
    // for ForeignPart.
    return !ec && address.is_loopback();
}

std::string PairingCodeOf(std::string_view target, std::string_view cookie) {
    auto given = http::QueryValue(QueryOf(target), "code");
    // The cookie is a fallback, so a newly typed code overrides an outdated stored one.
    if (given.empty()) given = http::CookieValue(cookie, "parlivo_code");
    return given;
}

const char* ForeignPart(const PageOrigin& own, const RequestOrigin& request, const std::string& peer,
                        const std::string& local) {
    if (!own.HostAllowed(request.host, local)) return "Host";
    if (request.hasOrigin && !own.OriginAllowed(request.origin, local)) return "Origin";
    if (!request.hasOrigin && request.upgrade && !LoopbackPeer(peer)) return "Origin";
    return nullptr;
}

} // namespace parlivo::platform::ui

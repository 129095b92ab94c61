#pragma once
// How the UI host reads the parts of a request that come from outside: the target (path
// and query), the pairing code in the query or the cookie, and whose page the Host and
// Origin headers name. Kept apart from the connection code so that every decision on a
// request can be exercised without a socket.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/ui/PageOrigin.h"

namespace parlivo::platform::ui {

// Limits of one request read by the UI host.
inline constexpr std::size_t kRequestHeaderLimit = 16 * 1024;
inline constexpr std::size_t kRequestBodyLimit = 64 * 1024;

// The query of a request target, without the "?"; "" when there is none.
std::string_view QueryOf(std::string_view target);

// The decoded path of a request target (the part before the query).
std::string RequestPath(std::string_view target);

// Whether a decoded path can name a file of ours: no control characters (NUL included) and
// no backslashes.
bool PlainPath(std::string_view path);

// Whether the peer's address (as text) is a loopback address.
bool LoopbackPeer(const std::string& peer);

// The pairing code a request carries: the "code" query parameter, else the parlivo_code
// cookie; "" when it carries none.
std::string PairingCodeOf(std::string_view target, std::string_view cookie);

// Which header makes a request not the app's own page's: "Host" or "Origin", or nullptr
// when the request may go on. A client that is not a browser (no Origin) may open the
// page's socket only from this machine.
struct RequestOrigin {
    std::string_view host;
    std::string_view origin;
    bool hasOrigin = false;
    bool upgrade = false;
};
const char* ForeignPart(const PageOrigin& own, const RequestOrigin& request, const std::string& peer,
                        const std::string& local);

} // namespace parlivo::platform::ui

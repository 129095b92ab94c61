/*
 * Decides by comparing text whether a request names the app. OriginAllowed checks and strips the
 * scheme, then leaves the rest to HostAllowed, which ignores case and compares address and port
 * together.
 */
#include "platform/ui/PageOrigin.h"

#include <algorithm>
#include <cctype>

namespace parlivo::platform::ui {
namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Brackets keep the colons of an IPv6 address apart from the port: "::1" with port 8080 gives
// "[::1]:8080".
std::string Authority(const std::string& address, int port) {
    bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// These mean listening on all interfaces and are no address to compare a Host with.
bool Wildcard(const std::string& address) { return address.empty() || address == "0.0.0.0" || address == "::"; }

} // namespace

bool PageOrigin::HostAllowed(std::string_view host, const std::string& local) const {
    auto h = Lower(host);
    for (const char* loop : {"127.0.0.1", "localhost", "::1"}) {
        if (h == Authority(loop, _port)) return true;
    }
    if (!Wildcard(_listen) && h == Lower(Authority(_listen, _port))) return true;
    return !local.empty() && !Wildcard(local) && h == Lower(Authority(local, _port));
}

bool PageOrigin::OriginAllowed(std::string_view origin, const std::string& local) const {
    std::string_view scheme = _secure ? "https://" : "http://";
    if (origin.substr(0, scheme.size()) != scheme) return false;
    auto rest = origin.substr(scheme.size());
    // Drops one closing slash, since Authority gives none.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    return HostAllowed(rest, local);
}

} // namespace parlivo::platform::ui

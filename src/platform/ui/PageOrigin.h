#pragma once
#include <string>
#include <string_view>

namespace parlivo::platform::ui {

// Whose requests the UI host takes. Loopback is reachable from any web site the user
// visits, so a request must name the app itself: Host one of the addresses it serves
// (127.0.0.1, localhost, [::1], its listen address or the address the client connected
// to, always with the port), and Origin, when a browser sends one, the app's own page.
class PageOrigin {
public:
    PageOrigin(bool secure, int port, std::string listen) : _secure(secure), _port(port), _listen(std::move(listen)) {}

    // local: the address the connection arrived at, as text.
    bool HostAllowed(std::string_view host, const std::string& local) const;
    bool OriginAllowed(std::string_view origin, const std::string& local) const;

private:
    bool _secure;
    int _port;
    std::string _listen;
};

} // namespace parlivo::platform::ui

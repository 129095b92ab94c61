#include "platform/ui/UIHostHttp.h"

namespace parlivo::platform::ui {

bool UIHost::Impl::Authorized(std::string_view target, std::string_view cookie) const {
    if (!secure) return true;
    return platform::http::SameSecret(platform::http::QueryValue(QueryOf(target), "code"), code) ||
           platform::http::SameSecret(platform::http::CookieValue(cookie, "parlivo_code"), code);
}

asio::awaitable<void> UIHost::Impl::ServePlain(asio::ip::tcp::socket socket, std::string peer) {
    return ServeConnection(shared_from_this(), boost::beast::tcp_stream(std::move(socket)), std::move(peer));
}

} // namespace parlivo::platform::ui

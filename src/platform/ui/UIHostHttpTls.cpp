/*
 * Wraps an accepted socket in TLS and serves it; tls must be set beforehand, as it is dereferenced
 * here.
 */
#include "platform/ui/UIHostHttp.h"

namespace parlivo::platform::ui {

asio::awaitable<void> UIHost::Impl::ServeTls(asio::ip::tcp::socket socket, std::string peer) {
    return ServeConnection(shared_from_this(), TlsStream(boost::beast::tcp_stream(std::move(socket)), *tls), std::move(peer));
}

} // namespace parlivo::platform::ui

// The UI host's connection over TLS (any address but loopback).
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/ui/PageTransport.h"

namespace parlivo::platform::ui {

namespace {

namespace beast = boost::beast;

// Asio's own TLS stream: Beast's ssl_stream adds write coalescing that the page does not
// need and that costs much compiling.
class TlsPageTransport final : public PageTransport {
public:
    TlsPageTransport(asio::ip::tcp::socket socket, asio::ssl::context& tls)
        : _tls(beast::tcp_stream(std::move(socket)), tls) {}

    void ReadSome(asio::mutable_buffer buffer, PageCompletion done) override {
        _tls.async_read_some(buffer, std::move(done));
    }
    void WriteSome(std::span<const asio::const_buffer> buffers, PageCompletion done) override {
        _tls.async_write_some(buffers, std::move(done));
    }
    void Handshake(PageCompletion done) override {
        _tls.async_handshake(asio::ssl::stream_base::server,
                             [done = std::move(done)](const boost::system::error_code& ec) mutable { done(ec, 0); });
    }
    void Teardown(PageCompletion done) override {
        // Beast's overload for this stream is found by argument-dependent lookup.
        using beast::websocket::async_teardown;
        async_teardown(beast::role_type::server, _tls,
                       [done = std::move(done)](const beast::error_code& ec) mutable { done(ec, 0); });
    }
    beast::tcp_stream& Tcp() override { return _tls.next_layer(); }

private:
    asio::ssl::stream<beast::tcp_stream> _tls;
};

} // namespace

std::unique_ptr<PageTransport> MakeTlsPageTransport(asio::ip::tcp::socket socket, asio::ssl::context& tls) {
    return std::make_unique<TlsPageTransport>(std::move(socket), tls);
}

} // namespace parlivo::platform::ui

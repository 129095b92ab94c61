// The UI host's connection over plain TCP (a loopback address).
#include <boost/beast/websocket/teardown.hpp>

#include "platform/ui/PageTransport.h"

namespace parlivo::platform::ui {

namespace {

namespace beast = boost::beast;

// Reads and writes go straight to the TCP stream, so one call may move fewer bytes than the
// buffers hold; the caller has to ask again for the rest.
class PlainPageTransport final : public PageTransport {
public:
    explicit PlainPageTransport(asio::ip::tcp::socket socket) : _tcp(std::move(socket)) {}

    void ReadSome(asio::mutable_buffer buffer, PageCompletion done) override {
        _tcp.async_read_some(buffer, std::move(done));
    }
    void WriteSome(std::span<const asio::const_buffer> buffers, PageCompletion done) override {
        _tcp.async_write_some(buffers, std::move(done));
    }
    void Handshake(PageCompletion done) override {
        // Plain TCP has nothing to negotiate, so this reports success and zero bytes. Posting it
        // keeps done from running inside the call to Handshake, as with a real asynchronous step.
        asio::post(_tcp.get_executor(), [done = std::move(done)]() mutable { done({}, 0); });
    }
    void Teardown(PageCompletion done) override {
        // Beast's overload for this stream is found by argument-dependent lookup.
        using beast::websocket::async_teardown;
        // The role matters because the two ends of a WebSocket close TCP in a different order.
        async_teardown(beast::role_type::server, _tcp,
                       [done = std::move(done)](const beast::error_code& ec) mutable { done(ec, 0); });
    }
    beast::tcp_stream& Tcp() override { return _tcp; }

private:
    beast::tcp_stream _tcp;
};

} // namespace

std::unique_ptr<PageTransport> MakePlainPageTransport(asio::ip::tcp::socket socket) {
    return std::make_unique<PlainPageTransport>(std::move(socket));
}

} // namespace parlivo::platform::ui

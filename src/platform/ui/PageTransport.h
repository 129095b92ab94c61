#pragma once
// The connection under the UI host's HTTP and WebSocket code: plain TCP on loopback, TLS on
// any other address. The code above talks to it through this interface only (by way of
// PageStream), so Beast's HTTP and WebSocket code is compiled once and not once for each
// kind of connection; each kind compiles its own few operations, in a file of its own.
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "platform/Asio.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace parlivo::platform::ui {

// The completion of one operation of a transport: an error (or none) and the bytes moved.
// Holds any handler that can be called so; called once, and it may be moved, not copied.
class PageCompletion {
public:
    template <class Handler>
    explicit PageCompletion(Handler handler) : _handler(std::make_unique<Of<Handler>>(std::move(handler))) {}

    void operator()(const boost::system::error_code& error, std::size_t bytes) {
        auto handler = std::move(_handler);
        handler->Call(error, bytes);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void Call(const boost::system::error_code& error, std::size_t bytes) = 0;
    };
    template <class Handler>
    struct Of final : Base {
        explicit Of(Handler h) : handler(std::move(h)) {}
        void Call(const boost::system::error_code& error, std::size_t bytes) override { std::move(handler)(error, bytes); }
        Handler handler;
    };
    std::unique_ptr<Base> _handler;
};

class PageTransport {
public:
    virtual ~PageTransport() = default;

    // Reads what has come, at most buffer's size. One read and one write may be under way at
    // the same time; the buffers must last until the completion.
    virtual void ReadSome(asio::mutable_buffer buffer, PageCompletion done) = 0;
    // Writes a first part of buffers (TLS: of the first buffer).
    virtual void WriteSome(std::span<const asio::const_buffer> buffers, PageCompletion done) = 0;
    // The server's side of the TLS handshake; over plain TCP there is none, and done is
    // called at once (from the executor, not from within this call).
    virtual void Handshake(PageCompletion done) = 0;
    // The end of a WebSocket connection once its close frames are through: TLS shuts down,
    // plain TCP shuts down sending and reads until the peer closes.
    virtual void Teardown(PageCompletion done) = 0;
    // The TCP connection under it all: deadlines, cancelling, closing and its addresses.
    virtual boost::beast::tcp_stream& Tcp() = 0;
};

std::unique_ptr<PageTransport> MakePlainPageTransport(asio::ip::tcp::socket socket);
// The context must outlive the transport (the UI host keeps it until it stops).
std::unique_ptr<PageTransport> MakeTlsPageTransport(asio::ip::tcp::socket socket, asio::ssl::context& tls);

} // namespace parlivo::platform::ui

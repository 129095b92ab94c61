#pragma once
// The one stream type that the UI host's HTTP and WebSocket code runs on, whichever
// transport is under it. It has what Beast asks of a stream (an executor, reads and writes
// of some bytes, a way to close it and to end a WebSocket connection) and hands each
// operation to the transport with its handler type erased, so Beast's operations are
// compiled once, over this type.
#include <array>
#include <memory>
#include <string>
#include <utility>

#include <boost/beast/core/role.hpp>

#include "platform/ui/PageTransport.h"

namespace parlivo::platform::ui {

class PageStream {
public:
    using executor_type = asio::any_io_executor;
    using Signature = void(boost::system::error_code, std::size_t);

    explicit PageStream(std::unique_ptr<PageTransport> transport) : _transport(std::move(transport)) {}

    executor_type get_executor() { return _transport->Tcp().get_executor(); }
    PageTransport& Transport() { return *_transport; }
    boost::beast::tcp_stream& Tcp() { return _transport->Tcp(); }

    // Reads into the first buffer that has room: a read of some bytes may read fewer.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        asio::mutable_buffer first;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            first = *it;
            if (first.size() > 0) break;
        }
        return asio::async_initiate<Token, Signature>(
            [this, first](auto handler) { _transport->ReadSome(first, PageCompletion(std::move(handler))); }, token);
    }

    // Writes from the first few buffers (a WebSocket frame's header and payload, an HTTP
    // message's header and body) in one call, so that a small header is not sent alone.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        std::size_t count = 0;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && count < _writing.size(); ++it) {
            asio::const_buffer b = *it;
            if (b.size() > 0) _writing[count++] = b;
        }
        return asio::async_initiate<Token, Signature>(
            [this, count](auto handler) {
                _transport->WriteSome(std::span<const asio::const_buffer>(_writing.data(), count),
                                      PageCompletion(std::move(handler)));
            },
            token);
    }

    template <class Token>
    auto async_handshake(Token&& token) {
        return asio::async_initiate<Token, Signature>(
            [this](auto handler) { _transport->Handshake(PageCompletion(std::move(handler))); }, token);
    }

private:
    std::unique_ptr<PageTransport> _transport;
    // The buffers of the write under way (at most one is, as Beast writes one at a time).
    std::array<asio::const_buffer, 8> _writing;
};

// The address the connection came in on, empty when it is gone.
inline std::string LocalAddress(PageStream& stream) {
    boost::system::error_code ec;
    auto ep = stream.Tcp().socket().local_endpoint(ec);
    return ec ? std::string() : ep.address().to_string();
}

// Found by Beast (argument-dependent lookup): a WebSocket's time-out closes the connection.
inline void beast_close_socket(PageStream& stream) { stream.Tcp().close(); }

// Found by Beast: the end of a WebSocket connection once the close frames are through.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type, PageStream& stream, TeardownHandler&& handler) {
    stream.Transport().Teardown(PageCompletion(
        [h = std::forward<TeardownHandler>(handler)](const boost::system::error_code& ec, std::size_t) mutable {
            std::move(h)(ec);
        }));
}

} // namespace parlivo::platform::ui

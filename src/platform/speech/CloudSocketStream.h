#pragma once
// What the two kinds of translation socket share: reads, writes and the end of a
// connection over a Beast WebSocket stream. Included by the socket files only.
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/speech/CloudSocket.h"

namespace parlivo::platform::speech {

template <class Stream>
class CloudSocketStream : public CloudSocket {
public:
    template <class... Args>
    explicit CloudSocketStream(Args&&... args) : _ws(std::forward<Args>(args)...) {}

    asio::awaitable<Frame> Read() override;
    asio::awaitable<boost::system::error_code> Write(std::string data, bool binary) override;
    void Cancel() override {
        _canceled = true;
        boost::beast::get_lowest_layer(_ws).cancel();
    }

protected:
    // An open's step that ended well still ends the open when Cancel came between the steps
    // (Cancel only ends what is under way).
    bool Proceed(boost::system::error_code& error) const {
        if (!error && _canceled) error = asio::error::operation_aborted;
        return !error;
    }

    // The upgrade, once the transport is connected (and secured).
    asio::awaitable<Opened> Upgrade(const std::string& hostHeader, const std::string& target, const Headers& headers,
                                    std::size_t maxMessageBytes);

    boost::beast::websocket::stream<Stream> _ws;
    bool _canceled = false;
};

// Out of the class, so that a file may leave their instantiation to another (an extern
// template), which keeps each file's compiler memory down.
template <class Stream>
auto CloudSocketStream<Stream>::Read() -> asio::awaitable<Frame> {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    co_await _ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    Frame frame;
    if (ec == websocket::error::closed) {
        frame.end = Frame::End::Closed;
        frame.closeCode = static_cast<int>(_ws.reason().code);
        frame.closeReason = _ws.reason().reason.c_str();
    } else if (ec == websocket::error::message_too_big || ec == beast::http::error::body_limit) {
        frame.end = Frame::End::TooBig;
    } else if (ec) {
        frame.end = Frame::End::Broken;
        frame.error = ec.message();
    } else {
        frame.data = beast::buffers_to_string(buffer.data());
        frame.text = _ws.got_text();
    }
    co_return frame;
}

template <class Stream>
asio::awaitable<boost::system::error_code> CloudSocketStream<Stream>::Write(std::string data, bool binary) {
    boost::system::error_code ec;
    _ws.binary(binary);
    co_await _ws.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

template <class Stream>
auto CloudSocketStream<Stream>::Upgrade(const std::string& hostHeader, const std::string& target, const Headers& headers,
                                   std::size_t maxMessageBytes) -> asio::awaitable<Opened> {
    namespace websocket = boost::beast::websocket;
    Opened opened;
    if (!Proceed(opened.error)) co_return opened;
    _ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::response_type response;
    co_await _ws.async_handshake(response, hostHeader, target, asio::redirect_error(asio::use_awaitable, opened.error));
    // Beast's response starts as 200: only a declined upgrade carries the service's status.
    if (opened.error == websocket::error::upgrade_declined) {
        opened.status = static_cast<int>(response.result_int());
        opened.reason = std::string(response.reason());
        opened.body = response.body();
    }
    if (Proceed(opened.error)) {
        boost::beast::get_lowest_layer(_ws).expires_never();
        _ws.read_message_max(maxMessageBytes);
    }
    co_return opened;
}

} // namespace parlivo::platform::speech

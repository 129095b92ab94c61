#pragma once
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "platform/Asio.h"

namespace parlivo::devserver {

// The body of an answer sent as it forms (server-sent events). A producer on any thread
// hands pieces over with Push and ends with Finish; the connection's writer, on the
// server's thread, takes them in order with Next. Everything it keeps is touched on that
// thread only: Push and Finish post there.
class BodyStream : public std::enable_shared_from_this<BodyStream> {
public:
    explicit BodyStream(asio::any_io_executor executor) : _executor(executor), _ready(executor) {}

    void Push(std::string piece) {
        asio::post(_executor, [self = shared_from_this(), piece = std::move(piece)]() mutable {
            self->_pieces.push_back(std::move(piece));
            self->_ready.cancel();
        });
    }
    void Finish() {
        asio::post(_executor, [self = shared_from_this()] {
            self->_finished = true;
            self->_ready.cancel();
        });
    }

    // The next piece; nothing once finished and drained. With no piece for idle, it gives
    // keepAlive instead, so that a client waiting in the queue sees the connection live.
    asio::awaitable<std::optional<std::string>> Next(std::chrono::milliseconds idle, std::string keepAlive) {
        while (_pieces.empty() && !_finished) {
            _ready.expires_after(idle);
            boost::system::error_code ec;
            co_await _ready.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (!ec && _pieces.empty() && !_finished) co_return keepAlive; // the idle time passed
        }
        if (_pieces.empty()) co_return std::nullopt;
        std::string piece = std::move(_pieces.front());
        _pieces.pop_front();
        co_return piece;
    }

private:
    asio::any_io_executor _executor;
    asio::steady_timer _ready;
    std::deque<std::string> _pieces;
    bool _finished = false;
};

} // namespace parlivo::devserver

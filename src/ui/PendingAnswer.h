#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/Asio.h"

namespace parlivo::ui {

// The answer a pop-up hands back when it closes: one coroutine waits for it, the pop-up
// completes it once. The waiter resumes from the executor's queue, never inside the
// pop-up's own callback, so the pop-up may close itself right after completing.
template <typename T>
class PendingAnswer {
public:
    asio::awaitable<T> Wait() {
        if (_early) co_return *std::exchange(_early, std::nullopt);
        co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
            [this](auto handler) {
                auto h = std::make_shared<decltype(handler)>(std::move(handler));
                _complete = [h](T value) {
                    auto ex = asio::get_associated_executor(*h);
                    asio::post(ex, [h, value = std::move(value)]() mutable { (*h)(std::move(value)); });
                };
            },
            asio::use_awaitable);
    }

    // Later calls are ignored; a completion before Wait is kept for it.
    void Complete(T value) {
        if (_done) return;
        _done = true;
        if (_complete) {
            auto complete = std::exchange(_complete, nullptr);
            complete(std::move(value));
        } else {
            _early = std::move(value);
        }
    }
    bool Done() const { return _done; }

private:
    std::function<void(T)> _complete;
    std::optional<T> _early;
    bool _done = false;
};

} // namespace parlivo::ui

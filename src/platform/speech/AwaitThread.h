#pragma once
#include <functional>
#include <memory>
#include <utility>

#include "platform/Asio.h"
#include "platform/engine/CompletionTarget.h"

namespace parlivo::platform::speech {

// Awaits an operation that completes on another thread: start receives a completion
// function that may be called from any thread, exactly once; the coroutine resumes on
// its own executor. A completion that comes after that executor's io_context was
// destroyed finds nothing to resume: the context unwound the coroutine when it went.
template <typename T>
asio::awaitable<T> AwaitCompletion(std::function<void(std::function<void(T)>)> start) {
    auto executor = co_await asio::this_coro::executor;
    T result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
        [executor](auto handler, std::function<void(std::function<void(T)>)> begin) {
            // The target owns the waiting coroutine: if the context goes first, its shutdown
            // unwinds the coroutine and the completion finds nothing to resume.
            auto target = std::make_shared<engine::CompletionTarget<T>>(
                executor, [handler = std::move(handler)](T value) mutable { std::move(handler)(std::move(value)); });
            begin([target](T value) { target->Post(std::move(value)); });
        },
        asio::use_awaitable, std::move(start));
    co_return result;
}

} // namespace parlivo::platform::speech

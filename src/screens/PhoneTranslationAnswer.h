#pragma once
#include <memory>
#include <optional>

#include "platform/Asio.h"

namespace parlivo::screens {

// A pending answer of a sub-view (the region picker, the history list): the caller awaits
// it, the sub-view completes it once; a sub-view that goes without answering completes it
// with nothing. Main thread only.
template <typename T>
class PhoneTranslationAnswer {
public:
    void Complete(std::optional<T> value) {
        if (_done) return;
        _done = true;
        _value = std::move(value);
        if (_waiter) _waiter->cancel();
    }
    bool Done() const { return _done; }

    static asio::awaitable<std::optional<T>> Await(std::shared_ptr<PhoneTranslationAnswer> answer) {
        if (!answer->_done) {
            answer->_waiter = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor,
                                                                   asio::steady_timer::time_point::max());
            boost::system::error_code ec;
            co_await answer->_waiter->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            answer->_waiter.reset();
        }
        co_return answer->_value;
    }

private:
    bool _done = false;
    std::optional<T> _value;
    std::unique_ptr<asio::steady_timer> _waiter;
};

} // namespace parlivo::screens

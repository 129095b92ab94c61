#pragma once
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/Asio.h"

namespace parlivo::platform::engine {

// Where a completion computed on another thread goes back to: an executor whose io_context
// keeps running while the completion is outstanding (tracked work), and which may be
// destroyed before the completion comes (a program quitting with a request in flight).
// The context's lifetime service is shut down first thing when the context is destroyed,
// under the lock a delivery holds, so a completion is either posted (and then run or
// discarded by the context) or never touches the context at all.
class CompletionTarget {
public:
    CompletionTarget() = default;
    explicit CompletionTarget(asio::any_io_executor executor) {
        if (!executor) return;
        auto& context = asio::query(executor, asio::execution::context);
        _life = asio::use_service<Life>(context).state;
        _executor = std::make_unique<asio::any_io_executor>(
            asio::prefer(std::move(executor), asio::execution::outstanding_work.tracked));
    }
    CompletionTarget(CompletionTarget&&) noexcept = default;
    CompletionTarget& operator=(CompletionTarget&& other) noexcept {
        if (this != &other) {
            Release();
            _executor = std::move(other._executor);
            _life = std::move(other._life);
        }
        return *this;
    }
    CompletionTarget(const CompletionTarget&) = delete;
    CompletionTarget& operator=(const CompletionTarget&) = delete;
    ~CompletionTarget() { Release(); }

    explicit operator bool() const { return _executor != nullptr; }

    // Posts fn to the executor and gives up the tracked work. Returns false, and leaves fn
    // and the executor untouched (leaked), when the context is gone: destroying either could
    // reach back into that context (fn may hold a suspended coroutine of it).
    template <typename F>
    bool Post(F&& fn) {
        if (!_executor) return false;
        std::lock_guard lock(_life->mutex);
        if (!_life->alive) {
            (void)_executor.release();
            (void)new std::decay_t<F>(std::forward<F>(fn));
            return false;
        }
        asio::post(*_executor, std::forward<F>(fn));
        _executor.reset();
        return true;
    }

    // Gives up the tracked work without posting anything.
    void Release() {
        if (!_executor) return;
        std::lock_guard lock(_life->mutex);
        if (_life->alive) {
            _executor.reset();
        } else {
            (void)_executor.release(); // its context is gone: leave it untouched
        }
    }

private:
    class Life final : public asio::execution_context::service {
    public:
        static inline asio::execution_context::id id;
        struct State {
            std::mutex mutex;
            bool alive = true;
        };
        explicit Life(asio::execution_context& context)
            : asio::execution_context::service(context), state(std::make_shared<State>()) {}
        std::shared_ptr<State> state;

    private:
        void shutdown() override {
            std::lock_guard lock(state->mutex);
            state->alive = false;
        }
    };

    std::unique_ptr<asio::any_io_executor> _executor;
    std::shared_ptr<Life::State> _life;
};

} // namespace parlivo::platform::engine

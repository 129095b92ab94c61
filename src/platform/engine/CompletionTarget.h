#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "platform/Asio.h"

namespace parlivo::platform::engine {

namespace completion_detail {

// What every held completion of one io_context shares with that context: while the context
// lives, the held completions are registered here; when it shuts down (first thing in its
// destruction, while its queue still exists) it takes every completion still held and
// destroys it there, so a suspended coroutine waiting on one is unwound by its own context
// like any other pending operation, and nothing is left for the other thread to touch.
struct Entry {
    virtual ~Entry() = default;
    // Destroys the completion and the tracked executor; called under the state's lock.
    virtual void Drop() = 0;
    // The tracked executor: keeps the context's run() going while the completion is held.
    std::unique_ptr<asio::any_io_executor> executor;
};

struct State {
    std::recursive_mutex mutex; // recursive: destroying a completion may release another one
    bool alive = true;
    std::unordered_set<Entry*> held;
};

class Life final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit Life(asio::execution_context& context)
        : asio::execution_context::service(context), state(std::make_shared<State>()) {}
    std::shared_ptr<State> state;

private:
    void shutdown() override {
        std::lock_guard lock(state->mutex);
        state->alive = false;
        // One at a time: destroying one completion may release another of this context.
        while (!state->held.empty()) {
            Entry* entry = *state->held.begin();
            state->held.erase(state->held.begin());
            entry->Drop();
        }
    }
};

} // namespace completion_detail

// A completion computed on another thread and run on the executor it was made for: an
// io_context's executor that keeps running while the completion is held (tracked work),
// and which may be destroyed before the result comes (a program quitting with a request in
// flight). Post hands the result over from any thread; when the context has gone by then,
// the completion was already destroyed by the context's own shutdown and Post does nothing.
// Args are the completion's arguments; fn is any movable callable taking them.
template <typename... Args>
class CompletionTarget {
public:
    CompletionTarget() = default;
    template <typename F>
    CompletionTarget(asio::any_io_executor executor, F&& fn) {
        if (!executor) return;
        auto& context = asio::query(executor, asio::execution::context);
        _state = asio::use_service<completion_detail::Life>(context).state;
        auto held = std::make_unique<Held<std::decay_t<F>>>(std::forward<F>(fn));
        held->executor = std::make_unique<asio::any_io_executor>(
            asio::prefer(std::move(executor), asio::execution::outstanding_work.tracked));
        std::lock_guard lock(_state->mutex);
        if (!_state->alive) return; // made during the context's own shutdown: never runs
        _state->held.insert(held.get());
        _held = std::move(held);
    }
    CompletionTarget(CompletionTarget&&) noexcept = default;
    CompletionTarget& operator=(CompletionTarget&& other) noexcept {
        if (this != &other) {
            Release();
            _held = std::move(other._held);
            _state = std::move(other._state);
        }
        return *this;
    }
    CompletionTarget(const CompletionTarget&) = delete;
    CompletionTarget& operator=(const CompletionTarget&) = delete;
    ~CompletionTarget() { Release(); }

    // True while a completion is held (made for a live context and not yet posted).
    explicit operator bool() const { return _held != nullptr; }

    // Posts the completion with args to its executor and gives up the tracked work. Returns
    // false when there is nothing to post: the context is gone, or it was posted already.
    bool Post(Args... args) {
        if (!_state) return false;
        std::lock_guard lock(_state->mutex);
        if (!_held || !_held->executor) return false;
        _state->held.erase(_held.get());
        auto held = std::move(_held);
        auto executor = std::move(held->executor);
        asio::post(*executor, [held = std::move(held), args = std::make_tuple(std::move(args)...)]() mutable {
            std::apply([&held](auto&&... a) { held->Call(std::forward<decltype(a)>(a)...); }, std::move(args));
        });
        executor.reset();
        return true;
    }

    // Destroys the completion unrun and gives up the tracked work; when the context is
    // gone, its shutdown did that already.
    void Release() {
        if (!_state) return;
        std::lock_guard lock(_state->mutex);
        if (!_held) return;
        _state->held.erase(_held.get());
        _held.reset(); // under the lock: the context cannot shut down meanwhile
    }

private:
    struct Callable : completion_detail::Entry {
        virtual void Call(Args... args) = 0;
    };
    template <typename F>
    struct Held final : Callable {
        template <typename G>
        explicit Held(G&& g) : fn(std::forward<G>(g)) {}
        std::optional<F> fn;
        void Call(Args... args) override { (*fn)(std::move(args)...); }
        void Drop() override {
            fn.reset();
            this->executor.reset();
        }
    };

    std::unique_ptr<Callable> _held;
    std::shared_ptr<completion_detail::State> _state;
};

} // namespace parlivo::platform::engine

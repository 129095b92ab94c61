#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "platform/Asio.h"

namespace parlivo::screens {

// The timed waits of one view. Closing the view ends every pending wait at once, so no timer
// outlives the view; a wait answers false when it was ended that way. The coroutine that
// waited holds the shared state, not the view, and must not touch the view after false.
class PhoneTranslationWaits {
public:
    struct State {
        bool closed = false;
        std::map<asio::steady_timer*, std::uint64_t> waiters; // with the player's timer id
    };
    PhoneTranslationWaits();
    ~PhoneTranslationWaits();

    // Waits for seconds of frame time on the main thread; true when they passed.
    static asio::awaitable<bool> Wait(std::shared_ptr<State> state, double seconds);
    std::shared_ptr<State> Share() const { return _state; }

    // Ends every pending wait; later waits end at once.
    void Close();
    bool Closed() const;
    std::size_t Pending() const;

private:
    std::shared_ptr<State> _state;
};

} // namespace parlivo::screens

/*
 * Lets a coroutine wait for a time that closing can cut short. Wait() parks on a timer that the
 * player's callback or Close() cancels, and the shared State lists the parked timers.
 */
#include "screens/PhoneTranslationWaits.h"

#include <map>

#include "platform/engine/Player.h"

namespace parlivo::screens {

PhoneTranslationWaits::PhoneTranslationWaits() : _state(std::make_shared<State>()) {}

PhoneTranslationWaits::~PhoneTranslationWaits() { Close(); }

asio::awaitable<bool> PhoneTranslationWaits::Wait(std::shared_ptr<State> state, double seconds) {
    if (!state || state->closed) co_return false;
    auto* player = platform::engine::Player::Current();
    if (!player) co_return false;
    // The timer is set to the latest possible time, so it is cancel() that wakes the coroutine;
    // elapsed tells which side called it.
    asio::steady_timer waiter(player->Io(), asio::steady_timer::time_point::max());
    bool elapsed = false;
    auto id = player->After(seconds, [&waiter, &elapsed] {
        elapsed = true;
        waiter.cancel();
    });
    state->waiters.emplace(&waiter, id);
    boost::system::error_code ec;
    co_await waiter.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    state->waiters.erase(&waiter);
    if (auto* p = platform::engine::Player::Current()) p->Cancel(id);
    // Closing between the callback and the resumption still gives false.
    co_return elapsed && !state->closed;
}

void PhoneTranslationWaits::Close() {
    _state->closed = true;
    auto* player = platform::engine::Player::Current();
    for (auto& [waiter, id] : _state->waiters) {
        if (player) player->Cancel(id);
        waiter->cancel();
    }
}

bool PhoneTranslationWaits::Closed() const { return _state->closed; }

std::size_t PhoneTranslationWaits::Pending() const { return _state->waiters.size(); }

} // namespace parlivo::screens

#pragma once
#include <chrono>
#include <functional>
#include <thread>

#include "platform/engine/Player.h"
#include "platform/http/HttpClient.h"

namespace parlivo::test {

// Steps frames until done or the watchdog's real time runs out; true when done. Network
// answers from real sockets arrive in real time, so the loop yields a little between frames.
inline bool StepUntil(platform::engine::Player& player, const std::function<bool()>& done, double seconds = 10) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        player.StepFrame();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline void SettleRequests(platform::engine::Player& player) {
    StepUntil(player, [] { return platform::http::HttpClient::Instance().InFlight() == 0; }, 5);
    player.StepFor(0.05);
}

} // namespace parlivo::test

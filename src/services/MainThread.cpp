#include "services/MainThread.h"

#include "platform/engine/MainThreadDispatcher.h"
#include "platform/engine/Player.h"

namespace parlivo::services {

void RunOnMainThread(std::function<void()> action) {
    auto* player = platform::engine::Player::Current();
    if (player && player->IsMainThread()) {
        action();
    } else if (platform::engine::MainThreadDispatcher::Exists()) {
        platform::engine::MainThreadDispatcher::Instance().Enqueue(std::move(action));
    } else if (player) {
        asio::post(player->Executor(), std::move(action));
    }
}

} // namespace parlivo::services

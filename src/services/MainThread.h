#pragma once
#include <functional>

namespace parlivo::services {

// Runs action on the main thread: at once when called there, else queued for it (the
// dispatcher's queue, or the player's executor before the dispatcher exists). Without a
// player there is no main thread, and the action is dropped. Any thread.
void RunOnMainThread(std::function<void()> action);

} // namespace parlivo::services

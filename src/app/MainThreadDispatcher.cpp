#include "app/MainThreadDispatcher.h"

#include <stdexcept>

#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "platform/engine/SceneObject.h"
#include "platform/text/Format.h"

namespace parlivo::app {

using platform::Log;
using platform::engine::Player;
using platform::engine::SceneObject;
using platform::text::Format;

MainThreadDispatcher& MainThreadDispatcher::Instance() {
    if (instance) return *instance;
    auto* player = Player::Current();
    if (!player || !player->IsMainThread()) {
        // Scene objects can only be made on the main thread; start-up creates the
        // dispatcher there before any other thread can ask for it.
        Log::Error("MainThreadDispatcher used from another thread before it was created");
        throw std::logic_error("MainThreadDispatcher does not exist yet");
    }
    auto* object = SceneObject::Create("MainThreadDispatcher");
    instance = &object->AddComponent<MainThreadDispatcher>();
    object->DontDestroyOnLoad();
    return *instance;
}

void MainThreadDispatcher::Enqueue(std::function<void()> action) {
    std::lock_guard lock(_actionsLock);
    actions.push(ActionData{_id, std::move(action)});
    ++_id;
    Log::Debug(Format("MainThreadDispatcher Enqueue id {0}", _id));
}

void MainThreadDispatcher::EarlyUpdate() {
    // The count is read without the lock, as a cheap check; the entry is taken under it.
    while (!actions.empty()) {
        std::unique_lock lock(_actionsLock);
        if (actions.empty()) break;
        ActionData entry = std::move(actions.front());
        actions.pop();
        auto line = Format("MainThreadDispatcher run id {0} last id {1}", entry.id, _lastActionId);
        Log::Debug(line);
        if (entry.id != _lastActionId + 1) Log::Debug(line);
        _lastActionId = entry.id;
        // Runs under the lock; an exception unlocks and ends this frame's step, and the
        // entries still queued run next frame.
        entry.action();
    }
}

void MainThreadDispatcher::OnDestroy() {
    if (instance == this) instance = nullptr;
}

} // namespace parlivo::app

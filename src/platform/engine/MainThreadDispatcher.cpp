#include "platform/engine/MainThreadDispatcher.h"

#include <stdexcept>

#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "platform/engine/SceneObject.h"
#include "platform/text/Format.h"

namespace parlivo::platform::engine {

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
    // The entry is taken under the lock and run after it is released, so an action may
    // queue another one (which would otherwise wait for the lock its own thread holds).
    // Only this thread takes entries out, so they still run in queue order. An exception
    // ends this frame's step; the entries still queued run next frame.
    for (;;) {
        ActionData entry;
        {
            std::lock_guard lock(_actionsLock);
            if (actions.empty()) break;
            entry = std::move(actions.front());
            actions.pop();
            auto line = Format("MainThreadDispatcher run id {0} last id {1}", entry.id, _lastActionId);
            Log::Debug(line);
            if (entry.id != _lastActionId + 1) Log::Debug(line);
            _lastActionId = entry.id;
        }
        entry.action();
    }
}

void MainThreadDispatcher::OnDestroy() {
    if (instance == this) instance = nullptr;
}

} // namespace parlivo::platform::engine

#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>

#include "platform/engine/Component.h"

namespace parlivo::platform::engine {

// The queue through which other threads hand actions to the main thread. Actions run in
// the order they were queued, at the start of the next frame. An action may queue
// another one (it runs later in the same step).
class MainThreadDispatcher : public Component {
public:
    struct ActionData {
        std::int32_t id = 0;
        std::function<void()> action;
    };

    // The dispatcher; created on first use (on the main thread) on a scene object of its
    // own that survives scene changes. Another thread may only use an existing instance.
    static MainThreadDispatcher& Instance();
    static bool Exists() { return instance != nullptr; }

    // Queues an action to run on the main thread; callable from any thread.
    void Enqueue(std::function<void()> action);

    std::int32_t LastActionId() const { return _lastActionId; }

    int ExecutionOrder() const override { return -1000; }

protected:
    void EarlyUpdate() override;
    void OnDestroy() override;

private:
    static inline MainThreadDispatcher* instance = nullptr;

    std::queue<ActionData> actions;
    std::mutex _actionsLock; // the queue's lock; not held while an action runs
    std::int32_t _id = 0;
    std::int32_t _lastActionId = 0;
};

} // namespace parlivo::platform::engine

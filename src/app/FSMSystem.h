#pragma once
#include <cstdint>
#include <functional>
#include <map>

namespace parlivo::platform::engine {
class SceneObject;
}

namespace parlivo::app {

// A state of the UI state machine: three optional actions.
struct FSMState {
    FSMState() = default;
    FSMState(std::function<void()> onEnter, std::function<void()> onUpdate = {}, std::function<void()> onExit = {})
        : OnEnter(std::move(onEnter)), OnUpdate(std::move(onUpdate)), OnExit(std::move(onExit)) {}

    std::function<void()> OnEnter;
    std::function<void()> OnUpdate;
    std::function<void()> OnExit;
};

// A state machine keyed by int32 ids. Misuse is logged as an error and changes nothing.
class FSMSystem {
public:
    explicit FSMSystem(platform::engine::SceneObject* owner) : Owner(owner) {}

    platform::engine::SceneObject* Owner;
    std::int32_t CurrentStateID = -1;
    std::int32_t LastStateID = 0;
    const FSMState* CurrentState() const { return _current; }

    void AddState(std::int32_t id, FSMState state);
    void RemoveState(std::int32_t id);
    void ChangeState(std::int32_t id);
    void Rollback();
    void Update();

private:
    std::map<std::int32_t, FSMState> _states;
    const FSMState* _current = nullptr;
    FSMState _firstState; // the first state is current before it is stored
};

} // namespace parlivo::app

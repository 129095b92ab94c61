/*
 * Keeps one current state, running its exit action and then the next state's enter action on a
 * switch, and its update action from Update. The first state added is entered at once, before it
 * is stored. _current points into _states, whose map entries keep their address while others come
 * and go, or at the copy in _firstState.
 */
#include "app/FSMSystem.h"

#include "platform/engine/Log.h"
#include "platform/text/Format.h"

namespace parlivo::app {

using platform::Log;
using platform::text::Format;

void FSMSystem::AddState(std::int32_t id, FSMState state) {
    bool first = _current == nullptr;
    if (first) {
        CurrentStateID = id;
        _firstState = state;
        _current = &_firstState;
        if (_current->OnEnter) _current->OnEnter();
    }
    if (_states.count(id)) {
        Log::Error(Format("FSMState {0} already exists", id));
        return;
    }
    auto& stored = _states[id] = std::move(state);
    // The enter action above may already have switched to another state; _current is then left
    // alone. Otherwise it moves from the _firstState copy to the stored entry.
    if (first && CurrentStateID == id) _current = &stored;
}

void FSMSystem::RemoveState(std::int32_t id) {
    auto it = _states.find(id);
    if (it == _states.end()) {
        Log::Error(Format("FSMState {0} does not exist", id));
        return;
    }
    if (_current == &it->second) {
        // Keep the current state's actions alive after its entry goes.
        _firstState = it->second;
        _current = &_firstState;
    }
    _states.erase(it);
}

void FSMSystem::ChangeState(std::int32_t id) {
    auto it = _states.find(id);
    if (it == _states.end()) {
        Log::Error(Format("FSMState {0} does not exist", id));
        return;
    }
    if (id == CurrentStateID) {
        Log::Error(Format("FSMState {0} is already the current state", id));
        return;
    }
    // Recorded before the switch, so Rollback toggles: after 1 to 2, it returns to 1 with
    // LastStateID 2, and a second call goes to 2 again.
    LastStateID = CurrentStateID;
    if (_current && _current->OnExit) _current->OnExit();
    _current = &it->second;
    CurrentStateID = id;
    if (_current->OnEnter) _current->OnEnter();
}

void FSMSystem::Rollback() { ChangeState(LastStateID); }

void FSMSystem::Update() {
    if (_current && _current->OnUpdate) _current->OnUpdate();
}

} // namespace parlivo::app

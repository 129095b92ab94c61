/*
 * Builds and drives a state machine with two registered states, Init and Main. Awake creates it,
 * so ChangeState, Update and the header's accessors may be used only afterwards. Entering Main
 * calls the OpenHomeView hook, which must be set before that switch or only a warning is logged.
 */
#include "app/UIController.h"

#include "platform/engine/Log.h"

namespace parlivo::app {

std::string UIController::StateName(State state) {
    switch (state) {
    case State::Init: return "Init";
    case State::Main: return "Main";
    case State::Translation: return "Translation";
    case State::Records: return "Records";
    case State::Finder: return "Finder";
    case State::Settings: return "Settings";
    case State::PhoneTranslator: return "PhoneTranslator";
    case State::MeetingTranslator: return "MeetingTranslator";
    case State::FaceTranslator: return "FaceTranslator";
    }
    // A value outside the enum, such as 12, comes back as its decimal text "12".
    return std::to_string(static_cast<std::int32_t>(state));
}

void UIController::Awake() {
    if (!_inst) _inst = this;
    _fsmSystem = std::make_unique<FSMSystem>(&Object());
    _fsmSystem->AddState(static_cast<std::int32_t>(State::Init), FSMState([this] { OnEnterInit(); }));
    _fsmSystem->AddState(static_cast<std::int32_t>(State::Main), FSMState([this] { OnEnterMain(); }));
}

void UIController::ChangeState(State state) {
    platform::Log::Info("ChangeState " + StateName(state));
    _fsmSystem->ChangeState(static_cast<std::int32_t>(state));
}

void UIController::Update() { _fsmSystem->Update(); }

void UIController::OnEnterMain() {
    if (OpenHomeView) {
        OpenHomeView();
    } else {
        platform::Log::Warning("UIController: no home view to open");
    }
}

void UIController::OnDestroy() {
    // A second controller never took the slot, so its destruction leaves Instance() unchanged.
    if (_inst == this) _inst = nullptr;
}

} // namespace parlivo::app

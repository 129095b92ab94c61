#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/FSMSystem.h"
#include "platform/engine/Component.h"

namespace parlivo::app {

// Holds the UI state machine. Only Init and Main are states; the other values name
// screens, which are views of the current scene's UI manager, not states.
class UIController : public platform::engine::Component {
public:
    enum class State : std::int32_t {
        Init = 0,
        Main = 1,
        Translation = 2,
        Records = 3,
        Finder = 4,
        Settings = 5,
        PhoneTranslator = 6,
        MeetingTranslator = 7,
        FaceTranslator = 8,
    };

    static std::string StateName(State state);

    // The first UIController created.
    static UIController* Instance() { return _inst; }

    State CurrentState() const { return static_cast<State>(_fsmSystem->CurrentStateID); }
    FSMSystem& Machine() { return *_fsmSystem; }

    void ChangeState(State state);

    // What entering Main does: opens the home view in the current scene (set by the
    // screens layer at start-up).
    static inline std::function<void()> OpenHomeView;

protected:
    void Awake() override;
    void Update() override;
    void OnDestroy() override;

private:
    void OnEnterInit() {}
    void OnEnterMain();

    static inline UIController* _inst = nullptr;
    std::unique_ptr<FSMSystem> _fsmSystem;
};

} // namespace parlivo::app

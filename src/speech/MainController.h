#pragma once
#include "platform/engine/Component.h"

namespace parlivo::app {
class UIController;
}

namespace parlivo::speech {

// Ties the speech pipeline together; the only entry point of the translation screens.
class MainController : public platform::engine::Component {
public:
    static MainController* Instance() { return _instance; }

    app::UIController* UIControl() const { return m_UIController; }
    void SetUIController(app::UIController* controller) { m_UIController = controller; }
    bool IsRunning() const { return _isRunning; }

    // Called once the first scene is fitted: enters the Main state (the home view) and
    // makes sure the main-thread queue exists.
    void Init();

protected:
    void Awake() override;
    void OnApplicationQuit() override;
    void OnDestroy() override;

private:
    static inline MainController* _instance = nullptr;
    app::UIController* m_UIController = nullptr;
    bool _isRunning = false;
};

} // namespace parlivo::speech

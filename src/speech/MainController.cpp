#include "speech/MainController.h"

#include "app/MainThreadDispatcher.h"
#include "app/UIController.h"
#include "platform/engine/Log.h"

namespace parlivo::speech {

using platform::Log;

void MainController::Awake() {
    _isRunning = true;
    if (!_instance) _instance = this;
    if (!m_UIController) m_UIController = GetComponent<app::UIController>();
}

void MainController::Init() {
    if (m_UIController) {
        m_UIController->ChangeState(app::UIController::State::Main);
    } else {
        Log::Error("MainController: no UIController in the scene");
    }
    app::MainThreadDispatcher::Instance();
}

void MainController::OnApplicationQuit() {
    Log::Info("MainController OnApplicationQuit");
    _isRunning = false;
}

void MainController::OnDestroy() {
    if (_instance == this) _instance = nullptr;
}

} // namespace parlivo::speech

/*
 * Sets up the app when the component starts and makes its scenes. Start runs GameManager::Init
 * before it builds the first scene, and stores that scene's manager as the one Current() hands
 * out; NewScene itself only records and returns the manager it made.
 */
#include "app/SceneManager.h"

#include "app/GameManager.h"
#include "bridge/PluginProxy.h"
#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "platform/engine/SceneObject.h"
#include "platform/text/Format.h"
#include "ui/UIInstall.h"
#include "ui/UIManager.h"

namespace parlivo::app {

using platform::engine::Player;
using platform::engine::SceneObject;

void SceneManager::Start() {
    bridge::PluginProxy::LogEvent(0, "app_init");
    if (!_inst) _inst = this;
    Object().DontDestroyOnLoad();
    GameManager::Init();
    if (auto* player = Player::Current()) {
        player->SetTargetFrameRate(60);
        player->SetRunInBackground(true);
    }
    _topUiManager = NewScene();
}

ui::UIManager* SceneManager::NewScene(std::optional<std::string> sceneName) {
    std::string name = sceneName ? *sceneName : platform::text::Format("Scene{0}", _uiManagers.size());
    auto* scene = SceneObject::Create(name, &Object());
    ui::UIManager* manager = ui::InstantiateSceneTemplate(*scene);
    if (!manager) {
        platform::Log::Error("SceneManager: the scene template made no UI manager for " + name);
        return nullptr;
    }
    _uiManagers.push_back(manager);
    // The manager is already in the list, so orders begin at 1 and the third scene gets 3, above
    // the two before it.
    manager->SetSortOrder(static_cast<float>(_uiManagers.size()));
    return manager;
}

void SceneManager::ApplyLanguage() {
    ui::RefreshLocalizers(Object());
}

void SceneManager::OnDestroy() {
    // Destroying another SceneManager leaves the registered one in place.
    if (_inst == this) _inst = nullptr;
}

} // namespace parlivo::app

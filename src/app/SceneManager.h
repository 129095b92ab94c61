#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/Component.h"

namespace parlivo::ui {
class UIManager;
}

namespace parlivo::app {

// Owns the scenes: each scene is an object made from the default scene template, carrying
// a UI manager; the newest scene draws above the older ones.
class SceneManager : public platform::engine::Component {
public:
    static SceneManager* Instance() { return _inst; }
    // The scene on top, or null before the first scene or after the last one went.
    static ui::UIManager* Current() { return _inst ? _inst->_topUiManager : nullptr; }
    ui::UIManager* CurrentScene() const { return _topUiManager; }
    const std::vector<ui::UIManager*>& UIManagers() const { return _uiManagers; }

    // Creates a scene from the default scene template (its UI manager, screen fitter and
    // document), drawn above the scenes before it; named "Scene{0}" (the number of scenes
    // before it) when sceneName is absent.
    ui::UIManager* NewScene(std::optional<std::string> sceneName = std::nullopt);

    // Refreshes every active localising component below this object, scenes included.
    void ApplyLanguage();

protected:
    void Start() override;
    void OnDestroy() override;

private:
    static inline SceneManager* _inst = nullptr;
    std::vector<ui::UIManager*> _uiManagers;
    ui::UIManager* _topUiManager = nullptr;
};

} // namespace parlivo::app

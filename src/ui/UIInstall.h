#pragma once

namespace parlivo::platform::engine {
class SceneObject;
}

namespace parlivo::ui {

class UIManager;

// Registers the custom element kinds of layouts.
void InstallUI();

// The default scene template: fills a new scene object with its document (cloned from
// the scene layout), screen fitter and UI manager, and returns the UI manager.
UIManager* InstantiateSceneTemplate(platform::engine::SceneObject& scene);

// Refreshes every active localising component below object.
void RefreshLocalizers(platform::engine::SceneObject& object);

// The layout the scene template clones into each new document: "main-bg" and the fitted
// element that views go into.
constexpr const char* SceneTemplateLayout = "UI/SceneTemplate";
constexpr const char* FitElementName = "fit-root";

} // namespace parlivo::ui

#pragma once

namespace parlivo::ui {

// Fills the start-up hooks this layer owns: the default scene template (document, screen
// fitter, UI manager), the localiser refresh of SceneManager.ApplyLanguage, the interface
// text table of GameManager.Init, and the custom element kinds of layouts.
void InstallUI();

// The layout the scene template clones into each new document: "main-bg" and the fitted
// element that views go into.
constexpr const char* SceneTemplateLayout = "UI/SceneTemplate";
constexpr const char* FitElementName = "fit-root";

} // namespace parlivo::ui

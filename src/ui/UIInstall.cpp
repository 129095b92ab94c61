/*
 * Builds a scene's UI on a single scene object: the document first, then the screen fitter and the
 * manager, which are both handed a pointer to it.
 */
#include "ui/UIInstall.h"

#include "platform/engine/Log.h"
#include "platform/engine/SceneObject.h"
#include "platform/ui/VisualTreeAsset.h"
#include "ui/Localize.h"
#include "ui/LongPressButton.h"
#include "ui/ScreenFit.h"
#include "ui/UIDocument.h"
#include "ui/UIManager.h"

namespace parlivo::ui {

using platform::engine::SceneObject;

void InstallUI() { LongPressButton::Register(); }

UIManager* InstantiateSceneTemplate(SceneObject& scene) {
    auto& doc = scene.AddComponent<UIDocument>();
    // A layout that fails to load is logged and the set-up goes on: the manager then finds no
    // fitted element and puts views into the document root.
    if (auto asset = platform::ui::VisualTreeAsset::Load(SceneTemplateLayout)) {
        int first = 0, count = 0;
        (*asset)->CloneTree(&doc.rootVisualElement(), first, count);
    } else {
        platform::Log::Error("scene template: " + asset.error().text);
    }
    auto& fit = scene.AddComponent<ScreenFit>(&doc.Document(), FitElementName);
    return &scene.AddComponent<UIManager>(&doc.Document(), &fit);
}

void RefreshLocalizers(SceneObject& object) {
    std::vector<Localize*> localizers;
    // Hidden views too: a view shown again later would keep the old language.
    object.GetComponentsInChildren(localizers, true);
    for (auto* l : localizers) l->Refresh();
}

} // namespace parlivo::ui

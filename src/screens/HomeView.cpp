#include "screens/HomeView.h"

#include "app/SceneManager.h"
#include "platform/engine/Log.h"
#include "ui/Lang.h"
#include "ui/UIManager.h"
#include "ui/UIViewExtensions.h"

namespace parlivo::screens {

using platform::Log;
using namespace platform::ui;

void HomeView::OnCreate() {
    _title = ui::Q<Label>(this, "title");
    _centerContainer = ui::Q<Element>(this, "center");
    _translationButton = ui::Q<Button>(this, "translationButton");
    _recordsButton = ui::Q<Button>(this, "recordsButton");
    _finderButton = ui::Q<Button>(this, "finderButton");
    _settingsButton = ui::Q<Button>(this, "settingsButton");
    auto desc = [](Button* b) -> Element* { return b ? QueryFirst(b, {"desc", {}, std::nullopt}) : nullptr; };
    _translationDesc = desc(_translationButton);
    _recordDesc = desc(_recordsButton);
    _findDesc = desc(_finderButton);
    _settingDesc = desc(_settingsButton);
    const char* names[] = {"title", "center", "translationButton", "recordsButton", "finderButton", "settingsButton"};
    const void* found[] = {_title, _centerContainer, _translationButton, _recordsButton, _finderButton, _settingsButton};
    for (int i = 0; i < 6; ++i) {
        if (!found[i]) Log::Error(std::string("HomeView: ") + AssetPath + " has no element " + names[i]);
    }
    // The Translation tab is active from the start; the tabs' behaviour comes with the
    // home screen itself.
    if (_translationButton) _translationButton->SetEnabled(false);
    if (_translationDesc) _translationDesc->AddToClassList("fy-desc");
    if (_translationButton) _translationButton->AddToClassList("fy-button1");
    if (_title) _title->SetText(ui::Lang::K("Translation"));
    if (auto* mgr = Manager()) mgr->ShowBg(true);
}

void HomeView::Open() {
    auto* sm = app::SceneManager::Instance();
    auto* mgr = sm ? sm->CurrentScene() : nullptr;
    if (!mgr) {
        Log::Error("HomeView: no current scene to open the home view in");
        return;
    }
    mgr->AddView(ui::UIViewOption<HomeView>(AssetPath));
}

} // namespace parlivo::screens

/*
 * Switches the home screen between four tabs that share one centre area. Each button handler goes
 * through ShowTab, which resets the buttons and views, marks one tab, creates its view if needed,
 * shows it and sets the title. OnCreate has to bind the elements before it opens the translation
 * tab, since ResetButton uses the buttons and descriptions without null checks. Created views
 * collect in tabViews, the list that HideAll walks.
 */
#include "screens/HomeView.h"

#include "app/SceneManager.h"
#include "platform/engine/Log.h"
#include "screens/HomeTabViews.h"
#include "screens/RecordLayout.h"
#include "screens/SettingsLayout.h"
#include "screens/HomeTranslationView.h"
#include "ui/Lang.h"
#include "ui/UIManager.h"

namespace parlivo::screens {

using platform::Log;
using namespace platform::ui;

void HomeView::OnCreate() {
    _binder = std::make_unique<ui::ViewBinder>(AssetPath, Root());
    auto& b = *_binder;
    _title = b.Bind<Label>("title");
    _centerContainer = b.Bind<Element>("center");
    _translationButton = b.Bind<Button>("translationButton");
    _recordsButton = b.Bind<Button>("recordsButton");
    _finderButton = b.Bind<Button>("finderButton");
    _settingsButton = b.Bind<Button>("settingsButton");
    // The four labels share the name desc, so each is looked up inside its own button.
    _translationDesc = b.Bind<Label>("desc", _translationButton);
    _recordDesc = b.Bind<Label>("desc", _recordsButton);
    _findDesc = b.Bind<Label>("desc", _finderButton);
    _settingDesc = b.Bind<Label>("desc", _settingsButton);
    b.Report();
    // _titleKey is read when the language changes, so the title is translated for the tab open at
    // that moment. Dispose must remove the callback because it captures this.
    _langSubscription = ui::Lang::onLangChange().Add([this] { _title->SetText(ui::Lang::K(_titleKey)); });
    SetButtonCallback(_translationButton, [this] { OnPressTranslationButton(); });
    SetButtonCallback(_recordsButton, [this] { OnPressRecordsButton(); });
    SetButtonCallback(_finderButton, [this] { OnPressFinderButton(); });
    SetButtonCallback(_settingsButton, [this] { OnPressSettingsButton(); });
    OnPressTranslationButton();
}

HomeView::~HomeView() { Dispose(); }

void HomeView::Dispose() {
    if (_langSubscription) ui::Lang::onLangChange().Remove(_langSubscription);
    _langSubscription = 0;
}

void HomeView::ResetButton() {
    if (auto* mgr = Manager()) mgr->ShowBg(false);
    for (auto* button : {_translationButton, _recordsButton, _finderButton, _settingsButton}) button->SetEnabled(true);
    for (auto* desc : {_translationDesc, _recordDesc, _findDesc, _settingDesc}) desc->RemoveFromClassList("fy-desc");
    _translationButton->RemoveFromClassList("fy-button1");
    HideAll();
}

void HomeView::HideAll() {
    for (auto* view : tabViews) view->Hide();
}

// field refers to the tab's own member, so the view made on the first visit is stored there and
// reused on later ones.
template <typename T>
T* HomeView::ShowTab(T*& field, const char* layout, Button* button, Element* desc, const char* titleKey) {
    ResetButton();
    // Keeps the open tab from being pressed again; ResetButton enables it when another tab opens.
    button->SetEnabled(false);
    desc->AddToClassList("fy-desc");
    if (button == _translationButton) {
        // The translation tab is the one that shows the main background.
        if (auto* mgr = Manager()) mgr->ShowBg(true);
        _translationButton->AddToClassList("fy-button1");
    }
    // A failed AddView leaves field null, so a later visit tries again. Only non-null views enter
    // tabViews, because HideAll calls Hide on each without a check.
    if (!field) {
        if (auto* mgr = Manager()) {
            ui::UIViewOption<T> opt(layout);
            opt.parent = _centerContainer;
            field = mgr->AddView(std::move(opt));
            if (field) tabViews.push_back(field);
        }
    }
    // Brings back a reused view that ResetButton has just hidden through HideAll.
    if (field) field->Show();
    _titleKey = titleKey;
    _title->SetText(ui::Lang::K(titleKey));
    return field;
}

void HomeView::OnPressTranslationButton() {
    Log::Info("OnPressTranslationButton");
    ShowTab(_translationView, "UI/TranslationPageUILayout", _translationButton, _translationDesc, "Translation");
}

void HomeView::OnPressRecordsButton() {
    Log::Info("OnPressRecordsButton");
    ShowTab(_recordView, RecordTabView::AssetPath, _recordsButton, _recordDesc, "Record");
}

void HomeView::OnPressFinderButton() {
    Log::Info("OnPressFinderButton");
    ShowTab(_finderView, "UI/FinderLayout", _finderButton, _findDesc, "Find");
}

void HomeView::OnPressSettingsButton() {
    Log::Info("OnPressSettingsButton");
    ShowTab(_settingsView, SettingsTabView::AssetPath, _settingsButton, _settingDesc, "Settings");
}

void HomeView::Open() {
    auto* mgr = app::SceneManager::Current();
    if (!mgr) {
        Log::Error("HomeView: no current scene to open the home view in");
        return;
    }
    mgr->AddView(ui::UIViewOption<HomeView>(AssetPath));
}

} // namespace parlivo::screens

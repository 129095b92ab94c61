#include "app/InstallLayers.h"

#include <functional>
#include <utility>

#include "app/SceneManager.h"
#include "app/UIController.h"
#include "data/TextLookup.h"
#include "platform/engine/Log.h"
#include "screens/HomeView.h"
#include "services/ScreenNotice.h"
#include "ui/Lang.h"
#include "ui/UIInstall.h"
#include "ui/UIManager.h"

namespace parlivo::app {

namespace {

// Every hook with the name its warning uses.
std::vector<std::pair<const char*, std::function<bool()>>> Hooks() {
    return {
        {"UIController.OpenHomeView", [] { return bool(UIController::OpenHomeView); }},
        {"Lang.ApplyLanguageHook", [] { return bool(ui::Lang::ApplyLanguageHook); }},
        {"TextLookup", [] { return data::TextLookup::IsSet(); }},
        {"ScreenNotice.ShowToastHook", [] { return bool(services::ScreenNotice::ShowToastHook); }},
        {"ScreenNotice.ScreenLockHook", [] { return bool(services::ScreenNotice::ScreenLockHook); }},
        {"ScreenNotice.ScreenUnlockHook", [] { return bool(services::ScreenNotice::ScreenUnlockHook); }},
    };
}

} // namespace

void InstallLayers() {
    // UI: element kinds and the interface texts.
    ui::InstallUI();
    ui::Lang::ApplyLanguageHook = [] {
        if (auto* scenes = SceneManager::Instance()) scenes->ApplyLanguage();
    };
    // Display texts of the data layer (language and region names) in the interface language.
    data::TextLookup::Set([](const std::string& key) { return ui::Lang::K(key); });

    // The toast and the screen lock that the controller, the bridge and the transport ask
    // for go to the current scene's UI manager; the key is localised here.
    services::ScreenNotice::ShowToastHook = [](const std::string& key) {
        if (auto* ui = SceneManager::Current()) {
            ui->ShowToast(ui::Lang::K(key));
        } else {
            platform::Log::Warning("toast without a screen: " + key);
        }
    };
    services::ScreenNotice::ScreenLockHook = [](std::int64_t second) {
        if (auto* ui = SceneManager::Current()) ui->OnScreenLock(second);
    };
    services::ScreenNotice::ScreenUnlockHook = [] {
        if (auto* ui = SceneManager::Current()) ui->OnScreenUnlock();
    };

    // Screens: entering Main opens the home view.
    UIController::OpenHomeView = [] { screens::HomeView::Open(); };
}

std::vector<std::string> WarnEmptyHooks() {
    std::vector<std::string> empty;
    for (const auto& [name, isSet] : Hooks()) {
        if (isSet()) continue;
        empty.emplace_back(name);
        platform::Log::Warning(std::string("start-up hook ") + name + " is empty");
    }
    return empty;
}

} // namespace parlivo::app

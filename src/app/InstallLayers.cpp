#include "app/InstallLayers.h"

#include <functional>
#include <utility>

#include "app/SceneManager.h"
#include "app/UIController.h"
#include "data/TextLookup.h"
#include "platform/engine/Log.h"
#include "screens/HomeView.h"
#include "screens/LanguagePickers.h"
#include "screens/MeetingTranslationView.h"
#include "screens/PhoneTranslationLanguagePicker.h"
#include "services/ScreenNotice.h"
#include "ui/Lang.h"
#include "ui/UIInstall.h"
#include "ui/UIManager.h"

namespace parlivo::app {

namespace {

// The pair picker over parent; answers the pair it closed on.
asio::awaitable<std::optional<screens::MeetingTranslationUILayout::LanguagePair>> ChooseLanguagePair(
    platform::ui::Element* parent, screens::MeetingTranslationUILayout::LanguagePair current) {
    auto* mgr = SceneManager::Current();
    if (!mgr) co_return std::nullopt;
    ui::UIViewOption<screens::NewChooseLanguageUIView> opt(screens::NewChooseLanguageUIView::AssetPath);
    opt.parent = parent;
    auto* picker = mgr->AddView(std::move(opt));
    if (!picker) co_return std::nullopt;
    co_return co_await picker->ChooseLanguage(current.first, current.second);
}

// The single-language picker over the caller's root, with its title when one is given.
asio::awaitable<data::LanguageType> ChooseOneLanguage(ui::UIView& caller, data::LanguageType current,
                                                      const std::string& title) {
    auto* mgr = caller.Manager();
    if (!mgr) co_return current;
    ui::UIViewOption<screens::ChooseLanguageUIView> opt(screens::ChooseLanguageUIView::AssetPath);
    opt.parent = caller.Root();
    opt.initParam = screens::ChooseLanguageUIView::InitParamType{title};
    auto* picker = mgr->AddView(std::move(opt));
    if (!picker) co_return current;
    co_return co_await picker->ChooseLanguage(current);
}

// Every hook with the name its warning uses.
std::vector<std::pair<const char*, std::function<bool()>>> Hooks() {
    return {
        {"UIController.OpenHomeView", [] { return bool(UIController::OpenHomeView); }},
        {"Lang.ApplyLanguageHook", [] { return bool(ui::Lang::ApplyLanguageHook); }},
        {"TextLookup", [] { return data::TextLookup::IsSet(); }},
        {"ScreenNotice.ShowToastHook", [] { return bool(services::ScreenNotice::ShowToastHook); }},
        {"ScreenNotice.ScreenLockHook", [] { return bool(services::ScreenNotice::ScreenLockHook); }},
        {"ScreenNotice.ScreenUnlockHook", [] { return bool(services::ScreenNotice::ScreenUnlockHook); }},
        {"MeetingTranslationUILayout.ChooseLanguagePair",
         [] { return bool(screens::MeetingTranslationUILayout::ChooseLanguagePair); }},
        {"PhoneTranslationLanguagePicker.ChooseLanguage",
         [] { return bool(screens::PhoneTranslationLanguagePicker::ChooseLanguage); }},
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
    // The language pickers the meeting and phone screens open.
    screens::MeetingTranslationUILayout::ChooseLanguagePair = &ChooseLanguagePair;
    screens::PhoneTranslationLanguagePicker::ChooseLanguage = &ChooseOneLanguage;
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

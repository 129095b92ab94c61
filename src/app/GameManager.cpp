/*
 * Starts the application object and gives the rest of the program its small entry points: page
 * addresses, store checks, the translate view, contacts, uploads and quitting. Init copies the
 * legal page addresses from the backend configuration, then runs the instance's init, which sets
 * up the interface texts before it tries the stored sign-in. The longer work is passed on to the
 * bridge, the upload queue or the current player.
 */
#include "app/GameManager.h"

#include "bridge/ContactList.h"
#include "data/RecordData.h"
#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "services/BackendConfig.h"
#include "services/HttpRequest.h"
#include "ui/Lang.h"

#if defined(__APPLE__)
#include <TargetConditionals.h>
#endif

namespace parlivo::app {

GameManager& GameManager::Instance() {
    static GameManager* inst = new GameManager; // lives for the whole process
    return *inst;
}

std::string GameManager::FeedbackUrl() {
    return services::HttpRequest::BaseAddress() + FeedbackPath;
}

bool GameManager::IsGooglePlay() {
#if defined(__ANDROID__)
    return true;
#else
    return false;
#endif
}

bool GameManager::IsAppleStore() {
#if defined(__APPLE__) && TARGET_OS_IPHONE
    return true;
#else
    return false;
#endif
}

void GameManager::Init() {
    // Two pairs are configured: the iOS build's on Apple platforms, the Android build's
    // everywhere else (a desktop hosts the app the way an Android host does).
    try {
        const auto& config = services::BackendConfig::Current();
#if defined(__APPLE__)
        PrivacyPolicyUrl = config.privacyPolicyUrlIos;
        TermsOfServiceUrl = config.termsOfServiceUrlIos;
#else
        PrivacyPolicyUrl = config.privacyPolicyUrlAndroid;
        TermsOfServiceUrl = config.termsOfServiceUrlAndroid;
#endif
    } catch (const std::exception& e) {
        // A configuration that cannot be had does not stop start-up: the addresses keep their
        // earlier values and the texts and sign-in below are still set up.
        platform::Log::Error(std::string("legal page addresses not set: ") + e.what());
    }
    Instance().init();
}

void GameManager::init() {
    ui::Lang::init();
    InflateLoginData();
}

void GameManager::ShowTranslateView() {
    if (OnShowTranslateView.HasSubscribers()) OnShowTranslateView.Invoke();
}

asio::awaitable<std::optional<bridge::ContactListResult>> GameManager::AsyncGetContactList() {
    return bridge::RequestContactList(onContactList);
}

void GameManager::AddToUploadQueue(data::TranslationRecord record) { Uploads().AddToUploadQueue(std::move(record)); }

void GameManager::Quit() {
    // Without a current player the call does nothing.
    if (auto* player = platform::engine::Player::Current()) player->Quit(0);
}

} // namespace parlivo::app

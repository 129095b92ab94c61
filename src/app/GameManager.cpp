#include "app/GameManager.h"

#include "bridge/ContactList.h"
#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "services/BackendConfig.h"

namespace parlivo::app {

GameManager& GameManager::Instance() {
    static GameManager* inst = new GameManager; // lives for the whole process
    return *inst;
}

std::string GameManager::FeedbackUrl() {
    std::string base = BackendAddress ? BackendAddress() : std::string();
    return base + FeedbackPath;
}

bool GameManager::IsGooglePlay() {
#if defined(__ANDROID__)
    return true;
#else
    return false;
#endif
}

bool GameManager::IsAppleStore() {
#if defined(__APPLE__)
    return true;
#else
    return false;
#endif
}

void GameManager::Init() {
    // The legal page addresses are configured per platform; a desktop, which hosts the app
    // the way an Android host does, takes the Android ones.
    const auto& config = services::BackendConfig::Current();
#if defined(__APPLE__)
    PrivacyPolicyUrl = config.privacyPolicyUrlIos;
    TermsOfServiceUrl = config.termsOfServiceUrlIos;
#else
    PrivacyPolicyUrl = config.privacyPolicyUrlAndroid;
    TermsOfServiceUrl = config.termsOfServiceUrlAndroid;
#endif
    Instance().init();
}

void GameManager::init() {
    if (LangInit) LangInit();
    InflateLoginData();
}

void GameManager::ShowTranslateView() {
    if (OnShowTranslateView.HasSubscribers()) OnShowTranslateView.Invoke();
}

asio::awaitable<std::optional<bridge::ContactListResult>> GameManager::AsyncGetContactList() {
    return bridge::RequestContactList(onContactList);
}

void GameManager::Quit() {
    if (auto* player = platform::engine::Player::Current()) player->Quit(0);
}

} // namespace parlivo::app

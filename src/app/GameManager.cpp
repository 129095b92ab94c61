#include "app/GameManager.h"

#include "bridge/ContactList.h"
#include "platform/engine/Log.h"
#include "platform/engine/Player.h"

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
    // The legal page addresses are configured for the Android and iOS builds; on any other
    // platform they stay unset.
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

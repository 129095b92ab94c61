#pragma once
#include <functional>
#include <optional>
#include <string>

#include "bridge/PluginResults.h"
#include "platform/Asio.h"
#include "platform/engine/Event.h"

namespace parlivo::app {

// The process-wide application object. It exists from first use and is never replaced.
class GameManager {
public:
    static GameManager& Instance();

    // Legal page addresses; set by Init on Android and iOS only (unset on this platform).
    static inline std::string PrivacyPolicyUrl;
    static inline std::string TermsOfServiceUrl;

    // The backend feedback page with its four placeholders left in: user id, package
    // name, version and interface language.
    static std::string FeedbackUrl();
    static constexpr const char* FeedbackPath = "/web/feedback?userid={0}&pn={1}&version={2}&lang={3}";
    // Scheme + base address of the backend of the chosen environment (set by the services
    // layer once the configuration is loaded).
    static inline std::function<std::string()> BackendAddress;

    static bool IsGooglePlay();
    static bool IsAppleStore();

    // Start-up step: legal addresses, then the instance's init (the interface text table,
    // then the cached sign-in).
    static void Init();

    platform::Event<> OnShowTranslateView;
    void ShowTranslateView();

    // Ends the application through the player.
    void Quit();

    // The phone's contact list from the host plugin: the list, or nothing when it could
    // not be read. onContactList is the pending request's step, invoked by the plugin's
    // platform answer on the main thread.
    asio::awaitable<std::optional<bridge::ContactListResult>> AsyncGetContactList();
    std::function<void(std::optional<bridge::ContactListResult>)> onContactList;

    // Steps of init, in order; set by the layers that own them.
    static inline std::function<void()> LangInit;         // loads the interface text table
    static inline std::function<void()> InflateLoginData; // restores the cached sign-in

private:
    GameManager() = default;
    void init();
};

} // namespace parlivo::app

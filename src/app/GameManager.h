#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/PluginResults.h"
#include "platform/Asio.h"
#include "platform/engine/Event.h"
#include "services/LoginRsp.h"

namespace parlivo::data {
class TranslationRecord;
}
namespace parlivo::services {
class BaseSession;
class RecordDataSynchronizer;
}

namespace parlivo::app {

// The process-wide application object. It exists from first use and is never replaced.
class GameManager {
public:
    static GameManager& Instance();

    // Legal page addresses of this platform from the configuration; set by Init.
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
    static inline std::function<void()> LangInit; // loads the interface text table

    // --- sign-in (GameManagerLogin.cpp) ---
    static constexpr const char* LoginDataKey = "_login_data_key_";
    static constexpr const char* LastLoginTypeKey = "_last_login_type_";
    // The current sign-in; null until a sign-in succeeds in this run. Readable from any
    // thread; set on the main thread.
    std::shared_ptr<const services::LoginRsp> LoginData() const;
    void SetLoginData(std::optional<services::LoginRsp> value);
    // Raised every time LoginData is set, to a sign-in or to none.
    platform::Event<> logined;

    void InflateLoginData();
    std::optional<services::LoginRsp> GetCachedLoginData();
    void SaveLoginData();
    void OnLoginSuccess(std::optional<services::LoginRsp> newLoginData);
    void OnLogout();
    // A rejected token. The visitor sign-in it starts (directly, or through the sign-out)
    // happens at most once per LoginFailRetrySeconds of real time, so a backend that keeps
    // refusing cannot drive sign-ins in a loop.
    void OnLoginFail();
    static constexpr double LoginFailRetrySeconds = 30;
    void onSessionResult(services::BaseSession& session);

    // --- record upload (GameManagerUpload.cpp) ---
    std::shared_ptr<services::RecordDataSynchronizer> CheckUpload();
    void AddToUploadQueue(data::TranslationRecord record);
    // Stops every upload loop and waits for them (at quit).
    void StopUploads();
    std::vector<std::shared_ptr<services::RecordDataSynchronizer>> recordDataSynchronizers;
    // Tests: forgets the sign-in and the upload queues without any request.
    void ResetSignInForTests();

private:
    GameManager() = default;
    void init();

    mutable std::mutex _loginMutex;
    std::shared_ptr<const services::LoginRsp> _loginData;
    // Main thread only: when OnLoginFail last started a visitor sign-in (player real
    // time), and whether the sign-out it runs now may start one.
    std::optional<double> _loginFailRetryAt;
    bool _holdVisitorSignIn = false;
    bool _heldVisitorSignInScheduled = false; // a held visitor sign-in waits for the interval
    std::uint64_t _loginSuccesses = 0;          // counts OnLoginSuccess, to tell a held retry it is moot
    void HoldVisitorSignIn();
    std::mutex _uploadMutex; // guards recordDataSynchronizers (the worker adds records)
};

} // namespace parlivo::app

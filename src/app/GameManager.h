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

    // Legal page addresses, set by Init from the configuration (the iOS pair on Apple
    // platforms, the Android pair everywhere else: a desktop hosts the app as Android does).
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
    // True on the iOS phone build only, not on an Apple desktop.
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
    // Main thread: completes once a sign-in signs requests. At once when one is recorded;
    // after the sign-ins under way (the start-up renewal) when there are any; else after a
    // visitor sign-in it starts. False when none could be made.
    asio::awaitable<bool> AwaitSignIn();
    static constexpr int SignInWaitSeconds = 15;

    // --- record upload (GameManagerUpload.cpp) ---
    // Selects the queue of the signed-in user (creating and starting it, or starting it
    // again), then queues the saved records that were never handed over.
    std::shared_ptr<services::RecordDataSynchronizer> CheckUpload();
    // Any thread. A record is handed over once; the outcome is kept in the data folder.
    void AddToUploadQueue(data::TranslationRecord record);
    // Whether the record was handed to an upload queue (or finished signed out).
    bool WasHandedOver(const std::string& file);
    // Main thread: finished records of the store that were never handed to a queue go to
    // the signed-in user's queue.
    void QueueRecordsNeverHandedOver();
    // Asks every upload loop to end, without waiting (at a sign-out).
    void StopUploadLoops();
    // Stops every upload loop and waits for them (at quit).
    void StopUploads();
    // Records recovered at start (sessions a crash interrupted): queued for the first user
    // signed in during the run, as a finished session is.
    void QueueRecoveredRecords(const std::vector<std::shared_ptr<data::TranslationRecord>>& records);
    void HandOverRecoveredRecords();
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
    // Runs a sign-in request, counted as under way until it completes.
    void SpawnSignIn(asio::awaitable<std::optional<services::LoginRsp>> call, const char* what);
    asio::awaitable<void> TrackSignIn(asio::awaitable<std::optional<services::LoginRsp>> call);
    int _signInsUnderWay = 0;                                      // main thread only
    std::vector<std::shared_ptr<asio::steady_timer>> _signInWaiters; // woken when none is under way
    std::mutex _uploadMutex; // guards recordDataSynchronizers (the worker adds records)
    std::vector<std::shared_ptr<data::TranslationRecord>> _recoveredRecords; // main thread only
};

} // namespace parlivo::app

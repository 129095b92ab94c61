#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/ContactList.h"
#include "bridge/PluginResults.h"
#include "platform/Asio.h"
#include "platform/engine/Event.h"
#include "services/Account.h"
#include "services/LoginRsp.h"
#include "services/UploadQueue.h"

namespace parlivo::data {
class TranslationRecord;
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

    static bool IsGooglePlay();
    // True on the iOS phone build only, not on an Apple desktop.
    static bool IsAppleStore();

    // Start-up step: legal addresses, then the instance's init (the interface text table,
    // then the renewal of the stored sign-in).
    static void Init();

    platform::Event<> OnShowTranslateView;
    void ShowTranslateView();

    // Ends the application through the player.
    void Quit();

    // The phone's contact list from the host plugin: the list, or nothing when it could
    // not be read. onContactList is the pending request's step, invoked by the plugin's
    // platform answer on the main thread.
    asio::awaitable<std::optional<bridge::ContactListResult>> AsyncGetContactList();
    bridge::ContactListCallback& onContactList = bridge::onContactList;

    // --- sign-in: the account's (services::Account) ---
    static constexpr const char* LoginDataKey = services::Account::LoginDataKey;
    static constexpr const char* LastLoginTypeKey = services::Account::LastLoginTypeKey;
    std::shared_ptr<const services::LoginRsp> LoginData() const { return Account().LoginData(); }
    void SetLoginData(std::optional<services::LoginRsp> value) { Account().SetLoginData(std::move(value)); }
    platform::Event<>& logined = services::Account::Instance().logined;

    void InflateLoginData() { Account().InflateLoginData(); }
    std::optional<services::LoginRsp> GetCachedLoginData() { return Account().GetCachedLoginData(); }
    void SaveLoginData() { Account().SaveLoginData(); }
    void OnLoginSuccess(std::optional<services::LoginRsp> newLoginData) { Account().OnLoginSuccess(std::move(newLoginData)); }
    void OnLogout() { Account().OnLogout(); }
    void OnLoginFail() { Account().OnLoginFail(); }
    static constexpr double LoginFailRetrySeconds = services::Account::LoginFailRetrySeconds;
    void onSessionResult(services::BaseSession& session) { Account().onSessionResult(session); }
    asio::awaitable<bool> AwaitSignIn() { return Account().AwaitSignIn(); }
    static constexpr int SignInWaitSeconds = services::Account::SignInWaitSeconds;

    // --- record upload: the account's queues (services::UploadQueue) ---
    std::shared_ptr<services::RecordDataSynchronizer> CheckUpload() { return Uploads().CheckUpload(); }
    void AddToUploadQueue(data::TranslationRecord record);
    bool WasHandedOver(const std::string& file) { return Uploads().WasHandedOver(file); }
    void QueueRecordsNeverHandedOver() { Uploads().QueueRecordsNeverHandedOver(); }
    void StopUploadLoops() { Uploads().StopUploadLoops(); }
    void StopUploads() { Uploads().StopUploads(); }
    void QueueRecoveredRecords(const std::vector<std::shared_ptr<data::TranslationRecord>>& records) {
        Uploads().QueueRecoveredRecords(records);
    }
    void HandOverRecoveredRecords() { Uploads().HandOverRecoveredRecords(); }
    std::vector<std::shared_ptr<services::RecordDataSynchronizer>>& recordDataSynchronizers =
        services::UploadQueue::Instance().recordDataSynchronizers;
    // Tests: forgets the sign-in and the upload queues without any request.
    void ResetSignInForTests() { Account().ResetSignInForTests(); }

private:
    GameManager() = default;
    void init();
    static services::Account& Account() { return services::Account::Instance(); }
    static services::UploadQueue& Uploads() { return services::UploadQueue::Instance(); }
};

} // namespace parlivo::app

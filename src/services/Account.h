#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Asio.h"
#include "platform/engine/Event.h"
#include "services/HttpResponse.h"
#include "services/LoginRsp.h"

namespace parlivo::services {

class BaseSession;

// The account the app runs under: the current sign-in, its persistence, start-up renewal,
// the reactions to sign-out and rejected tokens, and which sign-in signs requests. One
// per process; it exists from first use and is never replaced.
class Account {
public:
    static Account& Instance();

    static constexpr const char* LoginDataKey = "_login_data_key_";
    static constexpr const char* LastLoginTypeKey = "_last_login_type_";

    // The current sign-in; null until a sign-in succeeds in this run. Readable from any
    // thread; set on the main thread.
    std::shared_ptr<const LoginRsp> LoginData() const;
    void SetLoginData(std::optional<LoginRsp> value);
    // Raised every time LoginData is set, to a sign-in or to none.
    platform::Event<> logined;

    // The sign-in whose user id and access token sign requests: the current one from its
    // success until a sign-out or a refusal of its token. Any thread.
    std::shared_ptr<const LoginRsp> Signer() const;
    void SetSigner(std::optional<LoginRsp> data);

    void InflateLoginData();
    std::optional<LoginRsp> GetCachedLoginData();
    void SaveLoginData();
    void OnLoginSuccess(std::optional<LoginRsp> newLoginData);
    void OnLogout();
    // A rejected token. The visitor sign-in it starts (directly, or through the sign-out)
    // happens at most once per LoginFailRetrySeconds of real time, so a backend that keeps
    // refusing cannot drive sign-ins in a loop.
    void OnLoginFail();
    static constexpr double LoginFailRetrySeconds = 30;
    // Hands a rejected token (a 401 answer to Post) to OnLoginFail on the main thread;
    // callable from any thread. signedFor is the user id the refused request was signed
    // for (nothing when it went out unsigned): a refusal for a sign-in that is no longer
    // the current one is no failure of the current sign-in.
    void RaiseLoginFail(const std::optional<std::string>& signedFor);
    // A platform sign-in session whose plugin answer has arrived.
    void onSessionResult(BaseSession& session);
    // Main thread: completes once a sign-in signs requests. At once when one is recorded;
    // after the sign-ins under way (the start-up renewal) when there are any; else after a
    // visitor sign-in it starts. False when none could be made.
    asio::awaitable<bool> AwaitSignIn();
    static constexpr int SignInWaitSeconds = 15;

    // Tests: forgets the sign-in and the upload queues without any request.
    void ResetSignInForTests();

private:
    Account() = default;

    void Assign(std::shared_ptr<const LoginRsp> value);

    mutable std::mutex _loginMutex; // guards _loginData and _signer
    std::shared_ptr<const LoginRsp> _loginData;
    std::shared_ptr<const LoginRsp> _signer;
    // Main thread only: when OnLoginFail last started a visitor sign-in (player real
    // time), and whether the sign-out it runs now may start one.
    std::optional<double> _loginFailRetryAt;
    bool _holdVisitorSignIn = false;
    bool _heldVisitorSignInScheduled = false; // a held visitor sign-in waits for the interval
    std::uint64_t _loginSuccesses = 0;          // counts OnLoginSuccess, to tell a held retry it is moot
    void HoldVisitorSignIn();
    // Runs a sign-in request, counted as under way until it completes.
    void SpawnSignIn(asio::awaitable<HttpResponse<LoginRsp>> call, const char* what);
    asio::awaitable<void> TrackSignIn(asio::awaitable<HttpResponse<LoginRsp>> call);
    int _signInsUnderWay = 0;                                      // main thread only
    std::vector<std::shared_ptr<asio::steady_timer>> _signInWaiters; // woken when none is under way
};

} // namespace parlivo::services

// The account's sign-in state: the current sign-in, its persistence, start-up renewal and
// the reactions to sign-out and rejected tokens.
#include "services/Account.h"

#include <algorithm>

#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "platform/store/Profile.h"
#include "platform/store/SettingsStore.h"
#include "services/BaseSession.h"
#include "services/HttpRequest.h"
#include "services/HttpUtils.h"
#include "services/MainThread.h"
#include "services/TokenKeyring.h"
#include "services/UploadQueue.h"

namespace parlivo::services {
namespace {

using platform::Log;
using platform::store::SettingsStore;

void Spawn(asio::awaitable<void> task, const char* what) {
    if (auto* player = platform::engine::Player::Current()) {
        player->Spawn(std::move(task), what);
    } else {
        Log::Error(std::string(what) + ": no player to run the request on");
    }
}

// The keyring entry of this profile's sign-in.
std::string KeyringAccount() {
    auto* profile = platform::store::Profile::Current();
    return profile ? profile->Dir().string() : std::string("default");
}

} // namespace

Account& Account::Instance() {
    static Account* inst = new Account; // lives for the whole process
    return *inst;
}

std::shared_ptr<const LoginRsp> Account::LoginData() const {
    std::lock_guard lock(_loginMutex);
    return _loginData;
}

std::shared_ptr<const LoginRsp> Account::Signer() const {
    std::lock_guard lock(_loginMutex);
    return _signer;
}

void Account::SetSigner(std::optional<LoginRsp> data) {
    std::lock_guard lock(_loginMutex);
    _signer = data ? std::make_shared<const LoginRsp>(std::move(*data)) : nullptr;
}

void Account::SetLoginData(std::optional<LoginRsp> value) {
    Assign(value ? std::make_shared<const LoginRsp>(std::move(*value)) : nullptr);
}

void Account::Assign(std::shared_ptr<const LoginRsp> value) {
    {
        std::lock_guard lock(_loginMutex);
        _loginData = value;
    }
    SaveLoginData();
    logined.Invoke();
    if (!value) {
        // Requests after a sign-out go out as from a fresh client: signed with the old token
        // they would be refused once that token is dead.
        SetSigner(std::nullopt);
        // The signed-out user's uploads wait in their queue file for that user's next sign-in.
        UploadQueue::Instance().StopUploadLoops();
        if (auto* store = SettingsStore::Current()) store->SetString(LastLoginTypeKey, "");
        OnLogout();
    }
}

std::optional<LoginRsp> Account::GetCachedLoginData() {
    auto* store = SettingsStore::Current();
    if (!store) return std::nullopt;
    std::string text = store->GetString(LoginDataKey, "");
    if (text.empty()) return std::nullopt;
    std::optional<LoginRsp> cached;
    try {
        cached = platform::text::FromJson<std::optional<LoginRsp>>(text);
    } catch (const std::exception& e) {
        Log::Warning(std::string("stored sign-in is unreadable, kept as it is: ") + e.what());
        return std::nullopt;
    }
    if (cached && (!cached->access_token || cached->access_token->empty())) {
        if (auto* keyring = TokenKeyring::Current()) cached->access_token = keyring->Load(KeyringAccount());
    }
    return cached;
}

void Account::SaveLoginData() {
    auto* store = SettingsStore::Current();
    if (!store) return;
    auto current = LoginData();
    auto* keyring = TokenKeyring::Current();
    if (!current) {
        if (keyring) keyring->Clear(KeyringAccount());
        store->SetString(LoginDataKey, "null");
        return;
    }
    LoginRsp stored = *current;
    if (keyring && stored.access_token && keyring->Save(KeyringAccount(), *stored.access_token)) {
        stored.access_token.reset();
    }
    store->SetString(LoginDataKey, platform::text::ToJson(stored));
}

void Account::InflateLoginData() {
    auto cached = GetCachedLoginData();
    if (!cached) return;
    // The run stays signed out until the backend confirms the stored token.
    SpawnSignIn(HttpRequest::TokenLogin(*cached, {}), "TokenLogin");
}

void Account::SpawnSignIn(asio::awaitable<HttpResponse<LoginRsp>> call, const char* what) {
    ++_signInsUnderWay;
    if (platform::engine::Player::Current()) {
        Spawn(TrackSignIn(std::move(call)), what);
    } else {
        Log::Error(std::string(what) + ": no player to run the request on");
        --_signInsUnderWay;
    }
}

asio::awaitable<void> Account::TrackSignIn(asio::awaitable<HttpResponse<LoginRsp>> call) {
    struct Ended {
        Account* game;
        ~Ended() {
            if (--game->_signInsUnderWay > 0) return;
            game->_signInsUnderWay = 0;
            for (auto& waiter : game->_signInWaiters) waiter->cancel();
            game->_signInWaiters.clear();
        }
    } ended{this};
    co_await std::move(call);
}

asio::awaitable<bool> Account::AwaitSignIn() {
    if (Signer()) co_return true;
    if (_signInsUnderWay > 0) {
        // The start-up renewal of a stored sign-in, or a visitor sign-in after a sign-out:
        // its outcome is waited for rather than raced by a second sign-in.
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                          std::chrono::seconds(SignInWaitSeconds));
        _signInWaiters.push_back(timer);
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        std::erase(_signInWaiters, timer);
        if (Signer()) co_return true;
    }
    ++_signInsUnderWay;
    co_await TrackSignIn(HttpRequest::authVisitor("", {}));
    co_return Signer() != nullptr;
}

void Account::OnLoginSuccess(std::optional<LoginRsp> newLoginData) {
    if (!newLoginData) return;
    if (!newLoginData->Complete()) {
        // Never kept in place of the sign-in there is: the next start renews that one.
        Log::Warning("a sign-in answer without a token or a user id was ignored; the stored sign-in stays");
        return;
    }
    ++_loginSuccesses;
    auto signIn = std::make_shared<const LoginRsp>(std::move(*newLoginData));
    Assign(signIn);
    {
        // The same sign-in, not a copy: the signing one differs only once it is dropped.
        std::lock_guard lock(_loginMutex);
        _signer = signIn;
    }
    UploadQueue::Instance().CheckUpload();
    UploadQueue::Instance().HandOverRecoveredRecords();
}

void Account::HoldVisitorSignIn() {
    Log::Warning("visitor sign-in held back: the backend refused a token again within the retry interval");
    auto* player = platform::engine::Player::Current();
    if (_heldVisitorSignInScheduled || !player || !_loginFailRetryAt) return;
    // Tried once more when the interval is over, unless a sign-in succeeded meanwhile, so a
    // run does not stay signed out until it restarts.
    _heldVisitorSignInScheduled = true;
    double wait = std::max(0.0, *_loginFailRetryAt + LoginFailRetrySeconds - player->RealTime());
    auto successes = _loginSuccesses;
    player->After(wait, [this, successes] {
        _heldVisitorSignInScheduled = false;
        if (_loginSuccesses != successes) return;
        if (auto* p = platform::engine::Player::Current()) _loginFailRetryAt = p->RealTime();
        SpawnSignIn(HttpRequest::authVisitor("", {}), "authVisitor");
    });
}

void Account::OnLogout() {
    if (_holdVisitorSignIn) {
        HoldVisitorSignIn();
        return;
    }
    SpawnSignIn(HttpRequest::authVisitor("", [](const HttpResponse<LoginRsp>&) {}), "authVisitor");
}

void Account::OnLoginFail() {
    auto* store = SettingsStore::Current();
    std::string lastType = store ? store->GetString(LastLoginTypeKey, "") : std::string();
    // The refused token signs nothing more; the stored sign-in stays until a new one
    // replaces it.
    SetSigner(std::nullopt);
    auto* player = platform::engine::Player::Current();
    double now = player ? player->RealTime() : 0;
    bool retry = !_loginFailRetryAt || now - *_loginFailRetryAt >= LoginFailRetrySeconds;
    if (retry) _loginFailRetryAt = now;
    if (lastType == "visitor") {
        if (retry) {
            SpawnSignIn(HttpRequest::authVisitor("", {}), "authVisitor");
        } else {
            HoldVisitorSignIn();
        }
        return;
    }
    _holdVisitorSignIn = !retry;
    SetLoginData(std::nullopt);
    _holdVisitorSignIn = false;
    if (store) store->SetString(LoginDataKey, "");
}

void Account::onSessionResult(BaseSession& session) {
    Log::Info("onSessionResult: received the plugin's sign-in answer");
    auto result = platform::text::FromJson<SessionResult<BaseSessionResult>>(session.sessionResult);
    if (result.SessionResultCode != kSessionResultSuccess) {
        if (session.sessionCallback) session.sessionCallback(std::nullopt);
        return;
    }
    auto req = session.ParseSessionResult();
    Spawn(session.Login(std::move(req)), "session Login");
}

void Account::RaiseLoginFail(const std::optional<std::string>& signedFor) {
    auto fail = [signedFor] {
        auto& game = Account::Instance();
        auto current = game.LoginData();
        if (signedFor && (!current || current->UserId() != *signedFor)) {
            // The user it was signed for has signed out or been replaced meanwhile: no failure
            // of the current sign-in, but the refused token signs nothing more.
            platform::Log::Info("a request signed for an earlier sign-in was refused; the current sign-in stays");
            if (auto signing = game.Signer(); signing && signing->UserId() == *signedFor) {
                game.SetSigner(std::nullopt);
            }
            return;
        }
        game.OnLoginFail();
    };
    RunOnMainThread(fail);
}

void Account::ResetSignInForTests() {
    UploadQueue::Instance().ResetForTests();
    _loginFailRetryAt.reset();
    _heldVisitorSignInScheduled = false;
    _signInsUnderWay = 0;
    for (auto& waiter : _signInWaiters) waiter->cancel();
    _signInWaiters.clear();
    std::lock_guard lock(_loginMutex);
    _loginData.reset();
}

} // namespace parlivo::services

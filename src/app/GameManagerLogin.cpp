// GameManager's sign-in state: the current sign-in, its persistence, start-up renewal and
// the reactions to sign-out and rejected tokens.
#include "app/GameManager.h"

#include <algorithm>

#include "app/MainThreadDispatcher.h"
#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "platform/store/Profile.h"
#include "platform/store/SettingsStore.h"
#include "services/BaseSession.h"
#include "services/HttpRequest.h"
#include "services/HttpUtils.h"
#include "services/LoginFailure.h"
#include "services/TokenKeyring.h"

namespace parlivo::app {
namespace {

using platform::Log;
using platform::store::SettingsStore;
using services::LoginRsp;

// An asio awaitable does not run until it is awaited or spawned, so without a player the request
// is dropped before it starts and only the error line remains.
void Spawn(asio::awaitable<void> task, const char* what) {
    if (auto* player = platform::engine::Player::Current()) {
        player->Spawn(std::move(task), what);
    } else {
        Log::Error(std::string(what) + ": no player to run the request on");
    }
}

// Gives a sign-in call the void result type that Spawn takes. The call is still awaited to its
// end, and its exceptions still reach the player's spawn.
asio::awaitable<void> Discard(asio::awaitable<std::optional<LoginRsp>> call) { co_await std::move(call); }

// The keyring entry of this profile's sign-in.
std::string KeyringAccount() {
    // Keyed by the profile folder, so two profiles keep separate tokens.
    auto* profile = platform::store::Profile::Current();
    return profile ? profile->Dir().string() : std::string("default");
}

} // namespace

// The caller gets a shared, constant snapshot: it stays valid and unchanged even when SetLoginData
// replaces the sign-in a moment later.
std::shared_ptr<const LoginRsp> GameManager::LoginData() const {
    std::lock_guard lock(_loginMutex);
    return _loginData;
}

void GameManager::SetLoginData(std::optional<LoginRsp> value) {
    {
        // Held for the swap only. SaveLoginData takes the same mutex again through LoginData, and
        // so may the subscribers of logined, which are called for a sign-out as well.
        std::lock_guard lock(_loginMutex);
        _loginData = value ? std::make_shared<const LoginRsp>(*value) : nullptr;
    }
    SaveLoginData();
    logined.Invoke();
    if (!value) {
        // Requests after a sign-out go out as from a fresh client: signed with the old token
        // they would be refused once that token is dead.
        services::HttpUtils::SetLoginData(std::nullopt);
        if (auto* store = SettingsStore::Current()) store->SetString(LastLoginTypeKey, "");
        // A sign-out therefore ends in a request for a visitor sign-in, or in a held-back one when
        // OnLoginFail has set the hold flag.
        OnLogout();
    }
}

std::optional<LoginRsp> GameManager::GetCachedLoginData() {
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
    // SaveLoginData leaves the token out of the stored text once the keyring has it, so it is put
    // back here. A token found in the text itself is used as it is, without asking the keyring.
    if (cached && (!cached->access_token || cached->access_token->empty())) {
        if (auto* keyring = services::TokenKeyring::Current()) cached->access_token = keyring->Load(KeyringAccount());
    }
    return cached;
}

void GameManager::SaveLoginData() {
    auto* store = SettingsStore::Current();
    if (!store) return;
    auto current = LoginData();
    auto* keyring = services::TokenKeyring::Current();
    if (!current) {
        if (keyring) keyring->Clear(KeyringAccount());
        store->SetString(LoginDataKey, "null");
        return;
    }
    LoginRsp stored = *current;
    // The token leaves the text only when the keyring reports that it was saved; otherwise it
    // stays there, or the next start would have no token to renew. Only the copy is changed, so
    // the running sign-in keeps its token.
    if (keyring && stored.access_token && keyring->Save(KeyringAccount(), *stored.access_token)) {
        stored.access_token.reset();
    }
    store->SetString(LoginDataKey, platform::text::ToJson(stored));
}

void GameManager::InflateLoginData() {
    auto cached = GetCachedLoginData();
    if (!cached) return;
    // The run stays signed out until the backend confirms the stored token.
    Spawn(Discard(services::HttpRequest::TokenLogin(*cached, {})), "TokenLogin");
}

// The order matters: CheckUpload picks the queue by the user in LoginData, and the recovered
// records handed over last are dropped if that queue does not exist yet.
void GameManager::OnLoginSuccess(std::optional<LoginRsp> newLoginData) {
    if (!newLoginData) return;
    // Lets a visitor sign-in waiting in HoldVisitorSignIn notice that another sign-in came first.
    ++_loginSuccesses;
    SetLoginData(newLoginData);
    services::HttpUtils::SetLoginData(newLoginData);
    CheckUpload();
    HandOverRecoveredRecords();
}

void GameManager::HoldVisitorSignIn() {
    Log::Warning("visitor sign-in held back: the backend refused a token again within the retry interval");
    auto* player = platform::engine::Player::Current();
    // At most one delayed attempt is pending; further refusals in the meantime only log the
    // warning.
    if (_heldVisitorSignInScheduled || !player || !_loginFailRetryAt) return;
    // Tried once more when the interval is over, unless a sign-in succeeded meanwhile, so a
    // run does not stay signed out until it restarts.
    _heldVisitorSignInScheduled = true;
    // The wait runs from the last recorded attempt, not from now. With an interval of 60 s, say,
    // an attempt at 100 and a call at 130 give 30 s; a time already past gives 0.
    double wait = std::max(0.0, *_loginFailRetryAt + LoginFailRetrySeconds - player->RealTime());
    auto successes = _loginSuccesses;
    player->After(wait, [this, successes] {
        _heldVisitorSignInScheduled = false;
        if (_loginSuccesses != successes) return;
        // This attempt starts a new interval, so if it is refused as well, OnLoginFail holds the
        // next one back instead of repeating at once.
        if (auto* p = platform::engine::Player::Current()) _loginFailRetryAt = p->RealTime();
        Spawn(Discard(services::HttpRequest::authVisitor("", {})), "authVisitor");
    });
}

void GameManager::OnLogout() {
    if (_holdVisitorSignIn) {
        HoldVisitorSignIn();
        return;
    }
    Spawn(Discard(services::HttpRequest::authVisitor("", [](const std::optional<LoginRsp>&) {})), "authVisitor");
}

// Reacts to a refused token. A visitor gets a new visitor sign-in while LoginData stays as it was;
// any other user is signed out, and the visitor request then follows from SetLoginData through
// OnLogout.
void GameManager::OnLoginFail() {
    auto* store = SettingsStore::Current();
    std::string lastType = store ? store->GetString(LastLoginTypeKey, "") : std::string();
    // The refused token signs nothing more; the stored sign-in stays until a new one
    // replaces it.
    services::HttpUtils::SetLoginData(std::nullopt);
    auto* player = platform::engine::Player::Current();
    double now = player ? player->RealTime() : 0;
    // The first refusal may retry at once. With an interval of 60 s, refusals at 100 and 130 make
    // the second one false, and the recorded time stays 100, so the held attempt is due at 160.
    bool retry = !_loginFailRetryAt || now - *_loginFailRetryAt >= LoginFailRetrySeconds;
    if (retry) _loginFailRetryAt = now;
    if (lastType == "visitor") {
        if (retry) {
            Spawn(Discard(services::HttpRequest::authVisitor("", {})), "authVisitor");
        } else {
            HoldVisitorSignIn();
        }
        return;
    }
    // Reaches OnLogout through the direct call inside SetLoginData and is cleared right after it,
    // so a later ordinary sign-out is not held back.
    _holdVisitorSignIn = !retry;
    SetLoginData(std::nullopt);
    _holdVisitorSignIn = false;
    // Replaces the "null" that SaveLoginData has just written; GetCachedLoginData returns on an
    // empty text before it parses anything or asks the keyring.
    if (store) store->SetString(LoginDataKey, "");
}

void GameManager::onSessionResult(services::BaseSession& session) {
    Log::Info("onSessionResult: received the plugin's sign-in answer");
    // Only the common part is read at first, for the result code; the full answer is parsed once
    // the code reports success.
    auto result = platform::text::FromJson<services::SessionResult<services::BaseSessionResult>>(session.sessionResult);
    if (result.SessionResultCode != services::kSessionResultSuccess) {
        if (session.sessionCallback) session.sessionCallback(std::nullopt);
        return;
    }
    auto req = session.ParseSessionResult();
    Spawn(session.Login(std::move(req)), "session Login");
}

} // namespace parlivo::app

namespace parlivo::services {

// Callable from any thread: OnLoginFail runs directly on the main thread and is otherwise queued,
// on the dispatcher if it exists, else on the player's executor. With neither, the refusal is
// dropped.
void RaiseLoginFail() {
    auto* player = platform::engine::Player::Current();
    if (player && player->IsMainThread()) {
        app::GameManager::Instance().OnLoginFail();
    } else if (app::MainThreadDispatcher::Exists()) {
        app::MainThreadDispatcher::Instance().Enqueue([] { app::GameManager::Instance().OnLoginFail(); });
    } else if (player) {
        asio::post(player->Executor(), [] { app::GameManager::Instance().OnLoginFail(); });
    }
}

} // namespace parlivo::services

namespace parlivo::app {

void GameManager::ResetSignInForTests() {
    // Comes before the list is cleared, so the queues are stopped and joined first, and outside
    // the block below because it takes _uploadMutex itself.
    StopUploads();
    {
        std::lock_guard lock(_uploadMutex);
        recordDataSynchronizers.clear();
    }
    _loginFailRetryAt.reset();
    _heldVisitorSignInScheduled = false;
    std::lock_guard lock(_loginMutex);
    // Cleared directly, since SetLoginData would write the settings and start a visitor sign-in.
    _loginData.reset();
}

} // namespace parlivo::app

// Platform-account sign-in sessions of the bridge: ids, the waiting list, the plugin's
// answers and the completion step.
#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <unistd.h>

#include "bridge/PluginProxy.h"
#include "platform/engine/Log.h"
#include "platform/engine/MainThreadDispatcher.h"
#include "platform/engine/Player.h"
#include "platform/plugin/NativePluginProxyImpl.h"
#include "platform/store/SettingsStore.h"
#include "platform/text/Format.h"
#include "services/Account.h"
#include "services/BaseSession.h"

namespace parlivo::bridge {

using platform::Log;
using platform::plugin::NativePluginProxyImpl;
using platform::text::Format;
using platform::text::FromJson;
using platform::text::Json;

namespace {

// Names the app knows that are not session types.
bool IsKnownNonSessionType(const std::string& name) {
    static const char* names[] = {"BaseSession",         "BaseLoginReq",       "BaseSessionResult",
                                  "GoogleSessionResult", "AppleSessionResult", "LoginRsp",
                                  "PluginProxy",         "SessionResult",      "BasePlatformResult"};
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return name == n; });
}

// The whole text must be one decimal number that fits in 32 bits: "12" gives 12, while "", "12a",
// " 12" and "3000000000" throw, and HandleSessionResult logs the message.
std::int32_t ParseSessionId(const std::string& text) {
    std::int32_t value = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) {
        throw std::invalid_argument("sessionId \"" + text + "\" is not a number");
    }
    return value;
}

// The answer as it may be logged: sign-in secrets inside it are masked.
std::string Redacted(const std::string& text) {
    auto j = platform::text::ParseJsonOrDiscarded(text);
    if (j.is_discarded()) return "(" + std::to_string(text.size()) + " bytes that are not JSON)";
    static const char* secrets[] = {"token", "user_token", "code", "access_token", "password", "id_token"};
    std::function<void(Json&)> mask = [&](Json& node) {
        if (node.is_object()) {
            for (auto& [key, value] : node.items()) {
                bool secret = std::any_of(std::begin(secrets), std::end(secrets), [&k = key](const char* s) { return k == s; });
                if (secret && value.is_string()) {
                    value = "***";
                } else {
                    mask(value);
                }
            }
        } else if (node.is_array()) {
            for (auto& item : node) mask(item);
        }
    };
    mask(j);
    return platform::text::Dump(j);
}

void PostToMainThread(std::function<void()> step) {
    // The answer is dropped rather than handled here, because the caller may be on a plugin thread
    // and the session list has no lock.
    if (!platform::engine::MainThreadDispatcher::Exists()) {
        Log::Warning("host plugin answer dropped: the main-thread queue does not exist");
        return;
    }
    platform::engine::MainThreadDispatcher::Instance().Enqueue(std::move(step));
}

} // namespace

void PluginProxy::userItemsLogin(const std::string& sessionType,
                                 const std::optional<std::map<std::string, std::string>>& itemDict, LoginCallback cb) {
    auto items = itemDict.value_or(std::map<std::string, std::string>{});
    std::shared_ptr<services::BaseSession> session = services::BaseSession::Create(sessionType);
    if (!session) {
        if (IsKnownNonSessionType(sessionType)) {
            Log::Error("type `$" + sessionType + "` must extend BaseSession");
        } else {
            Log::Error("unknown type: " + sessionType);
        }
        if (cb) cb(std::nullopt);
        return;
    }
    _globalSessionId += 1;
    session->Id = _globalSessionId;
    items["sessionId"] = std::to_string(_globalSessionId);
    _sessionList.push_back(session);

    const services::BaseSession* identity = session.get();
    session->sessionCallback = [sessionType, cb, identity](
                                   const std::optional<services::HttpResponse<services::LoginRsp>>& response) {
        try {
            if (response) {
                Log::Info("===sessionCallback success");
                if (auto* store = platform::store::SettingsStore::Current()) {
                    store->SetString(services::Account::LastLoginTypeKey, sessionType);
                }
                services::Account::Instance().OnLoginSuccess(response->data);
            }
            if (cb) cb(response);
        } catch (...) {
        }
        RemoveSession(identity);
    };

    if (_hasPluginImpl) {
        platform::text::OrderedJson request = platform::text::OrderedJson::object();
        for (auto& [key, value] : items) request[key] = value;
        NativePluginProxyImpl::userItemsLogin(platform::text::Dump(request));
        return;
    }
    // No plugin will ever answer: end the attempt as a failure instead of waiting for ever.
    if (auto* player = platform::engine::Player::Current()) {
        std::weak_ptr<services::BaseSession> weak = session;
        player->After(NoPluginAnswerTimeLimit, [weak] {
            auto waiting = weak.lock();
            if (!waiting) return;
            Log::Warning(Format("sign-in session {0}: no host plugin answered; ending it as a failure", waiting->Id));
            auto callback = waiting->sessionCallback;
            if (callback) callback(std::nullopt);
        });
    }
}

void PluginProxy::RemoveSession(const services::BaseSession* session) {
    auto it = std::find_if(_sessionList.begin(), _sessionList.end(),
                           [session](const auto& s) { return s.get() == session; });
    if (it == _sessionList.end()) return;
    // The session is released after the current step: its own callback may be running.
    auto released = std::move(*it);
    _sessionList.erase(it);
    if (auto* player = platform::engine::Player::Current()) {
        // The empty handler exists for its captured pointer: post never runs it inside this call,
        // so the reference lasts until the executor is done with the handler.
        asio::post(player->Executor(), [released] {});
    }
}

// The text is captured by value because the step runs later on the main thread, when the plugin's
// string may be gone.
void PluginProxy::onSessionResult(const std::string& resultinfo) {
    PostToMainThread([resultinfo] { HandleSessionResult(resultinfo); });
}

void PluginProxy::HandleSessionResult(const std::string& resultinfo) {
    try {
        Log::Info(std::to_string(static_cast<long>(gettid())) + ", onSessionResult:" + Redacted(resultinfo));
        auto result = FromJson<services::SessionResult<services::BaseSessionResult>>(resultinfo);
        Log::Info(Format("result0: {0}", platform::text::ToJson(result.sessionInfo)));
        auto id = ParseSessionId(result.sessionInfo ? result.sessionInfo->sessionId.value_or("") : "");
        auto it = std::find_if(_sessionList.begin(), _sessionList.end(), [id](const auto& s) { return s->Id == id; });
        if (it == _sessionList.end()) {
            Log::Info("thatSession is null");
            return;
        }
        auto session = *it; // kept alive while the account layer works on it
        session->sessionResult = resultinfo;
        services::Account::Instance().onSessionResult(*session);
    } catch (const Json::parse_error& e) {
        Log::Error(std::string("onSessionResult exception: the answer is not valid JSON (byte ") +
                   std::to_string(e.byte) + ")");
    } catch (const std::exception& e) {
        Log::Error(std::string("onSessionResult exception: ") + e.what());
    }
}

} // namespace parlivo::bridge

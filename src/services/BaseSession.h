#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Asio.h"
#include "platform/text/Json.h"
#include "services/HttpResponse.h"
#include "services/LoginRsp.h"
#include "services/Messages.h"

namespace parlivo::services {

// Answer codes of the host plugin's sign-in sessions; only success counts as success.
enum SessionRetCode : std::int32_t {
    kSessionResultSuccess = 11000,
    kSessionResultCancel = 11001,
    kSessionResultFail = 11002,
    kSessionResultSwitchAccount = 11003,
    kSessionResultDefaultCallBack = 11004,
    kSessionResultBing = 11005,
    kSessionResultBingSuccess = 11006,
    kSessionResultBegin = 11007,
};

struct BaseSessionResult {
    std::optional<std::string> sessionId;
    PARLIVO_JSON(BaseSessionResult, sessionId)
};

// The plugin's answer to a sign-in session, over the session's own answer type.
template <typename T>
struct SessionResult {
    std::int32_t SessionResultCode = 0;
    std::optional<std::string> msg;
    std::optional<T> sessionInfo;
    PARLIVO_JSON(SessionResult, SessionResultCode, msg, sessionInfo)
};

// Base of the platform sign-in requests: its members are those of the derived request.
struct BaseLoginReq {
    virtual ~BaseLoginReq() = default;
    virtual platform::text::OrderedJson Json() const { return platform::text::OrderedJson::object(); }
};

// One platform-account sign-in attempt, from the plugin's answer to the backend's.
class BaseSession {
public:
    using Callback = std::function<void(const std::optional<HttpResponse<LoginRsp>>&)>;

    virtual ~BaseSession() = default;

    std::int32_t Id = 0;
    std::string sessionResult; // the plugin's raw answer
    Callback sessionCallback;

    // Builds the backend request from sessionResult; null when the answer has no session info.
    virtual std::shared_ptr<BaseLoginReq> ParseSessionResult() { return nullptr; }
    virtual std::string GetLoginApi() { return ""; }
    // Sends the request to the backend (signed when a sign-in is recorded) and hands the
    // envelope to sessionCallback.
    virtual asio::awaitable<void> Login(std::shared_ptr<BaseLoginReq> req);

    // The session type named typeName ("SessionGoogle", "SessionAppleSign"), or null.
    static std::unique_ptr<BaseSession> Create(const std::string& typeName);
};

// client_info of the platform sign-ins: the current user id, "" when signed out.
ClientInfo CurrentClientInfo();

} // namespace parlivo::services

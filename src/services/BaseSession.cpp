/*
 * Takes a platform sign-in from the plugin's answer to the backend's reply. Create makes the
 * session for a type name, ParseSessionResult turns the text held in sessionResult into a request,
 * and Login posts it to the session's own path and hands the reply to sessionCallback.
 * sessionResult must therefore be filled before it is parsed.
 */
#include "services/BaseSession.h"

#include "bridge/PluginProxy.h"
#include "services/Account.h"
#include "services/HttpRequest.h"
#include "services/HttpUtils.h"
#include "services/SessionAppleSign.h"
#include "services/SessionGoogle.h"

namespace parlivo::services {

using platform::text::FromJson;
using platform::text::OrderedJson;

ClientInfo CurrentClientInfo() {
    ClientInfo info;
    auto current = Account::Instance().LoginData();
    // With nobody signed in, the user id goes out empty.
    info.user_id = current ? current->UserId() : std::string();
    return info;
}

asio::awaitable<void> BaseSession::Login(std::shared_ptr<BaseLoginReq> req) {
    // A null request, as ParseSessionResult gives without session info, is posted as an empty
    // object.
    OrderedJson body = req ? req->Json() : OrderedJson::object();
    std::string url = HttpRequest::BaseAddress() + GetLoginApi();
    auto envelope = co_await HttpUtils::PostAsync<OrderedJson, LoginRsp>(url, body);
    // The callback's completion step may remove this session: touch no member after it.
    auto callback = sessionCallback;
    if (callback) callback(envelope);
}

std::unique_ptr<BaseSession> BaseSession::Create(const std::string& typeName) {
    if (typeName == "SessionGoogle") return std::make_unique<SessionGoogle>();
    if (typeName == "SessionAppleSign") return std::make_unique<SessionAppleSign>();
    // An unknown name gives null, so callers must check.
    return nullptr;
}

std::shared_ptr<BaseLoginReq> SessionGoogle::ParseSessionResult() {
    auto result = FromJson<SessionResult<GoogleSessionResult>>(sessionResult);
    if (!result.sessionInfo) return nullptr;
    auto req = std::make_shared<LoginReq>();
    req->token = result.sessionInfo->token;
    req->pn = bridge::PluginProxy::getPackageName();
    req->version = bridge::PluginProxy::getVersionName();
    req->client_info = CurrentClientInfo();
    return req;
}

std::shared_ptr<BaseLoginReq> SessionAppleSign::ParseSessionResult() {
    auto result = FromJson<SessionResult<AppleSessionResult>>(sessionResult);
    if (!result.sessionInfo) return nullptr;
    auto req = std::make_shared<LoginReq>();
    // The Apple user id and token travel as username and password, while the Google session fills
    // token instead.
    req->username = result.sessionInfo->user_id;
    req->password = result.sessionInfo->user_token;
    req->code = result.sessionInfo->code;
    req->nickname = result.sessionInfo->nickName;
    req->pn = bridge::PluginProxy::getPackageName();
    req->version = bridge::PluginProxy::getVersionName();
    req->client_info = CurrentClientInfo();
    return req;
}

} // namespace parlivo::services

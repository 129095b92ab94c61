/*
 * Builds the request of each remote operation, sends it and returns an envelope with the answer or
 * the reason it is missing. Init sets the scheme and domain that BaseAddress joins, so it has to
 * run before the backend calls; the chat calls take address and token from BackendConfig instead,
 * and uploads combine the shared scheme with a host of their own. The sign-in calls turn an answer
 * without token or user id into an error and hand a complete one to Account. Record and upload
 * requests use the current sign-in when the caller names no signer.
 */
#include "services/HttpRequest.h"

#include <random>

#include "data/RecordData.h"
#include "platform/engine/Log.h"
#include "platform/http/HttpClient.h"
#include "platform/store/SettingsStore.h"
#include "platform/text/Format.h"
#include "bridge/PluginProxy.h"
#include "services/Account.h"
#include "services/BackendConfig.h"
#include "services/ChatStream.h"
#include "services/HttpUtils.h"

namespace parlivo::services {
namespace {

using platform::Log;
using platform::store::SettingsStore;

constexpr const char* IdentifierKey = "_identifier_key_";
constexpr const char* LastLoginTypeKey = Account::LastLoginTypeKey;

// Without a settings store the value is dropped silently, so a sign-in still succeeds but its type
// is not remembered.
void StoreString(const std::string& key, const std::string& value) {
    if (auto* store = SettingsStore::Current()) store->SetString(key, value);
}

// A sign-in answer without a token or a user id is a failed sign-in, as a lost answer is:
// one line, and nothing replaces the sign-in there is.
bool Incomplete(const std::optional<LoginRsp>& answer, const char* what) {
    // A missing answer is not reported as incomplete: its envelope already says why there is none,
    // and DropIncomplete must leave that reason alone.
    if (!answer || answer->Complete()) return false;
    Log::Warning(std::string(what) + ": the backend's answer has no token or no user id; taken as a failed sign-in");
    return true;
}

// An incomplete sign-in answer becomes an unreadable one.
void DropIncomplete(HttpResponse<LoginRsp>& envelope, const char* what) {
    if (!Incomplete(envelope.data, what)) return;
    // The sign-in calls look only at data to decide on success, so it has to be emptied as well as
    // the error code set.
    envelope.data.reset();
    envelope.errorCode = HttpErrorCode::Unreadable;
    envelope.exception = HttpError{"the sign-in answer has no token or no user id"};
}

} // namespace

void HttpRequest::Init() {
    const auto& config = BackendConfig::Current();
    scheme = config.scheme;
    domains = config.domains;
    std::int64_t stored = 1;
    if (auto* store = SettingsStore::Current(); store && store->HasKey(saveEnvKey)) stored = store->GetInt(saveEnvKey, 1);
    // Index 0 of domains is the test host and index 1 the product host. A stored 0 gives
    // domains[0]; a stored 1 or 7, or no entry, gives domains[1].
    currEnv = stored == 0 ? EnvKey::Test : EnvKey::Product;
    domain = domains[currEnv == EnvKey::Test ? 0 : 1];
}

std::string HttpRequest::BaseAddress() { return scheme + domain; }

asio::awaitable<HttpResponse<SendCodeRsp>> HttpRequest::SendCode(std::string phone,
                                                                 std::function<void(const HttpResponse<SendCodeRsp>&)> cb) {
    SendCodeReq req;
    req.cellphone = std::move(phone);
    co_return co_await HttpUtils::PostAsync<SendCodeReq, SendCodeRsp>(
        BaseAddress() + "/api/auth/cellphone/verification_code", req, std::move(cb));
}

asio::awaitable<HttpResponse<LoginRsp>> HttpRequest::PhoneLogin(std::string phone, std::string sendCode,
                                                                std::function<void(const HttpResponse<LoginRsp>&)> cb) {
    PhoneLoginReq req;
    req.cellphone = std::move(phone);
    req.verification_code = std::move(sendCode);
    req.pn = bridge::PluginProxy::getPackageName();
    req.version = bridge::PluginProxy::getVersionName();
    req.client_info = ClientInfo{};
    // A user who is already signed in sends that user id along; otherwise user_id in client_info
    // keeps its default.
    if (auto current = Account::Instance().LoginData(); current && current->user) {
        req.client_info->user_id = current->user->user_id;
    }
    auto envelope = co_await HttpUtils::PostAsync<PhoneLoginReq, LoginRsp>(BaseAddress() + "/api/auth/cellphone/token", req);
    // This has to come before the data test and the callback: an incomplete answer must neither
    // replace the current sign-in nor reach cb as a success.
    DropIncomplete(envelope, "PhoneLogin");
    if (envelope.data) {
        StoreString(LastLoginTypeKey, "phoneLogin");
        Account::Instance().OnLoginSuccess(envelope.data);
    }
    if (cb) cb(envelope);
    co_return envelope;
}

asio::awaitable<HttpResponse<LoginRsp>> HttpRequest::TokenLogin(LoginRsp oldData,
                                                                std::function<void(const HttpResponse<LoginRsp>&)> cb) {
    TokenLoginReq req;
    req.access_token = oldData.access_token;
    req.username = oldData.user ? oldData.user->username : std::nullopt;
    req.pn = bridge::PluginProxy::getPackageName();
    req.version = bridge::PluginProxy::getVersionName();
    auto answer = co_await HttpUtils::PostResult<TokenLoginReq, LoginRsp>(BaseAddress() + "/api/auth/token", req);
    DropIncomplete(answer, "TokenLogin");
    // Unlike the phone and visitor sign-ins, this one does not store a last sign-in type here.
    if (answer.data) Account::Instance().OnLoginSuccess(answer.data);
    if (cb) cb(answer);
    co_return answer;
}

asio::awaitable<HttpResponse<LoginRsp>> HttpRequest::authVisitor(std::string token,
                                                                 std::function<void(const HttpResponse<LoginRsp>&)> cb) {
    AuthVisitorReq req;
#if defined(__ANDROID__)
    req.platform = "android";
#else
    // Any build that is not for Android, a desktop one included, reports itself as ios.
    req.platform = "ios";
#endif
    req.pn = bridge::PluginProxy::getPackageName();
    req.version = bridge::PluginProxy::getVersionName();
    req.access_token = std::move(token);
    req.client_info = AuthVisitorReq::ClientInfo{DeviceIdentifier()};
    auto answer = co_await HttpUtils::PostResult<AuthVisitorReq, LoginRsp>(BaseAddress() + "/api/auth/visitor", req);
    DropIncomplete(answer, "authVisitor");
    if (answer.data) {
        StoreString(LastLoginTypeKey, "visitor");
        Account::Instance().OnLoginSuccess(answer.data);
    }
    if (cb) cb(answer);
    co_return answer;
}

asio::awaitable<HttpResponse<RevokeAccountRsp>> HttpRequest::revokeAccount(
    std::function<void(const HttpResponse<RevokeAccountRsp>&)> cb) {
    auto answer = co_await HttpUtils::PostResult<RevokeAccountReq, RevokeAccountRsp>(
        BaseAddress() + "/api/users/revoke_account", RevokeAccountReq{});
    if (cb) cb(answer);
    co_return answer;
}

asio::awaitable<HttpResponse<OnlineParamRsp>> HttpRequest::GetOnlineParam(std::string pn, std::string version) {
    OnlineParamReq req{std::move(pn), std::move(version)};
    co_return co_await HttpUtils::PostResult<OnlineParamReq, OnlineParamRsp>(BaseAddress() + "/api/config/get", req);
}

asio::awaitable<HttpResponse<AddRecordRsp>> HttpRequest::AddRecord(AddRecordReq req, std::shared_ptr<const LoginRsp> signer) {
    // A caller that sends several requests for one record can pass its own signer, so that a
    // change of account in between does not split them between users.
    if (!signer) signer = HttpUtils::loginData();
    co_return co_await HttpUtils::PostAccepted<AddRecordReq, AddRecordRsp>(
        BaseAddress() + "/api/users/translation/record/add", std::move(req), std::move(signer));
}

asio::awaitable<HttpResponse<AddRecordRsp>> HttpRequest::AddRecord(data::TranslationRecord record,
                                                                    std::optional<std::string> recordId,
                                                                    std::shared_ptr<const LoginRsp> signer) {
    AddRecordReq req;
    req.record_id = std::move(recordId);
    req.name = record.Name;
    req.audio_file = record.AudioFile;
    req.content_file = record.File;
    req.type = record.Type;
    req.start_time = record.StartTime;
    req.end_time = record.EndTime;
    if (record.Upload) req.version = record.Upload->Version;
    co_return co_await AddRecord(std::move(req), std::move(signer));
}

asio::awaitable<HttpResponse<std::vector<std::string>>> HttpRequest::UploadFileAsync(
    std::vector<UploadItem> items, std::shared_ptr<const LoginRsp> signer) {
    HttpResponse<std::vector<std::string>> envelope;
    // An empty list is answered without contacting the server. It counts as RequestError, so
    // callers cannot take it for an upload that returned no addresses.
    if (items.empty()) {
        Log::Info("UploadFileAsync: no files need upload");
        envelope.errorCode = HttpErrorCode::RequestError;
        envelope.exception = HttpError{"no files need upload"};
        co_return envelope;
    }
    platform::http::Request request;
    request.url = scheme + BackendConfig::Current().uploadHost + "/upload/cos";
    request.timeoutSeconds = HttpUtils::DefaultTimeout;
    if (!signer) signer = HttpUtils::loginData();
    if (signer && signer->access_token && !signer->access_token->empty()) {
        // Uploads carry the bearer token alone, without the Sign, Timestamp and Nonce headers that
        // HttpUtils::HeaderSignAs adds.
        request.headers.push_back({"Authorization", "Bearer " + *signer->access_token});
    }
    for (auto& item : items) {
        // The streams are moved out, so items cannot be sent a second time; the vector keeps its
        // length for the log line below.
        request.parts.push_back({item.remotePath, item.remotePath, std::move(item.stream)});
    }
    Log::Info(platform::text::Format("UploadFileAsync Post: {0}", items.size()));
    auto response = co_await platform::http::HttpClient::Instance().Send(std::move(request));
    if (!response.Received()) Log::Warning("UploadFileAsync Exception: " + response.error);
    else Log::Info(platform::text::Format("UploadFileAsync StatusCode: {0}", response.status));
    // True for a cancelled, broken or timed-out exchange and for any status outside 200 to 299,
    // with the envelope's error fields filled in; only a 2xx body is parsed below.
    if (HttpUtils::DescribeFailure(response, envelope.errorCode, envelope.exception, envelope.failure)) co_return envelope;
    Log::Info("UploadFileAsync Result: " + response.body);
    try {
        auto rsp = platform::text::FromJson<UploadFileRsp>(response.body);
        envelope.data = rsp.urls;
        if (!envelope.data) {
            envelope.errorCode = HttpErrorCode::Unreadable;
            envelope.exception = HttpError{"the upload answer has no addresses"};
        }
    } catch (const std::exception& e) {
        Log::Warning(std::string("UploadFileAsync Exception: ") + e.what());
        envelope.errorCode = HttpErrorCode::Unreadable;
        envelope.exception = HttpError{e.what()};
    }
    co_return envelope;
}

namespace {
// The common body of the three chat calls. Temperature 0 keeps the answers as repeatable as the
// model allows, and GetChatGPTStream switches stream on in its copy.
GetChatGPTReq ChatRequest(std::vector<ChatMessage> messages) {
    GetChatGPTReq req;
    req.model = "gpt-3.5-turbo-16k";
    req.stream = false;
    req.frequency_penalty = 0;
    req.presence_penalty = 0;
    req.temperature = 0;
    req.top_p = 1;
    req.messages = std::move(messages);
    return req;
}

// Given a header list, HttpUtils::Prepare uses it as it stands and skips signing. The bearer token
// here is the configured chat token, not the user's.
HttpUtils::Headers ChatHeaders() {
    const auto& config = BackendConfig::Current();
    return {
        {"Authorization", "Bearer " + config.chatToken},
        {"Content-Type", "application/json"},
        {"Accept", "*/*"},
        {"Host", config.chatHost},
        {"Connection", "keep-alive"},
    };
}

std::string ChatAddress() {
    const auto& config = BackendConfig::Current();
    return config.chatScheme + config.chatHost + "/api/openai/v1/chat/completions";
}
} // namespace

asio::awaitable<HttpResponse<GetChatGPTRsp>> HttpRequest::GetChatGPT(std::vector<ChatMessage> messages) {
    co_return co_await HttpUtils::PostResult<GetChatGPTReq, GetChatGPTRsp>(ChatAddress(), ChatRequest(std::move(messages)),
                                                                           ChatHeaders());
}

asio::awaitable<HttpResponse<GetChatGPTRsp>> HttpRequest::GetChatGPTAsync(std::vector<ChatMessage> messages) {
    co_return co_await HttpUtils::PostAsync<GetChatGPTReq, GetChatGPTRsp>(ChatAddress(), ChatRequest(std::move(messages)), {},
                                                                          ChatHeaders());
}

asio::awaitable<HttpResponse<GetChatGPTRsp>> HttpRequest::GetChatGPTStream(std::vector<ChatMessage> messages,
                                                                            std::function<void(const std::string&)> onText,
                                                                            std::shared_ptr<std::atomic<bool>> cancel) {
    auto req = ChatRequest(std::move(messages));
    req.stream = true;
    platform::text::OrderedJson body = req;
    // Asks for a usage chunk in the stream, which ChatStream::Event stores; it is added to the
    // JSON form before the body is written out.
    body["stream_options"] = {{"include_usage", true}};
    platform::http::Request request;
    request.url = ChatAddress();
    request.headers = ChatHeaders();
    for (auto& h : request.headers) {
        // Changed in place, because appending would send a second Accept header next to the one
        // from ChatHeaders.
        if (h.name == "Accept") h.value = "text/event-stream";
    }
    request.body = platform::text::Dump(body);
    request.timeoutSeconds = ChatStreamTimeout;
    request.stallSeconds = ChatStreamStall;
    request.cancel = std::move(cancel);
    auto stream = std::make_shared<ChatStream>(std::move(onText));
    // The lambda shares ownership of stream, since request is moved into Send while Finish below
    // still needs the parser.
    request.onBody = [stream](std::string piece) { stream->Feed(piece); };
    const std::string url = request.url;
    auto response = co_await platform::http::HttpClient::Instance().Send(std::move(request));
    HttpResponse<GetChatGPTRsp> envelope;
    envelope.failure = HttpUtils::FailureDetail(response);
    // On a failed exchange or a non-2xx status Finish is not called, so the caller gets the error
    // without the partial text that onText may have received.
    if (!HttpUtils::PostAsyncOutcome(url, response, envelope.errorCode, envelope.exception, envelope.errorMsg)) {
        co_return envelope;
    }
    std::string why;
    envelope.data = stream->Finish(&why);
    if (!envelope.data) {
        Log::Warning("GetChatGPTStream: " + why);
        envelope.errorCode = HttpErrorCode::Unreadable;
        envelope.exception = HttpError{why};
    }
    co_return envelope;
}

std::string HttpRequest::NewUuid() {
    // One generator per thread, seeded on the thread's first call, so no lock is needed.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<int> nibble(0, 15);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            out += '-';
        } else if (i == 14) {
            out += '4';
        } else if (i == 19) {
            // Position 19 holds the variant digit, which must be 8, 9, a or b. A nibble of 13
            // gives 8 + 13 % 4 = 9, and each of the four digits is reached by four of the 16
            // nibbles.
            out += hex[8 + nibble(rng) % 4];
        } else {
            out += hex[nibble(rng)];
        }
    }
    return out;
}

std::string HttpRequest::DeviceIdentifier() {
    std::string id = bridge::PluginProxy::getMacAddress();
    if (!id.empty()) return id;
    auto* store = SettingsStore::Current();
    if (store) id = store->GetString(IdentifierKey, "");
    if (!id.empty()) return id;
    id = NewUuid();
    // Saved so that the next visitor sign-in sends the same identifier. Without a store, each call
    // that gets no hardware address returns a new UUID.
    if (store) store->SetString(IdentifierKey, id);
    return id;
}

} // namespace parlivo::services

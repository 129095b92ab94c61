#pragma once
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Asio.h"
#include "services/EnvKey.h"
#include "services/HttpResponse.h"
#include "services/LoginRsp.h"
#include "services/Messages.h"

namespace parlivo::data {
class TranslationRecord;
}

namespace parlivo::services {

// The catalogue of remote calls: one operation per endpoint. Operations are coroutines;
// a caller on the main thread is resumed there, one on a worker's executor on that worker.
class HttpRequest {
public:
    static inline std::string scheme = "https://";
    static inline std::array<std::string, 2> domains;
    static inline const std::string saveEnvKey = "__saveenvkey__";
    static inline EnvKey currEnv = EnvKey::Product;
    static inline std::string domain;

    // Chooses the environment from the settings store (0: test, anything else or nothing:
    // product) and the hosts from the configuration.
    static void Init();
    // scheme + domain.
    static std::string BaseAddress();

    static asio::awaitable<HttpResponse<SendCodeRsp>> SendCode(
        std::string phone, std::function<void(const HttpResponse<SendCodeRsp>&)> cb = {});
    static asio::awaitable<HttpResponse<LoginRsp>> PhoneLogin(
        std::string phone, std::string sendCode, std::function<void(const HttpResponse<LoginRsp>&)> cb = {});
    // Every call gives an envelope: the answer, or why there is none (HttpResponse).
    static asio::awaitable<HttpResponse<LoginRsp>> TokenLogin(
        LoginRsp oldData, std::function<void(const HttpResponse<LoginRsp>&)> cb = {});
    static asio::awaitable<HttpResponse<LoginRsp>> authVisitor(
        std::string token, std::function<void(const HttpResponse<LoginRsp>&)> cb = {});
    static asio::awaitable<HttpResponse<RevokeAccountRsp>> revokeAccount(
        std::function<void(const HttpResponse<RevokeAccountRsp>&)> cb = {});
    static asio::awaitable<HttpResponse<OnlineParamRsp>> GetOnlineParam(std::string pn, std::string version);
    // A registration counts as done for any 2xx answer, whatever its body. signer signs the
    // request (the current sign-in when null).
    static asio::awaitable<HttpResponse<AddRecordRsp>> AddRecord(AddRecordReq req,
                                                                 std::shared_ptr<const LoginRsp> signer = nullptr);
    // record carries the uploaded files' addresses (no audio for a new version of its
    // message list alone) and, once handed to the upload, the version it is sent as;
    // recordId is its own id.
    static asio::awaitable<HttpResponse<AddRecordRsp>> AddRecord(data::TranslationRecord record,
                                                                 std::optional<std::string> recordId = std::nullopt,
                                                                 std::shared_ptr<const LoginRsp> signer = nullptr);
    // Uploads carry the token of signer (the current sign-in when it is null): the upload
    // service takes files only from a client with a sign-in or a visitor token.
    static asio::awaitable<HttpResponse<std::vector<std::string>>> UploadFileAsync(
        std::vector<UploadItem> items, std::shared_ptr<const LoginRsp> signer = nullptr);
    static asio::awaitable<HttpResponse<GetChatGPTRsp>> GetChatGPT(std::vector<ChatMessage> messages);
    // The chat request with PostAsync's time limit and error codes.
    static asio::awaitable<HttpResponse<GetChatGPTRsp>> GetChatGPTAsync(std::vector<ChatMessage> messages);
    // The same request answered as a stream: onText receives each piece of the answer as it
    // forms, on the caller's executor; the envelope holds the whole answer at the end.
    // platform::http::HttpClient::Instance().Cancel(cancel) stops it, and the service stops
    // generating when the connection closes.
    static asio::awaitable<HttpResponse<GetChatGPTRsp>> GetChatGPTStream(std::vector<ChatMessage> messages,
                                                                         std::function<void(const std::string&)> onText,
                                                                         std::shared_ptr<std::atomic<bool>> cancel);
    // Time limits of a streamed answer: the whole of it, and a silence within it.
    static inline double ChatStreamTimeout = 900;
    static inline double ChatStreamStall = 60;

    // The identifier of visitor sign-ins: the hardware address, else the stored one, else a
    // new random UUID that is stored for later sign-ins.
    static std::string DeviceIdentifier();
    // A random version-4 UUID, lowercase, 36 characters.
    static std::string NewUuid();
};

} // namespace parlivo::services

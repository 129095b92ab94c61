#pragma once
#include <cstddef>
#include <deque>
#include <map>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ChatService.h"
#include "DevRequest.h"
#include "Database.h"
#include "Multipart.h"
#include "platform/Asio.h"
#include "platform/text/Json.h"
#include "services/BackendConfig.h"
#include "services/Messages.h"

namespace parlivo::devserver {

// The endpoints of the backend, upload and chat services, over the devserver's store.
class Backend {
public:
    struct Options {
        std::filesystem::path dataDir;
        services::BackendConfig config;
        std::string publicAddress; // "http://127.0.0.1:PORT": base of the addresses it hands out
        // What answers chat requests without an upstream; null: the local model that the
        // configuration names, fetched in the background from the start.
        std::shared_ptr<ChatService> chat = nullptr;
    };

    explicit Backend(Options options);

    asio::awaitable<DevResponse> Handle(DevRequest request);

    // One upload of files (POST /upload/cos), its body streamed: each part goes to its own
    // file as it arrives, so an upload costs a buffer of memory whatever its size. Ending
    // without Finish (a dropped connection) leaves nothing behind.
    class Upload {
    public:
        Upload(Backend& backend, const std::string& contentType, std::int64_t accountId);
        ~Upload();
        Upload(const Upload&) = delete;
        Upload& operator=(const Upload&) = delete;
        // False once the body is malformed or cannot be stored; Finish then says why.
        bool Feed(std::string_view piece);
        // After the whole body: the stored files' addresses, or the refusal.
        DevResponse Finish();

    private:
        struct File {
            std::filesystem::path temp;
            std::string stored;
            std::string remotePath;
            std::int64_t size = 0;
            int fd = -1;
        };
        bool Begin(const FormPart& part);
        bool Write(std::string_view data);
        bool End();
        // Room for the next bytes: within the account's quota and above the free-space floor.
        bool Room(std::size_t more);
        Backend& _backend;
        std::int64_t _accountId;
        std::int64_t _quotaLeft = 0;  // bytes the account may still store
        std::int64_t _written = 0;    // bytes of this upload so far
        std::int64_t _nextSpaceCheck = 0;
        std::optional<MultipartReader> _reader;
        std::vector<File> _files;
        std::string _error;
        int _errorStatus = 400;
    };
    // An upload when one more may run now, else nothing (MaxUploadsAtOnce are running).
    std::unique_ptr<Upload> BeginUpload(const std::string& contentType, std::int64_t accountId);
    // The account of an upload's token (Authorization: Bearer), or the refusal: uploads are
    // taken only from a client with a sign-in or a visitor token.
    std::variant<Account, DevResponse> UploadAccount(const DevRequest& head);
    static constexpr int MaxUploadsAtOnce = 4;
    static constexpr std::size_t MaxUploadFiles = 16;

    // Largest body accepted for a path.
    static std::size_t BodyLimit(const std::string& path);
    // Whether the server streams the body of this request to an Upload rather than reading it whole.
    static bool StreamsBody(const std::string& method, const std::string& path);
    static constexpr std::size_t MaxUploadBytes = 64u << 20;
    static constexpr std::size_t MaxJsonBytes = 1u << 20;
    static constexpr std::size_t MaxChatBytes = 4u << 20;
    // Accepted distance of a request's timestamp from the server's clock, and how long a
    // token stays valid.
    static constexpr std::int64_t TimestampWindowSeconds = 300;
    static constexpr std::int64_t TokenLifetimeSeconds = 30LL * 24 * 3600;
    // One code per number a minute (the sign-in screen's countdown), and a few numbers an
    // hour from one client address.
    static constexpr std::int64_t CodeIntervalSeconds = 60;
    static constexpr std::size_t MaxCodeRequestsPerAddress = 20;
    static constexpr std::int64_t CodeRequestWindowSeconds = 3600;

    void SetPublicAddress(std::string address) { _options.publicAddress = std::move(address); }
    ChatService& Chats() { return *_chat; }

    // The refusal of a request before it is routed, or nothing: a Host that is not this
    // server's (DNS rebinding), an Origin that is present and foreign (another web site),
    // and a JSON endpoint whose Content-Type is not application/json (a cross-site form,
    // which a browser sends without a pre-flight). Uploads are checked with it too.
    static std::optional<DevResponse> Refusal(const DevRequest& request);

    // Wrong phone codes are counted per number and client address: an address that gives
    // WrongCodesPerAddress of them waits CodeLockSeconds for that number; the number itself
    // is locked for everyone only once wrong codes came from AddressesBeforeNumberLock
    // addresses, so that a guesser does not lock the owner out.
    static constexpr int WrongCodesPerAddress = 5;
    static constexpr int AddressesBeforeNumberLock = 3;
    static constexpr std::int64_t CodeLockSeconds = 600;

private:
    // What a handler is given: the request, its body read as JSON (null for the endpoints
    // that read the body themselves), and the account that signed it, if any.
    struct Call {
        const DevRequest& request;
        const platform::text::OrderedJson& body;
        const std::optional<Account>& account;
    };
    // How an endpoint takes its body.
    enum class Body {
        Raw,      // as it came: pages, the feedback form, the chat request
        Json,     // a JSON object read into the message the app sends; a signature covers it
        Streamed, // an upload, streamed to its files by the server through Upload
    };
    // Who may call an endpoint: anyone; a sign-in, which takes a client whose token is
    // stale or unknown as one without a sign-in; or only a client whose request is signed
    // with a token this server issued.
    enum class Access { Anyone, SignIn, Signed };
    using Handler = DevResponse (Backend::*)(const Call&);
    using AsyncHandler = asio::awaitable<DevResponse> (Backend::*)(const Call&);
    // One endpoint: the whole of what the server knows of it.
    struct Endpoint {
        std::string_view method;
        std::string_view path; // a prefix when it ends in '/'
        Body body;
        Access access;
        std::size_t bodyLimit;
        std::variant<Handler, AsyncHandler> handler;
    };
    static const std::vector<Endpoint>& Endpoints();
    // The endpoint of method and path, or null.
    static const Endpoint* Find(std::string_view method, std::string_view path);
    // Reads the call's JSON body into Message, then hands it to handle; a body that does not
    // fit the message is refused with the reason.
    template <typename Message, DevResponse (Backend::*handle)(const Call&, const Message&)>
    DevResponse Read(const Call& call);

    // The refusal of a request before its handler runs (checks, body, signature), or nothing.
    std::optional<DevResponse> Admit(const Endpoint& endpoint, const DevRequest& request,
                                     platform::text::OrderedJson& body, std::optional<Account>& account);

    DevResponse FeedbackForm(const Call& call);
    DevResponse Privacy(const Call& call);
    DevResponse Terms(const Call& call);
    DevResponse StoredFile(const Call& call);
    DevResponse StoreFeedback(const Call& call);
    DevResponse UploadNotStreamed(const Call& call);
    DevResponse SendCode(const Call& call, const services::SendCodeReq& message);
    DevResponse PhoneSignIn(const Call& call, const services::PhoneLoginReq& message);
    DevResponse TokenSignIn(const Call& call, const services::TokenLoginReq& message);
    DevResponse VisitorSignIn(const Call& call, const services::AuthVisitorReq& message);
    DevResponse GoogleSignIn(const Call& call, const services::GoogleLoginReq& message);
    DevResponse AppleSignIn(const Call& call, const services::AppleLoginReq& message);
    DevResponse RevokeAccount(const Call& call, const services::RevokeAccountReq& message);
    DevResponse OnlineParams(const Call& call, const services::OnlineParamReq& message);
    DevResponse AddRecord(const Call& call, const services::AddRecordReq& message);
    asio::awaitable<DevResponse> Chat(const Call& call);
    asio::awaitable<DevResponse> LocalChat(const DevRequest& request, const platform::text::OrderedJson& body);
    // Appends a phone code to the outbox file; false when it could not be written.
    bool DeliverCode(const std::string& cellphone, const std::string& code);
    // Removes the account's rows and the files its records uploaded here.
    void DeleteAccount(const Account& account);
    // The refusal of a request signed for account, or nothing when the signature holds.
    std::optional<DevResponse> CheckSignature(const DevRequest& request, const platform::text::OrderedJson& body,
                                              const Account& account);

    // Whether the address may have one more code sent now; counts it when it may.
    bool TakeCodeRequest(const std::string& address);
    // Seconds the address still waits before its next code for the number, 0 when none.
    std::int64_t AddressLockedFor(const std::string& cellphone, const std::string& address, std::int64_t now);
    // Counts a wrong code; the seconds the address now waits (0 when it may try again),
    // and whether the number is to be locked for everyone.
    std::int64_t CountWrongCode(const std::string& cellphone, const std::string& address, std::int64_t now,
                                bool& lockNumber);
    void ForgetWrongCodes(const std::string& cellphone);
    struct Guesser {
        int wrong = 0;
        std::int64_t lockedUntil = 0;
        std::int64_t lastAt = 0;
    };
    std::mutex _guessesMutex;
    std::map<std::string, std::map<std::string, Guesser>> _guesses; // number -> address -> its wrong codes

    int _uploadsRunning = 0; // on the server's one thread
    Options _options;
    std::filesystem::path _filesDir;
    std::filesystem::path _outbox;
    std::unique_ptr<Database> _db;
    std::shared_ptr<ChatService> _chat;
    std::mutex _outboxMutex;
    std::mutex _codeRequestsMutex;
    std::map<std::string, std::deque<std::int64_t>> _codeRequests;
};

} // namespace parlivo::devserver

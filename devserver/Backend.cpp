/*
 * Answers the app's HTTP calls: sign-in, records, uploads, feedback pages and chat. Handle takes a
 * request through Refusal, the Endpoints table and Admit, which parses and authenticates JSON
 * calls, to its handler; an exception on that path becomes a 500. Upload bodies go another way:
 * UploadAccount, BeginUpload, Feed for the pieces, then Finish, with the Upload object owning its
 * temporary files until they are renamed. Wrong guesses and code requests are counted in memory
 * under their own mutexes, so a restart clears them; accounts, codes and nonces go through the
 * database. Chat forwards to an upstream or runs the local model.
 */
#include "Backend.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <strings.h>
#include <sys/statvfs.h>
#include <regex>
#include <unistd.h>

#include <openssl/rand.h>

#include "BodyStream.h"
#include "Multipart.h"
#include "Summariser.h"
#include "WebPages.h"
#include "platform/engine/Log.h"
#include "platform/http/HttpClient.h"
#include "platform/http/HttpText.h"
#include "platform/models/ModelFiles.h"
#include "platform/store/Files.h"
#include "platform/text/Json.h"
#include "platform/text/Markup.h"
#include "platform/speech/AwaitThread.h"
#include "platform/ui/PageOrigin.h"
#include "services/HttpUtils.h"

namespace parlivo::devserver {
namespace {

using platform::Log;
using platform::text::OrderedJson;
using services::HttpUtils;

// Wall-clock seconds since the epoch, because the values are compared with client timestamps and
// handed to the database as times; a steady clock would mean nothing to either. Setting the system
// clock therefore shifts running locks, code lifetimes and the signature window.
std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

DevResponse JsonAnswer(int status, const OrderedJson& j) { return {status, "application/json", platform::text::Dump(j)}; }
DevResponse Fail(int status, const std::string& message) { return JsonAnswer(status, OrderedJson{{"error", message}}); }

// A refusal the sign-in screen explains in the user's language: its kind, and how long to
// wait when waiting helps.
DevResponse Refuse(int status, const std::string& message, const char* reason, std::int64_t retryAfter = 0) {
    OrderedJson body{{"error", message}, {"reason", reason}};
    // A wait of 0 leaves the field out, so its presence tells the client that waiting helps.
    if (retryAfter > 0) body["retry_after"] = retryAfter;
    return JsonAnswer(status, body);
}

// A missing key and a value that is not a string both give "", so a caller cannot tell them apart
// and must treat "" as not given.
std::string Str(const OrderedJson& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The one body that all sign-in handlers answer with. Fields this server has no value for are sent
// empty or null instead of left out, so the layout stays the same for phone, visitor, Google and
// Apple accounts.
OrderedJson LoginAnswer(const Account& a, const std::string& token) {
    OrderedJson user = OrderedJson::object();
    user["id"] = static_cast<std::int32_t>(a.id);
    user["username"] = a.username;
    user["nickname"] = a.nickname;
    user["gender"] = "";
    user["avatar"] = "";
    user["cellphone"] = a.cellphone;
    user["email"] = "";
    user["email_verified_at"] = nullptr;
    user["state"] = "active";
    user["created_at"] = a.createdAt;
    user["user_id"] = a.userId;
    OrderedJson j = OrderedJson::object();
    j["token_type"] = "Bearer";
    j["access_token"] = token;
    j["expires_in"] = static_cast<std::int32_t>(Backend::TokenLifetimeSeconds);
    j["user"] = user;
    return j;
}


DevResponse HtmlAnswer(int status, std::string page) { return {status, "text/html; charset=utf-8", std::move(page)}; }

// Borrows DevRequest only for its QueryValue, so the form page reads its fields with the same
// parsing that StoreFeedback applies to the posted body.
FeedbackFields FeedbackQuery(const std::string& query) {
    DevRequest q;
    q.query = query;
    return {q.QueryValue("userid"), q.QueryValue("pn"), q.QueryValue("version"), q.QueryValue("lang")};
}

// Gives "" both when the header is absent and when it has another scheme; the prefix is matched
// with its exact case and single space. Callers take "" as no token.
std::string BearerToken(const DevRequest& r) {
    std::string auth = r.Header("Authorization");
    const std::string prefix = "Bearer ";
    return auth.rfind(prefix, 0) == 0 ? auth.substr(prefix.size()) : std::string();
}

// An extension of a client's file name that is safe to keep: a dot and 1-8 letters or digits.
std::string SafeExtension(const std::string& name) {
    // Anchored at the end, so only the last extension counts: "talk.tar.gz" gives ".gz". "notes"
    // has none, and "a.verylongext" has 11 letters after the dot, past the limit of 8, so both
    // give "".
    static const std::regex pattern("\\.[A-Za-z0-9]{1,8}$");
    std::smatch m;
    if (std::regex_search(name, m, pattern)) return m.str();
    return "";
}

// The answer to a number locked after too many wrong codes, in words the sign-in screen
// can show as they are.
DevResponse LockedAnswer(std::int64_t seconds) {
    // Rounded up, so the text never promises too short a wait: 60 s gives (60 + 59) / 60 = 1
    // minute, 61 s gives 2. The floor of 1 covers a lock that runs out between the check and this
    // answer, and the same floor below keeps retry_after from being dropped by Refuse.
    std::int64_t minutes = std::max<std::int64_t>(1, (seconds + 59) / 60);
    return Refuse(429, "too many wrong codes for this number: try again in " + std::to_string(minutes) +
                           (minutes == 1 ? " minute" : " minutes"),
                  "locked", std::max<std::int64_t>(1, seconds));
}

} // namespace

// Names are compared without regard to case, as HTTP requires, and the first match wins. An absent
// header and an empty one both give "", which is why Refusal searches the header list itself when
// presence matters.
std::string DevRequest::Header(const std::string& name) const {
    for (auto& [k, v] : headers) {
        if (k.size() == name.size() &&
            std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            return v;
        }
    }
    return "";
}

std::string DevRequest::QueryValue(const std::string& name) const { return platform::http::QueryValue(query, name); }

Backend::Backend(Options options) : _options(std::move(options)) {
    // The folders must exist before the database below is opened inside them.
    platform::store::CreatePrivateDirectory(_options.dataDir);
    _filesDir = _options.dataDir / "files";
    platform::store::CreatePrivateDirectory(_filesDir);
    _outbox = _options.dataDir / "outbox.txt";
    _db = std::make_unique<Database>(_options.dataDir / "devserver.sqlite");
    // Parts of uploads a stopped server never finished: nothing refers to them.
    std::error_code ec;
    std::size_t removed = 0;
    // This has to run before uploads begin, as a running upload's temporary file has the same
    // prefix and would be deleted. The prefix must match the one Upload::Begin gives its files.
    // The error-code overloads let start-up go on when a file cannot be removed.
    for (auto& e : std::filesystem::directory_iterator(_filesDir, ec)) {
        if (e.path().filename().string().rfind(".incoming-", 0) != 0) continue;
        std::error_code rec;
        if (std::filesystem::remove(e.path(), rec)) ++removed;
    }
    if (removed) Log::Info("devserver: removed " + std::to_string(removed) + " unfinished uploads");
    // A chat service passed in the options is used as it is; the local model is set up from the
    // configuration only when there is none.
    _chat = _options.chat;
    if (!_chat) {
        const auto& dev = _options.config.devserver;
        std::string name = dev.chatModel.empty() ? platform::models::DefaultChatModel : dev.chatModel;
        auto model = std::make_shared<LocalChatModel>(name, dev.chatThreads, ModelStoreFetcher(), NeuralChatLoader());
        ChatService::Options chat;
        chat.timeLimitSeconds = dev.chatTimeoutSeconds;
        _chat = std::make_shared<ChatService>(chat, model);
        // Fetched from the start, so that the first request finds it ready more often.
        if (dev.chatUpstream.empty()) _chat->PrepareModel();
    }
}

// A sliding window for each address: times are appended in order, so expired ones are always at
// the front. If the limit were 3 in 600 s, requests at 0, 10 and 20 would fill it, and the next
// would pass at 600, when the first drops out. A refused request is not recorded, so asking again
// does not lengthen the wait.
bool Backend::TakeCodeRequest(const std::string& address) {
    std::lock_guard lock(_codeRequestsMutex);
    auto now = Now();
    auto& times = _codeRequests[address];
    while (!times.empty() && times.front() <= now - CodeRequestWindowSeconds) times.pop_front();
    if (times.size() >= MaxCodeRequestsPerAddress) return false;
    times.push_back(now);
    return true;
}

// Runs before the endpoint is looked up, so pages, files and API calls are all held to the same
// Host and Origin rules. Nothing means the request may go on.
std::optional<DevResponse> Backend::Refusal(const DevRequest& r) {
    // This server listens on loopback and serves its own pages (feedback, legal) by plain
    // HTTP: the names it answers to are those of the UI host's loopback page.
    platform::ui::PageOrigin own(false, r.localPort, "127.0.0.1");
    // Without a known local port there is no own address to compare with, so the Host check is
    // skipped; a request that carries an Origin is refused in that case instead.
    if (r.localPort > 0 && !own.HostAllowed(r.Header("Host"), r.localAddress)) {
        Log::Warning("devserver: " + r.method + " " + r.path + " refused: Host is not this server's");
        return Fail(403, "Host is not this server's");
    }
    // Looks for the header's presence, not its value: Header gives "" for both an absent and an
    // empty Origin, and an empty one still has to be judged by OriginAllowed.
    bool hasOrigin = std::any_of(r.headers.begin(), r.headers.end(), [](const auto& h) {
        return h.first.size() == 6 && strncasecmp(h.first.c_str(), "origin", 6) == 0;
    });
    if (hasOrigin && (r.localPort <= 0 || !own.OriginAllowed(r.Header("Origin"), r.localAddress))) {
        Log::Warning("devserver: " + r.method + " " + r.path + " refused: Origin is not this server's");
        return Fail(403, "Origin is not this server's");
    }
    // A web page can post a form to another site with only a few simple content types, and JSON is
    // not among them, so insisting on it makes a browser ask permission first. The feedback form
    // and the uploads lie outside /api/ and keep their own types.
    if (r.method == "POST" && r.path.rfind("/api/", 0) == 0) {
        std::string type = r.Header("Content-Type");
        // Parameters are cut off and case is ignored: "Application/JSON ; charset=utf-8" becomes
        // "application/json". With no semicolon, find gives npos and the whole value is kept.
        type = type.substr(0, type.find(';'));
        while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
        std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
        if (type != "application/json") return Fail(415, "expected Content-Type application/json");
    }
    return std::nullopt;
}

// Seconds that this address still has to wait for this number, 0 when it may try. The lock belongs
// to the pair, so one guesser does not keep the number's owner out from another address. With
// lockedUntil at 1300 and now at 1000 it gives 300; a time already past is raised to 0.
std::int64_t Backend::AddressLockedFor(const std::string& cellphone, const std::string& address, std::int64_t now) {
    std::lock_guard lock(_guessesMutex);
    auto number = _guesses.find(cellphone);
    if (number == _guesses.end()) return 0;
    auto guesser = number->second.find(address);
    if (guesser == number->second.end()) return 0;
    return std::max<std::int64_t>(0, guesser->second.lockedUntil - now);
}

// Records one wrong code for a pair of number and address. The result is the wait in seconds if
// this guess locked the address, otherwise 0; lockNumber tells whether enough different addresses
// have now guessed at this number.
std::int64_t Backend::CountWrongCode(const std::string& cellphone, const std::string& address, std::int64_t now,
                                     bool& lockNumber) {
    std::lock_guard lock(_guessesMutex);
    // Bounded: numbers whose guesses are all older than a lock are forgotten.
    if (_guesses.size() > 10000) {
        // The sweep runs only past 10000 numbers, so ordinary calls do not pay for going through
        // the whole map.
        std::erase_if(_guesses, [&](const auto& number) {
            return std::all_of(number.second.begin(), number.second.end(),
                               [&](const auto& g) { return g.second.lastAt < now - CodeLockSeconds; });
        });
    }
    auto& number = _guesses[cellphone];
    // An address is dropped only when its last guess is old and its lock is over, so pruning
    // cannot end a lock early. It happens before the count below, so that old addresses do not add
    // to the number lock.
    std::erase_if(number, [&](const auto& g) { return g.second.lastAt < now - CodeLockSeconds && g.second.lockedUntil <= now; });
    auto& guesser = number[address];
    guesser.lastAt = now;
    ++guesser.wrong;
    lockNumber = number.size() >= static_cast<std::size_t>(AddressesBeforeNumberLock);
    if (guesser.wrong >= WrongCodesPerAddress) {
        // The count starts again with the lock, so when the wait is over the address has its full
        // number of tries and is not locked again by the first mistake.
        guesser.wrong = 0;
        guesser.lockedUntil = now + CodeLockSeconds;
        Log::Warning("devserver: wrong phone codes from " + address + ": that address waits " +
                     std::to_string(CodeLockSeconds) + " s for the number");
        return CodeLockSeconds;
    }
    return 0;
}

// Called after an accepted code. It clears the guesses of all addresses for the number, including
// any address locks still running.
void Backend::ForgetWrongCodes(const std::string& cellphone) {
    std::lock_guard lock(_guessesMutex);
    _guesses.erase(cellphone);
}

// Null means too many uploads are running, which is logged here as a 503. The running count is
// raised by Upload's constructor and lowered by its destructor, so a slot is taken for as long as
// the caller keeps the returned object.
std::unique_ptr<Backend::Upload> Backend::BeginUpload(const std::string& contentType, std::int64_t accountId) {
    if (_uploadsRunning >= MaxUploadsAtOnce) {
        Log::Info("devserver POST /upload/cos 503");
        return nullptr;
    }
    return std::make_unique<Upload>(*this, contentType, accountId);
}

// Looks only at the headers, so an upload without a valid token can be turned away before its body
// is received. An empty token is not looked up at all and gets its own message.
std::variant<Account, DevResponse> Backend::UploadAccount(const DevRequest& head) {
    auto token = BearerToken(head);
    auto account = token.empty() ? std::nullopt : _db->AccountForToken(token, TokenLifetimeSeconds);
    if (!account) {
        Log::Info("devserver POST /upload/cos 401");
        return Fail(401, token.empty() ? "uploads need a sign-in token" : "unknown token");
    }
    return *account;
}

Backend::Upload::Upload(Backend& backend, const std::string& contentType, std::int64_t accountId)
    : _backend(backend), _accountId(accountId) {
    ++_backend._uploadsRunning;
    // What the account may still store, fixed when the upload starts: a quota of 100 MB with 30 MB
    // stored leaves 70 * 1048576 = 73400320 bytes. It is negative when the quota was lowered below
    // what is stored, and Room then refuses any data.
    _quotaLeft = _backend._options.config.devserver.uploadQuotaMB * (1LL << 20) - _backend._db->UploadedBytes(accountId);
    MultipartReader::Handler handler;
    // The handlers keep a pointer to this Upload, so it must stay at one address while the reader
    // exists; BeginUpload hands it out by unique_ptr for that.
    handler.begin = [this](const FormPart& part) { return Begin(part); };
    handler.data = [this](std::string_view data) { return Write(data); };
    handler.end = [this] { return End(); };
    // When the content type cannot be used there is no reader: Feed then returns false and Finish
    // answers 400 with the reason left in _error.
    _reader = MultipartReader::Open(contentType, std::move(handler), _error);
}

// Cleans up whatever way the upload ended. A descriptor is still open only if its part never
// reached End, and a temporary name is still set only if Finish did not rename the file, so files
// that were stored are left alone.
Backend::Upload::~Upload() {
    for (auto& f : _files) {
        if (f.fd >= 0) ::close(f.fd);
        if (!f.temp.empty()) ::unlink(f.temp.c_str());
    }
    --_backend._uploadsRunning;
}

// Opens the file that the following Write and End calls work on, which is always the last in
// _files. Returning false stops the reader, with _error and _errorStatus holding what Finish will
// answer.
bool Backend::Upload::Begin(const FormPart& part) {
    if (_files.size() >= MaxUploadFiles) {
        _error = "expected 1 to " + std::to_string(MaxUploadFiles) + " files";
        return false;
    }
    File f;
    // The stored name never comes from the client: a random id and a checked extension.
    f.stored = RandomHex(16) + SafeExtension(part.fileName.empty() ? part.name : part.fileName);
    f.remotePath = part.name;
    f.temp = _backend._filesDir / (".incoming-" + f.stored);
    // O_EXCL makes the open fail instead of reusing a file that already has this name.
    f.fd = ::open(f.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f.fd < 0) {
        Log::Error("devserver: cannot create an upload file: " + std::string(std::strerror(errno)));
        // The file is not added to _files on this path, so the destructor neither closes nor
        // unlinks it.
        f.temp.clear();
        _error = "cannot store the upload";
        _errorStatus = 500;
        return false;
    }
    _files.push_back(std::move(f));
    return true;
}

// Tells whether the next bytes may be written. It is asked before _written is raised, so the limit
// holds for the sum over all files of the upload: with 1000 bytes left and 900 written, a piece of
// 100 passes and one of 101 is refused.
bool Backend::Upload::Room(std::size_t more) {
    if (_written + static_cast<std::int64_t>(more) > _quotaLeft) {
        _error = "the account's upload quota of " + std::to_string(_backend._options.config.devserver.uploadQuotaMB) +
                 " MB is used up";
        _errorStatus = 507;
        return false;
    }
    // The file system's free space, looked at every megabyte.
    if (_written >= _nextSpaceCheck) {
        // Sets the next look one megabyte further on, because a statvfs call for every small piece
        // would be costly. If the call fails, the upload goes on without this check.
        _nextSpaceCheck = _written + (1 << 20);
        struct statvfs fs {};
        if (::statvfs(_backend._filesDir.c_str(), &fs) == 0) {
            auto freeBytes = static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
            // The configured floor must still be free after this piece, which leaves room for the
            // database and other programs on the same disk.
            if (freeBytes - static_cast<std::int64_t>(more) < _backend._options.config.devserver.uploadFreeFloorMB * (1LL << 20)) {
                _error = "the server's data folder is nearly full";
                _errorStatus = 507;
                return false;
            }
        }
    }
    return true;
}

bool Backend::Upload::Write(std::string_view data) {
    auto& f = _files.back();
    if (!Room(data.size())) {
        Log::Warning("devserver: upload refused: " + _error);
        return false;
    }
    // Counted before the bytes reach the disk and over all files, for the quota; f.size below
    // counts only what was written to this one file and is what the database is told.
    _written += static_cast<std::int64_t>(data.size());
    // One write call may take only part of the data, so the loop continues with the rest. An
    // interrupted call is repeated; a result of 0 counts as a failure, or the loop might never
    // end.
    while (!data.empty()) {
        ssize_t n = ::write(f.fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Log::Error("devserver: cannot write an upload file: " + std::string(std::strerror(errno)));
            _error = "cannot store the upload";
            _errorStatus = 500;
            return false;
        }
        f.size += n;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The data is forced to disk here, before Finish gives the file its final name, so that a crash
// cannot leave a finished name with missing content.
bool Backend::Upload::End() {
    auto& f = _files.back();
    bool ok = ::fsync(f.fd) == 0;
    // The close stands first in the condition so that it runs even when fsync failed. Setting fd
    // to -1 afterwards keeps the destructor from closing a number that may by then belong to
    // another file.
    ok = ::close(f.fd) == 0 && ok;
    f.fd = -1;
    if (!ok) {
        _error = "cannot store the upload";
        _errorStatus = 500;
    }
    return ok;
}

bool Backend::Upload::Feed(std::string_view piece) {
    if (!_reader) return false;
    if (_reader->Feed(piece)) return true;
    // A message set by Begin, Write or End is kept, since it names the real cause; the reader's
    // own error fills in only when the body itself was malformed.
    if (_error.empty()) _error = _reader->Error();
    return false;
}

DevResponse Backend::Upload::Finish() {
    // The lambda gives the many early returns one way out, so the log line below sees whichever
    // status was chosen.
    auto answer = [&]() -> DevResponse {
        if (!_reader) return Fail(400, _error);
        if (!_reader->Finish()) return Fail(_errorStatus, _error.empty() ? _reader->Error() : _error);
        if (_files.empty()) return Fail(400, "expected 1 to " + std::to_string(MaxUploadFiles) + " files");
        OrderedJson urls = OrderedJson::array();
        for (auto& f : _files) {
            auto target = _backend._filesDir / f.stored;
            if (::rename(f.temp.c_str(), target.c_str()) != 0) return Fail(500, "cannot store the upload");
            // After the rename the temporary name is gone; clearing it tells the destructor that
            // this file is now stored.
            f.temp.clear();
            _backend._db->AddUpload(f.stored, f.remotePath, f.size, _accountId);
            urls.push_back(_backend._options.publicAddress + "/files/" + f.stored);
        }
        // The renames changed the folder, not the files, so the folder needs its own fsync for the
        // new names to survive a power cut.
        if (int dir = ::open(_backend._filesDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        return JsonAnswer(200, OrderedJson{{"urls", urls}});
    }();
    Log::Info("devserver POST /upload/cos " + std::to_string(answer.status));
    return answer;
}

// The single list of what the server answers, giving for each entry the method, path, how the body
// arrives, who may call, the body limit and the handler. For JSON entries the handler is Read with
// a message type and the method that takes it.
const std::vector<Backend::Endpoint>& Backend::Endpoints() {
    using B = Backend;
    using services::AddRecordReq, services::AppleLoginReq, services::AuthVisitorReq, services::GoogleLoginReq,
        services::OnlineParamReq, services::PhoneLoginReq, services::RevokeAccountReq, services::SendCodeReq,
        services::TokenLoginReq;
    // Built once and kept for the life of the process, so the pointers Find returns stay valid.
    static const std::vector<Endpoint> endpoints{
        {"GET", "/web/feedback", Body::Raw, Access::Anyone, MaxJsonBytes, &B::FeedbackForm},
        {"POST", "/web/feedback", Body::Raw, Access::Anyone, MaxJsonBytes, &B::StoreFeedback},
        {"GET", "/web/privacy", Body::Raw, Access::Anyone, MaxJsonBytes, &B::Privacy},
        {"GET", "/web/terms", Body::Raw, Access::Anyone, MaxJsonBytes, &B::Terms},
        {"GET", "/files/", Body::Raw, Access::Anyone, MaxJsonBytes, &B::StoredFile},
        // The upload's token is checked before its body is read (UploadAccount), the chat's
        // token by Chat itself.
        {"POST", "/upload/cos", Body::Streamed, Access::Anyone, MaxUploadBytes, &B::UploadNotStreamed},
        {"POST", "/api/openai/v1/chat/completions", Body::Raw, Access::Anyone, MaxChatBytes, &B::Chat},
        {"POST", "/api/auth/cellphone/verification_code", Body::Json, Access::SignIn, MaxJsonBytes,
         &B::Read<SendCodeReq, &B::SendCode>},
        {"POST", "/api/auth/cellphone/token", Body::Json, Access::SignIn, MaxJsonBytes,
         &B::Read<PhoneLoginReq, &B::PhoneSignIn>},
        {"POST", "/api/auth/token", Body::Json, Access::SignIn, MaxJsonBytes, &B::Read<TokenLoginReq, &B::TokenSignIn>},
        {"POST", "/api/auth/visitor", Body::Json, Access::SignIn, MaxJsonBytes,
         &B::Read<AuthVisitorReq, &B::VisitorSignIn>},
        {"POST", "/api/auth/google/token_signin", Body::Json, Access::SignIn, MaxJsonBytes,
         &B::Read<GoogleLoginReq, &B::GoogleSignIn>},
        {"POST", "/api/auth/apple_login", Body::Json, Access::SignIn, MaxJsonBytes,
         &B::Read<AppleLoginReq, &B::AppleSignIn>},
        // The online parameters carry the speech service's key: only for a signed-in client.
        {"POST", "/api/config/get", Body::Json, Access::Signed, MaxJsonBytes, &B::Read<OnlineParamReq, &B::OnlineParams>},
        {"POST", "/api/users/revoke_account", Body::Json, Access::Signed, MaxJsonBytes,
         &B::Read<RevokeAccountReq, &B::RevokeAccount>},
        {"POST", "/api/users/translation/record/add", Body::Json, Access::Signed, MaxJsonBytes,
         &B::Read<AddRecordReq, &B::AddRecord>},
    };
    return endpoints;
}

// A table path ending in "/" matches as a prefix, others only as a whole: "/files/ab" finds the
// entry "/files/", while "/web/terms/x" finds nothing. The first match wins, so a prefix entry
// placed before a longer path of the same method would hide it.
const Backend::Endpoint* Backend::Find(std::string_view method, std::string_view path) {
    for (auto& e : Endpoints()) {
        if (method != e.method) continue;
        bool prefix = e.path.ends_with('/');
        if (prefix ? path.starts_with(e.path) : path == e.path) return &e;
    }
    return nullptr;
}

// Works from the path alone, trying POST before GET, so a path served by both methods gets the
// limit of its POST entry. Unknown paths get the small JSON limit, which bounds a body that will
// be answered with 404 anyway.
std::size_t Backend::BodyLimit(const std::string& path) {
    for (auto* method : {"POST", "GET"}) {
        if (auto* e = Find(method, path)) return e->bodyLimit;
    }
    return MaxJsonBytes;
}

bool Backend::StreamsBody(const std::string& method, const std::string& path) {
    auto* e = Find(method, path);
    return e && e->body == Body::Streamed;
}

// Turns the parsed JSON into the typed message a handler expects. The requires test lets one
// template serve messages with and without a grant_type field.
template <typename Message, DevResponse (Backend::*handle)(const Backend::Call&, const Message&)>
DevResponse Backend::Read(const Call& call) {
    Message message;
    // The grant the client names, never the one the app's message starts with.
    if constexpr (requires { message.grant_type; }) message.grant_type.reset();
    // Only the conversion is inside the try: a field of the wrong type is the client's mistake and
    // gives 400, while an exception in the handler goes on to Handle and gives 500.
    try {
        call.body.get_to(message);
    } catch (const std::exception& e) {
        return Fail(400, std::string("malformed request: ") + e.what());
    }
    return (this->*handle)(call, message);
}

// Takes the request by value because the coroutine may be suspended for long, and the handlers
// hold references to it. The order of the checks decides the answer: Host and Origin come before
// the method, the method before the path, and the sign-in last.
asio::awaitable<DevResponse> Backend::Handle(DevRequest request) {
    DevResponse response;
    try {
        OrderedJson body;
        std::optional<Account> account;
        const Endpoint* endpoint = nullptr;
        if (auto refused = Refusal(request)) {
            response = std::move(*refused);
        } else if (request.method != "GET" && request.method != "POST") {
            response = Fail(405, "method not allowed");
        } else if (!(endpoint = Find(request.method, request.path))) {
            response = Fail(404, "not found");
        } else if (auto refused = Admit(*endpoint, request, body, account)) {
            response = std::move(*refused);
        } else if (auto* handler = std::get_if<Handler>(&endpoint->handler)) {
            response = (this->**handler)(Call{request, body, account});
        } else {
            // Named so that it lives in the coroutine's frame: the handler keeps a reference to
            // it, and through it to the request, body and account, while it waits.
            Call call{request, body, account};
            response = co_await (this->*std::get<AsyncHandler>(endpoint->handler))(call);
        }
    } catch (const std::exception& e) {
        Log::Error(std::string("devserver: ") + request.method + " " + request.path + " failed: " + e.what());
        response = Fail(500, "internal error");
    }
    Log::Info("devserver " + request.method + " " + request.path + " " + std::to_string(response.status));
    co_return response;
}

// Parses the body and settles who is calling; nothing means the handler may run. Raw and streamed
// endpoints pass at once and do their own checks. Since Access::Signed lets nobody through without
// an account, handlers of such endpoints may dereference call.account.
std::optional<DevResponse> Backend::Admit(const Endpoint& endpoint, const DevRequest& r, OrderedJson& body,
                                          std::optional<Account>& account) {
    if (endpoint.body != Body::Json) return std::nullopt;
    try {
        body = platform::text::ParseOrderedJson(r.body);
    } catch (const std::exception&) {
        return Fail(400, "malformed JSON");
    }
    if (!body.is_object()) return Fail(400, "expected a JSON object");
    // The Sign header alone decides whether a request counts as signed. A sign-in endpoint accepts
    // one without it, but a request that is signed with a known token must have a correct
    // signature there too.
    bool signed_ = !r.Header("Sign").empty();
    if (!signed_ && endpoint.access == Access::Signed) return Fail(401, "signature required");
    if (!signed_) return std::nullopt;
    account = _db->AccountForToken(BearerToken(r), TokenLifetimeSeconds);
    if (account) return CheckSignature(r, body, *account);
    // A client whose token expired or whose account was deleted still signs with that
    // token; a sign-in endpoint takes it as a client without a sign-in, as it could
    // otherwise never sign in again.
    if (endpoint.access != Access::SignIn) return Fail(401, "unknown token");
    return std::nullopt;
}

DevResponse Backend::FeedbackForm(const Call& c) { return HtmlAnswer(200, FeedbackPage(FeedbackQuery(c.request.query))); }
DevResponse Backend::Privacy(const Call&) { return HtmlAnswer(200, PrivacyPage()); }
DevResponse Backend::Terms(const Call&) { return HtmlAnswer(200, TermsPage()); }

DevResponse Backend::StoredFile(const Call& c) {
    // The whole name must match, which shuts out slashes, ".." and the ".incoming-" files of
    // uploads still running.
    static const std::regex stored("[0-9a-f]{32}(\\.[A-Za-z0-9]{1,8})?");
    std::string name = c.request.path.substr(std::string_view("/files/").size());
    if (!std::regex_match(name, stored)) return Fail(404, "not found");
    auto data = platform::store::ReadFile(_filesDir / name);
    if (!data) return Fail(404, "not found");
    // The same type whatever the extension, as the content came from a client and was not
    // examined.
    return {200, "application/octet-stream", std::move(*data)};
}

// The server streams upload bodies through Upload; none reaches a handler.
DevResponse Backend::UploadNotStreamed(const Call&) { return Fail(500, "upload body not streamed"); }

// Makes, stores and delivers a phone code. The checks that only look come first, and
// TakeCodeRequest, which uses up part of the address's allowance, comes last, so a request refused
// for another reason costs nothing.
DevResponse Backend::SendCode(const Call& c, const services::SendCodeReq& m) {
    // Digits only with exactly one space, so "1 5550100" passes and "+1 5550100" does not. The
    // number is a key for codes, locks and accounts, so one fixed spelling keeps a phone from
    // having several.
    static const std::regex phone("[0-9]{1,4} [0-9]{4,15}");
    const auto& r = c.request;
    std::string cellphone = m.cellphone.value_or("");
    if (!std::regex_match(cellphone, phone)) return Refuse(400, "expected a phone number: code, space, number", "bad_number");
    if (auto locked = _db->LockedFor(cellphone, Now())) return LockedAnswer(locked);
    if (auto locked = AddressLockedFor(cellphone, r.remoteAddress, Now())) return LockedAnswer(locked);
    if (auto wait = _db->CodeWait(cellphone, Now(), CodeIntervalSeconds)) {
        // The code sent then is still good: the screen can go on to its entry.
        return Refuse(429, "a code was sent to this number a moment ago: request another in " + std::to_string(wait) + " s",
                      "code_sent", wait);
    }
    if (!TakeCodeRequest(r.remoteAddress)) {
        return Refuse(429, "too many code requests from this device: try again later", "rate_limited",
                      CodeRequestWindowSeconds);
    }
    unsigned char raw[4];
    RAND_bytes(raw, sizeof raw);
    // The four bytes become one 32-bit number, cut to six digits by the remainder: bytes 00 0F 42
    // 41 are 1000001, which leaves 1.
    std::uint32_t n =
        (std::uint32_t(raw[0]) << 24 | std::uint32_t(raw[1]) << 16 | std::uint32_t(raw[2]) << 8 | std::uint32_t(raw[3])) %
        1000000;
    char code[8];
    // Zeros are filled in on the left, so 1 is sent as "000001"; six digits and the terminator fit
    // the 8 bytes.
    std::snprintf(code, sizeof code, "%06u", n);
    // The code is good for 600 seconds and is stored before it is delivered, so it can be checked
    // as soon as the user sees it.
    _db->StoreCode(cellphone, code, Now(), Now() + 600);
    if (!DeliverCode(cellphone, code)) return Fail(500, "cannot deliver the code");
    return JsonAnswer(200, OrderedJson{{"success", true}, {"outbox", _outbox.string()}});
}

// Exchanges a phone code for a token. This address's own lock is looked at before the code, so
// while it waits even the right code is not tried.
DevResponse Backend::PhoneSignIn(const Call& c, const services::PhoneLoginReq& m) {
    const auto& r = c.request;
    std::string cellphone = m.cellphone.value_or("");
    if (m.grant_type != "cellphone" || cellphone.empty()) return Fail(400, "expected a cellphone grant");
    auto now = Now();
    if (auto locked = AddressLockedFor(cellphone, r.remoteAddress, now)) return LockedAnswer(locked);
    // Whether a wrong code now would come from enough addresses to lock the number for
    // everyone; one guesser alone locks only itself out.
    bool lockNumber = false;
    {
        std::lock_guard lock(_guessesMutex);
        auto number = _guesses.find(cellphone);
        std::size_t addresses = number == _guesses.end() ? 0 : number->second.size();
        // Counts this address as if its guess were already wrong, because CheckCode needs the
        // answer before the result is known: with two other addresses recorded, a third one makes
        // 3. An address already in the map is not counted twice.
        if (number == _guesses.end() || !number->second.count(r.remoteAddress)) ++addresses;
        lockNumber = addresses >= static_cast<std::size_t>(AddressesBeforeNumberLock);
    }
    switch (_db->CheckCode(cellphone, m.verification_code.value_or(""), now, lockNumber)) {
    case Database::CodeCheck::Accepted:
        ForgetWrongCodes(cellphone);
        break;
    case Database::CodeCheck::Wrong: {
        // CheckCode was already told whether to lock the number, so the value CountWrongCode
        // reports for it is not needed here; only the wait for this address matters.
        bool ignored = false;
        if (auto wait = CountWrongCode(cellphone, r.remoteAddress, now, ignored)) return LockedAnswer(wait);
        return Refuse(403, "wrong or expired code", "wrong_code");
    }
    case Database::CodeCheck::Locked:
        return LockedAnswer(_db->LockedFor(cellphone, now));
    }
    // The part after the country code becomes the nickname: "1 5550100" gives "5550100". Without a
    // space, find gives npos, npos + 1 is 0, and the whole text is used.
    auto number = cellphone.substr(cellphone.find(' ') + 1);
    auto a = _db->FindOrCreateAccount("phone", cellphone, "", number, cellphone);
    return JsonAnswer(200, LoginAnswer(a, _db->IssueToken(a.id)));
}

// Renews nothing: the client gets back the token it sent, together with the account's current
// details. A wrong grant and an unknown token are answered alike.
DevResponse Backend::TokenSignIn(const Call&, const services::TokenLoginReq& m) {
    std::string token = m.access_token.value_or("");
    auto a = _db->AccountForToken(token, TokenLifetimeSeconds);
    if (m.grant_type != "access_token" || !a) return Fail(401, "token rejected");
    return JsonAnswer(200, LoginAnswer(*a, token));
}

DevResponse Backend::VisitorSignIn(const Call&, const services::AuthVisitorReq& m) {
    std::string identifier = m.client_info ? m.client_info->identifier.value_or("") : "";
    if (m.grant_type != "visitor" || identifier.empty() || identifier.size() > 128) {
        return Fail(400, "expected a visitor grant with an identifier");
    }
    // The account is keyed by a hash, so the database call is not given the device's identifier
    // itself, and the same device comes to the same key each time.
    auto a = _db->FindOrCreateAccount("visitor", Sha256Hex(identifier), "", "Visitor", "");
    return JsonAnswer(200, LoginAnswer(a, _db->IssueToken(a.id)));
}

DevResponse Backend::GoogleSignIn(const Call&, const services::GoogleLoginReq& m) {
    std::string token = m.token.value_or("");
    if (m.grant_type != "google_login" || token.empty()) return Fail(400, "expected a Google grant");
    const services::BackendConfig::DevServer::GoogleIdentity* identity = nullptr;
    // The loop goes on after a match, so the number of comparisons does not depend on which entry
    // fits; if two entries had the same token, the last would count.
    for (auto& known : _options.config.devserver.googleIdentities) {
        if (platform::http::SameSecret(token, known.token)) {
            identity = &known;
        }
    }
    if (!identity) return Fail(401, "Google identity not accepted");
    auto a = _db->FindOrCreateAccount("google", Sha256Hex(token), "", identity->name.empty() ? "Google user" : identity->name,
                                      "");
    return JsonAnswer(200, LoginAnswer(a, _db->IssueToken(a.id)));
}

DevResponse Backend::AppleSignIn(const Call&, const services::AppleLoginReq& m) {
    std::string username = m.username.value_or("");
    std::string secret = m.password.value_or("");
    if (m.grant_type != "appleid" || username.empty() || secret.empty() || m.code.value_or("").empty()) {
        return Fail(400, "expected an Apple grant");
    }
    std::string nickname = m.nickname.value_or("");
    auto a = _db->FindOrCreateAccount("apple", Sha256Hex(username), "", nickname.empty() ? "Apple user" : nickname, "");
    // The first sign-in of an Apple user records its user token; later ones must match.
    if (!_db->CheckOrRecordSecret(a.id, secret)) return Fail(401, "Apple credentials rejected");
    return JsonAnswer(200, LoginAnswer(a, _db->IssueToken(a.id)));
}

DevResponse Backend::RevokeAccount(const Call& c, const services::RevokeAccountReq&) {
    DeleteAccount(*c.account);
    return JsonAnswer(200, OrderedJson{{"code", 0}, {"message", "account deleted"}});
}

DevResponse Backend::OnlineParams(const Call&, const services::OnlineParamReq&) {
    return JsonAnswer(200, OrderedJson{{"key", _options.config.devserver.speechKey},
                                       {"region", _options.config.devserver.speechRegion}});
}

DevResponse Backend::AddRecord(const Call& c, const services::AddRecordReq& m) {
    // A repeat of a registered version (its answer was lost) is answered as done; a later
    // version replaces the message list of the record's one row.
    std::string recordId = m.record_id.value_or("");
    // The record_id is optional for a first registration, but a later version has to name the row
    // it replaces. All three limits are checked before the database is touched.
    if (recordId.size() > 64) return Fail(400, "record_id is too long");
    if (m.version && *m.version < 1) return Fail(400, "version starts at 1");
    if (m.version && *m.version > 1 && recordId.empty()) return Fail(400, "a later version needs the record_id");
    using Registration = Database::Registration;
    auto registered = _db->AddRecord(c.account->id, m.name.value_or(""), m.audio_file.value_or(""),
                                     m.content_file.value_or(""), m.type, m.start_time, m.end_time, recordId,
                                     m.version.value_or(0));
    const std::string version = std::to_string(m.version.value_or(1));
    switch (registered.outcome) {
    case Registration::Added: break;
    case Registration::Updated: Log::Info("devserver: record " + recordId + " is now at version " + version); break;
    case Registration::Repeat:
        Log::Info("devserver: record " + recordId + " version " + version + " was registered before");
        break;
    case Registration::Unknown:
        // Its first registration is still on its way: the client tries again later.
        return Fail(404, "no record " + recordId + " to take version " + version);
    }
    services::AddRecordRsp answer;
    // The version the database reports is sent back, not the one the client asked for, so the
    // client learns what is really registered.
    answer.version = registered.version;
    return JsonAnswer(200, OrderedJson(answer));
}

bool Backend::DeliverCode(const std::string& cellphone, const std::string& code) {
    // The stand-in for a text-message gateway: one JSON line per code, in a file only the
    // user can read. The code goes nowhere else, least of all into the log.
    std::lock_guard lock(_outboxMutex);
    int fd = ::open(_outbox.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string line = platform::text::Dump(OrderedJson{{"time", Now()}, {"cellphone", cellphone}, {"code", code}}) + "\n";
    // The line goes out in one write under the mutex, so lines of two codes cannot mix; a short
    // write counts as failure. The fsync comes first in its condition, so it runs even then.
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    return ok;
}

// The database goes first, because it returns the addresses of the account's files and could not
// once the records are gone. A file is deleted only if its address has the stored form and
// ForgetUpload agrees.
void Backend::DeleteAccount(const Account& account) {
    auto addresses = _db->RevokeAccount(account.id);
    // Only files this server stored, named by the path it hands out; anything else in a
    // record's address is not ours to touch.
    static const std::regex stored(".*/files/([0-9a-f]{32}(\\.[A-Za-z0-9]{1,8})?)");
    std::size_t removed = 0;
    for (auto& address : addresses) {
        std::smatch m;
        if (!std::regex_match(address, m, stored)) continue;
        std::string name = m[1].str();
        if (!_db->ForgetUpload(name)) continue;
        std::error_code ec;
        // A file that is already missing gives false without an error, so it is neither counted
        // nor warned about.
        if (std::filesystem::remove(_filesDir / name, ec)) ++removed;
        if (ec) Log::Warning("devserver: cannot remove an uploaded file: " + ec.message());
    }
    Log::Info("devserver: account deleted with " + std::to_string(removed) + " uploaded files");
}

DevResponse Backend::StoreFeedback(const Call& call) {
    const auto& r = call.request;
    // The form posts application/x-www-form-urlencoded, which reads like a query.
    DevRequest form;
    // The body is put in the query field so that QueryValue decodes it.
    form.query = r.body;
    FeedbackFields fields{form.QueryValue("userid"), form.QueryValue("pn"), form.QueryValue("version"),
                          form.QueryValue("lang")};
    std::string text = form.QueryValue("text");
    bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
    // The refused page is given the fields and the text again, so the user need not type the
    // message a second time.
    if (blank) return HtmlAnswer(400, FeedbackRefusedPage(fields, text, "Please write a message before sending."));
    if (text.size() > MaxFeedbackBytes) {
        return HtmlAnswer(400, FeedbackRefusedPage(fields, text, "The message is too long; please shorten it to " +
                                                                     std::to_string(MaxFeedbackBytes) + " characters."));
    }
    // These four come from the page's address and not from the user's typing, so the message
    // blames the address. 200 bytes each bounds what a single entry can store.
    for (auto* field : {&fields.userid, &fields.pn, &fields.version, &fields.lang}) {
        if (field->size() > 200) return HtmlAnswer(400, FeedbackRefusedPage(fields, text, "The page address is damaged."));
    }
    _db->AddFeedback(fields.userid, fields.pn, fields.version, fields.lang, text);
    return HtmlAnswer(200, FeedbackThanksPage());
}

// Nothing means the signature holds. The checks run from cheap to costly, and the nonce is
// recorded at the very end.
std::optional<DevResponse> Backend::CheckSignature(const DevRequest& r, const OrderedJson& body,
                                                  const Account& account) {
    std::string timestamp = r.Header("Timestamp");
    std::string nonce = r.Header("Nonce");
    std::int64_t ts = 0;
    try {
        std::size_t used = 0;
        ts = std::stoll(timestamp, &used);
        // stoll stops at the first character that is not a digit, so "123abc" would pass as 123;
        // comparing the length used, 3 of 6, refuses it.
        if (used != timestamp.size()) return Fail(401, "bad timestamp");
    } catch (const std::exception&) {
        return Fail(401, "bad timestamp");
    }
    if (std::llabs(Now() - ts) > TimestampWindowSeconds) return Fail(401, "stale timestamp");
    if (nonce.empty() || nonce.size() > 128) return Fail(401, "bad nonce");
    auto expected = HttpUtils::CalculateMD5Hash(
        HttpUtils::SigningText(HttpUtils::GetBodyList(body), account.userId, _options.config.signText, timestamp, nonce));
    std::string sign = r.Header("Sign");
    if (!platform::http::SameSecret(sign, expected)) {
        return Fail(401, "bad signature");
    }
    // Only after the signature matched, so that forged requests cannot use up nonces. A timestamp
    // may be a full window ahead of the clock and stays acceptable until a window after it: with a
    // window of 300 s that is 600 s, so the nonce is kept for 2 * 300 + 60 = 660 s.
    if (!_db->UseNonce(nonce, Now(), 2 * TimestampWindowSeconds + 60)) return Fail(401, "nonce already used");
    return std::nullopt;
}

// Checks its token itself, since its table entry is open to anyone and Admit skips raw bodies. The
// token is compared before the body is parsed, so a caller without it learns nothing about the
// format.
asio::awaitable<DevResponse> Backend::Chat(const Call& call) {
    const auto& r = call.request;
    const auto& config = _options.config;
    // Without a configured token nobody is let in: the chat forwards to a paid service.
    if (config.chatToken.empty()) co_return Fail(403, "chat is off: no chat token is configured");
    {
        std::string expected = "Bearer " + config.chatToken;
        std::string given = r.Header("Authorization");
        if (!platform::http::SameSecret(given, expected)) {
            // Not 401: the app signs its user out on a 401, and a chat token is not the user's.
            co_return Fail(403, "chat token rejected");
        }
    }
    OrderedJson body;
    try {
        body = platform::text::ParseOrderedJson(r.body);
    } catch (const std::exception&) {
        co_return Fail(400, "malformed JSON");
    }
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) {
        co_return Fail(400, "expected a chat request with messages");
    }
    if (!config.devserver.chatUpstream.empty()) {
        platform::http::Request up;
        up.url = config.devserver.chatUpstream;
        up.timeoutSeconds = 60;
        up.headers = {{"Authorization", "Bearer " + config.devserver.chatUpstreamToken},
                      {"Content-Type", "application/json"},
                      {"Accept", "application/json"}};
        // The upstream's answer is relayed whole, so it is asked for whole; a client that
        // asked for a stream reads a plain answer then.
        if (body.contains("stream")) body["stream"] = false;
        // These options belong to streaming only, so they must go when the stream is turned off or
        // the upstream may refuse the request.
        body.erase("stream_options");
        up.body = platform::text::Dump(body);
        auto answer = co_await platform::http::HttpClient::Instance().Send(std::move(up));
        if (!answer.Received()) co_return Fail(502, std::string("upstream chat service: ") + answer.error);
        // The upstream's refusal is the gateway's fault, not the app user's: passed on as
        // it is, a 401 would sign the user out.
        if (answer.status < 200 || answer.status > 299) {
            Log::Warning("devserver: upstream chat service answered " + std::to_string(answer.status));
            co_return Fail(502, "upstream chat service answered " + std::to_string(answer.status));
        }
        co_return DevResponse{answer.status, "application/json", answer.body};
    }
    co_return co_await LocalChat(r, body);
}

namespace {

// An error in the shape the OpenAI API answers with.
DevResponse ChatError(int status, const std::string& message, const std::string& type, const std::string& code = "") {
    // The API's errors always have all four fields, so code stays null instead of being left out
    // when there is none.
    OrderedJson error{{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}};
    if (!code.empty()) error["code"] = code;
    return JsonAnswer(status, OrderedJson{{"error", error}});
}

// The finish reasons of the API: a time limit cut the answer short like its length.
const char* FinishReason(const std::string& reason) {
    if (reason == "length" || reason == "timeout") return "length";
    return "stop";
}

// Which generator answered and what the local model was doing then, for the screen.
OrderedJson LocalModelNote(const ChatService& chat, const ChatAnswer& answer) {
    return OrderedJson{{"name", chat.Model().Name()}, {"state", answer.modelState}};
}

// One event of a streamed answer. The finish reason is null until the last chunk, which is how a
// client knows that more text follows.
OrderedJson Chunk(const std::string& id, std::int32_t created, const std::string& model, OrderedJson delta,
                  OrderedJson finish) {
    OrderedJson choice{{"index", 0}, {"delta", std::move(delta)}, {"logprobs", nullptr}, {"finish_reason", std::move(finish)}};
    return OrderedJson{{"id", id},
                       {"object", "chat.completion.chunk"},
                       {"created", created},
                       {"model", model},
                       {"system_fingerprint", nullptr},
                       {"choices", OrderedJson::array({std::move(choice)})}};
}

// The blank line ends an event in the server-sent events format; without it the client would go on
// waiting.
std::string Event(const OrderedJson& j) { return "data: " + platform::text::Dump(j) + "\n\n"; }

OrderedJson Usage(const ChatAnswer& a) {
    return {{"prompt_tokens", a.promptTokens},
            {"completion_tokens", a.completionTokens},
            {"total_tokens", a.promptTokens + a.completionTokens}};
}

} // namespace

// Checks the request in the terms of the OpenAI API, then answers from the local model, either as
// a stream or whole. The references r and body stay valid while it waits because they belong to
// the calling coroutines, which are suspended meanwhile.
asio::awaitable<DevResponse> Backend::LocalChat(const DevRequest& r, const OrderedJson& body) {
    ChatRequest request;
    for (auto& m : body["messages"]) {
        if (!m.is_object() || !m.contains("content") || !m["content"].is_string()) {
            co_return ChatError(400, "expected messages with a role and a text content", "invalid_request_error");
        }
        std::string role = Str(m, "role");
        if (role != "system" && role != "user" && role != "assistant") {
            co_return ChatError(400, "a message's role must be system, user or assistant", "invalid_request_error");
        }
        request.messages.push_back({role, m["content"].get<std::string>()});
    }
    // Sampling as the request asks: greedy unless it sends a temperature above 0.
    auto number = [&](const char* key, double low, double high, double& out) {
        auto it = body.find(key);
        if (it == body.end() || it->is_null()) return true;
        if (!it->is_number() || it->get<double>() < low || it->get<double>() > high) return false;
        out = it->get<double>();
        return true;
    };
    double temperature = 0, topP = 1, maxTokens = 0, seed = 0;
    if (!number("temperature", 0, 2, temperature)) co_return ChatError(400, "temperature must be from 0 to 2", "invalid_request_error");
    // The range test lets 0 through, so it is excluded separately; a null top_p keeps the default
    // 1 and passes.
    if (!number("top_p", 0, 1, topP) || (body.contains("top_p") && topP <= 0)) {
        co_return ChatError(400, "top_p must be above 0 and at most 1", "invalid_request_error");
    }
    // The newer name wins when both are sent, and max_tokens is then not read at all. If neither
    // is given the value stays 0, which the range from 1 up keeps apart from any number a client
    // can send.
    if (!number(body.contains("max_completion_tokens") ? "max_completion_tokens" : "max_tokens", 1, 1 << 20, maxTokens)) {
        co_return ChatError(400, "max_tokens must be a positive number", "invalid_request_error");
    }
    // The upper bound is 2^32 - 1, the largest value that fits the 32-bit seed it is cast to.
    if (!number("seed", 0, 4294967295.0, seed)) co_return ChatError(400, "seed must be a whole number", "invalid_request_error");
    request.temperature = static_cast<float>(temperature);
    request.topP = static_cast<float>(topP);
    request.maxTokens = static_cast<int>(maxTokens);
    request.seed = static_cast<std::uint32_t>(seed);
    // Ties the generation to the connection, so that work can stop once the client has gone.
    request.cancel = r.clientGone;
    bool streamed = body.contains("stream") && body["stream"].is_boolean() && body["stream"].get<bool>();
    bool includeUsage = false;
    if (auto so = body.find("stream_options"); so != body.end() && so->is_object()) {
        includeUsage = so->contains("include_usage") && (*so)["include_usage"].is_boolean() && (*so)["include_usage"].get<bool>();
    }

    const std::string id = "chatcmpl-local-" + RandomHex(8);
    const auto created = static_cast<std::int32_t>(Now());
    // A steady clock for the duration, as the wall clock may be set while the model writes.
    const auto started = std::chrono::steady_clock::now();
    auto logAnswer = [started](const ChatAnswer& a) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        Log::Info("devserver chat: " + a.model + " answered " + std::to_string(a.promptTokens) + "+" +
                  std::to_string(a.completionTokens) + " tokens in " + std::to_string(ms) + " ms (" +
                  std::to_string(a.parts) + (a.parts == 1 ? " part, " : " parts, ") + a.finishReason + ")");
    };

    if (streamed) {
        auto executor = co_await asio::this_coro::executor;
        // Shared between this coroutine's answer and the two callbacks, because the coroutine
        // returns while the model is still writing.
        auto stream = std::make_shared<BodyStream>(executor);
        auto answerer = _chat->Answerer()->Name();
        // The first chunk names the role, as the API's streams do.
        auto first = std::make_shared<bool>(true);
        request.onText = [stream, id, created, answerer, first](const std::string& piece) {
            OrderedJson delta = OrderedJson::object();
            if (*first) delta["role"] = "assistant";
            *first = false;
            delta["content"] = piece;
            stream->Push(Event(Chunk(id, created, answerer, std::move(delta), nullptr)));
        };
        // Submitted before the answer is returned: a refusal is known at once and can still go out
        // as a plain error with its own status, which is impossible once a stream has begun with
        // 200.
        auto refused = _chat->Submit(std::move(request), [this, stream, id, created, includeUsage, first, logAnswer](ChatAnswer a) {
            logAnswer(a);
            if (a.finishReason == "error") {
                // The status has already been sent, so a failure can only be reported as an event;
                // neither a finishing chunk nor the [DONE] mark follows it.
                stream->Push(Event(OrderedJson{{"error", {{"message", "the generation failed"}, {"type", "server_error"},
                                                           {"param", nullptr}, {"code", nullptr}}}}));
            } else {
                OrderedJson delta = OrderedJson::object();
                // A model that wrote nothing has sent no role yet, so the last chunk brings it
                // with an empty text.
                if (*first) delta = {{"role", "assistant"}, {"content", ""}};
                auto last = Chunk(id, created, a.model, std::move(delta), FinishReason(a.finishReason));
                last["local_model"] = LocalModelNote(*_chat, a);
                stream->Push(Event(last));
                if (includeUsage) {
                    auto usage = Chunk(id, created, a.model, OrderedJson::object(), nullptr);
                    // The usage chunk comes after the finishing one and has an empty choices list,
                    // as the API defines it, so a client adding up text finds nothing in it.
                    usage["choices"] = OrderedJson::array();
                    usage["usage"] = Usage(a);
                    stream->Push(Event(usage));
                }
                stream->Push("data: [DONE]\n\n");
            }
            // Ends the body in both cases, failure included; without it the connection would stay
            // open with nothing more to come.
            stream->Finish();
        });
        if (refused) co_return ChatError(refused->status, refused->message, refused->type, refused->code);
        DevResponse answer;
        answer.contentType = "text/event-stream; charset=utf-8";
        answer.stream = stream;
        co_return answer;
    }

    std::optional<ChatRefusal> refused;
    // Named, not a temporary of the co_await: GCC 12 destroys some temporaries of an
    // awaited call twice.
    std::function<void(std::function<void(ChatAnswer)>)> submit = [&](std::function<void(ChatAnswer)> done) {
        refused = _chat->Submit(std::move(request), done);
        // A refused request will not call done itself, so it is called here with an empty answer;
        // otherwise the coroutine would wait for ever. That answer is not used, because refused is
        // looked at first.
        if (refused) done(ChatAnswer{});
    };
    auto answer = co_await platform::speech::AwaitCompletion<ChatAnswer>(std::move(submit));
    if (refused) co_return ChatError(refused->status, refused->message, refused->type, refused->code);
    logAnswer(answer);
    if (answer.finishReason == "error") co_return ChatError(500, "the generation failed", "server_error");
    OrderedJson out = OrderedJson::object();
    out["id"] = id;
    out["object"] = "chat.completion";
    out["created"] = created;
    out["model"] = answer.model;
    OrderedJson message = {{"role", "assistant"}, {"content", answer.text}};
    out["choices"] = OrderedJson::array(
        {OrderedJson{{"index", 0}, {"message", message}, {"logprobs", nullptr}, {"finish_reason", FinishReason(answer.finishReason)}}});
    out["usage"] = Usage(answer);
    out["system_fingerprint"] = nullptr;
    out["local_model"] = LocalModelNote(*_chat, answer);
    co_return JsonAnswer(200, out);
}

} // namespace parlivo::devserver

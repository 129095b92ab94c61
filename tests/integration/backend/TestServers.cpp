/*
 * Gives backend integration tests two kinds of loopback server: the real parlivo-devserver as a
 * child process, and an in-process HTTP server that records requests and answers from a
 * test-supplied handler. The child's constructor waits until its port is announced on stdout;
 * later lookups read the outbox, log and database files kept in or beside its data directory. In
 * the in-process server, Serve handles one request per connection and shares the handler and
 * recorded requests with the test's thread under a mutex. Forward can link the two, passing a
 * recorded request on to a real port and returning its reply.
 */
#include "TestServers.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/store/Files.h"
#include "platform/text/Json.h"

extern char** environ;

namespace parlivo::test {
namespace {

std::string Lower(std::string s) {
    // The unsigned char cast matters because std::tolower is undefined for negative values other
    // than EOF.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// The socket is closed before returning, so the port number is not reserved; use it soon.
int FreePort() {
    int port = 0;
    int fd = ListenLoopback(port);
    ::close(fd);
    return port;
}

services::BackendConfig ConfigAt(const std::string& address, const std::string& signText) {
    services::BackendConfig c;
    c.signText = signText;
    // The app and the devserver read the chat token from the same configuration file.
    c.chatToken = services::BackendConfig::LoadFile(std::filesystem::path(PARLIVO_SOURCE_DIR) / "config" / "parlivo.conf")
                      .chatToken;
    c.PointAllAt(address);
    return c;
}

// The condition is tested before the clock, so one that already holds returns true without
// stepping a frame, even with a limit of zero. Frames run on the calling thread, so a slow step
// also delays the timeout.
bool RunUntil(platform::engine::Player& player, const std::function<bool()>& done, double seconds) {
    auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds) return false;
        player.StepFrame();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

DevServerProcess::DevServerProcess(const std::filesystem::path& dataDir, const std::filesystem::path& config, int port)
    : _dataDir(dataDir) {
    // The environment variable overrides the build directory compiled into the tests.
    const char* build = std::getenv("PARLIVO_BUILD_DIR");
    std::filesystem::path binary = std::filesystem::path(build ? build : PARLIVO_TEST_BUILD_DIR) / "bin" / "parlivo-devserver";
    std::filesystem::path conf =
        config.empty() ? std::filesystem::path(PARLIVO_SOURCE_DIR) / "config" / "parlivo.conf" : config;
    int out[2];
    // Close-on-exec keeps both pipe ends out of spawned programs. The copy that dup2 places on
    // descriptor 1 does not carry the flag, so the child still has its stdout.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string logFile = LogFile().string();
    // Appending keeps the log of an earlier run on the same data directory, so LogText and
    // Answered cover those runs too.
    posix_spawn_file_actions_addopen(&actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> args = {binary.string(), "--port", std::to_string(port), "--data", dataDir.string(), "--config", conf.string()};
    std::vector<char*> argv;
    // argv points into the strings of args, which must therefore stay unchanged until posix_spawn
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawn returns the error number itself, which is why rc rather than errno goes to
    // strerror.
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start " + binary.string() + ": " + std::strerror(rc));
    }
    _pid = pid;
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        // Waiting in 100 ms slices lets the loop recheck its ten-second deadline while the child
        // is silent.
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buf[256];
            ssize_t n = ::read(out[0], buf, sizeof buf);
            // The parent has closed its own write end, so a child that exits early shows up here
            // as end of file instead of using up the deadline.
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(out[0]);
    auto colon = line.rfind(':');
    if (line.find("listening") == std::string::npos || colon == std::string::npos) {
        // A throwing constructor does not run the destructor, so the child has to be ended and
        // reaped here.
        Stop();
        throw std::runtime_error("parlivo-devserver did not start: " + line);
    }
    // The port follows the last colon: a line ending in ":8123" gives 8123, as stoi stops at the
    // newline.
    _port = std::stoi(line.substr(colon + 1));
}

DevServerProcess::~DevServerProcess() { Stop(); }

void DevServerProcess::Stop() {
    // Makes repeated calls harmless, and keeps -1 away from kill, where it would signal every
    // process the user may signal.
    if (_pid <= 0) return;
    ::kill(_pid, SIGTERM);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _pid = -1;
}

// Reads the outbox as one JSON object per line and keeps overwriting the result, so the newest
// matching entry wins. Lines that do not parse are skipped; a missing file or no match gives an
// empty string.
std::string DevServerProcess::LastCode(const std::string& cellphone) const {
    auto text = platform::store::ReadFile(_dataDir / "outbox.txt").value_or("");
    std::string code;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto eol = text.find('\n', pos);
        // A last line without a newline runs to the end of the text; pos then passes the size and
        // the loop ends.
        if (eol == std::string::npos) eol = text.size();
        auto j = platform::text::Json::parse(text.substr(pos, eol - pos), nullptr, false);
        if (j.is_object() && j.value("cellphone", "") == cellphone) code = j.value("code", "");
        pos = eol + 1;
    }
    return code;
}

// The log sits beside the data directory, not in it: "/tmp/a" logs to "/tmp/a.log".
std::filesystem::path DevServerProcess::LogFile() const { return _dataDir.string() + ".log"; }

std::string DevServerProcess::LogText() const { return platform::store::ReadFile(LogFile()).value_or(""); }

std::size_t DevServerProcess::Answered(const std::string& path) const {
    auto text = LogText();
    // The trailing space ends the path, so "/api/a" does not also count "/api/ab".
    std::string needle = "devserver POST " + path + " ";
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

// Returns one string per row with columns joined by '|' and NULL as empty text, so 7, NULL, 'x'
// becomes "7||x". A failed open or a bad statement gives an empty list, just like a query with no
// rows.
std::vector<std::string> DevServerProcess::Query(const std::string& sql) const {
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    if (sqlite3_open_v2((_dataDir / "devserver.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it still has to be
        // closed.
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i) row += '|';
                auto* t = sqlite3_column_text(stmt, i);
                row += t ? reinterpret_cast<const char*>(t) : "";
            }
            rows.push_back(row);
        }
    }
    // Must come before closing, since sqlite3_close refuses while a statement is open. Finalizing
    // a null statement does nothing.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// Names match without regard to case and the first match wins. Both an absent and an empty header
// give an empty string; HasHeader tells them apart.
std::string RecordedRequest::Header(const std::string& name) const {
    for (auto& [k, v] : headers) {
        if (Lower(k) == Lower(name)) return v;
    }
    return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
    for (auto& [k, v] : headers) {
        if (Lower(k) == Lower(name)) return true;
    }
    return false;
}

FaultServer::FaultServer(Handler handler, int port)
    : _handler(std::move(handler)), _acceptor([this](int client) { Serve(client); }, port) {}

FaultServer::~FaultServer() = default;

// A request already being answered keeps the handler copied for it; the new one applies to
// requests recorded afterwards.
void FaultServer::SetHandler(Handler handler) {
    std::lock_guard lock(_mutex);
    _handler = std::move(handler);
}

// Returns a copy, so the caller can walk it while further requests arrive.
std::vector<RecordedRequest> FaultServer::Requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
}

std::size_t FaultServer::Count(const std::string& path) const {
    std::lock_guard lock(_mutex);
    std::size_t n = 0;
    // The path is compared exactly, including any query string.
    for (auto& r : _requests) n += r.path == path;
    return n;
}

std::string DevServerProcess::VisitorToken(const std::string& identifier) const {
    RecordedRequest request;
    request.method = "POST";
    request.path = "/api/auth/visitor";
    request.headers = {{"Host", "127.0.0.1:" + std::to_string(Port())}, {"Content-Type", "application/json"}};
    // The identifier is pasted in as is, so it must contain nothing that needs JSON escaping.
    request.body = R"({"grant_type":"visitor","client_info":{"identifier":")" + identifier + R"("}})";
    auto reply = Forward(request, Port());
    if (reply.status != 200) return "";
    auto j = platform::text::Json::parse(reply.body, nullptr, false);
    return j.is_object() ? j.value("access_token", "") : "";
}

FaultReply Forward(const RecordedRequest& request, int port) {
    // This 502 is what callers get when the connection fails or the answer is not a complete
    // HTTP/1.x header.
    FaultReply reply{502, "{}"};
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return reply;
    }
    std::string out = request.method + " " + request.path + " HTTP/1.1\r\n";
    for (auto& [name, value] : request.headers) {
        std::string lower = Lower(name);
        // The length is recomputed and the connection forced to close below, because the end of
        // the reply is found by end of file. Expect is dropped since the body is sent at once,
        // without waiting for an interim response.
        if (lower == "connection" || lower == "content-length" || lower == "expect") continue;
        // The server behind checks Host: it names that server, as a proxy's request would.
        if (lower == "host") {
            out += name + ": 127.0.0.1:" + std::to_string(port) + "\r\n";
            continue;
        }
        out += name + ": " + value + "\r\n";
    }
    out += "Content-Length: " + std::to_string(request.body.size()) + "\r\nConnection: close\r\n\r\n" + request.body;
    for (std::size_t sent = 0; sent < out.size();) {
        // MSG_NOSIGNAL turns a peer that has closed into an error return; a SIGPIPE would by
        // default end the test process.
        ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string in;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The five seconds limit each silence, not the whole reply.
        if (::poll(&p, 1, 5000) <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto headerEnd = in.find("\r\n\r\n");
    if (in.rfind("HTTP/1.", 0) != 0 || headerEnd == std::string::npos) return reply;
    // For "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give 200.
    reply.status = std::stoi(in.substr(in.find(' ') + 1, 3));
    reply.body = in.substr(headerEnd + 4);
    return reply;
}

// Owns the client socket and closes it on every normal way out.
void FaultServer::Serve(int client) {
    std::string data;
    std::size_t headerEnd = std::string::npos;
    // Returns false after two silent seconds, at end of file or on an error.
    auto readMore = [&] {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) return false;
        char buf[65536];
        ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    // The blank line may be split across reads, so the whole buffer is searched again; it may
    // already hold part of the body.
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore()) {
            ::close(client);
            return;
        }
    }
    RecordedRequest r;
    std::size_t lineEnd = data.find("\r\n");
    std::string requestLine = data.substr(0, lineEnd);
    auto s1 = requestLine.find(' ');
    auto s2 = requestLine.find(' ', s1 + 1);
    r.method = requestLine.substr(0, s1);
    // In "POST /a HTTP/1.1" the spaces are at 4 and 7, so two characters from 5 give "/a".
    r.path = requestLine.substr(s1 + 1, s2 - s1 - 1);
    std::size_t pos = lineEnd + 2;
    while (pos < headerEnd) {
        auto eol = data.find("\r\n", pos);
        std::string line = data.substr(pos, eol - pos);
        auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
        pos = eol + 2;
    }
    std::size_t length = 0;
    if (auto cl = r.Header("Content-Length"); !cl.empty()) length = std::stoul(cl);
    // The 4 covers the blank line's "\r\n\r\n". If the client stops early, the shorter body is
    // recorded.
    while (data.size() < headerEnd + 4 + length) {
        if (!readMore()) break;
    }
    r.body = data.substr(headerEnd + 4, length);
    Handler handler;
    {
        // The request is recorded before it is answered, so dropped and delayed ones count too.
        // Copying the handler lets it run unlocked, so it can call Requests, Count or SetHandler
        // itself.
        std::lock_guard lock(_mutex);
        _requests.push_back(r);
        handler = _handler;
    }
    FaultReply reply = handler ? handler(r) : FaultReply{};
    if (reply.delayMs > 0) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(reply.delayMs);
        while (!_acceptor.Stopping() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A dropped connection is closed without a byte sent, so the client sees it end before any
    // status line.
    if (!reply.dropConnection) {
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " + reply.contentType +
                          "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                          reply.body;
        std::size_t sent = 0;
        while (sent < out.size()) {
            ssize_t n = ::send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    }
    ::close(client);
}

} // namespace parlivo::test

#pragma once
// Servers the backend tests talk to: the real parlivo-devserver started from the build
// folder on a free loopback port, and a small fault-injecting HTTP server.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/engine/Player.h"
#include "services/BackendConfig.h"

#include "support/LoopbackAcceptor.h"

namespace parlivo::test {

class DevServerProcess {
public:
    // Starts build/bin/parlivo-devserver on port 0 with a fresh data folder and the
    // repository's default configuration; waits until it listens. A port other than 0 starts
    // it on that port (a server brought back after an outage, on the data folder it had).
    explicit DevServerProcess(const std::filesystem::path& dataDir, const std::filesystem::path& config = {},
                              int port = 0);
    ~DevServerProcess();
    void Stop();
    int Port() const { return _port; }
    int Pid() const { return _pid; }
    std::string Address() const { return "http://127.0.0.1:" + std::to_string(_port); }
    const std::filesystem::path& DataDir() const { return _dataDir; }
    // The newest code the server sent to a phone number through its outbox.
    std::string LastCode(const std::string& cellphone) const;
    // Rows of a query on the server's database (read-only), each row joined by '|'.
    std::vector<std::string> Query(const std::string& sql) const;
    // The server's log (its standard error), kept next to the data folder.
    std::filesystem::path LogFile() const;
    std::string LogText() const;
    // How many POST requests to path the server has answered so far.
    std::size_t Answered(const std::string& path) const;
    // The token of a visitor sign-in made directly (uploads need one), "" when none came.
    std::string VisitorToken(const std::string& identifier = "test-uploader") const;
    // "Authorization: Bearer TOKEN\r\n" for such a visitor, for requests written by hand.
    std::string UploadAuthorization() const { return "Authorization: Bearer " + VisitorToken() + "\r\n"; }

private:
    std::filesystem::path _dataDir;
    int _pid = -1;
    int _port = 0;
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers; // in arrival order
    std::string body;
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

struct FaultReply {
    int status = 200;
    std::string body = "{}";
    int delayMs = 0;        // wait before answering
    bool dropConnection = false; // close without answering
    std::string contentType = "application/json";
};

// The reply a test changes between requests while a server's thread hands it out. The
// socket between them is no synchronisation the compiler or a race detector knows of.
class ReplySlot {
public:
    void Set(FaultReply reply) {
        std::lock_guard lock(_mutex);
        _reply = std::move(reply);
    }
    FaultReply Get() const {
        std::lock_guard lock(_mutex);
        return _reply;
    }

private:
    mutable std::mutex _mutex;
    FaultReply _reply;
};

// A plain-socket HTTP server on a free loopback port; every request is recorded and
// answered by the handler (on the server's thread).
class FaultServer {
public:
    using Handler = std::function<FaultReply(const RecordedRequest&)>;
    explicit FaultServer(Handler handler, int port = 0);
    ~FaultServer();
    int Port() const { return _acceptor.Port(); }
    std::string Host() const { return "127.0.0.1:" + std::to_string(Port()); }
    std::string Address() const { return "http://" + Host(); }
    std::vector<RecordedRequest> Requests() const;
    std::size_t Count(const std::string& path) const;
    void SetHandler(Handler handler);

private:
    void Serve(int client);
    mutable std::mutex _mutex;
    Handler _handler;
    std::vector<RecordedRequest> _requests;
    LoopbackAcceptor _acceptor; // last: it stops the connections before the rest goes
};

// Sends a recorded request on to a server on a loopback port, headers and body as they
// came, and gives back its answer (status 502 when it could not be reached), so a
// FaultServer can stand in front of the real devserver and lose or delay its answers.
FaultReply Forward(const RecordedRequest& request, int port);

// A configuration whose backend, upload and chat hosts are all at address.
services::BackendConfig ConfigAt(const std::string& address, const std::string& signText = "_Parlivo1");

// Steps the player until done holds, for at most seconds of real time.
bool RunUntil(platform::engine::Player& player, const std::function<bool()>& done, double seconds = 10);

// Runs a coroutine on the player's main thread and steps frames until it completes;
// nothing when it failed or did not complete within seconds of real time.
template <typename T>
std::optional<T> Await(platform::engine::Player& player, asio::awaitable<T> task, double seconds = 10) {
    std::optional<T> result;
    bool done = false;
    asio::co_spawn(player.Io(), std::move(task), [&](std::exception_ptr e, T value) {
        if (!e) result = std::move(value);
        done = true;
    });
    RunUntil(player, [&] { return done; }, seconds);
    return result;
}

// A free loopback port (nothing listens on it once returned).
int FreePort();

} // namespace parlivo::test

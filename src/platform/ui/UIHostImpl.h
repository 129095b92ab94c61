#pragma once
// The UI host's shared state, seen by its parts: UIHost.cpp (start, frames, page messages),
// UIHostHttp.cpp (requests: pairing, static files, the upgrade) and PageSocket.cpp (the
// WebSocket session of one page).
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "platform/Asio.h"

#include <boost/asio/ssl/context.hpp>
#include <nlohmann/json.hpp>

#include "platform/engine/Log.h"
#include "platform/http/CodeAttempts.h"
#include "platform/http/ConnectionLimits.h"
#include "platform/ui/Document.h"
#include "platform/ui/UIHost.h"

namespace parlivo::platform::ui {

// One connected page. Writes go through a queue so that at most one is in flight.
struct PageSession : std::enable_shared_from_this<PageSession> {
    std::uint64_t number = 0;
    std::deque<std::pair<bool, std::string>> queue; // (binary, data)
    std::unique_ptr<asio::steady_timer> wake;
    bool closed = false;
    bool helloSeen = false;
    bool subtitles = false; // a subtitle window, not the page
    std::string peer;
    std::function<void()> closeSocket;

    void Push(bool binary, std::string data) {
        if (closed) return;
        if (queue.size() > 2000) {
            Log::Warning("UI page is not reading; closing it");
            Close();
            return;
        }
        queue.emplace_back(binary, std::move(data));
        if (wake) wake->cancel();
    }
    void Close() {
        if (closed) return;
        closed = true;
        if (wake) wake->cancel();
        if (closeSocket) closeSocket();
    }
};

struct UIHost::Impl : std::enable_shared_from_this<UIHost::Impl> {
    engine::Player& player;
    Options options;
    std::filesystem::path webRoot;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    std::unique_ptr<asio::ssl::context> tls;
    bool secure = false;
    std::string code;
    std::string fingerprint;
    int port = 0;
    bool addressInUse = false;
    std::shared_ptr<PageSession> active;
    std::uint64_t seq = 0;
    std::uint64_t nextSession = 1;
    int flushHook = 0;
    std::set<Document*> knownDocs;
    http::CodeAttempts attempts;
    http::ConnectionLimits limits;
    bool stopped = false;
    Event<> pageConnected;
    Event<const nlohmann::json&> deviceMessage;
    Event<const std::uint8_t*, std::size_t> binaryMessage;
    Event<std::uint64_t> batchApplied;
    std::set<std::shared_ptr<PageSession>> viewers;
    std::deque<std::string> subtitleLines;
    std::string subtitleForming;
    Event<std::size_t> viewersChanged;

    Impl(engine::Player& p, Options o) : player(p), options(std::move(o)) {}

    asio::awaitable<void> AcceptLoop();
    // UIHostHttp.cpp: the requests of one connection, over TLS when the host is secure.
    asio::awaitable<void> Serve(asio::ip::tcp::socket socket, std::string peer);
    void Flush();
    nlohmann::json FullSnapshot();
    // A text message of the page of session s.
    void OnText(PageSession& s, std::string_view text);
    // Makes session the active page (an older one is told it was replaced).
    void Attach(const std::shared_ptr<PageSession>& session, const std::string& peer);
    // A subtitle window joins or leaves; it gets the current lines at once.
    void AttachViewer(const std::shared_ptr<PageSession>& session, const std::string& peer);
    void DetachViewer(const std::shared_ptr<PageSession>& session);
    std::string SubtitleState() const;
    void SendSubtitles();
    // Whether a request carries the pairing code (always accepted on loopback). Wrong codes
    // count against the peer's address; a request without one only gets the pairing page.
    enum class Pairing { Accepted, Missing, Wrong, Locked };
    Pairing Authorized(std::string_view target, std::string_view cookie, const std::string& peer);
    // The page's hello: the code it carries, counted like a request's.
    Pairing CheckCode(std::string_view given, const std::string& peer);
};

} // namespace parlivo::platform::ui

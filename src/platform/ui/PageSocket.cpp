// The WebSocket session of one page: the upgrade, the reads from the page and, beside them,
// the writer that drains the session's queue. Written once, over PageStream, for plain TCP
// and TLS alike.
#include "platform/ui/PageSocket.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/engine/Player.h"
#include "platform/ui/PageMessage.h"

namespace parlivo::platform::ui {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

using PageSocket = websocket::stream<PageStream>;

// Answers the upgrade request.
asio::awaitable<void> AcceptPage(PageSocket& ws, const PageRequest& request) {
    // Messages are read piece by piece and one over MaxPageMessageBytes is dropped;
    // this only bounds what a peer can stream into one message at all.
    ws.read_message_max(std::uint64_t(64) * MaxPageMessageBytes);
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    co_await ws.async_accept(request, asio::use_awaitable);
}

// Sends the session's queued messages until it closes, then sets done.
asio::awaitable<void> WritePage(PageSocket& ws, std::shared_ptr<PageSession> session, bool& done) {
    try {
        while (!session->closed) {
            if (session->queue.empty()) {
                boost::system::error_code wec;
                session->wake->expires_at(asio::steady_timer::time_point::max());
                co_await session->wake->async_wait(asio::redirect_error(asio::use_awaitable, wec));
                continue;
            }
            auto [binary, data] = std::move(session->queue.front());
            session->queue.pop_front();
            ws.binary(binary);
            co_await ws.async_write(asio::buffer(data), asio::use_awaitable);
        }
    } catch (const std::exception&) {
        session->Close();
    }
    done = true;
}

} // namespace

asio::awaitable<void> RunPageSocket(std::shared_ptr<UIHost::Impl> host, PageStream stream, PageRequest request,
                                    std::string peer) {
    auto& player = host->player;
    PageSocket ws(std::move(stream));
    co_await AcceptPage(ws, request);

    auto session = std::make_shared<PageSession>();
    session->peer = peer;
    session->wake = std::make_unique<asio::steady_timer>(player.Io(), asio::steady_timer::time_point::max());
    session->closeSocket = [&ws] { ws.next_layer().Tcp().cancel(); };
    // A subtitle window only listens: what it sends is read and dropped below, as it is
    // never the active page.
    std::string target(request.target());
    bool subtitles = target.substr(0, target.find('?')) == "/ws/subtitles";
    if (subtitles) host->AttachViewer(session, peer);
    else host->Attach(session, peer);

    // The writer drains the session's queue one message at a time.
    bool writerDone = false;
    asio::co_spawn(player.Io(), WritePage(ws, session, writerDone), asio::detached);

    beast::flat_buffer wsBuffer;
    try {
        while (!session->closed) {
            wsBuffer.clear();
            bool tooLarge = false;
            do {
                co_await ws.async_read_some(wsBuffer, 64 * 1024, asio::use_awaitable);
                if (wsBuffer.size() > MaxPageMessageBytes) {
                    tooLarge = true;
                    wsBuffer.clear(); // the rest of it is read and dropped too
                }
            } while (!ws.is_message_done() && !session->closed);
            if (session->closed) break;
            if (tooLarge) {
                Log::Warning("UI page message dropped: larger than " + std::to_string(MaxPageMessageBytes) + " bytes");
                continue;
            }
            auto data = wsBuffer.data();
            if (ws.got_binary()) {
                if (session->helloSeen && host->active == session)
                    host->binaryMessage.Invoke(static_cast<const std::uint8_t*>(data.data()), data.size());
            } else {
                std::string_view text(static_cast<const char*>(data.data()), data.size());
                if (host->active == session) host->OnText(*session, text);
            }
        }
    } catch (const boost::system::system_error& e) {
        if (e.code() == websocket::error::message_too_big) Log::Warning("UI page message far too large; closing the page");
    }
    session->Close();
    session->closeSocket = nullptr;
    // Wait for the writer to leave before the stream goes away.
    while (!writerDone) {
        asio::steady_timer t(player.Io(), std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
    }
    if (subtitles) {
        host->DetachViewer(session);
        co_return;
    }
    if (host->active == session) host->active.reset();
    Log::Info("== UI page " + std::to_string(session->number) + " disconnected");
}

} // namespace parlivo::platform::ui

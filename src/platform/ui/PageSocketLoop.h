#pragma once
// The WebSocket session of one page as templates over the stream under it. Each
// instantiation is a large piece of compiled Beast, so each has a file of its own (one
// file would need several GiB to compile): PageSocket.cpp and PageSocketTls.cpp run the
// session and read from the page, PageSocket[Tls]Accept.cpp answer the upgrade,
// PageSocket[Tls]Writer.cpp write to the page.
#include <boost/beast/websocket.hpp>

#include "platform/engine/Player.h"
#include "platform/ui/PageMessage.h"
#include "platform/ui/PageSocket.h"

namespace parlivo::platform::ui {

using PlainSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using TlsSocket = boost::beast::websocket::stream<TlsStream>;

// Answers the upgrade request (PageSocketAccept.cpp, PageSocketTlsAccept.cpp).
asio::awaitable<void> AcceptPage(PlainSocket& ws, const PageRequest& request);
asio::awaitable<void> AcceptPage(TlsSocket& ws, const PageRequest& request);

// Sends the session's queued messages until it closes, then sets done
// (PageSocketWriter.cpp, PageSocketTlsWriter.cpp).
asio::awaitable<void> WritePage(PlainSocket& ws, std::shared_ptr<PageSession> session, bool& done);
asio::awaitable<void> WritePage(TlsSocket& ws, std::shared_ptr<PageSession> session, bool& done);

template <typename Socket>
asio::awaitable<void> AcceptPageOn(Socket& ws, const PageRequest& request) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    // Messages are read piece by piece and one over MaxPageMessageBytes is dropped;
    // this only bounds what a peer can stream into one message at all.
    ws.read_message_max(std::uint64_t(64) * MaxPageMessageBytes);
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    co_await ws.async_accept(request, asio::use_awaitable);
}

template <typename Socket>
asio::awaitable<void> WritePageOn(Socket& ws, std::shared_ptr<PageSession> session, bool& done) {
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

template <typename Stream>
asio::awaitable<void> RunPageSocketOn(std::shared_ptr<UIHost::Impl> host, Stream stream, PageRequest request,
                                      std::string peer) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    auto& player = host->player;
    websocket::stream<Stream> ws(std::move(stream));
    co_await AcceptPage(ws, request);

    auto session = std::make_shared<PageSession>();
    session->peer = peer;
    session->wake = std::make_unique<asio::steady_timer>(player.Io(), asio::steady_timer::time_point::max());
    session->closeSocket = [&ws] { beast::get_lowest_layer(ws).cancel(); };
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

/*
 * Answers the requests of one connection in a loop for as long as the client keeps it open. Each
 * request is first checked for the pairing code; without it the client gets a small form that
 * sends the code back in the query, and a file served for such a query also sets a cookie that
 * later requests carry. An accepted upgrade leaves the loop for good and hands the stream to
 * RunPageSocket.
 */
#pragma once
// The HTTP side of the UI host: each connection's requests, the pairing check, the static
// files and the hand-over of an upgrade request to the page's WebSocket session. A template
// over the stream; UIHostHttp.cpp instantiates it for plain TCP, UIHostHttpTls.cpp for TLS.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "platform/http/HttpText.h"
#include "platform/store/Files.h"
#include "platform/ui/PageSocket.h"
#include "platform/ui/StaticFiles.h"

namespace parlivo::platform::ui {

// The input must keep the name "code": it becomes the query parameter that ServeConnection looks
// up before it sets the cookie.
inline constexpr const char* kPairingPage = R"(<!doctype html><html><head><meta charset="utf-8"><meta name="viewport" content="width=device-width">
<title>Parlivo</title></head><body style="font-family:sans-serif;padding:2em">
<p>This Parlivo address needs the pairing code that the app printed when it started.</p>
<form method="get" action="/"><input name="code" id="code" autocomplete="off" inputmode="numeric">
<button type="submit">Open</button></form></body></html>)";

// "/?code=12" gives "code=12"; "/" and "/?" both give an empty view. The result points into
// target, which must outlive it.
inline std::string_view QueryOf(std::string_view target) {
    auto q = target.find('?');
    return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

template <typename Stream>
asio::awaitable<void> ServeConnection(std::shared_ptr<UIHost::Impl> self, Stream stream, std::string peer) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    namespace websocket = beast::websocket;
    // Every stream type other than beast::tcp_stream is taken for TLS. The handshake sits under if
    // constexpr because tcp_stream has no async_handshake and would not compile with it.
    constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;
    try {
        if constexpr (kTls) {
            beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        }
        // Kept across requests, since a read may already hold the start of the next one.
        beast::flat_buffer buffer;
        for (;;) {
            // Set anew in each round, so the 60 seconds cover the idle wait, the read and the
            // answer of one request together.
            beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
            http::request_parser<http::string_body> parser;
            parser.body_limit(64 * 1024);
            // Without an error code to fill, a closed connection, a timeout or a body over the
            // limit throws and ends the connection in the catch below, with no answer sent.
            co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
            auto req = parser.release();
            std::string target(req.target());
            std::string cookie(req[http::field::cookie]);
            bool authorized = self->Authorized(target, cookie);

            if (websocket::is_upgrade(req)) {
                if (!authorized || target.rfind("/ws", 0) != 0) {
                    http::response<http::string_body> res{http::status::forbidden, req.version()};
                    res.set(http::field::content_type, "text/plain");
                    res.body() = "pairing code required";
                    res.prepare_payload();
                    co_await http::async_write(stream, res, asio::use_awaitable);
                    Log::Warning("UI connection from " + peer + " refused: no valid pairing code");
                    co_return;
                }
                // The request's deadline would otherwise still end the page's socket after a
                // minute.
                beast::get_lowest_layer(stream).expires_never();
                co_await RunPageSocket(self, std::move(stream), std::move(req), peer);
                co_return;
            }

            http::response<http::string_body> res{http::status::ok, req.version()};
            res.keep_alive(req.keep_alive());
            res.set(http::field::cache_control, "no-store");
            // The query is cut off before decoding, so an encoded "%3F" stays part of the path
            // instead of starting a query.
            std::string path = platform::http::UrlDecode(target.substr(0, target.find('?')));
            if (req.method() != http::verb::get && req.method() != http::verb::head) {
                res.result(http::status::method_not_allowed);
                res.body() = "method not allowed";
            } else if (!authorized) {
                res.result(http::status::forbidden);
                res.set(http::field::content_type, "text/html; charset=utf-8");
                res.body() = kPairingPage;
                Log::Warning("UI request from " + peer + " refused: no valid pairing code");
            } else if (auto file = StaticFiles(self->webRoot).Find(path)) {
                res.set(http::field::content_type, file->contentType);
                res.body() = store::ReadFile(file->path).value_or("");
                if (self->secure && !platform::http::QueryValue(QueryOf(target), "code").empty())
                    res.set(http::field::set_cookie, "parlivo_code=" + self->code + "; Path=/; HttpOnly; Secure; SameSite=Strict");
            } else {
                res.result(http::status::not_found);
                res.set(http::field::content_type, "text/plain");
                res.body() = "not found";
            }
            res.set("X-Content-Type-Options", "nosniff");
            res.prepare_payload();
            // Must follow prepare_payload, so that HEAD reports the length GET would have sent.
            if (req.method() == http::verb::head) res.body().clear();
            co_await http::async_write(stream, res, asio::use_awaitable);
            if (!res.keep_alive()) co_return;
        }
    } catch (const std::exception&) {
        // Connection closed or timed out; nothing to report.
    }
}

} // namespace parlivo::platform::ui

// The HTTP side of the UI host: each connection's requests, the pairing check, the static
// files and the hand-over of an upgrade request to the page's WebSocket session. Written
// once, over PageStream, for plain TCP and TLS alike.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "platform/engine/Player.h"
#include "platform/http/HttpText.h"
#include "platform/store/Files.h"
#include "platform/ui/PageOrigin.h"
#include "platform/ui/PageSocket.h"
#include "platform/ui/StaticFiles.h"
#include "platform/ui/UIRequest.h"

namespace parlivo::platform::ui {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The page a browser gets at an address that needs pairing: a labelled field for the code,
// a line for a wrong code or the lock-out with its time left, and the certificate's
// fingerprint to compare with the one the app printed. Its style sheet is the one file
// served without the code.
std::string PairingPage(UIHost::Impl::Pairing state, long long waitSeconds, const std::string& fingerprint) {
    // The line stays empty for a request that simply carried no code, so a first visit shows the
    // form without an error.
    std::string line;
    if (state == UIHost::Impl::Pairing::Wrong) {
        line = "<p class=\"pair-error\" role=\"alert\">That pairing code is not right, or no longer: "
               "enter the code Parlivo printed when it last started.</p>";
    } else if (state == UIHost::Impl::Pairing::Locked) {
        // Minutes round up, seconds are shown as they are: 119 gives "119 s", 120 gives (120 + 59)
        // / 60 = "2 min", and 125 gives 184 / 60 = "3 min". The text therefore doesn't promise an
        // earlier end than the real one.
        long long minutes = (waitSeconds + 59) / 60;
        std::string left = waitSeconds < 120 ? std::to_string(waitSeconds) + " s"
                                              : std::to_string(minutes) + " min";
        line = "<p class=\"pair-error\" role=\"alert\">Too many wrong codes from this device. Try again in " + left +
               ".</p>";
    }
    // The form is a plain GET to "/", so the entered code comes back as the "code" query
    // parameter, which is where Authorized and the cookie step in ServeConnection look for it.
    return R"(<!doctype html><html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1"><title>Pair with Parlivo</title>
<link rel="stylesheet" href="/pairing.css"></head><body><main class="pair">
<h1>Pair this device with Parlivo</h1>
<p>This address needs the pairing code that Parlivo printed on its terminal.</p>)" +
           line + R"(
<form method="get" action="/"><label for="code">Pairing code</label>
<input name="code" id="code" autocomplete="off" inputmode="numeric" pattern="[0-9]*" maxlength="16" required autofocus>
<button type="submit">Pair</button></form>
<p class="pair-note">Certificate fingerprint (SHA-256) of this address. It must match the one Parlivo printed;
if it does not, close this page.</p><p class="pair-fingerprint"><code>)" +
           fingerprint + "</code></p></main></body></html>";
}

// The requests of one connection, until it closes, times out or becomes a page's socket.
asio::awaitable<void> ServeConnection(std::shared_ptr<UIHost::Impl> self, PageStream stream, std::string peer) {
    namespace http = beast::http;
    auto& tcp = stream.Tcp();
    // Admission comes before the handshake, so a connection over the limits costs no TLS work and
    // is dropped without an answer. The slot lives in this coroutine's frame, also while the
    // page's socket runs, and the callback lets the limiter abort pending operations on the
    // connection.
    auto slot = self->limits.Admit(peer, [&tcp] { tcp.cancel(); });
    if (!slot) co_return;
    std::string local = LocalAddress(stream);
    PageOrigin own(self->secure, self->port, self->options.listen);
    try {
        // The handshake has its own deadline; a peer that connects and then says nothing would
        // otherwise hold its slot.
        tcp.expires_after(std::chrono::seconds(10));
        co_await stream.async_handshake(asio::use_awaitable);
        // Declared outside the loop on purpose: a read may take in bytes of the next request as
        // well, and they must still be there when the next round parses.
        beast::flat_buffer buffer;
        for (;;) {
            // One deadline for the whole request, so a client trickling its headers is cut off.
            tcp.expires_after(std::chrono::seconds(20));
            // The connection is marked as waiting just for the read. Because read errors go into
            // rec instead of being thrown, the mark is taken back on failure too, before any
            // return below.
            slot->Waiting(true);
            http::request_parser<http::string_body> parser;
            parser.header_limit(kRequestHeaderLimit);
            parser.body_limit(kRequestBodyLimit);
            beast::error_code rec;
            co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, rec));
            slot->Waiting(false);
            // These two errors get an answer; other read errors, such as a closed connection or a
            // passed deadline, end the connection silently below.
            if (rec == http::error::header_limit || rec == http::error::body_limit) {
                bool header = rec == http::error::header_limit;
                // No request has been released from the parser yet, so the HTTP version is fixed
                // at 11 (HTTP/1.1) instead of being copied from it.
                http::response<http::string_body> res{header ? http::status::request_header_fields_too_large
                                                              : http::status::payload_too_large, 11};
                res.set(http::field::content_type, "text/plain");
                res.body() = header ? "request headers too large" : "request too large";
                // The rest of the oversized request is still unread and would be parsed as a new
                // request, so the connection can't be reused.
                res.keep_alive(false);
                res.prepare_payload();
                // The read may have used up nearly all of its 20 seconds; the answer gets a short
                // deadline of its own.
                tcp.expires_after(std::chrono::seconds(5));
                co_await http::async_write(stream, res, asio::use_awaitable);
                co_return;
            }
            if (rec) co_return;
            auto req = parser.release();
            std::string target(req.target());
            std::string cookie(req[http::field::cookie]);
            bool upgrade = websocket::is_upgrade(req);

            // Only the app's own page, by an address the app serves; a client that is not a
            // browser (no Origin) only from this machine.
            std::string hostHeader(req[http::field::host]), origin(req[http::field::origin]);
            // The struct holds only views, so the two strings above must outlive it. Presence of
            // Origin is passed separately because a missing and an empty header both read as "".
            RequestOrigin from{hostHeader, origin, req.find(http::field::origin) != req.end(), upgrade};
            // This comes before the pairing check, so a request refused here never counts as a
            // wrong code against the peer.
            const char* foreign = ForeignPart(own, from, peer, local);
            if (foreign) {
                http::response<http::string_body> res{http::status::forbidden, req.version()};
                res.set(http::field::content_type, "text/plain");
                res.body() = "not this app's page";
                res.keep_alive(false);
                res.prepare_payload();
                co_await http::async_write(stream, res, asio::use_awaitable);
                Log::Warning("UI request from " + peer + " refused: " + foreign + " is not this app's");
                co_return;
            }

            // Called once per request and the result kept, since each call with a wrong code can
            // count as another attempt.
            auto pairing = self->Authorized(target, cookie, peer);
            bool authorized = pairing == UIHost::Impl::Pairing::Accepted;
            if (pairing == UIHost::Impl::Pairing::Locked) {
                http::response<http::string_body> res{http::status::too_many_requests, req.version()};
                // The cast cuts off the fraction and the 1 makes up for it: 12.3 seconds left
                // become 13, and 0.4 become 1, so a client that obeys doesn't come back too early.
                res.set(http::field::retry_after,
                        std::to_string(static_cast<long long>(self->attempts.WaitLeft(peer, self->player.RealTime())) + 1));
                res.set(http::field::content_type, "text/html; charset=utf-8");
                res.body() = PairingPage(pairing, static_cast<long long>(self->attempts.WaitLeft(peer, self->player.RealTime())) + 1,
                                         self->fingerprint);
                res.keep_alive(false);
                res.prepare_payload();
                co_await http::async_write(stream, res, asio::use_awaitable);
                co_return;
            }

            if (upgrade) {
                // The page's socket and the subtitle windows' one, matched exactly: "/wsx" or
                // "/ws/subtitles/" would otherwise count as the page and take its place.
                // Not decoded, as the socket loop reads it: "/w%73" is no socket either.
                std::string socketPath(target.substr(0, target.find('?')));
                // Only a paired client learns that a socket path doesn't exist; without the code,
                // each upgrade gets the same 403 below, whatever its path.
                if (authorized && socketPath != "/ws" && socketPath != "/ws/subtitles") {
                    http::response<http::string_body> res{http::status::not_found, req.version()};
                    res.set(http::field::content_type, "text/plain");
                    res.body() = "no such socket";
                    res.prepare_payload();
                    co_await http::async_write(stream, res, asio::use_awaitable);
                    co_return;
                }
                if (!authorized) {
                    http::response<http::string_body> res{http::status::forbidden, req.version()};
                    res.set(http::field::content_type, "text/plain");
                    res.body() = "pairing code required";
                    res.prepare_payload();
                    co_await http::async_write(stream, res, asio::use_awaitable);
                    Log::Warning("UI connection from " + peer + " refused: no valid pairing code");
                    co_return;
                }
                // The 20-second request deadline is still running and would cut off the long-lived
                // socket.
                tcp.expires_never();
                // The stream and the request are moved away here, so the loop can't go on
                // afterwards.
                co_await RunPageSocket(self, std::move(stream), std::move(req), peer);
                co_return;
            }

            http::response<http::string_body> res{http::status::ok, req.version()};
            res.keep_alive(req.keep_alive());
            // Without this a browser could keep the pairing page it got for "/" and show it again
            // after the code was accepted.
            res.set(http::field::cache_control, "no-store");
            std::string path = RequestPath(target);
            // The order of these branches matters: the pairing test stands before the path check
            // and the file lookup, so without the code no path other than the style sheet's
            // reaches the disk.
            if (req.method() != http::verb::get && req.method() != http::verb::head) {
                res.result(http::status::method_not_allowed);
                res.body() = "method not allowed";
            } else if (!authorized && path == "/pairing.css") {
                res.set(http::field::content_type, "text/css; charset=utf-8");
                res.body() = store::ReadFile(self->webRoot / "pairing.css").value_or("");
            } else if (!authorized) {
                res.result(http::status::forbidden);
                res.set(http::field::content_type, "text/html; charset=utf-8");
                // The wait can be 0 because Locked has already been answered above; only Missing
                // and Wrong get here.
                res.body() = PairingPage(pairing, 0, self->fingerprint);
                Log::Warning("UI request from " + peer + " refused: no valid pairing code");
            } else if (!PlainPath(path)) {
                // The check runs on the decoded path, so "/a%5Cb" is refused just like a literal
                // backslash.
                res.result(http::status::bad_request);
                res.set(http::field::content_type, "text/plain");
                res.body() = "bad path";
            } else if (auto file = StaticFiles(self->webRoot).Find(path)) {
                res.set(http::field::content_type, file->contentType);
                res.body() = store::ReadFile(file->path).value_or("");
                // A code in the query is turned into a cookie, because the page's later requests
                // for scripts, styles and the socket don't repeat the query. The cookie is marked
                // Secure, hence only for the TLS host.
                if (self->secure && !platform::http::QueryValue(QueryOf(target), "code").empty())
                    res.set(http::field::set_cookie, "parlivo_code=" + self->code + "; Path=/; HttpOnly; Secure; SameSite=Strict");
            } else {
                res.result(http::status::not_found);
                res.set(http::field::content_type, "text/plain");
                res.body() = "not found";
            }
            res.set("X-Content-Type-Options", "nosniff");
            res.prepare_payload();
            // The body is emptied only after prepare_payload has set Content-Length from it: HEAD
            // on a file of 1200 bytes announces 1200 and sends none.
            if (req.method() == http::verb::head) res.body().clear();
            co_await http::async_write(stream, res, asio::use_awaitable);
            if (!res.keep_alive()) co_return;
        }
    } catch (const std::exception&) {
        // Connection closed or timed out; nothing to report.
    }
}

} // namespace

// An insecure host accepts at once and counts nothing. An empty code returns Missing before the
// attempts are consulted, so even a locked-out peer can load the pairing page and its style sheet
// as long as it sends no code.
UIHost::Impl::Pairing UIHost::Impl::CheckCode(std::string_view given, const std::string& peer) {
    if (!secure) return Pairing::Accepted;
    if (given.empty()) return Pairing::Missing;
    // The time must come from the same clock as in ServeConnection's WaitLeft calls, or the shown
    // wait would not match the lock.
    switch (attempts.Check(peer, given, code, player.RealTime())) {
    case http::CodeAttempts::Result::Accepted: return Pairing::Accepted;
    case http::CodeAttempts::Result::Locked: return Pairing::Locked;
    default: return Pairing::Wrong;
    }
}

UIHost::Impl::Pairing UIHost::Impl::Authorized(std::string_view target, std::string_view cookie, const std::string& peer) {
    if (!secure) return Pairing::Accepted;
    return CheckCode(PairingCodeOf(target, cookie), peer);
}

// Not a coroutine itself: it picks the transport and returns ServeConnection's awaitable. That
// coroutine takes its arguments by value, and the shared pointer keeps the host's state alive
// until the connection ends. A secure host must have tls set before the first call, as it is
// dereferenced here.
asio::awaitable<void> UIHost::Impl::Serve(asio::ip::tcp::socket socket, std::string peer) {
    auto transport = secure ? MakeTlsPageTransport(std::move(socket), *tls) : MakePlainPageTransport(std::move(socket));
    return ServeConnection(shared_from_this(), PageStream(std::move(transport)), std::move(peer));
}

} // namespace parlivo::platform::ui

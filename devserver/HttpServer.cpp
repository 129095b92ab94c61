/*
 * Serves HTTP/1.1 with one coroutine that accepts connections and one more for each connection. A
 * connection coroutine reads a header, picks one of three routes (a refusal, an upload stored in
 * pieces, or a body read whole and handed to the backend) and loops while the connection is kept
 * alive. Answers of fixed length share one write at the end of the loop; streamed ones go out in
 * chunks and skip it. The coroutines share the backend and one set of connection limits, which the
 * accept loop uses to free handles.
 */
#include "HttpServer.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "BodyStream.h"
#include "platform/engine/Log.h"
#include "platform/http/ConnectionLimits.h"

namespace parlivo::devserver {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using platform::Log;

// The client's address and the address and port the connection arrived at.
void FillAddresses(beast::tcp_stream& stream, DevRequest& request) {
    // A client may already have disconnected. The error-code forms do not throw then, and the
    // fields keep their defaults.
    beast::error_code ec;
    if (auto remote = stream.socket().remote_endpoint(ec); !ec) request.remoteAddress = remote.address().to_string();
    if (auto local = stream.socket().local_endpoint(ec); !ec) {
        request.localAddress = local.address().to_string();
        request.localPort = local.port();
    }
}

// Watches a connection while its answer is made: a client that closes it (or resets it)
// sets gone, which stops the work for it. Data the client sends meanwhile (a pipelined
// request) ends the watch and stays unread for the next round. Stop ends it before the
// connection is read or written again.
class CloseWatch {
public:
    // The handler may run after this object is gone, so it shares ownership of the active flag and
    // tests it before touching the socket.
    CloseWatch(tcp::socket& socket, std::shared_ptr<std::atomic<bool>> gone)
        : _socket(socket), _active(std::make_shared<bool>(true)) {
        _socket.async_wait(tcp::socket::wait_read, [&socket, gone, active = _active](beast::error_code ec) {
            if (ec || !*active) return;
            char c;
            beast::error_code rec;
            // Readable means data or the end of the stream, so one byte is peeked and left in
            // place. A pipelined "G" gives n = 1 and leaves gone false.
            std::size_t n = socket.receive(asio::buffer(&c, 1), tcp::socket::message_peek, rec);
            if (rec || n == 0) *gone = true;
        });
    }
    ~CloseWatch() { Stop(); }
    void Stop() {
        // The flag falls before the cancel, so a handler already queued with success does nothing.
        // A second call, as from the destructor, returns here and cancels nothing started since.
        if (!*_active) return;
        *_active = false;
        beast::error_code ec;
        _socket.cancel(ec);
    }

private:
    tcp::socket& _socket;
    std::shared_ptr<bool> _active;
};

// Sends an answer whose body forms while it is sent: the head, then one chunk per piece.
// False when the connection broke.
asio::awaitable<bool> WriteStreamed(beast::tcp_stream& stream, const DevResponse& answer, bool keepAlive) {
    // The head is serialized alone and the chunks are framed by hand, because the total length is
    // unknown when the head goes out.
    http::response<http::empty_body> head{static_cast<http::status>(answer.status), 11};
    head.set(http::field::server, "parlivo-devserver");
    head.set(http::field::content_type, answer.contentType);
    head.set(http::field::cache_control, "no-cache");
    head.keep_alive(keepAlive);
    head.chunked(true);
    http::response_serializer<http::empty_body> serializer{head};
    beast::error_code ec;
    stream.expires_after(std::chrono::seconds(30));
    co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    for (;;) {
        // An event-stream comment every 10 s while nothing else comes (a request in the queue).
        auto piece = co_await answer.stream->Next(std::chrono::seconds(10), ": waiting\n\n");
        if (!piece) break;
        stream.expires_after(std::chrono::seconds(30));
        co_await asio::async_write(stream, http::make_chunk(asio::buffer(*piece)), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
    }
    // The zero-length last chunk marks the body as complete; without it the client of a kept-alive
    // connection would wait for more.
    stream.expires_after(std::chrono::seconds(30));
    co_await asio::async_write(stream, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// The coroutine owns the socket, so leaving it closes the connection. In the loop, body_limit is
// kept in ec on purpose until the 413 answer is made from it.
asio::awaitable<void> Session(tcp::socket socket, Backend& backend, platform::http::ConnectionLimits& limits) {
    beast::tcp_stream stream(std::move(socket));
    std::string peer;
    {
        beast::error_code pec;
        auto remote = stream.socket().remote_endpoint(pec);
        peer = pec ? "?" : remote.address().to_string();
    }
    // slot is declared after stream and so is destroyed first, while the stream that its callback
    // refers to still exists.
    auto slot = limits.Admit(peer, [&stream] { stream.cancel(); });
    if (!slot) co_return;
    // Lives across requests: bytes of a pipelined request read along with the current one stay
    // here for the next round. The parser serves one message only.
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(Backend::MaxUploadBytes);
        // One deadline for the headers, so a client trickling them is cut off.
        stream.expires_after(std::chrono::seconds(15));
        beast::error_code ec;
        // Only the wait for a header is marked, so a connection whose request is being answered
        // does not count as idle.
        slot->Waiting(true);
        co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        slot->Waiting(false);
        if (ec == http::error::header_limit) {
            http::response<http::string_body> res{http::status::request_header_fields_too_large, 11};
            res.set(http::field::content_type, "application/json");
            res.body() = "{\"error\":\"request headers too large\"}";
            res.keep_alive(false);
            res.prepare_payload();
            stream.expires_after(std::chrono::seconds(5));
            co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
            break;
        }
        // A declared length above the parser's limit already fails in the header read. That error
        // goes on, with the header parsed, so that the client gets a 413 instead of a closed
        // connection.
        if (ec && ec != http::error::body_limit) break;
        std::string target(parser.get().target());
        auto q = target.find('?');
        std::string path = target.substr(0, q);
        auto limit = Backend::BodyLimit(path);
        // Catches a declared length before the body is read. A chunked body declares none; for it
        // the parser's limit counts during the read.
        if (!ec && parser.content_length() && *parser.content_length() > limit) ec = http::error::body_limit;
        http::response<http::string_body> res;
        bool keepAlive = false;
        bool dropRest = false; // the answer goes out before the body was read: drop the rest
        bool answered = false;
        // The checks of every request (Host, Origin, Content-Type), before an upload's body is read.
        std::optional<DevResponse> refused;
        std::int64_t uploadAccount = 0;
        const bool streamed = Backend::StreamsBody(std::string(parser.get().method_string()), path);
        if (!ec && streamed) {
            // The refusal and the account lookup need no body, so a request turned down here never
            // begins an upload.
            DevRequest head;
            head.method = std::string(parser.get().method_string());
            head.path = path;
            for (auto& field : parser.get()) head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            FillAddresses(stream, head);
            refused = Backend::Refusal(head);
            if (!refused) {
                auto account = backend.UploadAccount(head);
                if (auto* answer = std::get_if<DevResponse>(&account)) refused = std::move(*answer);
                else uploadAccount = std::get<Account>(account).id;
            }
        }
        if (refused) {
            res.result(static_cast<unsigned>(refused->status));
            res.set(http::field::content_type, refused->contentType);
            res.body() = std::move(refused->body);
            // keepAlive stays false: the unread body is still on the connection and would be taken
            // for the next request.
            dropRest = answered = true;
        } else if (!ec && streamed) {
            auto upload = backend.BeginUpload(std::string(parser.get()[http::field::content_type]), uploadAccount);
            if (!upload) {
                res.result(http::status::service_unavailable);
                res.set(http::field::content_type, "application/json");
                res.set(http::field::retry_after, "5");
                res.body() = "{\"error\":\"too many uploads at once: try again shortly\"}";
                dropRest = answered = true;
            } else {
                // Read in pieces straight into the upload's files.
                http::request_parser<http::buffer_body> bodyParser(std::move(parser));
                // parser is moved from, which works only before any body was parsed. Each way out
                // of this branch sets answered, ends the loop or leaves body_limit in ec, so
                // parser.get() is not reached again for this request.
                bodyParser.body_limit(limit);
                std::vector<char> piece(64 * 1024);
                bool stored = true;
                while (!bodyParser.is_done()) {
                    bodyParser.get().body().data = piece.data();
                    bodyParser.get().body().size = piece.size();
                    // Renewed for each read: a large upload may take long while data keeps
                    // arriving, but a stalled one ends after 30 seconds.
                    stream.expires_after(std::chrono::seconds(30));
                    co_await http::async_read(stream, buffer, bodyParser, asio::redirect_error(asio::use_awaitable, ec));
                    // need_buffer only says that the piece is full. size then holds the space
                    // left: 65536 offered with 1536 left means 64000 bytes received.
                    if (ec == http::error::need_buffer) ec = {};
                    if (ec) break;
                    std::size_t got = piece.size() - bodyParser.get().body().size;
                    if (got > 0 && !upload->Feed(std::string_view(piece.data(), got))) {
                        stored = false;
                        break;
                    }
                }
                if (ec == http::error::body_limit) {
                    Log::Info("devserver POST /upload/cos 413");
                } else if (ec) {
                    break;
                } else {
                    // Reached after a complete body and also after Feed refused a piece. Only a
                    // body read to its end lets the connection be reused.
                    auto answer = upload->Finish();
                    res.result(static_cast<unsigned>(answer.status));
                    res.set(http::field::content_type, answer.contentType);
                    res.body() = std::move(answer.body);
                    keepAlive = stored && bodyParser.get().keep_alive();
                    dropRest = !stored;
                    answered = true;
                }
            }
        } else if (!ec) {
            parser.body_limit(limit);
            stream.expires_after(std::chrono::seconds(120));
            co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec == http::error::body_limit) {
            res.result(http::status::payload_too_large);
            res.set(http::field::content_type, "application/json");
            res.body() = "{\"error\":\"request too large\"}";
            dropRest = true;
        } else if (ec) {
            break;
        } else if (!answered) {
            auto& req = parser.get();
            keepAlive = req.keep_alive();
            DevRequest dr;
            dr.method = std::string(req.method_string());
            dr.path = path;
            dr.query = q == std::string::npos ? "" : target.substr(q + 1);
            FillAddresses(stream, dr);
            for (auto& field : req) dr.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            dr.body = std::move(req.body());
            auto gone = dr.clientGone;
            // The backend may take any time, so no deadline runs. The watch notices a client that
            // leaves, through the flag the request carries.
            stream.expires_never();
            CloseWatch watch(stream.socket(), gone);
            auto answer = co_await backend.Handle(std::move(dr));
            if (answer.stream) {
                bool sent = co_await WriteStreamed(stream, answer, keepAlive);
                // The watch must end before the next read; continue skips the common write below.
                watch.Stop();
                if (!sent || !keepAlive || *gone) break;
                continue;
            }
            watch.Stop();
            if (*gone) break;
            res.result(static_cast<unsigned>(answer.status));
            res.set(http::field::content_type, answer.contentType);
            res.body() = std::move(answer.body);
        }
        res.version(11);
        res.set(http::field::server, "parlivo-devserver");
        res.keep_alive(keepAlive);
        res.prepare_payload();
        stream.expires_after(std::chrono::seconds(30));
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec && dropRest) {
            // Read and drop what the client still sends, so that it sees the answer instead
            // of a reset connection.
            stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            // One deadline covers the whole drain, and the byte cap bounds it too. The client's
            // close ends it earlier.
            stream.expires_after(std::chrono::seconds(5));
            std::array<char, 65536> sink;
            std::size_t dropped = 0;
            while (dropped < 2 * Backend::MaxUploadBytes) {
                std::size_t n = co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
                dropped += n;
            }
            break;
        }
        if (ec || !keepAlive) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> Listen(tcp::acceptor acceptor, Backend& backend) {
    auto executor = co_await asio::this_coro::executor;
    platform::http::ConnectionLimits limits;
    bool starved = false; // logged once until a connection is accepted again
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            // Out of file handles (or another failure that would repeat at once): wait
            // rather than spin. Out of handles, the oldest connections that only wait for a
            // request are closed, so that a new request is answered within a second.
            bool noHandles = ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
            bool shed = noHandles && limits.ShedWaiting(platform::http::ConnectionLimits::ShedPerFailedAccept) > 0;
            // 5 ms after connections were closed, since handles should come free; 200 ms when out
            // of handles with none closed; 20 ms for another failure.
            asio::steady_timer pause(executor, std::chrono::milliseconds(shed ? 5 : noHandles ? 200 : 20));
            if (!starved) Log::Warning("devserver cannot accept connections (" + ec.message() + "); waiting");
            starved = true;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        starved = false;
        // An exception that ends a session arrives here and is logged, so the accept loop goes on.
        asio::co_spawn(executor, Session(std::move(socket), backend, limits), [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                Log::Warning(std::string("devserver connection failed: ") + ex.what());
            }
        });
    }
}

} // namespace

void StartHttpServer(asio::io_context& io, const std::string& address, unsigned short port, Backend& backend,
                     std::function<void(unsigned short)> onListening) {
    // address must be an IP address, not a host name. Each step down to listen throws on failure,
    // so the caller learns of a port in use before anything is started.
    tcp::endpoint endpoint(asio::ip::make_address(address), port);
    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    // Read before the acceptor is moved away; with port 0 it is the port the system chose. Clients
    // told of it can connect before the first accept runs.
    unsigned short bound = acceptor.local_endpoint().port();
    asio::co_spawn(io, Listen(std::move(acceptor), backend), asio::detached);
    if (onListening) onListening(bound);
}

} // namespace parlivo::devserver

#include "platform/ui/UIHost.h"

#include <deque>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include "platform/Asio.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "platform/store/Files.h"
#include "platform/store/Resources.h"
#include "platform/ui/Document.h"
#include "platform/ui/PageInput.h"
#include "platform/ui/PageMessage.h"

namespace parlivo::platform::ui {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {
UIHost* g_current = nullptr;

std::filesystem::path ExeDir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

bool Inside(const std::filesystem::path& root, const std::filesystem::path& p) {
    auto rel = p.lexically_normal().lexically_relative(root.lexically_normal());
    return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
}

std::string MimeType(const std::filesystem::path& p) {
    auto ext = p.extension().string();
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".json") return "application/json";
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".ttf") return "font/ttf";
    if (ext == ".otf") return "font/otf";
    if (ext == ".woff2") return "font/woff2";
    return "application/octet-stream";
}

std::string UrlDecode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else if (s[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string QueryParam(std::string_view target, std::string_view key) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return "";
    auto query = target.substr(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        auto part = query.substr(0, amp);
        auto eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == key) return UrlDecode(part.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return "";
}

std::string CookieValue(std::string_view header, std::string_view key) {
    while (!header.empty()) {
        auto semi = header.find(';');
        auto part = header.substr(0, semi);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        auto eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == key) return std::string(part.substr(eq + 1));
        if (semi == std::string_view::npos) break;
        header = header.substr(semi + 1);
    }
    return "";
}

bool SameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string RandomCode() {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        std::random_device rd;
        for (auto& b : bytes) b = static_cast<unsigned char>(rd());
    }
    std::string code;
    for (auto b : bytes) code.push_back(static_cast<char>('0' + b % 10));
    return code;
}

// A self-signed certificate for the listen address, made once and kept in the profile.
bool EnsureCertificate(const std::filesystem::path& dir, const std::string& address, std::string& certPem,
                       std::string& keyPem, std::string& fingerprint, std::string& error) {
    auto certFile = dir / "ui-cert.pem";
    auto keyFile = dir / "ui-key.pem";
    auto readAll = [](const std::filesystem::path& p) -> std::string {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    X509* cert = nullptr;
    if (std::filesystem::exists(certFile) && std::filesystem::exists(keyFile)) {
        certPem = readAll(certFile);
        keyPem = readAll(keyFile);
        BIO* bio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
        cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (!cert) Log::Warning("UI certificate in the profile is unreadable; making a new one (old file kept as .bad)");
        if (!cert) {
            std::error_code ec;
            std::filesystem::rename(certFile, certFile.string() + ".bad", ec);
        }
    }
    if (!cert) {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        if (!key) {
            error = "cannot generate a key for the UI certificate";
            return false;
        }
        cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::random_device{}() & 0x7fffffff));
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 825);
        X509_set_version(cert, 2);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Parlivo"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        std::string san = "DNS:localhost";
        boost::system::error_code ec;
        asio::ip::make_address(address, ec);
        if (!ec) san += ",IP:" + address;
        else if (!address.empty()) san += ",DNS:" + address;
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str())) {
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(cert, key, EVP_sha256());
        BIO* cb = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(cb, cert);
        BUF_MEM* mem = nullptr;
        BIO_get_mem_ptr(cb, &mem);
        certPem.assign(mem->data, mem->length);
        BIO_free(cb);
        BIO* kb = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
        BIO_get_mem_ptr(kb, &mem);
        keyPem.assign(mem->data, mem->length);
        BIO_free(kb);
        EVP_PKEY_free(key);
        std::error_code fec;
        std::filesystem::create_directories(dir, fec);
        try {
            store::WriteFileAtomic(keyFile, keyPem);
            ::chmod(keyFile.c_str(), 0600);
            store::WriteFileAtomic(certFile, certPem);
        } catch (const std::exception& e) {
            Log::Warning(std::string("UI certificate not kept in the profile: ") + e.what());
        }
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha256(), md, &len);
    X509_free(cert);
    static const char* hex = "0123456789ABCDEF";
    fingerprint.clear();
    for (unsigned i = 0; i < len; ++i) {
        if (i) fingerprint.push_back(':');
        fingerprint.push_back(hex[md[i] >> 4]);
        fingerprint.push_back(hex[md[i] & 15]);
    }
    return true;
}

const char* kPairingPage = R"(<!doctype html><html><head><meta charset="utf-8"><meta name="viewport" content="width=device-width">
<title>Parlivo</title></head><body style="font-family:sans-serif;padding:2em">
<p>This Parlivo address needs the pairing code that the app printed when it started.</p>
<form method="get" action="/"><input name="code" id="code" autocomplete="off" inputmode="numeric">
<button type="submit">Open</button></form></body></html>)";

} // namespace

struct PageSession;

struct UIHost::Impl : std::enable_shared_from_this<UIHost::Impl> {
    engine::Player& player;
    Options options;
    std::filesystem::path webRoot;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<ssl::context> tls;
    bool secure = false;
    std::string code;
    std::string fingerprint;
    int port = 0;
    std::shared_ptr<PageSession> active;
    std::uint64_t seq = 0;
    std::uint64_t nextSession = 1;
    int flushHook = 0;
    std::set<Document*> knownDocs;
    bool stopped = false;
    Event<> pageConnected;
    Event<const json&> deviceMessage;
    Event<const std::uint8_t*, std::size_t> binaryMessage;
    Event<std::uint64_t> batchApplied;

    Impl(engine::Player& p, Options o) : player(p), options(std::move(o)) {}

    asio::awaitable<void> AcceptLoop();
    template <typename Stream>
    asio::awaitable<void> Serve(Stream stream, std::string peer);
    void Flush();
    json FullSnapshot();
    void OnText(PageSession& s, std::string_view text);
    bool Authorized(std::string_view target, std::string_view cookie) const {
        if (!secure) return true;
        return SameSecret(QueryParam(target, "code"), code) || SameSecret(CookieValue(cookie, "parlivo_code"), code);
    }
};

// One connected page. Writes go through a queue so that at most one is in flight.
struct PageSession : std::enable_shared_from_this<PageSession> {
    std::uint64_t number = 0;
    std::deque<std::pair<bool, std::string>> queue; // (binary, data)
    std::unique_ptr<asio::steady_timer> wake;
    bool closed = false;
    bool helloSeen = false;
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

UIHost::UIHost(engine::Player& player, Options options) : _impl(std::make_shared<Impl>(player, std::move(options))) {
    g_current = this;
}

UIHost::~UIHost() {
    Stop();
    if (g_current == this) g_current = nullptr;
}

UIHost* UIHost::Current() { return g_current; }

std::filesystem::path UIHost::DefaultWebRoot() {
    if (const char* env = std::getenv("PARLIVO_WEB"); env && *env) return env;
    auto installed = ExeDir().parent_path() / "share" / "parlivo" / "web";
    if (std::filesystem::is_directory(installed)) return installed;
    return std::filesystem::path(PARLIVO_SOURCE_DIR) / "web";
}

bool UIHost::Start(std::string& error) {
    auto& impl = *_impl;
    impl.webRoot = impl.options.webRoot.empty() ? DefaultWebRoot() : impl.options.webRoot;
    std::string listen = impl.options.listen.empty() ? "127.0.0.1" : impl.options.listen;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(listen, ec);
    if (ec) {
        error = "UI listen address " + listen + " is not an IP address";
        return false;
    }
    impl.secure = !address.is_loopback();
    if (impl.secure) {
        std::string certPem, keyPem;
        auto dir = impl.options.certDir.empty() ? std::filesystem::temp_directory_path() : impl.options.certDir;
        if (!EnsureCertificate(dir, listen, certPem, keyPem, impl.fingerprint, error)) return false;
        impl.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        impl.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                              ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        impl.tls->use_certificate_chain(asio::buffer(certPem), ec);
        if (!ec) impl.tls->use_private_key(asio::buffer(keyPem), ssl::context::pem, ec);
        if (ec) {
            error = "UI certificate cannot be used: " + ec.message();
            return false;
        }
        impl.code = RandomCode();
    }
    impl.acceptor = std::make_unique<tcp::acceptor>(impl.player.Io());
    tcp::endpoint ep(address, static_cast<unsigned short>(impl.options.port));
    impl.acceptor->open(ep.protocol(), ec);
    if (!ec) impl.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl.acceptor->bind(ep, ec);
    if (!ec) impl.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "UI host cannot listen on " + listen + ":" + std::to_string(impl.options.port) + ": " + ec.message();
        impl.acceptor.reset();
        return false;
    }
    impl.port = impl.acceptor->local_endpoint().port();
    for (auto* doc : Document::All()) {
        doc->SetJournaling(true);
        impl.knownDocs.insert(doc);
    }
    std::weak_ptr<Impl> weak = _impl;
    impl.flushHook = impl.player.AddFrameHook(engine::FramePhase::Flush, [weak] {
        if (auto self = weak.lock()) self->Flush();
    });
    asio::co_spawn(impl.player.Io(), [self = _impl]() { return self->AcceptLoop(); }, asio::detached);
    Log::Info("== UI host listening on " + Url());
    return true;
}

void UIHost::Stop() {
    auto& impl = *_impl;
    if (impl.stopped) return;
    impl.stopped = true;
    if (impl.flushHook) impl.player.RemoveFrameHook(impl.flushHook);
    impl.flushHook = 0;
    if (impl.acceptor) {
        boost::system::error_code ec;
        impl.acceptor->close(ec);
    }
    if (impl.active) impl.active->Close();
    impl.active.reset();
}

int UIHost::Port() const { return _impl->port; }
bool UIHost::Secure() const { return _impl->secure; }
const std::string& UIHost::PairingCode() const { return _impl->code; }
const std::string& UIHost::Fingerprint() const { return _impl->fingerprint; }
bool UIHost::HasPage() const { return _impl->active && !_impl->active->closed; }
std::uint64_t UIHost::LastSequence() const { return _impl->seq; }
Event<>& UIHost::PageConnected() { return _impl->pageConnected; }
Event<const json&>& UIHost::DeviceMessage() { return _impl->deviceMessage; }
Event<const std::uint8_t*, std::size_t>& UIHost::BinaryMessage() { return _impl->binaryMessage; }
Event<std::uint64_t>& UIHost::BatchApplied() { return _impl->batchApplied; }

std::string UIHost::Url() const {
    std::string host = _impl->options.listen.empty() ? "127.0.0.1" : _impl->options.listen;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return std::string(_impl->secure ? "https://" : "http://") + host + ":" + std::to_string(_impl->port) + "/";
}

void UIHost::SendToPage(const json& message) {
    if (HasPage()) _impl->active->Push(false, message.dump(-1, ' ', false, json::error_handler_t::replace));
}

void UIHost::SendBinaryToPage(std::vector<std::uint8_t> data) {
    if (HasPage()) _impl->active->Push(true, std::string(data.begin(), data.end()));
}

json UIHost::Impl::FullSnapshot() {
    json docs = json::array();
    auto all = Document::All();
    for (auto* doc : all) {
        if (!knownDocs.count(doc)) {
            doc->SetJournaling(true);
            knownDocs.insert(doc);
        }
        docs.push_back(doc->Snapshot());
    }
    json sheets = json::array();
    std::error_code ec;
    auto ussDir = store::Resources::Root() / "USS";
    std::vector<std::string> files;
    for (auto& entry : std::filesystem::directory_iterator(ussDir, ec)) {
        if (entry.path().extension() == ".css") files.push_back("USS/" + entry.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    for (auto& f : files) sheets.push_back(f);
    return {{"t", "snapshot"}, {"seq", seq}, {"docs", docs}, {"sheets", sheets}};
}

void UIHost::Impl::Flush() {
    // Documents created or removed since the last frame.
    for (auto it = knownDocs.begin(); it != knownDocs.end();) {
        auto& all = Document::All();
        if (std::find(all.begin(), all.end(), *it) == all.end()) it = knownDocs.erase(it);
        else ++it;
    }
    json ops = json::array();
    for (auto* doc : Document::All()) {
        if (!knownDocs.count(doc)) {
            doc->SetJournaling(true);
            knownDocs.insert(doc);
            ops.push_back({{"op", "adddoc"}, {"doc", doc->Snapshot()}});
            continue;
        }
        if (!doc->HasChanges()) continue;
        for (auto& op : doc->TakeChanges()) ops.push_back(std::move(op));
    }
    if (ops.empty()) return;
    ++seq;
    if (active && !active->closed && active->helloSeen) {
        json batch = {{"t", "batch"}, {"seq", seq}, {"ops", std::move(ops)}};
        active->Push(false, batch.dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

void UIHost::Impl::OnText(PageSession& s, std::string_view text) {
    std::string error;
    auto m = ParsePageMessage(text, error);
    if (!m) {
        Log::Warning("UI page message dropped: " + error);
        return;
    }
    if (m->type == PageMessage::Type::Hello) {
        if (secure && !SameSecret(m->code, code)) {
            Log::Warning("UI page refused: no valid pairing code");
            s.Push(false, json{{"t", "refused"}, {"reason", "pairing code required"}}.dump());
            s.Close();
            return;
        }
        s.helloSeen = true;
        PageInput::Apply(*m, error);
        s.Push(false, FullSnapshot().dump(-1, ' ', false, json::error_handler_t::replace));
        pageConnected.Invoke();
        return;
    }
    if (!s.helloSeen) {
        Log::Warning("UI page message dropped: message before hello");
        return;
    }
    if (m->type == PageMessage::Type::Applied) {
        batchApplied.Invoke(m->seq);
        return;
    }
    if (m->type == PageMessage::Type::Device) {
        deviceMessage.Invoke(m->device);
        return;
    }
    if (!PageInput::Apply(*m, error)) Log::Warning("UI page message dropped: " + error);
}

asio::awaitable<void> UIHost::Impl::AcceptLoop() {
    auto self = shared_from_this();
    while (!stopped && acceptor) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (stopped || ec == asio::error::operation_aborted) co_return;
            continue;
        }
        boost::system::error_code pec;
        auto remote = socket.remote_endpoint(pec);
        std::string peer = pec ? "?" : remote.address().to_string();
        if (secure) {
            beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
            asio::co_spawn(player.Io(), Serve(std::move(stream), peer), asio::detached);
        } else {
            asio::co_spawn(player.Io(), Serve(beast::tcp_stream(std::move(socket)), peer), asio::detached);
        }
    }
}

template <typename Stream>
asio::awaitable<void> UIHost::Impl::Serve(Stream stream, std::string peer) {
    auto self = shared_from_this();
    constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;
    try {
        if constexpr (kTls) {
            beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
            co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
        }
        beast::flat_buffer buffer;
        for (;;) {
            beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
            http::request_parser<http::string_body> parser;
            parser.body_limit(64 * 1024);
            co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
            auto req = parser.release();
            std::string target(req.target());
            std::string cookie(req[http::field::cookie]);
            bool authorized = Authorized(target, cookie);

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
                beast::get_lowest_layer(stream).expires_never();
                websocket::stream<Stream> ws(std::move(stream));
                // Messages are read piece by piece and one over MaxPageMessageBytes is dropped;
                // this only bounds what a peer can stream into one message at all.
                ws.read_message_max(std::uint64_t(64) * MaxPageMessageBytes);
                ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
                co_await ws.async_accept(req, asio::use_awaitable);

                auto session = std::make_shared<PageSession>();
                session->number = nextSession++;
                session->wake = std::make_unique<asio::steady_timer>(player.Io(), asio::steady_timer::time_point::max());
                session->closeSocket = [&ws] {
                    beast::get_lowest_layer(ws).cancel();
                };
                if (active && !active->closed) {
                    active->Push(false, json{{"t", "replaced"}}.dump());
                    auto old = active;
                    // Let the old page read why it closes, then drop it.
                    player.After(0.2, [old] { old->Close(); });
                }
                active = session;
                Log::Info("== UI page " + std::to_string(session->number) + " connected from " + peer);

                // Writer: drains the session's queue one message at a time.
                bool writerDone = false;
                asio::co_spawn(
                    player.Io(),
                    [&ws, session, &writerDone]() -> asio::awaitable<void> {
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
                        writerDone = true;
                    },
                    asio::detached);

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
                            if (session->helloSeen && active == session)
                                binaryMessage.Invoke(static_cast<const std::uint8_t*>(data.data()), data.size());
                        } else {
                            std::string_view text(static_cast<const char*>(data.data()), data.size());
                            if (active == session) OnText(*session, text);
                        }
                    }
                } catch (const boost::system::system_error& e) {
                    if (e.code() == websocket::error::message_too_big)
                        Log::Warning("UI page message far too large; closing the page");
                }
                session->Close();
                session->closeSocket = nullptr;
                // Wait for the writer to leave before the stream goes away.
                while (!writerDone) {
                    asio::steady_timer t(player.Io(), std::chrono::milliseconds(5));
                    co_await t.async_wait(asio::use_awaitable);
                }
                if (active == session) active.reset();
                Log::Info("== UI page " + std::to_string(session->number) + " disconnected");
                co_return;
            }

            http::response<http::string_body> res{http::status::ok, req.version()};
            res.keep_alive(req.keep_alive());
            res.set(http::field::cache_control, "no-store");
            std::string path = target.substr(0, target.find('?'));
            path = UrlDecode(path);
            if (req.method() != http::verb::get && req.method() != http::verb::head) {
                res.result(http::status::method_not_allowed);
                res.body() = "method not allowed";
            } else if (!authorized) {
                res.result(http::status::forbidden);
                res.set(http::field::content_type, "text/html; charset=utf-8");
                res.body() = kPairingPage;
                Log::Warning("UI request from " + peer + " refused: no valid pairing code");
            } else {
                std::filesystem::path root;
                std::string rel;
                if (path.rfind("/assets/", 0) == 0) {
                    rel = path.substr(8);
                    auto top = rel.substr(0, rel.find('/'));
                    if (top == "USS" || top == "Image" || top == "Images" || top == "Fonts" || top == "i18n") {
                        root = store::Resources::Root();
                    }
                } else {
                    rel = path == "/" ? "index.html" : path.substr(1);
                    root = webRoot;
                }
                auto file = root / rel;
                if (root.empty() || rel.empty() || !Inside(root, file) || !std::filesystem::is_regular_file(file)) {
                    res.result(http::status::not_found);
                    res.set(http::field::content_type, "text/plain");
                    res.body() = "not found";
                } else {
                    res.set(http::field::content_type, MimeType(file));
                    res.body() = store::ReadFile(file).value_or("");
                    if (secure && !QueryParam(target, "code").empty())
                        res.set(http::field::set_cookie, "parlivo_code=" + code + "; Path=/; HttpOnly; Secure; SameSite=Strict");
                }
            }
            res.set("X-Content-Type-Options", "nosniff");
            res.prepare_payload();
            if (req.method() == http::verb::head) res.body().clear();
            co_await http::async_write(stream, res, asio::use_awaitable);
            if (!res.keep_alive()) co_return;
        }
    } catch (const std::exception&) {
        // Connection closed or timed out; nothing to report.
    }
}

} // namespace parlivo::platform::ui

/*
 * Runs the UI host from start to stop and keeps its pages up to date. Start prepares TLS and the
 * pairing code where needed, binds the port, hooks Flush into the frame and spawns AcceptLoop,
 * which gives each connection its own coroutine. A page must first send an accepted hello; it then
 * gets a full snapshot, followed by batches of element changes numbered by seq. Subtitle windows
 * are kept in a separate set and are sent their whole state on each change. The coroutines share
 * ownership of Impl, while the frame hook only holds it weakly.
 */
#include "platform/ui/UIHost.h"

#include <algorithm>
#include <random>

#include <sys/stat.h>

#include <openssl/rand.h>

#include "platform/engine/Player.h"
#include "platform/http/HttpText.h"
#include "platform/store/Files.h"
#include "platform/store/Resources.h"
#include "platform/text/Json.h"
#include "platform/ui/PageInput.h"
#include "platform/ui/PageMessage.h"
#include "platform/ui/UICertificate.h"
#include "platform/ui/UIHostImpl.h"

namespace parlivo::platform::ui {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {
// The host constructed last, not owned. The destructor clears it only when it still points to that
// host, so destroying an older host leaves a newer one current.
UIHost* g_current = nullptr;

std::filesystem::path ExeDir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

// Eight decimal digits, one from each random byte (137 gives 7), which is the form PlainCode
// accepts when the file is read back. random_device is used only when OpenSSL's generator reports
// failure.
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

bool PlainCode(const std::string& text) {
    return text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The pairing code kept in dir, or a new one (kept there, readable by the owner only) when
// there is none, a new one is asked for, or the kept one cannot be read (that file is kept
// aside as .bad).
std::string KeptPairingCode(const std::filesystem::path& dir, bool fresh) {
    auto file = dir / "ui-pairing-code";
    std::error_code ec;
    if (!fresh && std::filesystem::exists(file, ec)) {
        auto text = store::ReadFile(file);
        // A failed read becomes an empty code, which PlainCode rejects, so it takes the same path
        // as a damaged file. Line ends are stripped because the code is stored with a newline.
        std::string code = text ? *text : std::string();
        while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
        if (PlainCode(code)) return code;
        Log::Warning("UI pairing code in the profile is unreadable; making a new one (old file kept as .bad)");
        std::filesystem::rename(file, file.string() + ".bad", ec);
    }
    std::string code = RandomCode();
    try {
        std::filesystem::create_directories(dir, ec);
        store::WriteFileAtomic(file, code + "\n");
        ::chmod(file.c_str(), 0600);
    } catch (const std::exception& e) {
        Log::Warning(std::string("UI pairing code not kept in the profile (it changes at the next start): ") + e.what());
    }
    return code;
}

} // namespace

UIHost::UIHost(engine::Player& player, Options options) : _impl(std::make_shared<Impl>(player, std::move(options))) {
    g_current = this;
}

UIHost::~UIHost() {
    Stop();
    if (g_current == this) g_current = nullptr;
}

UIHost* UIHost::Current() { return g_current; }

std::filesystem::path UIHost::DefaultWebRoot() {
    // The first match wins: a non-empty environment variable, taken without checking the folder;
    // then the installed folder, which for a program in /opt/x/bin is /opt/x/share/parlivo/web;
    // then the source tree.
    if (const char* env = std::getenv("PARLIVO_WEB"); env && *env) return env;
    auto installed = ExeDir().parent_path() / "share" / "parlivo" / "web";
    if (std::filesystem::is_directory(installed)) return installed;
    return std::filesystem::path(PARLIVO_SOURCE_DIR) / "web";
}

Result<void> UIHost::Start() {
    auto& impl = *_impl;
    impl.webRoot = impl.options.webRoot.empty() ? DefaultWebRoot() : impl.options.webRoot;
    std::string listen = impl.options.listen.empty() ? "127.0.0.1" : impl.options.listen;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(listen, ec);
    if (ec) {
        return Error{ErrorKind::Invalid, "UI listen address " + listen + " is not an IP address"};
    }
    impl.secure = !address.is_loopback();
    if (impl.secure) {
        auto dir = impl.options.certDir.empty() ? std::filesystem::temp_directory_path() : impl.options.certDir;
        auto certificate = UICertificate::Ensure(dir, listen);
        if (!certificate) return certificate.error();
        impl.fingerprint = certificate->fingerprint;
        impl.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        impl.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                              ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        // ec carries the first failure onward: the key is loaded only if the chain was accepted,
        // and the check below reports whichever step failed. Opening the acceptor further down
        // works the same way.
        impl.tls->use_certificate_chain(asio::buffer(certificate->certPem), ec);
        if (!ec) impl.tls->use_private_key(asio::buffer(certificate->keyPem), ssl::context::pem, ec);
        if (ec) return Error{ErrorKind::Unavailable, "UI certificate cannot be used: " + ec.message()};
        impl.code = KeptPairingCode(dir, impl.options.newPairingCode);
    }
    impl.acceptor = std::make_unique<tcp::acceptor>(impl.player.Io());
    tcp::endpoint ep(address, static_cast<unsigned short>(impl.options.port));
    impl.acceptor->open(ep.protocol(), ec);
    // Has to be set before bind. It lets a restarted host take the port again while connections of
    // the previous run are still in TIME_WAIT.
    if (!ec) impl.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl.acceptor->bind(ep, ec);
    if (!ec) impl.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        // Each failure here returns the same Unavailable kind, so the cause is kept separately for
        // AddressInUse.
        impl.addressInUse = ec == asio::error::address_in_use;
        impl.acceptor.reset();
        return Error{ErrorKind::Unavailable,
                     "UI host cannot listen on " + listen + ":" + std::to_string(impl.options.port) + ": " + ec.message()};
    }
    // Read back from the socket, because with port 0 the system picks the number. Url needs the
    // real one.
    impl.port = impl.acceptor->local_endpoint().port();
    // Documents that already exist are marked as known, so Flush sends their later changes as ops
    // instead of announcing them with adddoc.
    for (auto* doc : Document::All()) {
        doc->SetJournaling(true);
        impl.knownDocs.insert(doc);
    }
    // Held weakly, so that a registered hook does not keep Impl alive.
    std::weak_ptr<Impl> weak = _impl;
    impl.flushHook = impl.player.AddFrameHook(engine::FramePhase::Flush, [weak] {
        if (auto self = weak.lock()) self->Flush();
    });
    // AcceptLoop takes its own share of Impl only once it starts to run; the captured one covers
    // the time before that.
    asio::co_spawn(impl.player.Io(), [self = _impl]() { return self->AcceptLoop(); }, asio::detached);
    Log::Info("== UI host listening on " + Url());
    return {};
}

void UIHost::Stop() {
    auto& impl = *_impl;
    // The destructor calls Stop again after an explicit one, so the second call must do nothing.
    // The flag is set before the acceptor closes, so that AcceptLoop, woken by the close, ends
    // instead of retrying.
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
    for (auto& viewer : impl.viewers) viewer->Close();
}

bool UIHost::AddressInUse() const { return _impl->addressInUse; }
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

std::size_t UIHost::SubtitleViewers() const { return _impl->viewers.size(); }
Event<std::size_t>& UIHost::SubtitleViewersChanged() { return _impl->viewersChanged; }

namespace {
// Keeps one subtitle one line: each break character becomes a space, so "a\r\nb" ends up with two
// spaces between the letters.
std::string OneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}
} // namespace

void UIHost::SubtitleTranslating(const std::string& text) {
    _impl->subtitleForming = OneLine(text);
    _impl->SendSubtitles();
}

void UIHost::SubtitleAppend(const std::string& text) {
    auto& impl = *_impl;
    impl.subtitleLines.push_back(OneLine(text));
    while (impl.subtitleLines.size() > SubtitleLines) impl.subtitleLines.pop_front();
    // Cleared before sending, so that viewers get the finished line and the end of the forming one
    // in the same message.
    impl.subtitleForming.clear();
    impl.SendSubtitles();
}

// Describes everything a window shows rather than a difference, so the same text serves a window
// that has just connected and one that has been open for long.
std::string UIHost::Impl::SubtitleState() const {
    nlohmann::ordered_json lines = nlohmann::ordered_json::array();
    for (const auto& line : subtitleLines) lines.push_back(line);
    return text::Dump(nlohmann::ordered_json{{"t", "subtitles"}, {"lines", lines}, {"forming", subtitleForming}});
}

void UIHost::Impl::SendSubtitles() {
    // Only the sending is skipped. The lines are already stored, and AttachViewer sends them to
    // the next window that connects.
    if (viewers.empty()) return;
    auto state = SubtitleState();
    for (auto& viewer : viewers) viewer->Push(false, state);
}

void UIHost::Impl::AttachViewer(const std::shared_ptr<PageSession>& session, const std::string& peer) {
    // Pages and subtitle windows draw from the same counter, so a number in the log names one
    // session of either kind.
    session->number = nextSession++;
    session->subtitles = true;
    viewers.insert(session);
    session->Push(false, SubtitleState());
    Log::Info("== UI subtitle window " + std::to_string(session->number) + " connected from " + peer);
    viewersChanged.Invoke(viewers.size());
}

void UIHost::Impl::DetachViewer(const std::shared_ptr<PageSession>& session) {
    // Erasing a session that is no longer in the set returns 0, so a repeated call neither logs
    // nor raises the event again.
    if (!viewers.erase(session)) return;
    Log::Info("== UI subtitle window " + std::to_string(session->number) + " disconnected");
    viewersChanged.Invoke(viewers.size());
}

std::string UIHost::Url() const {
    std::string host = _impl->options.listen.empty() ? "127.0.0.1" : _impl->options.listen;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return std::string(_impl->secure ? "https://" : "http://") + host + ":" + std::to_string(_impl->port) + "/";
}

// Without a page the message is dropped; it is not queued for a later one.
void UIHost::SendToPage(const json& message) {
    if (HasPage()) _impl->active->Push(false, text::Dump(message));
}

void UIHost::SendBinaryToPage(std::vector<std::uint8_t> data) {
    if (HasPage()) _impl->active->Push(true, std::string(data.begin(), data.end()));
}

json UIHost::Impl::FullSnapshot() {
    json docs = json::array();
    auto all = Document::All();
    for (auto* doc : all) {
        // A document created since the last Flush is marked as known here. Otherwise the next
        // Flush would announce it with adddoc although the snapshot already contains it.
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
    // With the error code, a missing folder gives an empty list instead of an exception.
    for (auto& entry : std::filesystem::directory_iterator(ussDir, ec)) {
        if (entry.path().extension() == ".css") files.push_back("USS/" + entry.path().filename().string());
    }
    // Directory order is unspecified, while in CSS a later sheet wins over an earlier one of equal
    // weight. Sorting gives the page the same order each time.
    std::sort(files.begin(), files.end());
    for (auto& f : files) sheets.push_back(f);
    return {{"t", "snapshot"}, {"seq", seq}, {"docs", docs}, {"sheets", sheets}};
}

void UIHost::Impl::Flush() {
    // Documents created or removed since the last frame.
    for (auto it = knownDocs.begin(); it != knownDocs.end();) {
        // A pointer in knownDocs may belong to a document that is already gone, so it is only
        // compared with the live list and not followed.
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
    // The number advances and the journals are emptied even when no page is listening. A page that
    // says hello later gets a snapshot with the current number: after snapshot 7 its first batch
    // is 8.
    ++seq;
    if (active && !active->closed && active->helloSeen) {
        json batch = {{"t", "batch"}, {"seq", seq}, {"ops", std::move(ops)}};
        active->Push(false, text::Dump(batch));
    }
}

void UIHost::Impl::OnText(PageSession& s, std::string_view text) {
    auto m = ParsePageMessage(text);
    if (!m) {
        Log::Warning("UI page message dropped: " + m.error().text);
        return;
    }
    if (m->type == PageMessage::Type::Hello) {
        if (CheckCode(m->code, s.peer) != Pairing::Accepted) {
            Log::Warning("UI page refused: no valid pairing code");
            s.Push(false, text::Dump(json{{"t", "refused"}, {"reason", "pairing code required"}}));
            s.Close();
            return;
        }
        // The order matters: the hello's screen data is applied before the snapshot is taken, and
        // PageConnected is raised after the snapshot is pushed, so whatever its listeners send is
        // pushed behind it.
        s.helloSeen = true;
        (void)PageInput::Apply(*m);
        s.Push(false, text::Dump(FullSnapshot()));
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
    // What is left is input for the elements. A refusal is logged and the session stays open.
    if (auto applied = PageInput::Apply(*m); !applied) Log::Warning("UI page message dropped: " + applied.error().text);
}

asio::awaitable<void> UIHost::Impl::AcceptLoop() {
    // Keeps Impl alive while the loop is suspended, even if the UIHost is destroyed meanwhile.
    auto self = shared_from_this();
    bool starved = false; // logged once until a connection is accepted again
    while (!stopped && acceptor) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // Closing the acceptor in Stop ends the pending accept with operation_aborted, which
            // is the normal way out and is not logged.
            if (stopped || ec == asio::error::operation_aborted) co_return;
            // Out of file handles (or another failure that would repeat at once): wait
            // rather than spin. Out of handles, the oldest connections that only wait for a
            // request are closed, so that a new request is answered within a second.
            bool noHandles = ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
            bool shed = noHandles && limits.ShedWaiting(http::ConnectionLimits::ShedPerFailedAccept) > 0;
            // 5 ms when connections were just shed, 200 ms when out of handles with nothing to
            // shed, 20 ms for other failures.
            asio::steady_timer pause(player.Io(), std::chrono::milliseconds(shed ? 5 : noHandles ? 200 : 20));
            if (!starved) Log::Warning("UI host cannot accept connections (" + ec.message() + "); waiting");
            starved = true;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        starved = false;
        boost::system::error_code pec;
        // The peer may have hung up already; its address then cannot be read and "?" takes its
        // place.
        auto remote = socket.remote_endpoint(pec);
        std::string peer = pec ? "?" : remote.address().to_string();
        asio::co_spawn(player.Io(), Serve(std::move(socket), peer), asio::detached);
    }
}

void UIHost::Impl::Attach(const std::shared_ptr<PageSession>& session, const std::string& peer) {
    session->number = nextSession++;
    if (active && !active->closed) {
        active->Push(false, text::Dump(json{{"t", "replaced"}}));
        // The delayed call needs its own share of the old session, because active is reassigned
        // below and may have been its last owner.
        auto old = active;
        // Let the old page read why it closes, then drop it.
        player.After(0.2, [old] { old->Close(); });
    }
    // The new page takes over at once, but Flush sends it no batches until its hello has been
    // accepted.
    active = session;
    Log::Info("== UI page " + std::to_string(session->number) + " connected from " + peer);
}

} // namespace parlivo::platform::ui

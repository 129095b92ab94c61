// The UI host against clients that are not its page: other web sites (Origin), DNS
// rebinding (Host), guessers of the pairing code, odd paths. A real host on loopback,
// driven by the manual clock; the clients run on a thread of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/ui/PageMessage.h"
#include "platform/ui/UIHost.h"
#include "support/PageClient.h"
#include "support/TestSupport.h"

using namespace parlivo::platform;
using parlivo::test::LogCapture;
using parlivo::test::PlayerFixture;
using parlivo::test::TempDir;
using namespace parlivo::test::page;

namespace {

struct HostFixture : PlayerFixture {
    TempDir web;
    std::unique_ptr<ui::UIHost> host;
    explicit HostFixture(const std::string& listen = "127.0.0.1") {
        std::ofstream(web / "index.html") << "<!doctype html><title>page</title>";
        std::ofstream(web / "app.js") << "// app";
        ui::UIHost::Options options;
        options.listen = listen;
        options.webRoot = web.Path();
        options.certDir = Dir() / "cert";
        host = std::make_unique<ui::UIHost>(Player(), options);
        if (auto started = host->Start(); !started) ADD_FAILURE() << started.ErrorText();
    }
};

} // namespace

TEST(UIHostGuard, OnlyTheAppsOwnPageMayConnectAndNothingElseReplacesIt) {
    HostFixture f;
    LogCapture log;
    int port = f.host->Port();
    std::string p = ":" + std::to_string(port);
    auto page = std::make_shared<PageClient>();
    ASSERT_EQ(WithClient(f.Player(), [&] { return page->Open(port, "127.0.0.1" + p, "http://127.0.0.1" + p); }), 101);
    ASSERT_TRUE(WithClient(f.Player(), [&] { return page->Saw("snapshot", 3000); }));

    struct Case {
        std::string host, origin;
        int status;
    };
    const std::vector<Case> refused{
        {"127.0.0.1" + p, "http://evil.example", 403},
        {"127.0.0.1" + p, "null", 403},
        {"127.0.0.1" + p, "http://127.0.0.1.evil.example" + p, 403},
        {"127.0.0.1" + p, "http://127.0.0.1:1" , 403},              // another port on this machine
        {"127.0.0.1" + p, "https://127.0.0.1" + p, 403},            // not the scheme it serves
        {"127.0.0.1" + p, "http://127.0.0.1" + p + ".evil.example", 403},
        {"evil.example" + p, "http://evil.example" + p, 403},      // DNS rebinding
        {"evil.example" + p, "", 403},
        {"127.0.0.1", "http://127.0.0.1", 403},                     // no port
        {"", "http://127.0.0.1" + p, 403},
    };
    int refusedCount = 0;
    for (auto& c : refused) {
        PageClient attacker;
        int status = WithClient(f.Player(), [&] { return attacker.Open(port, c.host, c.origin); });
        EXPECT_EQ(status, c.status) << "Host " << c.host << " Origin " << c.origin;
        refusedCount += status == 403;
        // The same Host and Origin may not fetch the page either.
        auto answer = WithClient(f.Player(), [&] { return Plain(port, Get("/", c.host, c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n")); });
        EXPECT_EQ(Status(answer), 403) << "GET with Host " << c.host << " Origin " << c.origin;
    }
    RecordProperty("origins_refused", refusedCount);
    EXPECT_FALSE(WithClient(f.Player(), [&] { return page->Saw("replaced", 300); })) << "the page was told it was replaced";
    EXPECT_TRUE(f.host->HasPage());
    EXPECT_EQ(log.Count("UI page 2 connected", true), 0);
    EXPECT_TRUE(log.Has("refused: Origin is not this app's"));
    EXPECT_TRUE(log.Has("refused: Host is not this app's"));

    // Its own origins, under each loopback name, do take over (the older page is told).
    for (std::string name : {"localhost", "[::1]", "127.0.0.1"}) {
        auto next = std::make_shared<PageClient>();
        EXPECT_EQ(WithClient(f.Player(), [&] { return next->Open(port, name + p, "http://" + name + p); }), 101) << name;
        EXPECT_TRUE(WithClient(f.Player(), [&] { return next->Saw("snapshot", 3000); })) << name;
        EXPECT_TRUE(WithClient(f.Player(), [&] { return page->Saw("replaced", 3000); })) << name;
        page = next;
    }
    // A client that is not a browser, on this machine: no Origin is fine.
    PageClient tool;
    EXPECT_EQ(WithClient(f.Player(), [&] { return tool.Open(port, "127.0.0.1" + p, ""); }), 101);
    EXPECT_EQ(Status(WithClient(f.Player(), [&] { return Plain(port, Get("/app.js", "localhost" + p)); })), 200);
}

TEST(UIHostGuard, SubtitleWindowsListenBesideThePageBehindTheSameChecks) {
    HostFixture f;
    LogCapture log;
    int port = f.host->Port();
    std::string p = ":" + std::to_string(port);
    std::string own = "http://127.0.0.1" + p;
    std::vector<std::size_t> counts;
    f.host->SubtitleViewersChanged().Add([&](std::size_t n) { counts.push_back(n); });
    PageClient page;
    ASSERT_EQ(WithClient(f.Player(), [&] { return page.Open(port, "127.0.0.1" + p, own); }), 101);
    ASSERT_TRUE(WithClient(f.Player(), [&] { return page.Saw("snapshot", 3000); }));
    f.host->SubtitleAppend("Before anyone watched.");

    // Other sites and rebound names get no subtitle channel either.
    for (auto [host, origin] : std::vector<std::pair<std::string, std::string>>{
             {"127.0.0.1" + p, "http://evil.example"},
             {"127.0.0.1" + p, "null"},
             {"evil.example" + p, "http://evil.example" + p},
             {"127.0.0.1" + p, "http://127.0.0.1:1"},
         }) {
        PageClient attacker;
        EXPECT_EQ(WithClient(f.Player(), [&] { return attacker.Open(port, host, origin, "/ws/subtitles"); }), 403)
            << "Host " << host << " Origin " << origin;
    }
    EXPECT_EQ(f.host->SubtitleViewers(), 0u);

    auto first = std::make_unique<PageClient>();
    PageClient second;
    ASSERT_EQ(WithClient(f.Player(), [&] { return first->Open(port, "127.0.0.1" + p, own, "/ws/subtitles"); }), 101);
    ASSERT_EQ(WithClient(f.Player(), [&] { return second.Open(port, "localhost" + p, "http://localhost" + p, "/ws/subtitles?bg=transparent"); }), 101);
    // Each is sent the lines so far at once, then every change.
    EXPECT_TRUE(WithClient(f.Player(), [&] { return first->Saw(R"("lines":["Before anyone watched."],"forming":"")", 3000); })) << first->received;
    EXPECT_EQ(f.host->SubtitleViewers(), 2u);
    f.host->SubtitleTranslating("La reu");
    EXPECT_TRUE(WithClient(f.Player(), [&] { return second.Saw(R"("forming":"La reu")", 3000); }));
    for (auto line : {"Uno.", "Dos.", "Tres.\nCuatro."}) f.host->SubtitleAppend(line);
    // The last three finished lines, one line each; the forming one is cleared.
    const std::string last = R"("lines":["Uno.","Dos.","Tres. Cuatro."],"forming":"")";
    EXPECT_TRUE(WithClient(f.Player(), [&] { return first->Saw(last, 3000); }));
    EXPECT_TRUE(WithClient(f.Player(), [&] { return second.Saw(last, 3000); }));

    // The page keeps its place, and none of this reaches it.
    EXPECT_FALSE(WithClient(f.Player(), [&] { return page.Saw("replaced", 300); }));
    EXPECT_EQ(page.received.find("Uno."), std::string::npos);
    EXPECT_TRUE(f.host->HasPage());

    // A window that goes away stops counting.
    first.reset();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (f.host->SubtitleViewers() != 1 && std::chrono::steady_clock::now() < deadline) {
        f.Player().Poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(f.host->SubtitleViewers(), 1u);
    EXPECT_EQ(counts, (std::vector<std::size_t>{1, 2, 1}));
    EXPECT_TRUE(log.Has("UI subtitle window"));
    EXPECT_EQ(log.Count("UI page 2 connected", true), 0);
}

// Seen once: /ws/subtitles/ and /wsx counted as the main page's socket and took the
// page from the real window.
TEST(UIHostGuard, SocketPathsAreMatchedExactlyAndNoOtherTakesThePage) {
    HostFixture f;
    LogCapture log;
    int port = f.host->Port();
    std::string p = ":" + std::to_string(port);
    std::string own = "http://127.0.0.1" + p;
    PageClient page;
    ASSERT_EQ(WithClient(f.Player(), [&] { return page.Open(port, "127.0.0.1" + p, own); }), 101);
    ASSERT_TRUE(WithClient(f.Player(), [&] { return page.Saw("snapshot", 3000); }));
    for (std::string target : {"/wsx", "/ws/", "/ws/subtitles/", "/ws/subtitlesx", "/ws/x", "/w%73", "/ws%2fsubtitles",
                               "/ws/subtitles/../../ws", "//ws", "/WS", "/"}) {
        PageClient other;
        int status = WithClient(f.Player(), [&] { return other.Open(port, "127.0.0.1" + p, own, target); });
        EXPECT_NE(status, 101) << target;
    }
    EXPECT_EQ(f.host->SubtitleViewers(), 0u);
    EXPECT_FALSE(WithClient(f.Player(), [&] { return page.Saw("replaced", 300); })) << "the page kept its place";
    EXPECT_EQ(log.Count("UI page 2 connected", true), 0);
    EXPECT_TRUE(f.host->HasPage());
    // The exact paths still answer.
    PageClient viewer;
    EXPECT_EQ(WithClient(f.Player(), [&] { return viewer.Open(port, "127.0.0.1" + p, own, "/ws/subtitles?bg=transparent"); }), 101);
}

TEST(UIHostGuard, PathsOutsideTheWebFolderOrWithControlCharactersAreNeverServed) {
    HostFixture f;
    std::ofstream(f.web.Path().parent_path() / "outside-secret.txt") << "SECRET-OUTSIDE";
    int port = f.host->Port();
    std::string host = "127.0.0.1:" + std::to_string(port);
    struct Case {
        std::string target;
        int status;
    };
    const std::vector<Case> cases{
        {"/index.html", 200},
        {"/index.html%00.png", 400},
        {"/index.html%00", 400},
        {"/app.js%0a", 400},
        {"/app.js%1b", 400},
        {"/app.js%7f", 400},
        {"/../outside-secret.txt", 404},
        {"/%2e%2e/outside-secret.txt", 404},
        {"/%2e%2e%2foutside-secret.txt", 404},
        {"/%252e%252e%252foutside-secret.txt", 404}, // encoded twice: a name with % in it
        {"/..%5coutside-secret.txt", 400},
        {"/..\\outside-secret.txt", 400},
        {"/%2fetc%2fpasswd", 404},
        {"//etc/passwd", 404},
        {"/etc/passwd", 404},
        {"/assets/../../outside-secret.txt", 404},
        {"/assets/i18n/%2e%2e/%2e%2e/%2e%2e/outside-secret.txt", 404},
        {"/" + std::string(300, 'a'), 404},               // a name longer than the file system takes
        {"/assets/i18n/" + std::string(5000, 'b'), 404},
    };
    for (auto& c : cases) {
        auto answer = WithClient(f.Player(), [&] { return Plain(port, Get(c.target, host)); });
        EXPECT_EQ(Status(answer), c.status) << c.target;
        EXPECT_EQ(answer.find("SECRET-OUTSIDE"), std::string::npos) << c.target;
        EXPECT_EQ(answer.find("root:"), std::string::npos) << c.target;
        if (c.status == 400) EXPECT_EQ(answer.find("<title>page"), std::string::npos) << c.target;
    }
}

TEST(UIHostGuard, OffLoopbackNoPathAnswersWithoutThePairingCode) {
    HostFixture f("0.0.0.0");
    ASSERT_TRUE(f.host->Secure());
    int port = f.host->Port();
    std::string host = "127.0.0.1:" + std::to_string(port);
    for (std::string target : {"/", "/index.html", "/app.js", "/assets/i18n/en.json", "/index.html%00.png",
                               "/../outside", "/missing", "/ws", "/ws/subtitles", "/subtitles", "/?code=", "/?code=12345678"}) {
        auto answer = WithClient(f.Player(), [&] { return Https(port, Get(target, host)); });
        EXPECT_EQ(Status(answer), 403) << target;
        EXPECT_EQ(answer.find("<title>page"), std::string::npos) << target;
        EXPECT_EQ(answer.find("// app"), std::string::npos) << target;
    }
}

TEST(UIHostGuard, WrongPairingCodesLockTheAddressOutForAMinuteThenLonger) {
    HostFixture f("0.0.0.0");
    LogCapture log;
    int port = f.host->Port();
    std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string code = f.host->PairingCode();
    // Distinct wrong codes: the first digit changed to each other digit.
    auto Wrong = [&](int n) {
        std::string w = code;
        w[0] = static_cast<char>('0' + (code[0] - '0' + 1 + n) % 10);
        return w;
    };
    const std::string wrong = Wrong(0);
    auto Try = [&](const std::string& given) {
        return Status(WithClient(f.Player(), [&] { return Https(port, Get("/?code=" + given, host)); }));
    };
    // A page that keeps reconnecting with one stale code is refused every time, and that
    // is one guess, not one per try.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(Try(wrong), 403) << "same wrong code, try " << i + 1;
    for (int i = 1; i < 5; ++i) EXPECT_EQ(Try(Wrong(i)), 403) << "wrong code " << i + 1;
    // Locked: even the right code waits.
    EXPECT_EQ(Try(code), 429);
    EXPECT_EQ(Try(wrong), 429);
    EXPECT_EQ(log.Count("wrong tries from 127.0.0.1", true), 1);
    f.Player().Manual()->Advance(59);
    EXPECT_EQ(Try(code), 429);
    f.Player().Manual()->Advance(2);
    // A code already counted is refused, and waits nothing more.
    EXPECT_EQ(Try(wrong), 403);
    EXPECT_EQ(Try(code), 200);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Try(Wrong(i)), 403);
    EXPECT_EQ(Try(code), 429);
    f.Player().Manual()->Advance(61);
    // One more wrong code: two minutes now.
    EXPECT_EQ(Try(Wrong(5)), 403);
    f.Player().Manual()->Advance(119);
    EXPECT_EQ(Try(code), 429);
    f.Player().Manual()->Advance(2);
    EXPECT_EQ(Try(code), 200);
    EXPECT_EQ(log.Count("wrong tries from 127.0.0.1", true), 3);
    for (auto& line : log.Lines()) {
        EXPECT_EQ(line.find(code), std::string::npos) << line;
        EXPECT_EQ(line.find(wrong), std::string::npos) << line;
    }
    // The right code cleared the count.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Try(Wrong(i)), 403);
    EXPECT_EQ(Try(code), 200);
}

TEST(UIHostGuard, OversizedHeadersAndBodiesAreAnsweredNotRead) {
    HostFixture f;
    int port = f.host->Port();
    std::string host = "127.0.0.1:" + std::to_string(port);
    auto big = WithClient(f.Player(), [&] {
        return Plain(port, Get("/", host, "X-Filler: " + std::string(20000, 'a') + "\r\n"));
    });
    EXPECT_EQ(Status(big), 431);
    auto body = WithClient(f.Player(), [&] {
        return Plain(port, "POST / HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 200000000\r\nConnection: close\r\n\r\n");
    });
    EXPECT_EQ(Status(body), 413);
}

// A message over the page's limit is dropped with a log line and the page stays; one that
// announces more than any page may stream into a message closes the socket with 1009
// (message too big) before its payload is read.
TEST(UIHostGuard, OversizedPageMessagesAreDroppedAndFarLargerOnesCloseWith1009) {
    HostFixture f;
    LogCapture log;
    int port = f.host->Port();
    std::string p = ":" + std::to_string(port);
    PageClient page;
    ASSERT_EQ(WithClient(f.Player(), [&] { return page.Open(port, "127.0.0.1" + p, "http://127.0.0.1" + p); }), 101);
    ASSERT_TRUE(WithClient(f.Player(), [&] { return page.Saw("snapshot", 3000); }));

    // Just over the limit: dropped, the page kept.
    std::string big = R"({"t":"input","pad":")" + std::string(ui::MaxPageMessageBytes, 'x') + R"("})";
    WithClient(f.Player(), [&] {
        asio::write(page.socket, asio::buffer(ClientFrame(big)));
        return page.Saw("no such text", 500);
    });
    f.Player().StepFrame();
    EXPECT_TRUE(log.Has("UI page message dropped: larger than " + std::to_string(ui::MaxPageMessageBytes) + " bytes"));
    EXPECT_EQ(CloseCode(page.received), 0) << "the page was closed";
    EXPECT_TRUE(f.host->HasPage());

    // Far over it: only the frame's head is sent, and the answer is a close frame with 1009.
    std::uint64_t far = std::uint64_t(64) * ui::MaxPageMessageBytes + 1;
    int code = WithClient(f.Player(), [&] {
        asio::write(page.socket, asio::buffer(ClientFrameHead(far) + "{\"t\":"));
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (CloseCode(page.received) == 0 && std::chrono::steady_clock::now() < until) page.Saw("never sent", 200);
        // As a browser does on a close frame: the connection goes.
        boost::system::error_code ignored;
        page.socket.shutdown(tcp::socket::shutdown_both, ignored);
        page.socket.close(ignored);
        return CloseCode(page.received);
    });
    EXPECT_EQ(code, 1009);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (f.host->HasPage() && std::chrono::steady_clock::now() < until) {
        f.Player().Poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(f.host->HasPage());
    EXPECT_TRUE(log.Has("UI page message far too large; closing the page"));
}

TEST(UIHostGuard, PairingCodeIsKeptAcrossStartsUntilANewOneIsAsked) {
    PlayerFixture player;
    TempDir web;
    auto start = [&](bool fresh) {
        ui::UIHost::Options options;
        options.listen = "0.0.0.0";
        options.webRoot = web.Path();
        options.certDir = player.Dir().Path() / "cert";
        options.newPairingCode = fresh;
        ui::UIHost host(player.Player(), options);
        auto started = host.Start();
        EXPECT_TRUE(started) << started.ErrorText();
        return std::make_pair(host.PairingCode(), host.Fingerprint());
    };
    auto first = start(false);
    ASSERT_EQ(first.first.size(), 8u);
    EXPECT_EQ(start(false), first);
    auto fresh = start(true);
    EXPECT_NE(fresh.first, first.first);
    EXPECT_EQ(fresh.second, first.second); // the certificate stays
    EXPECT_EQ(start(false).first, fresh.first);

    // A kept code that cannot be read is set aside, not overwritten.
    const auto file = player.Dir().Path() / "cert" / "ui-pairing-code";
    std::ofstream(file) << "not a code";
    LogCapture log;
    auto replaced = start(false);
    EXPECT_EQ(replaced.first.size(), 8u);
    EXPECT_EQ(log.Count("pairing code in the profile is unreadable", true), 1);
    std::ifstream bad(file.string() + ".bad");
    std::string kept((std::istreambuf_iterator<char>(bad)), {});
    EXPECT_EQ(kept, "not a code");
}

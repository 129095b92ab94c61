// The UI host against clients that are not its page: other web sites (Origin), DNS
// rebinding (Host), guessers of the pairing code, odd paths. A real host on loopback,
// driven by the manual clock; the clients run on a thread of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <sys/socket.h>

#include <boost/asio/ssl.hpp>

#include "platform/Asio.h"
#include "platform/ui/PageMessage.h"
#include "platform/ui/UIHost.h"
#include "support/TestSupport.h"

using namespace parlivo::platform;
using parlivo::test::LogCapture;
using parlivo::test::PlayerFixture;
using parlivo::test::TempDir;
using tcp = asio::ip::tcp;

namespace {

// Runs client on a thread while the player's io runs here; fails after 20 s.
template <typename F>
auto WithClient(engine::Player& player, F client) {
    auto result = std::async(std::launch::async, client);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        player.Poll();
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "client did not finish";
            std::abort();
        }
    }
    return result.get();
}

// Reads whatever the server sends until it closes or a second passes without a byte.
template <typename Stream>
std::string ReadAll(Stream& s) {
    std::string out;
    char buf[4096];
    for (;;) {
        boost::system::error_code ec;
        auto n = s.read_some(asio::buffer(buf), ec);
        out.append(buf, n);
        if (ec) break;
    }
    return out;
}

void ReceiveTimeout(tcp::socket& socket, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// One plain request; the whole answer (Connection: close).
std::string Plain(int port, const std::string& request) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ReceiveTimeout(socket, 2000);
    asio::write(socket, asio::buffer(request));
    return ReadAll(socket);
}

std::string Https(int port, const std::string& request) {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<tcp::socket> s(io, ctx);
    s.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ReceiveTimeout(s.next_layer(), 2000);
    s.handshake(asio::ssl::stream_base::client);
    asio::write(s, asio::buffer(request));
    return ReadAll(s);
}

int Status(const std::string& answer) {
    if (answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::stoi(answer.substr(9, 3));
}

std::string Get(const std::string& target, const std::string& host, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
}

std::string Upgrade(const std::string& host, const std::string& origin) {
    std::string req = "GET /ws HTTP/1.1\r\nHost: " + host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    return req + "\r\n";
}

// The head of a final text frame from the client announcing length bytes (masked with a
// zero key, as any key will do).
std::string ClientFrameHead(std::uint64_t length) {
    std::string f;
    f.push_back(static_cast<char>(0x81));
    if (length < 126) {
        f.push_back(static_cast<char>(0x80 | length));
    } else if (length < 65536) {
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>(length >> 8));
        f.push_back(static_cast<char>(length & 0xff));
    } else {
        f.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    f.append(4, '\0');
    return f;
}
std::string ClientFrame(const std::string& text) { return ClientFrameHead(text.size()) + text; }

// The close code of the close frame among the server's frames in bytes; 0 when there is none
// (yet). Server frames are not masked.
int CloseCode(const std::string& bytes) {
    std::size_t at = 0;
    while (at + 2 <= bytes.size()) {
        auto opcode = static_cast<unsigned char>(bytes[at]) & 0x0f;
        std::uint64_t length = static_cast<unsigned char>(bytes[at + 1]) & 0x7f;
        std::size_t head = 2;
        if (length == 126 || length == 127) {
            std::size_t extra = length == 126 ? 2 : 8;
            if (at + 2 + extra > bytes.size()) return 0;
            length = 0;
            for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[at + 2 + i]);
            head += extra;
        }
        if (at + head + length > bytes.size()) return 0;
        if (opcode == 8) {
            if (length < 2) return 1005;
            return (static_cast<unsigned char>(bytes[at + head]) << 8) | static_cast<unsigned char>(bytes[at + head + 1]);
        }
        at += head + length;
    }
    return 0;
}

// A page's socket: upgrade, hello, and what the host sends it.
struct PageClient {
    asio::io_context io;
    tcp::socket socket{io};
    std::string received;

    int Open(int port, const std::string& host, const std::string& origin) {
        socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        ReceiveTimeout(socket, 2000);
        asio::write(socket, asio::buffer(Upgrade(host, origin)));
        asio::streambuf head;
        asio::read_until(socket, head, "\r\n\r\n");
        std::string text(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
        received = text.substr(text.find("\r\n\r\n") + 4);
        int status = Status(text);
        if (status == 101) asio::write(socket, asio::buffer(ClientFrame(R"({"t":"hello","w":400,"h":800})")));
        return status;
    }
    // Reads for ms milliseconds at most; true when the host sent text containing what.
    bool Saw(const std::string& what, int ms) {
        ReceiveTimeout(socket, ms);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (received.find(what) == std::string::npos && std::chrono::steady_clock::now() < until) {
            // recv itself: Asio's reads would wait on past the receive timeout.
            char buf[65536];
            auto n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
            if (n <= 0) break;
            received.append(buf, static_cast<std::size_t>(n));
        }
        return received.find(what) != std::string::npos;
    }
};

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
        std::string error;
        if (!host->Start(error)) ADD_FAILURE() << error;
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
                               "/../outside", "/missing", "/ws", "/?code=", "/?code=12345678"}) {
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
    std::string wrong = code;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    auto Try = [&](const std::string& given) {
        return Status(WithClient(f.Player(), [&] { return Https(port, Get("/?code=" + given, host)); }));
    };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Try(wrong), 403) << "wrong try " << i + 1;
    // Locked: even the right code waits.
    EXPECT_EQ(Try(code), 429);
    EXPECT_EQ(Try(wrong), 429);
    EXPECT_EQ(log.Count("wrong tries from 127.0.0.1", true), 1);
    f.Player().Manual()->Advance(59);
    EXPECT_EQ(Try(code), 429);
    f.Player().Manual()->Advance(2);
    // One more wrong code: two minutes now.
    EXPECT_EQ(Try(wrong), 403);
    f.Player().Manual()->Advance(119);
    EXPECT_EQ(Try(code), 429);
    f.Player().Manual()->Advance(2);
    EXPECT_EQ(Try(code), 200);
    EXPECT_EQ(log.Count("wrong tries from 127.0.0.1", true), 2);
    for (auto& line : log.Lines()) {
        EXPECT_EQ(line.find(code), std::string::npos) << line;
        EXPECT_EQ(line.find(wrong), std::string::npos) << line;
    }
    // The right code cleared the count.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Try(wrong), 403);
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

// The page's connection over each of its transports, plain TCP on loopback and TLS off it:
// the same page socket must come up, carry messages both ways in pieces larger than one read
// or one TLS record, and end with a close handshake that releases the page.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/ssl.hpp>

#include "platform/ui/UIHost.h"
#include "support/PageClient.h"
#include "support/TestSupport.h"

using namespace parlivo::platform;
using parlivo::test::PlayerFixture;
using parlivo::test::TempDir;
using namespace parlivo::test::page;

namespace {

struct Message {
    int opcode = 0;
    std::string payload;
};

// The server's complete messages in bytes, their fragments joined (server frames are not
// masked).
std::vector<Message> Messages(const std::string& bytes) {
    std::vector<Message> messages;
    Message forming;
    std::size_t at = 0;
    while (at + 2 <= bytes.size()) {
        std::uint64_t length = static_cast<unsigned char>(bytes[at + 1]) & 0x7f;
        std::size_t head = 2;
        if (length == 126 || length == 127) {
            std::size_t extra = length == 126 ? 2 : 8;
            if (at + 2 + extra > bytes.size()) break;
            length = 0;
            for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[at + 2 + i]);
            head += extra;
        }
        if (at + head + length > bytes.size()) break;
        auto first = static_cast<unsigned char>(bytes[at]);
        if ((first & 0x0f) != 0) forming.opcode = first & 0x0f; // not a continuation
        forming.payload += bytes.substr(at + head, length);
        if (first & 0x80) messages.push_back(std::exchange(forming, Message{}));
        at += head + length;
    }
    return messages;
}

// A page's socket over a stream of the client's own (a TCP socket or a TLS stream over one).
// Reads block: each waits for something the host is sure to send, and WithClient's watchdog
// fails the test if it never comes.
template <class Stream>
struct WireClient {
    Stream& stream;
    std::string received;
    bool ended = false;

    int Open(const std::string& host, const std::string& origin, const std::string& target) {
        asio::write(stream, asio::buffer(Upgrade(host, origin, target)));
        ReadUntil([&] { return received.find("\r\n\r\n") != std::string::npos; });
        int status = Status(received);
        received.erase(0, received.find("\r\n\r\n") + 4);
        return status;
    }
    void Send(const std::string& bytes) { asio::write(stream, asio::buffer(bytes)); }
    template <class Done>
    void ReadUntil(Done done) {
        char buf[16384];
        while (!done() && !ended) {
            boost::system::error_code ec;
            auto n = stream.read_some(asio::buffer(buf), ec);
            received.append(buf, n);
            if (ec) ended = true;
        }
    }
    // The payload of the first complete message of opcode, if one has come.
    std::optional<std::string> Received(int opcode) const {
        for (auto& m : Messages(received))
            if (m.opcode == opcode) return m.payload;
        return std::nullopt;
    }
};

std::string Pattern(std::size_t size, int seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
    return s;
}

} // namespace

TEST(PageStream, APageConnectsTalksAndClosesOverPlainTcpAndTls) {
    for (std::string listen : {"127.0.0.1", "0.0.0.0"}) {
        SCOPED_TRACE(listen);
        PlayerFixture fixture;
        TempDir web;
        std::ofstream(web / "index.html") << "<!doctype html><title>page</title>";
        ui::UIHost::Options options;
        options.listen = listen;
        options.webRoot = web.Path();
        options.certDir = fixture.Dir() / "cert";
        ui::UIHost host(fixture.Player(), options);
        ASSERT_TRUE(host.Start());
        bool tls = listen != "127.0.0.1";
        ASSERT_EQ(host.Secure(), tls);
        std::vector<std::uint8_t> fromPage;
        host.BinaryMessage().Add([&](const std::uint8_t* data, std::size_t size) { fromPage.assign(data, data + size); });

        std::string hostHeader = "127.0.0.1:" + std::to_string(host.Port());
        std::string origin = (tls ? "https://" : "http://") + hostHeader;
        std::string code = host.PairingCode();
        std::string hello = R"({"t":"hello","w":400,"h":800,"code":")" + code + R"("})";
        // Larger than one read of the host (64 KiB) and than one TLS record (16 KiB).
        const std::string toPage = Pattern(200000, 1), toHost = Pattern(300000, 2);
        std::string binaryFrame = ClientFrameHead(toHost.size()) + toHost;
        binaryFrame[0] = static_cast<char>(0x82);
        // A close frame from the page with 1000 (normal), masked with a zero key.
        const std::string closeFrame{static_cast<char>(0x88), static_cast<char>(0x82), 0, 0, 0, 0, 0x03,
                                     static_cast<char>(0xe8)};

        asio::io_context io;
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.set_verify_mode(asio::ssl::verify_none);
        asio::ssl::stream<tcp::socket> secured(io, ctx);
        tcp::socket& socket = secured.next_layer();
        WireClient<asio::ssl::stream<tcp::socket>> overTls{secured, {}};
        WireClient<tcp::socket> overTcp{socket, {}};

        // Everything the page does, over the one stream or the other.
        auto page = [&](auto& client) {
            int status = client.Open(hostHeader, origin, tls ? "/ws?code=" + code : "/ws");
            if (status != 101) return status;
            client.Send(ClientFrame(hello));
            client.ReadUntil([&] { return client.received.find("\"snapshot\"") != std::string::npos; });
            return status;
        };
        auto opened = WithClient(fixture.Player(), [&] {
            socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(host.Port())});
            if (!tls) return page(overTcp);
            secured.handshake(asio::ssl::stream_base::client);
            return page(overTls);
        });
        ASSERT_EQ(opened, 101);
        ASSERT_TRUE(host.HasPage());

        host.SendBinaryToPage(std::vector<std::uint8_t>(toPage.begin(), toPage.end()));
        auto exchange = [&](auto& client) {
            client.Send(binaryFrame);
            client.ReadUntil([&] { return client.Received(2).has_value(); });
            return client.Received(2) == toPage;
        };
        EXPECT_TRUE(WithClient(fixture.Player(), [&] { return tls ? exchange(overTls) : exchange(overTcp); }))
            << "the page did not get the host's binary message whole";
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (fromPage.size() < toHost.size() && std::chrono::steady_clock::now() < until) {
            fixture.Player().Poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(std::string(fromPage.begin(), fromPage.end()), toHost) << "the host did not get the page's message whole";

        // The page closes: the host answers with its close frame, then ends the connection
        // (over TLS with its close_notify, over TCP by shutting down its side).
        auto close = [&](auto& client) {
            client.Send(closeFrame);
            client.ReadUntil([] { return false; });
            return CloseCode(client.received);
        };
        int closeCode = WithClient(fixture.Player(), [&] { return tls ? close(overTls) : close(overTcp); });
        EXPECT_EQ(closeCode, 1000);
        boost::system::error_code ignored;
        socket.close(ignored);
        until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (host.HasPage() && std::chrono::steady_clock::now() < until) {
            fixture.Player().Poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_FALSE(host.HasPage());
        host.Stop();
    }
}

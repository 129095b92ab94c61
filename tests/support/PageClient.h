#pragma once
// Clients of the UI host for tests: plain and TLS requests, and a page's WebSocket (the
// upgrade, a hello, and what the host sends), run on a thread of their own while the
// player's io runs on the test's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>

#include <sys/socket.h>

#include <boost/asio/ssl.hpp>

#include "platform/Asio.h"
#include "platform/engine/Player.h"

namespace parlivo::test::page {

using tcp = asio::ip::tcp;

// Runs client on a thread while the player's io runs here; fails after 20 s.
template <typename F>
auto WithClient(platform::engine::Player& player, F client) {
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

inline void ReceiveTimeout(tcp::socket& socket, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// One plain request; the whole answer (Connection: close).
inline std::string Plain(int port, const std::string& request) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ReceiveTimeout(socket, 2000);
    asio::write(socket, asio::buffer(request));
    return ReadAll(socket);
}

inline std::string Https(int port, const std::string& request) {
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

inline int Status(const std::string& answer) {
    if (answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::stoi(answer.substr(9, 3));
}

inline std::string Get(const std::string& target, const std::string& host, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
}

inline std::string Upgrade(const std::string& host, const std::string& origin, const std::string& target = "/ws") {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    return req + "\r\n";
}

// The head of a final text frame from the client announcing length bytes (masked with a
// zero key, as any key will do).
inline std::string ClientFrameHead(std::uint64_t length) {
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
inline std::string ClientFrame(const std::string& text) { return ClientFrameHead(text.size()) + text; }

// The close code of the close frame among the server's frames in bytes; 0 when there is none
// (yet). Server frames are not masked.
inline int CloseCode(const std::string& bytes) {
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

    // target: the page's channel, or "/ws/subtitles" for a subtitle window (which sends no
    // hello).
    int Open(int port, const std::string& host, const std::string& origin, const std::string& target = "/ws") {
        socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        ReceiveTimeout(socket, 2000);
        asio::write(socket, asio::buffer(Upgrade(host, origin, target)));
        asio::streambuf head;
        asio::read_until(socket, head, "\r\n\r\n");
        std::string text(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
        received = text.substr(text.find("\r\n\r\n") + 4);
        int status = Status(text);
        if (status == 101 && target == "/ws")
            asio::write(socket, asio::buffer(ClientFrame(R"({"t":"hello","w":400,"h":800})")));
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

} // namespace parlivo::test::page

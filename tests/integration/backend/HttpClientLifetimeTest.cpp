// Answers that arrive after the player that asked is gone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/engine/Player.h"
#include "platform/http/HttpClient.h"

using namespace parlivo::platform;
using http::HttpClient;

namespace {

// A port that takes connections into its backlog and never answers.
class SilentPort {
public:
    SilentPort() {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port is left at zero, so bind lets the kernel pick a free one, and getsockname below
        // reads back which one it picked.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(_fd, 16);
        socklen_t len = sizeof a;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
        _port = ntohs(a.sin_port);
    }
    ~SilentPort() { ::close(_fd); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(_port) + "/"; }

private:
    int _fd = -1;
    int _port = 0;
};

http::Request Slow(const SilentPort& port) {
    http::Request r;
    r.url = port.Url();
    r.body = "{}";
    // Short enough for an unanswered request to time out well inside the two seconds that the
    // waiting loops allow.
    r.timeoutSeconds = 0.3;
    return r;
}

// Gives up after about two seconds (200 rounds of 10 ms) without failing, so the caller has to
// check the count itself.
void WaitForNoneInFlight() {
    for (int i = 0; i < 200 && HttpClient::Instance().InFlight() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

TEST(HttpClientLifetime, AnAnswerForAPlayerThatIsGoneIsDropped) {
    SilentPort port;
    // Both flags live outside the block below, because the callback and the coroutine hold
    // references to them and could otherwise write to dead variables after the player is gone.
    std::atomic<bool> called{false};
    bool resumed = false;
    {
        engine::Player player(engine::Player::Options{true, 60});
        HttpClient::Instance().Start(Slow(port), player.Executor(), [&](http::Response) { called = true; });
        // A coroutine suspended on a request when its player goes.
        auto task = [&]() -> asio::awaitable<void> {
            co_await HttpClient::Instance().Send(Slow(port));
            resumed = true;
        };
        player.Spawn(task());
        player.Poll();
        // One request comes from the callback form and one from the coroutine, which reached its
        // co_await during Poll.
        EXPECT_EQ(HttpClient::Instance().InFlight(), 2u);
    }
    WaitForNoneInFlight();
    EXPECT_EQ(HttpClient::Instance().InFlight(), 0u);
    EXPECT_FALSE(called);
    EXPECT_FALSE(resumed);

    // The client goes on serving players that exist.
    engine::Player player(engine::Player::Options{true, 60});
    std::optional<http::Response> answer;
    HttpClient::Instance().Start(Slow(port), player.Executor(), [&](http::Response r) { answer = std::move(r); });
    // The callback runs on the player's executor, so nothing sets answer unless the player is
    // polled here.
    for (int i = 0; i < 200 && !answer; ++i) {
        player.Poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->failure, http::Failure::Timeout);
}

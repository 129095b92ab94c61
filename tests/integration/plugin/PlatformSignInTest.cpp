// A platform-account sign-in from the host plugin's answer to the backend's, against a
// real parlivo-devserver.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/GameManager.h"
#include "platform/http/HttpClient.h"
#include "services/BackendConfig.h"
#include "services/HttpRequest.h"
#include "services/HttpUtils.h"
#include "services/TokenKeyring.h"
#include "unit/bridge/BridgeFixture.h"

extern char** environ;

using namespace parlivo;
using bridge::PluginProxy;
using parlivo::test::BridgeTest;

namespace {

// build/bin/parlivo-devserver on a free loopback port with a fresh data folder.
class DevServer {
public:
    explicit DevServer(const std::filesystem::path& dataDir) {
        const char* build = std::getenv("PARLIVO_BUILD_DIR");
        auto binary = std::filesystem::path(build ? build : ".") / "bin" / "parlivo-devserver";
        auto config = std::filesystem::path(PARLIVO_SOURCE_DIR) / "config" / "parlivo.conf";
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args = {binary.string(), "--port", "0", "--data", dataDir.string(), "--config",
                                         config.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = ::posix_spawn(&_pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start " + binary.string() + ": " + std::strerror(rc));
        }
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[256];
                ssize_t n = ::read(out[0], buf, sizeof buf);
                if (n <= 0) break;
                line.append(buf, static_cast<std::size_t>(n));
            }
        }
        ::close(out[0]);
        auto colon = line.rfind(':');
        if (line.find("listening") == std::string::npos || colon == std::string::npos) {
            Stop();
            throw std::runtime_error("parlivo-devserver did not start: " + line);
        }
        _port = std::stoi(line.substr(colon + 1));
    }
    ~DevServer() { Stop(); }
    void Stop() {
        if (_pid <= 0) return;
        ::kill(_pid, SIGTERM);
        int status = 0;
        ::waitpid(_pid, &status, 0);
        _pid = -1;
    }
    std::string Address() const { return "http://127.0.0.1:" + std::to_string(_port); }

private:
    pid_t _pid = -1;
    int _port = 0;
};

class PlatformSignIn : public BridgeTest {
protected:
    void SetUp() override {
        BridgeTest::SetUp();
        services::TokenKeyring::UseNoneForTests();
        app::GameManager::Instance().ResetSignInForTests();
        services::HttpUtils::SetLoginData(std::nullopt);
        _server.emplace(_dir / "devserver");
        services::BackendConfig config;
        config.signText = "_Parlivo1";
        config.PointAllAt(_server->Address());
        services::BackendConfig::SetCurrent(config);
        services::HttpRequest::Init();
    }
    void TearDown() override {
        StepUntil([] { return platform::http::HttpClient::Instance().InFlight() == 0; });
        app::GameManager::Instance().ResetSignInForTests();
        services::HttpUtils::SetLoginData(std::nullopt);
        BridgeTest::TearDown();
        _server.reset();
    }
    std::optional<DevServer> _server;
};

} // namespace

TEST_F(PlatformSignIn, GoogleAndAppleSignInsCompleteAgainstTheDevserver) {
    const std::string token = "desktop-google-id-token-for-tests";
    const std::string appleToken = "desktop-apple-user-token-for-tests";
    WriteConfig({{"packageName", "com.tavrin.translator"},
                 {"versionName", "0.1.0"},
                 {"signIn",
                  {{"token", token},
                   {"name", "Test User"},
                   {"user_id", "apple-user-1"},
                   {"code", "apple-code-for-tests"},
                   {"user_token", appleToken},
                   {"nickName", "Apple Tester"}}}});
    StartWithPlugin();
    for (std::string type : {"SessionGoogle", "SessionAppleSign"}) {
        SCOPED_TRACE(type);
        log.Clear();
        int calls = 0;
        std::optional<services::HttpResponse<services::LoginRsp>> got;
        PluginProxy::userItemsLogin(type, std::nullopt, [&](const auto& response) {
            ++calls;
            got = response;
        });
        ASSERT_TRUE(StepUntil([&] { return calls > 0; }));
        ASSERT_TRUE(got) << "the backend answered";
        ASSERT_TRUE(got->data) << "error code " << got->errorCode;
        EXPECT_TRUE(got->data->access_token && !got->data->access_token->empty());
        EXPECT_EQ(f.Profile().Settings().GetString("_last_login_type_"), type);
        auto current = app::GameManager::Instance().LoginData();
        ASSERT_TRUE(current);
        EXPECT_EQ(current->access_token, got->data->access_token);
        EXPECT_EQ(log.Count("===sessionCallback success"), 1);
        for (auto& secret : {token, appleToken, std::string("apple-code-for-tests")}) {
            EXPECT_FALSE(log.Has(secret)) << "sign-in secrets never reach the log";
        }
        f.Player().StepFrame();
        EXPECT_TRUE(PluginProxy::sessionList().empty());
    }
}

// A platform-account sign-in from the host plugin's answer to the backend's, against a
// real parlivo-devserver.
#include <gtest/gtest.h>

#include "TestServers.h"
#include "app/GameManager.h"
#include "platform/http/HttpClient.h"
#include "services/BackendConfig.h"
#include "services/HttpRequest.h"
#include "services/HttpUtils.h"
#include "services/TokenKeyring.h"
#include "unit/bridge/BridgeFixture.h"

using namespace parlivo;
using bridge::PluginProxy;
using parlivo::test::BridgeTest;

namespace {

// Sign-in state lives in process-wide singletons, so SetUp and TearDown both clear it. Otherwise a
// login kept from another test could pass for the result of this one.
class PlatformSignIn : public BridgeTest {
protected:
    void SetUp() override {
        BridgeTest::SetUp();
        services::TokenKeyring::UseNoneForTests();
        app::GameManager::Instance().ResetSignInForTests();
        services::HttpUtils::SetLoginData(std::nullopt);
        // The server starts first because its address goes into the configuration, which is made
        // current before HttpRequest is initialised.
        _server.emplace(_dir / "devserver");
        services::BackendConfig config;
        config.signText = "_Parlivo1";
        config.PointAllAt(_server->Address());
        services::BackendConfig::SetCurrent(config);
        services::HttpRequest::Init();
    }
    void TearDown() override {
        // Let open requests finish while their server and the bridge still exist. A late answer
        // could otherwise set the login data again after the reset below.
        StepUntil([] { return platform::http::HttpClient::Instance().InFlight() == 0; });
        app::GameManager::Instance().ResetSignInForTests();
        services::HttpUtils::SetLoginData(std::nullopt);
        BridgeTest::TearDown();
        _server.reset();
    }
    std::optional<test::DevServerProcess> _server;
};

} // namespace

TEST_F(PlatformSignIn, GoogleAndAppleSignInsCompleteAgainstTheDevserver) {
    const std::string token = "desktop-google-id-token-for-tests";
    const std::string appleToken = "desktop-apple-user-token-for-tests";
    // One signIn block carries the Google and the Apple values, so both passes of the loop use the
    // same started plugin.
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
        // Cleared for each type, so that the count of exactly one success line below belongs to
        // this pass alone.
        log.Clear();
        int calls = 0;
        std::optional<services::HttpResponse<services::LoginRsp>> got;
        // The call count is kept apart from the response: a callback that brings no response still
        // ends the wait, and the assertion on got then reports it.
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
        // The finished session has to be gone from the list after one more frame, so the next type
        // starts with an empty list.
        f.Player().StepFrame();
        EXPECT_TRUE(PluginProxy::sessionList().empty());
    }
}

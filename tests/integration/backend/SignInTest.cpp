// Sign-in flows of GameManager against parlivo-devserver.
#include <gtest/gtest.h>

#include <map>

#include "TestServers.h"
#include "app/GameManager.h"
#include "platform/http/HttpClient.h"
#include "platform/store/SettingsStore.h"
#include "services/HttpRequest.h"
#include "services/HttpUtils.h"
#include "services/SessionAppleSign.h"
#include "services/SessionGoogle.h"
#include "services/TokenKeyring.h"
#include "support/TestSupport.h"

namespace parlivo::test {
namespace {

using app::GameManager;
using services::HttpRequest;
using services::HttpUtils;
using services::LoginRsp;

class MemoryKeyring : public services::TokenKeyring {
public:
    explicit MemoryKeyring(std::map<std::string, std::string>& store) : _store(store) {}
    bool Save(const std::string& account, const std::string& token) override {
        _store[account] = token;
        return true;
    }
    std::optional<std::string> Load(const std::string& account) override {
        auto it = _store.find(account);
        if (it == _store.end()) return std::nullopt;
        return it->second;
    }
    void Clear(const std::string& account) override { _store.erase(account); }

private:
    std::map<std::string, std::string>& _store;
};

class SignIn : public ::testing::Test {
protected:
    void SetUp() override {
        services::TokenKeyring::UseNoneForTests();
        GameManager::Instance().ResetSignInForTests();
        HttpUtils::SetLoginData(std::nullopt);
        server = std::make_unique<DevServerProcess>(dir / "devserver");
        Point(server->Address());
        loginedId = Game().logined.Add([this] { ++logined; });
    }
    void TearDown() override {
        Game().logined.Remove(loginedId);
        RunUntil(f.Player(), [] { return platform::http::HttpClient::Instance().InFlight() == 0; }, 5);
        f.Player().StepFor(0.05);
        Game().ResetSignInForTests();
        HttpUtils::SetLoginData(std::nullopt);
        services::TokenKeyring::UseNoneForTests();
    }
    void Point(const std::string& address) {
        services::BackendConfig::SetCurrent(ConfigAt(address));
        HttpRequest::Init();
    }
    GameManager& Game() { return GameManager::Instance(); }
    platform::store::SettingsStore& Settings() { return f.Profile().Settings(); }
    std::string Stored() { return Settings().GetString(GameManager::LoginDataKey, "<none>"); }
    std::string LastType() { return Settings().GetString(GameManager::LastLoginTypeKey, "<none>"); }
    std::string UserId() {
        auto l = Game().LoginData();
        return l ? l->UserId() : "";
    }
    bool SignedIn() { return Game().LoginData() != nullptr; }
    // Waits for the requests in flight to finish and the frame after them.
    void Settle() {
        for (int round = 0; round < 3; ++round) {
            ASSERT_TRUE(RunUntil(f.Player(), [] { return platform::http::HttpClient::Instance().InFlight() == 0; }));
            f.Player().StepFor(0.05);
        }
    }
    LoginRsp PhoneSignIn(const std::string& phone) {
        auto sent = Await(f.Player(), HttpRequest::SendCode(phone));
        EXPECT_TRUE(sent && sent->data && sent->data->success);
        std::string code = server->LastCode(phone);
        EXPECT_EQ(code.size(), 6u);
        auto envelope = Await(f.Player(), HttpRequest::PhoneLogin(phone, code));
        EXPECT_TRUE(envelope && envelope->data) << (envelope ? envelope->errorCode : -2);
        return envelope && envelope->data ? *envelope->data : LoginRsp{};
    }

    PlayerFixture f;
    LogCapture log;
    TempDir dir;
    std::unique_ptr<DevServerProcess> server;
    int logined = 0;
    int loginedId = 0;
};

TEST_F(SignIn, FirstStartWithNothingStoredSendsNothing) {
    FaultServer counter([](const RecordedRequest&) { return FaultReply{}; });
    Point(counter.Address());
    Game().InflateLoginData();
    f.Player().StepFor(0.2);
    EXPECT_TRUE(counter.Requests().empty());
    EXPECT_FALSE(SignedIn());
    EXPECT_EQ(logined, 0);
}

TEST_F(SignIn, PhoneSignInThenStoredTokenRenewedAtTheNextStart) {
    auto phone = PhoneSignIn("1 5550100");
    ASSERT_TRUE(SignedIn());
    EXPECT_EQ(LastType(), "phoneLogin");
    EXPECT_EQ(Game().LoginData()->user->cellphone, "1 5550100");
    EXPECT_EQ(HttpUtils::loginData()->UserId(), phone.UserId());
    auto stored = platform::text::FromJson<LoginRsp>(Stored());
    EXPECT_EQ(stored.access_token, phone.access_token);
    EXPECT_EQ(logined, 1);
    // A wrong code signs nobody in and changes nothing.
    auto wrong = Await(f.Player(), HttpRequest::PhoneLogin("1 5550100", "000000"));
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(wrong->data);
    EXPECT_EQ(wrong->errorCode, 11000);

    // Next run: nothing in memory, the stored sign-in is renewed.
    Game().ResetSignInForTests();
    HttpUtils::SetLoginData(std::nullopt);
    logined = 0;
    Game().InflateLoginData();
    EXPECT_FALSE(SignedIn()) << "signed out until the backend confirms the token";
    ASSERT_TRUE(RunUntil(f.Player(), [&] { return SignedIn(); }));
    EXPECT_EQ(UserId(), phone.UserId());
    EXPECT_EQ(logined, 1);
    EXPECT_EQ(LastType(), "phoneLogin");

    // A run without network keeps the stored copy and stays signed out.
    Game().ResetSignInForTests();
    std::string before = Stored();
    Point("http://127.0.0.1:" + std::to_string(FreePort()));
    Game().InflateLoginData();
    Settle();
    EXPECT_FALSE(SignedIn());
    EXPECT_EQ(Stored(), before);
}

TEST_F(SignIn, RejectedUserTokenTurnsIntoAVisitorSignIn) {
    LoginRsp old;
    old.access_token = "revoked-or-forged";
    old.user = services::User{};
    old.user->user_id = "someone";
    old.user->username = "someone";
    Settings().SetString(GameManager::LoginDataKey, platform::text::ToJson(old));
    Settings().SetString(GameManager::LastLoginTypeKey, "phoneLogin");
    Game().InflateLoginData();
    ASSERT_TRUE(RunUntil(f.Player(), [&] { return SignedIn(); }));
    Settle();
    EXPECT_EQ(LastType(), "visitor");
    auto stored = platform::text::FromJson<LoginRsp>(Stored());
    EXPECT_EQ(stored.UserId(), UserId());
    EXPECT_NE(UserId(), "someone");
    EXPECT_EQ(logined, 2) << "once for the sign-out, once for the visitor";
}

TEST_F(SignIn, SignOutRaisesLoginedTwiceAndLeavesAVisitor) {
    auto phone = PhoneSignIn("86 13800000000");
    ASSERT_TRUE(SignedIn());
    logined = 0;
    Game().SetLoginData(std::nullopt);
    EXPECT_FALSE(SignedIn());
    EXPECT_EQ(Stored(), "null");
    EXPECT_EQ(logined, 1);
    ASSERT_TRUE(RunUntil(f.Player(), [&] { return SignedIn(); }));
    Settle();
    EXPECT_EQ(logined, 2);
    EXPECT_EQ(LastType(), "visitor");
    EXPECT_NE(UserId(), phone.UserId());
    EXPECT_EQ(server->Query("SELECT kind FROM accounts WHERE user_id = '" + UserId() + "'"),
              std::vector<std::string>{"visitor"});
}

TEST_F(SignIn, VisitorIdentifierIsStableWithoutAHardwareAddress) {
    auto first = Await(f.Player(), HttpRequest::authVisitor(""));
    ASSERT_TRUE(first && first->has_value());
    std::string id = Settings().GetString("_identifier_key_", "");
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    auto second = Await(f.Player(), HttpRequest::authVisitor(""));
    ASSERT_TRUE(second && second->has_value());
    EXPECT_EQ(Settings().GetString("_identifier_key_", ""), id);
    EXPECT_EQ((*first)->UserId(), (*second)->UserId()) << "the same identifier reaches the same visitor";
    EXPECT_EQ(LastType(), "visitor");
}

TEST_F(SignIn, VisitorWhoseTokenIsRejectedSignsInAsVisitorAgain) {
    auto visitor = Await(f.Player(), HttpRequest::authVisitor(""));
    ASSERT_TRUE(visitor && visitor->has_value());
    logined = 0;
    Game().OnLoginFail();
    EXPECT_TRUE(RunUntil(f.Player(), [&] { return logined == 1; }));
    Settle();
    EXPECT_TRUE(SignedIn());
    EXPECT_EQ(logined, 1) << "the stored sign-in stays until the new one replaces it";
    EXPECT_EQ(LastType(), "visitor");
}

TEST_F(SignIn, PlatformSessions) {
    services::SessionGoogle google;
    google.Id = 1;
    std::optional<services::HttpResponse<LoginRsp>> answer;
    int calls = 0;
    google.sessionCallback = [&](const std::optional<services::HttpResponse<LoginRsp>>& r) {
        ++calls;
        answer = r;
    };
    google.sessionResult =
        R"({"SessionResultCode":11000,"msg":"","sessionInfo":{"sessionId":"1","token":"google-id-token","name":"A"}})";
    Game().onSessionResult(google);
    ASSERT_TRUE(RunUntil(f.Player(), [&] { return calls == 1; }));
    ASSERT_TRUE(answer && answer->data);
    EXPECT_FALSE(answer->data->UserId().empty());

    services::SessionAppleSign apple;
    apple.Id = 2;
    calls = 0;
    apple.sessionCallback = [&](const std::optional<services::HttpResponse<LoginRsp>>& r) {
        ++calls;
        answer = r;
    };
    apple.sessionResult = R"({"SessionResultCode":11001,"msg":"cancel","sessionInfo":{"sessionId":"2"}})";
    auto before = server->Query("SELECT id FROM accounts").size();
    Game().onSessionResult(apple);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(answer.has_value()) << "a cancelled answer reaches the screen as none";
    apple.sessionResult = R"({"SessionResultCode":11000,"sessionInfo":{"sessionId":"2","user_id":"apple-1",)"
                          R"("code":"c","user_token":"t","nickName":"Bo"}})";
    Game().onSessionResult(apple);
    ASSERT_TRUE(RunUntil(f.Player(), [&] { return calls == 2; }));
    ASSERT_TRUE(answer && answer->data);
    EXPECT_EQ(answer->data->user->nickname, "Bo");
    EXPECT_EQ(server->Query("SELECT id FROM accounts").size(), before + 1);
    EXPECT_FALSE(log.Has("google-id-token")) << "plugin answers are not logged";
}

TEST_F(SignIn, RevokedAccountIsGoneOnTheServer) {
    auto phone = PhoneSignIn("44 7700900123");
    bool result = false;
    auto ok = Await(f.Player(), HttpRequest::revokeAccount([&](bool r) { result = r; }));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);
    EXPECT_TRUE(result);
    auto renewed = Await(f.Player(), HttpRequest::TokenLogin(phone));
    Settle();
    ASSERT_TRUE(renewed);
    EXPECT_FALSE(renewed->has_value()) << "the revoked account's token is refused";
}

TEST_F(SignIn, KeyringHoldsTheTokenWhereOneRuns) {
    std::map<std::string, std::string> secrets;
    services::TokenKeyring::SetForTests(std::make_unique<MemoryKeyring>(secrets));
    auto phone = PhoneSignIn("1 5550199");
    ASSERT_EQ(secrets.size(), 1u);
    EXPECT_EQ(secrets.begin()->second, phone.access_token);
    EXPECT_EQ(Stored().find(*phone.access_token), std::string::npos) << "the settings entry holds no token";
    auto cached = Game().GetCachedLoginData();
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->access_token, phone.access_token);
    EXPECT_EQ(cached->UserId(), phone.UserId());
    EXPECT_FALSE(log.Has(*phone.access_token)) << "tokens are never logged";
}

} // namespace
} // namespace parlivo::test

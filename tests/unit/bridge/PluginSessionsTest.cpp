/*
 * Drives sign-ins through PluginProxy and checks how each one ends: cancelled by the plugin,
 * answered by hand, refused for its type, or out of time. For a known session type, userItemsLogin
 * lists a waiting session, and a later answer is matched to it by sessionId. Tests without a
 * plugin send that answer from a second thread, then step a frame before they look at the result.
 * Ids start at 1 in each test, so answers can name session 1 outright.
 */
#include <gtest/gtest.h>

#include <thread>

#include "services/BaseSession.h"
#include "unit/bridge/BridgeFixture.h"

using namespace parlivo;
using bridge::PluginProxy;
using parlivo::test::BridgeTest;
using Response = std::optional<services::HttpResponse<services::LoginRsp>>;

namespace {

struct Outcome {
    int calls = 0;
    Response response;
    bool onMain = false;
};

// The callback keeps references to both arguments, so the Outcome must live until the last frame
// is stepped. Counting calls, rather than setting a flag, makes a repeated callback visible.
PluginProxy::LoginCallback Record(Outcome& out, platform::engine::Player& player) {
    return [&out, &player](const Response& r) {
        ++out.calls;
        out.response = r;
        out.onMain = player.IsMainThread();
    };
}

void AnswerFromOtherThread(const std::string& text) {
    std::thread([text] { PluginProxy::onSessionResult(text); }).join();
}

} // namespace

TEST_F(BridgeTest, SignInsSendIncreasingSessionIdsAndACancelEndsTheSession) {
    StartWithPlugin(); // no test identity configured: the plugin answers 11001
    Outcome first, second;
    PluginProxy::userItemsLogin("SessionGoogle", std::nullopt, Record(first, f.Player()));
    EXPECT_EQ(PluginProxy::sessionList().size(), 1u);
    ASSERT_TRUE(StepUntil([&] { return first.calls > 0; }));
    // The first sign-in passes no items and this one an empty map; both must reach the plugin as a
    // bare sessionId.
    PluginProxy::userItemsLogin("SessionAppleSign", std::map<std::string, std::string>{}, Record(second, f.Player()));
    ASSERT_TRUE(StepUntil([&] { return second.calls > 0; }));

    std::vector<std::string> sent;
    for (auto& line : Trace()) {
        if (line["entry"] == "userItemsLogin") sent.push_back(line["args"]["items"]);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{R"({"sessionId":"1"})", R"({"sessionId":"2"})"}));
    for (auto* o : {&first, &second}) {
        EXPECT_EQ(o->calls, 1);
        EXPECT_FALSE(o->response) << "a cancelled sign-in calls back with none";
        EXPECT_TRUE(o->onMain);
    }
    // A session may still be listed in the frame that runs its callback, so the list gets one more
    // frame to empty.
    f.Player().StepFrame();
    EXPECT_TRUE(PluginProxy::sessionList().empty());
    EXPECT_EQ(log.Count("===sessionCallback success"), 0);
    EXPECT_EQ(f.Profile().Settings().GetString("_last_login_type_", "unset"), "unset");
    EXPECT_TRUE(log.Has(R"("SessionResultCode":11001)"));
}

TEST_F(BridgeTest, AnswersThatMatchNoWaitingSessionChangeNothing) {
    StartWithoutPlugin();
    Outcome waiting;
    PluginProxy::userItemsLogin("SessionGoogle", std::nullopt, Record(waiting, f.Player()));
    ASSERT_EQ(PluginProxy::sessionList().size(), 1u);
    struct Case {
        const char* name;
        std::string answer;
        std::string logged;
    };
    // Id 7 is well formed but belongs to nobody. The cut-off JSON does name waiting session 1, yet
    // text that fails to parse must not finish it.
    std::vector<Case> cases = {
        {"unknown id", R"({"SessionResultCode":11001,"msg":"","sessionInfo":{"sessionId":"7"}})", "thatSession is null"},
        {"not json", R"({"SessionResultCode":11000,"sessionInfo":{"sessionId":"1", "token":"tok)",
         "onSessionResult exception: "},
        {"id not a number", R"({"SessionResultCode":11001,"sessionInfo":{"sessionId":"one"}})",
         "onSessionResult exception: "},
        {"no session info", R"({"SessionResultCode":11001})", "onSessionResult exception: "},
        {"not an object", R"([1,2])", "onSessionResult exception: "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Four cases expect the same log text, so without this a later case could pass on an
        // earlier one's line.
        log.Clear();
        AnswerFromOtherThread(c.answer);
        f.Player().StepFrame();
        EXPECT_TRUE(log.Has(c.logged));
        EXPECT_EQ(PluginProxy::sessionList().size(), 1u) << "the waiting session stays";
        EXPECT_EQ(waiting.calls, 0);
    }
    // The session still completes with its own answer.
    AnswerFromOtherThread(R"({"SessionResultCode":11002,"msg":"failed","sessionInfo":{"sessionId":"1"}})");
    f.Player().StepFrame();
    EXPECT_EQ(waiting.calls, 1);
    f.Player().StepFrame();
    EXPECT_TRUE(PluginProxy::sessionList().empty());
}

TEST_F(BridgeTest, SignInSecretsStayOutOfTheLog) {
    StartWithoutPlugin();
    Outcome waiting;
    PluginProxy::userItemsLogin("SessionAppleSign", std::nullopt, Record(waiting, f.Player()));
    AnswerFromOtherThread(
        R"({"SessionResultCode":11001,"msg":"","sessionInfo":{"sessionId":"1","user_id":"u1","code":"c0de-secret","user_token":"tok-secret"}})");
    f.Player().StepFrame();
    EXPECT_EQ(waiting.calls, 1);
    // Shows that the answer was logged at all; otherwise the two checks below would also pass on
    // an empty log.
    EXPECT_TRUE(log.Has(", onSessionResult:"));
    EXPECT_FALSE(log.Has("c0de-secret"));
    EXPECT_FALSE(log.Has("tok-secret"));
}

TEST_F(BridgeTest, UnknownSessionTypesCallBackAtOnce) {
    StartWithoutPlugin();
    Outcome unknown, notSession;
    // No frame is stepped in this test, so both callbacks have to run inside userItemsLogin.
    // LoginRsp is refused for not being a session, SessionFacebook for not being known.
    PluginProxy::userItemsLogin("SessionFacebook", std::nullopt, Record(unknown, f.Player()));
    PluginProxy::userItemsLogin("LoginRsp", std::nullopt, Record(notSession, f.Player()));
    EXPECT_EQ(unknown.calls, 1);
    EXPECT_EQ(notSession.calls, 1);
    EXPECT_TRUE(log.Has("unknown type: SessionFacebook"));
    EXPECT_TRUE(log.Has("type `$LoginRsp` must extend BaseSession"));
    EXPECT_TRUE(PluginProxy::sessionList().empty());
    EXPECT_EQ(PluginProxy::globalSessionId(), 0) << "no id is used up";
}

TEST_F(BridgeTest, WithoutPluginASignInFailsAfterTheTimeLimit) {
    StartWithoutPlugin();
    Outcome outcome;
    PluginProxy::userItemsLogin("SessionGoogle", std::nullopt, Record(outcome, f.Player()));
    // Stops half a second before the limit; the next step ends half a second after it.
    f.Player().StepFor(PluginProxy::NoPluginAnswerTimeLimit - 0.5);
    EXPECT_EQ(outcome.calls, 0);
    EXPECT_EQ(PluginProxy::sessionList().size(), 1u);
    f.Player().StepFor(1.0);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.response);
    EXPECT_TRUE(PluginProxy::sessionList().empty());
    EXPECT_TRUE(Trace().empty());
}

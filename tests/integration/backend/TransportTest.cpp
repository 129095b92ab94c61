// The HTTP transport and request signing against a fault-injecting server and against
// parlivo-devserver.
#include <gtest/gtest.h>

#include <atomic>

#include "TestServers.h"
#include "app/GameManager.h"
#include "platform/http/HttpClient.h"
#include "platform/store/Files.h"
#include "platform/store/SettingsStore.h"
#include "services/HttpRequest.h"
#include "services/HttpUtils.h"
#include "services/Messages.h"
#include "services/TokenKeyring.h"
#include "support/Answered.h"
#include "support/TestSupport.h"

namespace parlivo::test {
namespace {

using app::GameManager;
using platform::text::Json;
using services::BackendConfig;
using services::HttpRequest;
using services::HttpResponse;
using services::HttpUtils;
using services::LoginRsp;

// The shipped configuration with a chat token and the devserver forwarding chat to upstream.
void WriteForwardingConfig(const std::filesystem::path& file, const FaultServer& upstream) {
    // value() throws when the file could not be read, so a wrong source folder ends the test here
    // rather than starting a server on an empty configuration. Apart from the two keys set below,
    // the shipped settings stay, including the chat token the app must send to the devserver.
    auto conf = platform::text::Json::parse(
        platform::store::ReadFile(std::filesystem::path(PARLIVO_SOURCE_DIR) / "config" / "parlivo.conf").value());
    // The address holds the port upstream was given, so upstream has to be listening before this
    // file is written, and has to outlive the devserver that reads it.
    conf["devserver"]["chatUpstream"] = upstream.Address() + "/v1/chat/completions";
    conf["devserver"]["chatUpstreamToken"] = "upstream-token";
    // Must be done before the DevServerProcess that is given this path starts.
    platform::store::WriteFileAtomic(file, conf.dump());
}

// A request body with one member of each kind the signing text writes differently: bools, a nested
// object, an absent optional and a number. The declared order (flag, off, client_info, missing, n)
// differs from the sorted one (client_info, flag, missing, n, off), so a test can tell the order
// of the body from the order of the signed text.
struct Probe {
    bool flag = true;
    bool off = false;
    services::ClientInfo client_info{std::string("u1")};
    std::optional<std::string> missing;
    std::int64_t n = 7;
    PARLIVO_JSON(Probe, flag, off, client_info, missing, n)
};

// Builds a signed-in state without asking a server. The token is whatever the caller writes, so
// parlivo-devserver has not issued it and refuses requests that carry it.
LoginRsp Session(const std::string& userId, const std::string& token) {
    LoginRsp l;
    l.token_type = "Bearer";
    l.access_token = token;
    l.user = services::User{};
    l.user->user_id = userId;
    return l;
}

// Keeps arrival order and repeats, which a lookup by name with Header() cannot show; the header
// order checks rest on this.
std::vector<std::string> HeaderNames(const RecordedRequest& r) {
    std::vector<std::string> names;
    for (auto& [k, v] : r.headers) names.push_back(k);
    return names;
}

// Gives each test a player and a clean sign-in. The login data, the two time limits, the backend
// configuration and the GameManager are shared by the whole process, so they are reset both before
// and after a test; a value left behind would otherwise change the next one.
class Transport : public ::testing::Test {
protected:
    void SetUp() override {
        services::TokenKeyring::UseNoneForTests();
        GameManager::Instance().ResetSignInForTests();
        HttpUtils::SetLoginData(std::nullopt);
        // Two limits are in play: calls made with Post's rules, such as GetOnlineParam, stop at
        // PostTimeout, while SendCode, which goes through PostAsync, stops at DefaultTimeout. A
        // test that wants a quick timeout has to shorten the one its call obeys. Both are in
        // seconds.
        HttpUtils::PostTimeout = 10;
        HttpUtils::DefaultTimeout = 100;
    }
    void TearDown() override {
        // Nothing may still be in flight towards this test's player.
        RunUntil(f.Player(), [] { return platform::http::HttpClient::Instance().InFlight() == 0; }, 5);
        // Comes after the wait above, so that an answer arriving late cannot write sign-in state
        // again once it has been cleared.
        GameManager::Instance().ResetSignInForTests();
        HttpUtils::SetLoginData(std::nullopt);
        HttpUtils::PostTimeout = 10;
        HttpUtils::DefaultTimeout = 100;
    }
    // Points the app at a server. The configuration is set first, so that Init already runs with
    // the new address. It may be called again in the middle of a test to move to another server or
    // signing text; the default text is the one the signature checks expect.
    void Use(const std::string& address, const std::string& signText = "_Parlivo1") {
        BackendConfig::SetCurrent(ConfigAt(address, signText));
        HttpRequest::Init();
    }
    platform::store::SettingsStore& Settings() { return f.Profile().Settings(); }

    // Declared before log, so the player exists before capturing starts and is still there when
    // capturing ends.
    PlayerFixture f;
    LogCapture log;
};

// Runs every row through one server whose reply is swapped between calls. A 2xx status with a
// readable body gives 0, a refusal or lost connection 11000, no answer in time 14000, and a 200
// whose body cannot be read 19000. Unlike Post, PostAsync accepts a 201.
TEST_F(Transport, PostAsyncErrorCodes) {
    struct Case {
        const char* name;
        FaultReply reply;
        int code;
        bool data;
        // Text the exception message must contain; nullptr leaves the exception unchecked for that
        // row.
        const char* exceptionPart;
    };
    // The status is judged before the body: the 500 row says success:true and still yields no
    // data. The first row carries an unknown member, which reading ignores. The timeout row waits
    // 2000 ms against a limit of 400 ms, so its 200 comes too late and the result is 14000.
    const Case cases[] = {
        {"ok", {200, R"({"success":true,"extra":1})"}, 0, true, nullptr},
        {"created", {201, R"({"success":true})"}, 0, true, nullptr},
        {"server error", {500, R"({"success":true})"}, 11000, false, nullptr},
        {"refused with a reason", {400, R"({"error":"expected a phone number"})"}, 11000, false, "expected a phone number"},
        {"unauthorized", {401, "{}"}, 11000, false, nullptr},
        {"refused with a reason", {429, R"({"error":"too many wrong codes"})"}, 11000, false, "too many wrong codes"},
        {"not json", {200, "<html>oops</html>"}, 19000, false, "parlivo::services::SendCodeRsp DeserializeObject exception: "},
        {"wrong shape", {200, "[1,2]"}, 19000, false, "DeserializeObject exception"},
        {"timeout", {200, "{}", 2000}, 14000, false, nullptr},
        {"dropped", {200, "", 0, true}, 11000, false, nullptr},
    };
    // Written by the test and read by the server's thread, hence the locked slot instead of a
    // plain variable. It is declared before the server, whose handler holds a reference to it, so
    // it is destroyed after the server has stopped.
    ReplySlot current;
    FaultServer server([&](const RecordedRequest&) { return current.Get(); });
    Use(server.Address());
    // Short enough to keep the timeout row quick, yet the other rows must get their answer within
    // it too, so lowering it further risks turning them into 14000 on a busy machine.
    HttpUtils::DefaultTimeout = 0.4;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        current.Set(c.reply);
        int calls = 0;
        // Await's own optional says whether the coroutine finished at all; the envelope inside
        // says how the request went. A failed request therefore still gives a filled optional, and
        // the callback must have run exactly once, on failure as well as on success.
        auto envelope = Await(f.Player(), HttpRequest::SendCode("1 5551234", [&](const HttpResponse<services::SendCodeRsp>&) {
                                  ++calls;
                              }));
        ASSERT_TRUE(envelope);
        EXPECT_EQ(envelope->errorCode, c.code);
        EXPECT_EQ(envelope->data.has_value(), c.data);
        EXPECT_EQ(calls, 1);
        if (c.data) {
            EXPECT_TRUE(envelope->data->success);
        }
        if (c.exceptionPart) {
            ASSERT_TRUE(envelope->exception);
            EXPECT_NE(envelope->exception->message.find(c.exceptionPart), std::string::npos) << envelope->exception->message;
        }
        // Holds for the failing rows too: the reason for a failure travels in exception, not in
        // errorMsg.
        EXPECT_FALSE(envelope->errorMsg);
    }
    // Left by the timeout row; the capture spans the whole loop, so it can be checked afterwards.
    EXPECT_TRUE(log.Has("Request timed out."));
    // A 401 on PostAsync is only a failed request: nobody is signed out.
    f.Player().StepFor(0.2);
    // A sign-out is followed by a visitor sign-in, so no request on this path means the session
    // was left alone. The 0.2 s of stepping before it gives a delayed sign-in time to show up.
    EXPECT_EQ(server.Count("/api/auth/visitor"), 0u);

    // No server at all.
    Use("http://127.0.0.1:" + std::to_string(FreePort()));
    // Nothing listens on the port, so the connection is refused. The code is the same 11000 as for
    // an error status; the exception is what carries the cause.
    auto refused = Await(f.Player(), HttpRequest::SendCode("1 5551234"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->errorCode, 11000);
    EXPECT_TRUE(refused->exception);
}

// The endpoint calls made with Post's rules say why no answer came, as PostAsync does.
TEST_F(Transport, EndpointCallsSayWhyNoAnswerCame) {
    struct Case {
        const char* name;
        FaultReply reply;
        int code;
        // True when no HTTP answer came at all, whether by timeout or by a closed connection.
        bool unreachable;
        // The status of an answer that was refused, and 0 otherwise. A 200 with an unreadable body
        // also reports 0 and is not unreachable, so that case shows through its code 19000 alone.
        int status;
    };
    // The 204 row marks the difference from PostAsync: under Post's rules a 2xx other than 200 is
    // a failure and its status is reported. Timeout and dropped connection are both unreachable
    // but keep different codes, 14000 and 11000.
    const Case cases[] = {
        {"ok", {200, R"({"key":"k","region":"offline"})"}, 0, false, 0},
        {"a 2xx other than 200", {204, ""}, 11000, false, 204},
        {"server error", {503, R"({"error":"busy"})"}, 11000, false, 503},
        {"unreadable body", {200, "<html>oops</html>"}, 19000, false, 0},
        {"no answer in time", {200, "{}", 2000}, 14000, true, 0},
        {"connection dropped", {200, "", 0, true}, 11000, true, 0},
    };
    ReplySlot current;
    FaultServer server([&](const RecordedRequest&) { return current.Get(); });
    Use(server.Address());
    // GetOnlineParam obeys PostTimeout, so shortening DefaultTimeout here would leave the 2000 ms
    // row waiting for its answer and failing with another code.
    HttpUtils::PostTimeout = 0.4;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        current.Set(c.reply);
        auto params = Await(f.Player(), HttpRequest::GetOnlineParam("pn", "1"));
        ASSERT_TRUE(params);
        // Data and exception are derived from the code: exactly one of the two is present, data
        // for 0 and an exception for anything else.
        EXPECT_EQ(params->data.has_value(), c.code == 0);
        EXPECT_EQ(params->errorCode, c.code);
        EXPECT_EQ(params->failure.unreachable, c.unreachable);
        EXPECT_EQ(params->failure.status, c.status);
        EXPECT_EQ(params->exception.has_value(), c.code != 0);
    }
    // The upload service's refusal and a missing server, through the multipart call.
    current.Set({500, "{}"});
    Use(server.Address());
    // Each entry is a part name and its content. There is no session at this point and the server
    // answers 500, so the call completes with a status and no data.
    auto refusedUpload = Await(f.Player(), HttpRequest::UploadFileAsync({{"a.mp3", "ID3"}}));
    ASSERT_TRUE(refusedUpload);
    EXPECT_FALSE(refusedUpload->data);
    EXPECT_EQ(refusedUpload->failure.status, 500);
    Use("http://127.0.0.1:" + std::to_string(FreePort()));
    // With no listener the failure is unreachable with code 11000, the same pair the dropped
    // connection gave above.
    auto nobody = Await(f.Player(), HttpRequest::authVisitor(""));
    ASSERT_TRUE(nobody);
    EXPECT_FALSE(nobody->data);
    EXPECT_TRUE(nobody->failure.unreachable);
    EXPECT_EQ(nobody->errorCode, 11000);
}

// Covers Post itself, where the result is an optional without a reason. A 204 or 201 gives nothing
// and leaves the session alone, while a 401 also clears the stored session and starts a visitor
// sign-in.
TEST_F(Transport, PostYieldsNothingExceptForA200AndSignsOutOn401) {
    ReplySlot current;
    FaultServer server([&](const RecordedRequest& r) {
        // The visitor sign-in that follows a 401 is answered separately with a 503. It can then be
        // counted, yet it fails, so no new session replaces the cleared one before the checks
        // below look at it.
        if (r.path == "/api/auth/visitor") return FaultReply{503, "{}"};
        return current.Get();
    });
    Use(server.Address());
    for (int status : {204, 201}) {
        current.Set({status, ""});
        int calls = 0;
        // Starts filled on purpose: finding it empty afterwards proves that the callback ran and
        // was handed nothing, not merely that it was left untouched.
        std::optional<services::OnlineParamRsp> seen{services::OnlineParamRsp{}};
        // The lambda is a coroutine that reaches its captures through the closure, which is a
        // temporary. It lives until the end of this full expression, thus through the whole Await;
        // keeping the awaitable for a later statement would leave the captures dangling.
        auto answer = Await(f.Player(), [&]() -> asio::awaitable<std::optional<services::OnlineParamRsp>> {
            co_return co_await HttpUtils::Post<services::OnlineParamReq, services::OnlineParamRsp>(
                server.Address() + "/api/config/get", services::OnlineParamReq{}, [&](auto& v) {
                    ++calls;
                    seen = v;
                });
        }());
        // Three layers meet here: the outer optional says the coroutine finished, the inner one
        // says whether Post got an answer. The first must be filled and the second empty.
        ASSERT_TRUE(answer.has_value()) << "the call completes";
        EXPECT_FALSE(answer->has_value()) << status;
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(seen.has_value());
    }
    EXPECT_FALSE(log.Has("PostException")) << "a status other than 200 is not an error";
    EXPECT_EQ(server.Count("/api/auth/visitor"), 0u);

    // A user's token rejected by a Post: signed out, then a visitor sign-in is tried.
    Settings().SetString(GameManager::LastLoginTypeKey, "phoneLogin");
    // A stored session and login type give the sign-out something to erase; both keys are checked
    // at the end of the test.
    Settings().SetString(GameManager::LoginDataKey, platform::text::ToJson(Session("u1", "old")));
    int logined = 0;
    int id = GameManager::Instance().logined.Add([&] { ++logined; });
    current.Set({401, "{}"});
    auto rejected = Await(f.Player(), HttpRequest::GetOnlineParam("pn", "1"));
    ASSERT_TRUE(rejected);
    EXPECT_FALSE(rejected->data.has_value());
    // The visitor sign-in goes out apart from the rejected call and may still be on its way when
    // that returns, so frames are stepped until the server has seen it.
    ASSERT_TRUE(RunUntil(f.Player(), [&] { return server.Count("/api/auth/visitor") == 1; }));
    // The listener refers to the local counter while GameManager lives on after the test, so it is
    // taken off before the counter goes out of scope.
    GameManager::Instance().logined.Remove(id);
    EXPECT_EQ(logined, 1);
    EXPECT_EQ(GameManager::Instance().LoginData(), nullptr);
    // The default "?" tells a key that was emptied from one that was never written: an absent key
    // would give "?" and fail the check. The same holds for the login type below.
    EXPECT_EQ(Settings().GetString(GameManager::LoginDataKey, "?"), "");
    EXPECT_EQ(Settings().GetString(GameManager::LastLoginTypeKey, "?"), "");
}

// The numbers form a ladder: the call gives up after 0.3 s, the test tolerates up to 15 s, Await
// stops waiting at 20 s and the answer would come at 30 s. Keep that order when changing one, or a
// slow machine and a broken limit can no longer be told apart.
TEST_F(Transport, PostGivesUpAfterItsTimeLimit) {
    // The answer would come after 30 s: a wait of some seconds on a busy machine is no answer.
    FaultServer server([](const RecordedRequest&) { return FaultReply{200, R"({"key":"k"})", 30000}; });
    Use(server.Address());
    HttpUtils::PostTimeout = 0.3;
    auto started = std::chrono::steady_clock::now();
    auto answer = Await(f.Player(), HttpRequest::GetOnlineParam("pn", "1"), 20);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->data.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    // A timeout is logged as an exception, whereas the 204 and 201 in the test before left no such
    // line.
    EXPECT_TRUE(log.Has("PostException: "));
}

// Compares one request sent without a session with three sent with one, recomputing each signature
// from the headers that arrived. The requests are looked up by position, so adding a call in
// between shifts the indices.
TEST_F(Transport, UnsignedWithoutASessionSignedWithOne) {
    FaultServer server([](const RecordedRequest&) { return FaultReply{200, R"({"success":true})"}; });
    Use(server.Address());

    ASSERT_TRUE(Await(f.Player(), HttpRequest::SendCode(std::string())));
    auto unsigned_ = server.Requests().back();
    for (const char* h : {"Sign", "Timestamp", "Nonce", "Authorization"}) EXPECT_FALSE(unsigned_.HasHeader(h)) << h;
    EXPECT_EQ(unsigned_.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(unsigned_.body, R"({"cellphone":""})");

    // Every request from here on has a user id and token to sign with; the one above had neither
    // and went out without the four signing headers.
    HttpUtils::SetLoginData(Session("u42", "tok-42"));
    auto post = [&](auto request) {
        return Await(f.Player(), HttpUtils::Post<decltype(request), services::SendCodeRsp>(server.Address() + "/x", request));
    };
    // These three become requests 1 to 3; request 0 is the unsigned SendCode. They cover mixed
    // fields, no fields at all and an absent string.
    ASSERT_TRUE(post(Probe{}));
    ASSERT_TRUE(post(services::RevokeAccountReq{}));
    ASSERT_TRUE(post(services::SendCodeReq{}));
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);

    // Rebuilds the signed text as fields, user id, signing text, newline, timestamp, newline,
    // nonce, and hashes it. For the Probe it begins client_info={"user_id":"u1"}&flag=True and
    // runs on to off=Falseu42_Parlivo1, with no separator between the fields and the user id.
    auto expectSigned = [](const RecordedRequest& r, const std::string& fields) {
        auto names = HeaderNames(r);
        // Gives the position of a header, or names.size() when it is absent. The strict chain of
        // comparisons, ending with Authorization below the size, therefore proves that all four
        // are present as well as ordered.
        auto at = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
        EXPECT_LT(at("Sign"), at("Timestamp"));
        EXPECT_LT(at("Timestamp"), at("Nonce"));
        EXPECT_LT(at("Nonce"), at("Authorization"));
        EXPECT_LT(at("Authorization"), static_cast<long>(names.size()));
        EXPECT_EQ(r.Header("Authorization"), "Bearer tok-42");
        auto ts = std::stoll(r.Header("Timestamp"));
        // The timestamp is in whole seconds since the epoch. Five seconds of difference allow for
        // the time between sending the requests and checking them.
        EXPECT_LE(std::llabs(ts - std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()),
                  5);
        std::string text = fields + "u42" + "_Parlivo1" + "\n" + r.Header("Timestamp") + "\n" + r.Header("Nonce");
        EXPECT_EQ(r.Header("Sign"), HttpUtils::CalculateMD5Hash(text)) << fields;
        // An MD5 hash is 16 bytes, written as 32 hexadecimal digits.
        EXPECT_EQ(r.Header("Sign").size(), 32u);
    };
    // Sorted keys, a nested object as compact JSON, bools as True/False, null as nothing.
    expectSigned(requests[1], R"(client_info={"user_id":"u1"}&flag=True&missing=&n=7&off=False)");
    // The body keeps the declared order and writes true, false and null as JSON does, while the
    // signed text sorts the keys and writes True, False and nothing. The two forms must not be
    // mixed up.
    EXPECT_EQ(requests[1].body, R"({"flag":true,"off":false,"client_info":{"user_id":"u1"},"missing":null,"n":7})");
    // No fields: the text starts with the user id.
    expectSigned(requests[2], "");
    EXPECT_EQ(requests[2].body, "{}");
    // An absent string member: its key, "=" and nothing; sent as null.
    expectSigned(requests[3], "cellphone=");
    EXPECT_EQ(requests[3].body, R"({"cellphone":null})");
    // A repeated nonce is refused by the devserver, so two requests in the same second still need
    // different ones.
    EXPECT_NE(requests[1].Header("Nonce"), requests[2].Header("Nonce"));
}

// The chat call follows rules of its own: it carries the configured chat token, a fixed header
// order and no signature, even with a user signed in.
TEST_F(Transport, ChatCallSendsItsOwnHeadersInOrderAndNoSignature) {
    FaultServer server([](const RecordedRequest&) {
        return FaultReply{200, R"({"id":"c1","object":"chat.completion","created":5,"choices":[{"index":0,)"
                               R"("message":{"role":"assistant","content":"hello"},"logprobs":null,"finish_reason":"stop"}],)"
                               R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},"system_fingerprint":"fp"})"};
    });
    Use(server.Address());
    // Signed in on purpose, so that the lack of signing headers below comes from the chat call and
    // not from the lack of a session.
    HttpUtils::SetLoginData(Session("u42", "tok-42"));
    auto answer = Await(f.Player(), HttpRequest::GetChatGPT({{"system", "prompt"}, {"user", "text"}}));
    ASSERT_TRUE(Answered(answer));
    EXPECT_EQ(answer->data->objectName, "chat.completion");
    ASSERT_EQ(answer->data->choices.size(), 1u);
    EXPECT_EQ(answer->data->choices[0].message.content, "hello");
    EXPECT_EQ(answer->data->usage.total_tokens, 3);

    auto r = server.Requests().back();
    EXPECT_EQ(r.path, "/api/openai/v1/chat/completions");
    // The HTTP library writes Host right after the request line; the others keep their order.
    std::vector<std::string> wanted = {"Authorization", "Content-Type", "Accept", "Connection"};
    // Keeps just the headers whose order matters; others, such as Host, may stand anywhere without
    // failing the comparison.
    std::vector<std::string> seen;
    for (auto& n : HeaderNames(r)) {
        if (std::find(wanted.begin(), wanted.end(), n) != wanted.end()) seen.push_back(n);
    }
    EXPECT_EQ(seen, wanted);
    // The token comes from the configuration; tok-42, the user's own, must not be sent here.
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + BackendConfig::Current().chatToken);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Host"), server.Host());
    EXPECT_FALSE(r.HasHeader("Sign"));
    EXPECT_FALSE(r.HasHeader("Nonce"));
    auto body = Json::parse(r.body);
    EXPECT_EQ(body["model"], "gpt-3.5-turbo-16k");
    EXPECT_EQ(body["stream"], false);
    EXPECT_EQ(body["top_p"], 1.0);
    EXPECT_EQ(body["temperature"], 0.0);
    EXPECT_EQ(body["messages"][1]["content"], "text");
}

// The call still completes, with an envelope that has no data. Since no request leaves the app,
// the log line is what tells this case from a failed upload.
TEST_F(Transport, UploadingNothingSendsNothing) {
    FaultServer server([](const RecordedRequest&) { return FaultReply{}; });
    Use(server.Address());
    auto urls = Await(f.Player(), HttpRequest::UploadFileAsync({}));
    ASSERT_TRUE(urls);
    EXPECT_FALSE(urls->data.has_value());
    EXPECT_TRUE(log.Has("UploadFileAsync: no files need upload"));
    EXPECT_TRUE(server.Requests().empty());
}

// --- against parlivo-devserver ----------------------------------------------------------

class DevServerTransport : public Transport {
protected:
    // The base goes first, because it resets the shared state that Use then fills with the address
    // of the new server. That address is known once the constructor returns, as it waits until the
    // server listens on the port it got.
    void SetUp() override {
        Transport::SetUp();
        server = std::make_unique<DevServerProcess>(dir / "devserver");
        Use(server->Address());
    }
    // The base goes first here as well: it waits for requests in flight, and they can end normally
    // while the server is still up. The server is stopped after that, before dir and the data
    // folder inside it go away.
    void TearDown() override {
        Transport::TearDown();
        server.reset();
    }
    // A visitor sign-in made directly, without the app's sign-in state.
    LoginRsp Visitor(const std::string& identifier) {
        // Built by hand and sent straight through HttpClient, so no signature is added and no
        // session is stored. Tests can thus hold several visitors at once and choose with
        // SetLoginData who signs.
        platform::http::Request req;
        req.url = server->Address() + "/api/auth/visitor";
        req.body = R"({"grant_type":"visitor","client_info":{"identifier":")" + identifier + R"("}})";
        req.headers.push_back({"Content-Type", "application/json"});
        auto r = Await(f.Player(), platform::http::HttpClient::Instance().Send(req));
        // EXPECT rather than ASSERT, since the fatal form returns without a value and cannot be
        // used in a function that returns one. On failure the line below falls back to "{}" when
        // nothing came back.
        EXPECT_TRUE(r && r->status == 200);
        return platform::text::FromJson<LoginRsp>(r ? r->body : "{}");
    }
    // Returns the HTTP status, or -1 when the coroutine did not complete, which no HTTP status can
    // equal. The request is taken by value, so a caller can send the same object twice, byte for
    // byte.
    int Send(platform::http::Request req) {
        auto r = Await(f.Player(), platform::http::HttpClient::Instance().Send(std::move(req)));
        return r ? r->status : -1;
    }
    // Counts the records of all accounts, not just those of the signed-in one.
    std::size_t Records() { return server->Query("SELECT id FROM records").size(); }

    // Declared before server, so that the process is gone before its data folder is deleted.
    TempDir dir;
    std::unique_ptr<DevServerProcess> server;
};

// Starts from a request the server accepts and then spoils one thing after another: the signing
// text, the nonce, the timestamp, the token and finally all signing headers. The record count
// shows after each stage that a refusal stored nothing.
TEST_F(DevServerTransport, SignedRequestsAreCheckedByTheServer) {
    auto visitor = Visitor("device-1");
    ASSERT_FALSE(visitor.UserId().empty());
    HttpUtils::SetLoginData(visitor);

    services::AddRecordReq record;
    record.name = "1700000000000";
    record.audio_file = "http://x/a.mp3";
    record.content_file = "http://x/c";
    record.type = 1;
    record.start_time = 1700000000;
    record.end_time = 1700000100;
    auto added = Await(f.Player(), HttpRequest::AddRecord(record));
    ASSERT_TRUE(Answered(added)) << "a correctly signed request is accepted";
    // Query joins the columns of a row with '|', so one row of three columns becomes one string.
    EXPECT_EQ(server->Query("SELECT name, type, start_time FROM records"),
              (std::vector<std::string>{"1700000000000|1|1700000000"}));

    // The same request signed with another signing text is refused.
    Use(server->Address(), "_Wrong0000");
    auto refused = Await(f.Player(), HttpRequest::AddRecord(record));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->data.has_value());
    EXPECT_EQ(Records(), 1u);
    EXPECT_EQ(HttpUtils::loginData(), nullptr) << "a refused token signs nothing more";
    Use(server->Address());
    // The refusal above dropped the session inside the app, so it is put back. The server still
    // accepts the token, as only the signature was wrong.
    HttpUtils::SetLoginData(visitor);

    // A request replayed with the same nonce is refused; so is an old timestamp.
    platform::http::Request raw;
    raw.url = server->Address() + "/api/users/translation/record/add";
    raw.body = platform::text::ToJson(record);
    raw.headers.push_back({"Content-Type", "application/json"});
    // The signature is made from this parsed copy of the body that is sent, so the two have to
    // agree; a change to raw.body after signing would no longer match.
    platform::text::OrderedJson json = platform::text::OrderedJson::parse(raw.body);
    // Adds the signing headers to raw itself. They are made once, so both sends below carry the
    // same nonce, timestamp and signature.
    HttpUtils::HeaderSign(&raw, &json);
    // The first send is new and stores a record, making two with the one added earlier; the second
    // differs in nothing and is refused for its nonce.
    EXPECT_EQ(Send(raw), 200);
    EXPECT_EQ(Send(raw), 401);
    EXPECT_EQ(Records(), 2u);

    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Ten minutes in the past, well beyond what the server accepts.
    std::string stale = std::to_string(now - 600);
    platform::http::Request old;
    old.url = raw.url;
    old.body = raw.body;
    // The signature is computed correctly for the old timestamp and a fresh nonce, so the age is
    // what gets this request refused.
    old.headers = {{"Sign", HttpUtils::CalculateMD5Hash(HttpUtils::SigningText(HttpUtils::GetBodyList(json),
                                                                                 visitor.UserId(), "_Parlivo1", stale, "n1"))},
                   {"Timestamp", stale},
                   {"Nonce", "n1"},
                   {"Authorization", "Bearer " + *visitor.access_token},
                   {"Content-Type", "application/json"}};
    EXPECT_EQ(Send(old), 401);
    // Index 3 is the Authorization entry of the list above, so that list has to keep its order.
    old.headers[3].value = "Bearer not-a-token";
    EXPECT_EQ(Send(old), 401);
    EXPECT_EQ(Records(), 2u);

    // Registering needs a signed-in account.
    platform::http::Request anonymous;
    anonymous.url = raw.url;
    anonymous.body = raw.body;
    anonymous.headers.push_back({"Content-Type", "application/json"});
    EXPECT_EQ(Send(anonymous), 401);
}

// Covers bodies that cannot be parsed, bodies that are too large and uploads whose part names look
// like paths.
TEST_F(DevServerTransport, BadInputIsRefused) {
    platform::http::Request malformed;
    malformed.url = server->Address() + "/api/auth/visitor";
    // Cut off after the comma, so it is not valid JSON and is refused before any grant is looked
    // at.
    malformed.body = R"({"grant_type":"visitor",)";
    malformed.headers.push_back({"Content-Type", "application/json"});
    EXPECT_EQ(Send(malformed), 400);

    platform::http::Request huge;
    huge.url = server->Address() + "/api/auth/visitor";
    // 2u << 20 is 2,097,152 bytes of filler inside well-formed JSON, so it is the size that gives
    // the 413, not the syntax.
    huge.body = R"({"grant_type":")" + std::string(2u << 20, 'a') + R"("})";
    huge.headers.push_back({"Content-Type", "application/json"});
    EXPECT_EQ(Send(huge), 413);

    // An upload's part names never choose where the server stores it (uploads need a token).
    HttpUtils::SetLoginData(Visitor("uploader"));
    auto urls = Await(f.Player(), HttpRequest::UploadFileAsync({{"../../escape.mp3", "ID3 audio"}, {"a/b/c_file", "[]"}}));
    ASSERT_TRUE(Answered(urls));
    ASSERT_EQ(urls->data->size(), 2u);
    // Files are stored in dir/devserver/files. Going up two folders from there, as the part name
    // asks, would end at dir/escape.mp3, hence the check at this place.
    EXPECT_FALSE(std::filesystem::exists(dir / "escape.mp3"));
    std::vector<std::string> stored;
    for (auto& e : std::filesystem::directory_iterator(dir / "devserver" / "files")) stored.push_back(e.path().filename());
    ASSERT_EQ(stored.size(), 2u);
    // A stored name is 32 characters long, followed by .mp3 if the part name had that ending. Here
    // a.mp3-like names give 36 characters and c_file gives 32. For a shorter name substr returns
    // the whole of it, so the comparison fails instead of throwing.
    for (auto& name : stored) EXPECT_TRUE(name.size() == 32 || name == name.substr(0, 32) + ".mp3") << name;
    // rfind with start position 0 can match at the very beginning and nowhere else, which makes
    // this a test for a prefix.
    EXPECT_EQ(urls->data->at(0).rfind(server->Address() + "/files/", 0), 0u);
    EXPECT_EQ(urls->data->at(0).substr(urls->data->at(0).size() - 4), ".mp3");
    // Fetched without any Authorization header: uploading needs a token, reading a stored file
    // does not.
    platform::http::Request get;
    get.method = "GET";
    get.url = urls->data->at(0);
    auto fetched = Await(f.Player(), platform::http::HttpClient::Instance().Send(get));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->body, "ID3 audio");
}

// Bodies are read as the app's messages: a grant must be named by the client (the app's
// message starts with one filled in), a field of the wrong type is refused with why, and a
// path or method without an endpoint is answered as such.
TEST_F(DevServerTransport, BodiesAreReadAsTheAppsMessages) {
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* error; // part of the answer's error, "" when any
    };
    // The rows without a grant_type expect a refusal even where the other fields look complete. A
    // number for cellphone and a string for client_info show the wrong type. On the visitor path
    // GET gives 404 but PUT gives 405, so an unsupported method is answered differently from a
    // missing endpoint.
    const std::vector<Case> cases{
        {"POST", "/api/auth/visitor", R"({"client_info":{"identifier":"no-grant"}})", 400, "visitor grant"},
        {"POST", "/api/auth/cellphone/token", R"({"cellphone":"1 5550170","verification_code":"1"})", 400,
         "cellphone grant"},
        {"POST", "/api/auth/token", R"({"access_token":"x"})", 401, "token rejected"},
        {"POST", "/api/auth/google/token_signin", R"({"token":"desktop-google-id-token-for-tests"})", 400,
         "Google grant"},
        {"POST", "/api/auth/apple_login", R"({"username":"a","password":"b","code":"c"})", 400, "Apple grant"},
        {"POST", "/api/auth/cellphone/verification_code", R"({"cellphone":15550170})", 400, "malformed request"},
        {"POST", "/api/auth/visitor", R"({"grant_type":"visitor","client_info":"x"})", 400, "malformed request"},
        {"POST", "/api/auth/visitor", R"({"grant_type":"visitor","client_info":{"identifier":"typed"}})", 200, ""},
        {"GET", "/api/auth/visitor", "", 404, "not found"},
        {"POST", "/api/auth/unknown", "{}", 404, "not found"},
        {"POST", "/web/terms", "{}", 404, "not found"},
        {"PUT", "/api/auth/visitor", "{}", 405, "method not allowed"},
    };
    for (auto& c : cases) {
        platform::http::Request req;
        req.method = c.method;
        req.url = server->Address() + c.path;
        req.body = c.body;
        req.headers.push_back({"Content-Type", "application/json"});
        auto r = Await(f.Player(), platform::http::HttpClient::Instance().Send(req));
        ASSERT_TRUE(r) << c.method << " " << c.path;
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " " << c.body << ": " << r->body;
        // An empty error is found at position 0 of any body, so the row with status 200 passes
        // here without a text to look for.
        EXPECT_NE(r->body.find(c.error), std::string::npos) << c.path << ": " << r->body;
    }
}

TEST_F(DevServerTransport, OnlineParametersOnlyForASignedInClientAndFeedbackPage) {
    // The parameters carry the speech key: not for a request without a sign-in, nor one
    // signed with a token the server never issued.
    platform::http::Request bare;
    bare.url = server->Address() + "/api/config/get";
    bare.body = R"({"pn":"com.example","version":"7"})";
    bare.headers.push_back({"Content-Type", "application/json"});
    EXPECT_EQ(Send(bare), 401);
    // This request has all signing headers in the right form, but its token is unknown to the
    // server, so the refusal comes from the token.
    HttpUtils::SetLoginData(Session("someone", "made-up-token"));
    auto forged = Await(f.Player(), HttpRequest::GetOnlineParam("com.example", "7"));
    ASSERT_TRUE(forged);
    EXPECT_FALSE(forged->data.has_value());
    // Refused requests are counted as answered too: one from the bare request and one from the
    // made-up token. It also proves that the second one really reached the server.
    EXPECT_EQ(server->Answered("/api/config/get"), 2u);

    HttpUtils::SetLoginData(Visitor("config-device"));
    auto params = Await(f.Player(), HttpRequest::GetOnlineParam("com.example", "7"));
    ASSERT_TRUE(Answered(params));
    EXPECT_EQ(params->data->region, "neural");
    EXPECT_EQ(params->data->key, "");

    platform::http::Request page;
    page.method = "GET";
    // %3Cb%3E decodes to <b>, which must come back as &lt;b&gt;. The page's own markup must not
    // use that tag, or the last check of this test would fail.
    page.url = server->Address() + "/web/feedback?userid=%3Cb%3E&pn=p&version=1&lang=en";
    auto answer = Await(f.Player(), platform::http::HttpClient::Instance().Send(page));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find("&lt;b&gt;"), std::string::npos) << "query text is escaped";
    EXPECT_EQ(answer->body.find("<b>"), std::string::npos);
}

} // namespace
} // namespace parlivo::test

namespace parlivo::test {
namespace {

// Built on Transport rather than DevServerTransport, because each part needs a server with a
// configuration of its own. The first two servers live in blocks and are stopped at their end;
// each Use then moves the app to the next one.
TEST_F(Transport, DevServerChatAnswersLocallyOrForwardsUpstream) {
    TempDir dir;
    // Without an upstream: the local summariser answers in the chat shape.
    {
        // No configuration is passed, so the repository's default one applies, which names no
        // upstream.
        DevServerProcess server(dir / "local");
        Use(server.Address());
        // The system message asks for the to-do items of the meeting, answered in en-US, and the
        // user message holds the transcript. The line with "must" becomes item 1, while "Nice
        // day." is left out.
        auto answer = Await(f.Player(), HttpRequest::GetChatGPT({{"system", "请提取一下会议的待办事项，使用en-US回答"},
                                                                 {"user", "内容如下: We must book the room.\nNice day.\n"}}));
        ASSERT_TRUE(Answered(answer));
        ASSERT_EQ(answer->data->choices.size(), 1u);
        EXPECT_EQ(answer->data->choices[0].message.content, "To-do items:\n1. We must book the room.\n");
        EXPECT_EQ(answer->data->objectName, "chat.completion");
        // The shipped configuration sets a chat token, and a request without it is refused.
        EXPECT_FALSE(BackendConfig::Current().chatToken.empty());
        // The empty entry stands for a request with no Authorization header at all; the other two
        // send one with an empty and with a wrong token.
        for (const char* authorization : {"", "Bearer ", "Bearer guess"}) {
            platform::http::Request raw;
            raw.url = server.Address() + "/api/openai/v1/chat/completions";
            raw.body = R"({"messages":[{"role":"user","content":"hello"}]})";
            raw.headers = {{"Content-Type", "application/json"}};
            if (*authorization) raw.headers.push_back({"Authorization", authorization});
            auto refused = Await(f.Player(), platform::http::HttpClient::Instance().Send(raw));
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->status, 403) << authorization;
        }
    }
    // A configuration without a chat token turns chat off instead of opening it to anyone.
    {
        auto conf = Json::parse(
            platform::store::ReadFile(std::filesystem::path(PARLIVO_SOURCE_DIR) / "config" / "parlivo.conf").value());
        // The rest of the shipped file stays as it is, so the absent token is the one difference
        // from the server before.
        conf["chatToken"] = "";
        platform::store::WriteFileAtomic(dir / "nochat.conf", conf.dump());
        DevServerProcess server(dir / "nochat", dir / "nochat.conf");
        Use(server.Address());
        // Use has just set a configuration with the usual token, so it is copied, changed and set
        // again. App and server then agree on having no token, and chat must still be refused: two
        // empty tokens do not count as a match.
        auto config = BackendConfig::Current();
        config.chatToken = "";
        BackendConfig::SetCurrent(config);
        auto refused = Await(f.Player(), HttpRequest::GetChatGPT({{"user", "hello"}}));
        ASSERT_TRUE(refused);
        EXPECT_FALSE(refused->data.has_value());
        // One answered request proves that the refusal came from the server and that the app did
        // not give up by itself.
        EXPECT_EQ(server.Answered("/api/openai/v1/chat/completions"), 1u);
        EXPECT_NE(server.LogText().find("/api/openai/v1/chat/completions 403"), std::string::npos);
    }
    // With an upstream: the request is forwarded with the upstream's token, the answer relayed.
    FaultServer upstream([](const RecordedRequest&) {
        return FaultReply{200, R"({"id":"up","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
                               R"("message":{"role":"assistant","content":"from upstream"},"finish_reason":"stop"}]})"};
    });
    // Needs the port of upstream, so it comes after it. The server is declared last and therefore
    // stops first, while its upstream is still there.
    WriteForwardingConfig(dir / "forward.conf", upstream);
    DevServerProcess server(dir / "forward", dir / "forward.conf");
    Use(server.Address());
    auto answer = Await(f.Player(), HttpRequest::GetChatGPT({{"user", "hello"}}));
    ASSERT_TRUE(Answered(answer));
    EXPECT_EQ(answer->data->choices.at(0).message.content, "from upstream");
    // at(0) throws when nothing was forwarded, which fails the test clearly instead of reading
    // past an empty list.
    auto forwarded = upstream.Requests().at(0);
    EXPECT_EQ(forwarded.path, "/v1/chat/completions");
    // The devserver puts its own upstream token in place of the chat token the app sent.
    EXPECT_EQ(forwarded.Header("Authorization"), "Bearer upstream-token");
    EXPECT_EQ(Json::parse(forwarded.body)["messages"][0]["content"], "hello");

    // A wrong chat token is refused without signing anybody out.
    auto config = ConfigAt(server.Address());
    // The app's copy alone is changed; the running server still expects the token from its file.
    config.chatToken = "wrong";
    BackendConfig::SetCurrent(config);
    auto refused = Await(f.Player(), HttpRequest::GetChatGPT({{"user", "hello"}}));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->data.has_value());
    // Still the one request from before, so the wrong token was stopped at the devserver and did
    // not reach the upstream.
    EXPECT_EQ(upstream.Requests().size(), 1u);
}

// An upstream failure is the devserver's problem and not the user's: passing on a 401 as it came
// could be read as a rejected sign-in. Each status is tried twice, as a raw request to see the
// exact answer and through the app to see what it makes of it.
TEST_F(Transport, DevServerAnswersUpstreamChatFailuresAsBadGateway) {
    TempDir dir;
    // Changed by the test while the server's thread reads it, hence atomic.
    std::atomic<int> upstreamStatus{200};
    FaultServer upstream([&](const RecordedRequest&) {
        // Read once into a local, so that the comparison and the reply use the same value.
        int status = upstreamStatus.load();
        if (status != 200) return FaultReply{status, R"({"error":{"message":"upstream says no"}})"};
        return FaultReply{200, R"({"id":"up","object":"chat.completion","created":1,"model":"m","choices":[]})"};
    });
    WriteForwardingConfig(dir / "forward.conf", upstream);
    DevServerProcess server(dir / "data", dir / "forward.conf");
    Use(server.Address());
    int logined = 0;
    int loginedId = GameManager::Instance().logined.Add([&] { ++logined; });

    struct Case {
        int upstream;
        int answered;
    };
    // 200 and 201 are passed on unchanged, everything from 401 to 503 becomes 502. For example, a
    // 429 reaches the caller as a 502 whose body still contains "429", so the cause can be found.
    for (auto c : {Case{200, 200}, Case{201, 201}, Case{401, 502}, Case{403, 502}, Case{404, 502}, Case{429, 502},
                   Case{500, 502}, Case{503, 502}}) {
        SCOPED_TRACE(c.upstream);
        upstreamStatus = c.upstream;
        platform::http::Request raw;
        raw.url = server.Address() + "/api/openai/v1/chat/completions";
        raw.headers = {{"Authorization", "Bearer " + BackendConfig::Current().chatToken},
                       {"Content-Type", "application/json"}};
        raw.body = R"({"messages":[{"role":"user","content":"hello"}]})";
        auto answer = Await(f.Player(), platform::http::HttpClient::Instance().Send(std::move(raw)));
        ASSERT_TRUE(answer && answer->Received());
        EXPECT_EQ(answer->status, c.answered);
        if (c.answered == 502) {
            EXPECT_NE(answer->body.find(std::to_string(c.upstream)), std::string::npos) << answer->body;
        }
        // Through the app: a failed chat leaves the sign-in alone.
        auto chat = Await(f.Player(), HttpRequest::GetChatGPT({{"user", "hello"}}));
        ASSERT_TRUE(chat);
        // The chat call takes a 200 alone as an answer, so the relayed 201 counts as failed here
        // although the raw request got it unchanged.
        EXPECT_EQ(chat->data.has_value(), c.answered == 200);
    }
    // Gives a sign-out that was put off to a later frame the chance to run before the counter is
    // read.
    f.Player().StepFor(0.1);
    EXPECT_EQ(logined, 0) << "an upstream refusal signs nobody out";
    // The upstream's token belongs to the devserver and has no place in the app's log.
    EXPECT_FALSE(log.Has("upstream-token"));
    GameManager::Instance().logined.Remove(loginedId);
}

} // namespace
} // namespace parlivo::test

namespace parlivo::test {
namespace {

// Checks what PhoneLogin sends about the current user, before and after a visitor is signed in,
// and that revoking an account goes by the HTTP status alone.
TEST_F(Transport, PhoneSignInCarriesTheCurrentUserAndRevokeIgnoresTheAnswersFields) {
    FaultServer server([](const RecordedRequest& r) {
        if (r.path == "/api/users/revoke_account") return FaultReply{200, R"({"code":500,"message":"failed"})"};
        // Refusing each phone sign-in keeps the session as it was, so the second request is sent
        // by the visitor and not by a newly signed-in phone user.
        return FaultReply{403, "{}"};
    });
    Use(server.Address());
    ASSERT_TRUE(Await(f.Player(), HttpRequest::PhoneLogin("1 555", "123456")));
    // Makes visitor-7 the current user without a request, so the server still sees just the two
    // phone sign-ins.
    GameManager::Instance().OnLoginSuccess(Session("visitor-7", "vt"));
    ASSERT_TRUE(Await(f.Player(), HttpRequest::PhoneLogin("1 555", "123456")));
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    auto anonymous = Json::parse(requests[0].body);
    auto visitor = Json::parse(requests[1].body);
    EXPECT_TRUE(anonymous["client_info"]["user_id"].is_null());
    EXPECT_EQ(visitor["client_info"]["user_id"], "visitor-7");
    EXPECT_EQ(visitor["grant_type"], "cellphone");
    EXPECT_EQ(visitor["verification_code"], "123456");
    EXPECT_EQ(visitor["pn"], "com.tavrin.translator.ios");
    // The default is returned when the key was not written, so neither the refused sign-ins nor
    // the visitor session stored a login type.
    EXPECT_EQ(Settings().GetString(GameManager::LastLoginTypeKey, "<none>"), "<none>") << "a failed sign-in stores nothing";

    bool reported = false;
    // The server sent a 200 whose body says code 500 and "failed". That still counts as success,
    // both for the returned envelope and for the one given to the callback.
    auto revoked = Await(f.Player(), HttpRequest::revokeAccount([&](const services::HttpResponse<services::RevokeAccountRsp>& r) { reported = r.data.has_value(); }));
    ASSERT_TRUE(revoked);
    EXPECT_TRUE(revoked->data);
    EXPECT_TRUE(reported);
    EXPECT_EQ(server.Requests().back().body, "{}");
}

} // namespace
} // namespace parlivo::test

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/wait.h>

// POSIX leaves this declaration to the program. It is handed to posix_spawnp, so that openssl runs
// with the environment of the test.
extern char** environ;

namespace parlivo::test {
namespace {

// Tries to connect until something accepts: 200 attempts with 25 ms between them, so about 5 s
// before it returns false. Needed because a spawned process exists before it listens.
bool WaitForListener(int port) {
    for (int i = 0; i < 200; ++i) {
        // A new socket for every attempt, since the state of a socket after a failed connect is
        // unspecified. If none can be made, connect fails on the bad descriptor and the attempt
        // counts as a miss.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        // Looked at after the close, so the descriptor is released on success as well. The
        // listener sees a connection that ends without a TLS handshake.
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// TLS peers are verified: a self-signed server is refused as a transport failure.
TEST_F(Transport, SelfSignedTlsServerIsRefused) {
    TempDir dir;
    std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
    // -nodes leaves the key without a passphrase, so s_server can start without asking for one.
    // The certificate signs itself, so no authority known to the client vouches for it.
    std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " + key +
                       " -out " + cert + " >/dev/null 2>&1";
    // Zero means the tool was found and wrote both files; without openssl on the PATH the test
    // stops here.
    ASSERT_EQ(std::system(make.c_str()), 0);
    int port = FreePort();
    // Owns the argument strings. argv below points into them, so this vector must not change or go
    // away before the process has been spawned.
    std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-www", "-accept", std::to_string(port),
                                     "-cert", cert, "-key", key};
    std::vector<char*> argv;
    // By reference, because a pointer into a copy would dangle after each turn of the loop.
    for (auto& a : args) argv.push_back(a.data());
    // The spawned program finds the end of its arguments by this null pointer.
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself rather than setting errno, so zero is success.
    // It looks openssl up on the PATH.
    ASSERT_EQ(::posix_spawnp(&pid, "openssl", nullptr, nullptr, argv.data(), environ), 0);
    // Ends the server at scope exit, also when an ASSERT below returns early, and waits for it so
    // that no zombie stays. It is created after the spawn was checked: with pid still -1, kill
    // would signal every process it may reach.
    struct Kill {
        pid_t pid;
        ~Kill() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } killer{pid};
    ASSERT_TRUE(WaitForListener(port));
    auto config = ConfigAt("http://127.0.0.1:" + std::to_string(port));
    // ConfigAt was given an http address; changing the scheme keeps host and port. Use is not
    // called, as it would build the configuration anew, so its two steps follow by hand.
    config.scheme = "https://";
    BackendConfig::SetCurrent(config);
    HttpRequest::Init();
    auto envelope = Await(f.Player(), HttpRequest::SendCode("1 5551234"));
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->errorCode, 11000);
    ASSERT_TRUE(envelope->exception);
    // 11000 is also the code of a refused connection, so the message has to show that it was the
    // certificate that failed.
    EXPECT_NE(envelope->exception->message.find("certificate"), std::string::npos) << envelope->exception->message;
}

} // namespace
} // namespace parlivo::test

namespace parlivo::test {
namespace {

// The sign-in code may appear in the outbox file and nowhere else, so both logs are searched for
// it.
TEST_F(DevServerTransport, PhoneCodeGoesToTheOutboxOnlyAndTheAnswerNamesIt) {
    auto sent = Await(f.Player(), HttpRequest::SendCode("1 5550100"));
    ASSERT_TRUE(sent && sent->data);
    EXPECT_TRUE(sent->data->success);
    EXPECT_EQ(sent->data->outbox.value_or(""), (server->DataDir() / "outbox.txt").string());
    std::string code = server->LastCode("1 5550100");
    // Fatal on purpose: an empty code would be found at position 0 of any text and make the log
    // checks below fail for the wrong reason.
    ASSERT_EQ(code.size(), 6u);
    // Masked with perms::all so that only the nine permission bits and the special bits take part;
    // the file must be readable and writable by its owner and closed to group and others.
    EXPECT_EQ(std::filesystem::status(server->DataDir() / "outbox.txt").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(server->LogText().find(code), std::string::npos) << "the code is never logged";
    EXPECT_FALSE(log.Has(code)) << "nor by the app";

    // A number the server cannot use is a 400 whose message reaches the envelope.
    auto refused = Await(f.Player(), HttpRequest::SendCode("1 +1 555 0100"));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->data);
    // The same value as the 11000 that a 400 gives in PostAsyncErrorCodes.
    EXPECT_EQ(refused->errorCode, services::HttpErrorCode::RequestError);
    ASSERT_TRUE(refused->exception);
    EXPECT_NE(refused->exception->message.find("expected a phone number"), std::string::npos) << refused->exception->message;
}

// One visitor uploads three files and names them in two records, and a second visitor names one of
// the three as well. Deleting the first account must remove its rows and two of the files, and
// must spare the file that is still in use.
TEST_F(DevServerTransport, AccountDeletionRemovesItsRowsAndUploadedFiles) {
    auto visitor = Visitor("device-del");
    // Decides who signs the calls below: all three uploads and the first two records belong to
    // visitor, although other has been signed in since.
    HttpUtils::SetLoginData(visitor);
    auto other = Visitor("device-other");
    auto urls = Await(f.Player(), HttpRequest::UploadFileAsync({{"a.mp3", "ID3 mine"}, {"c_file", "[]"}}));
    ASSERT_TRUE(Answered(urls) && urls->data->size() == 2u);
    auto shared = Await(f.Player(), HttpRequest::UploadFileAsync({{"s.mp3", "ID3 shared"}}));
    ASSERT_TRUE(Answered(shared));
    services::AddRecordReq record;
    record.name = "1700000000000";
    record.audio_file = urls->data->at(0);
    record.content_file = urls->data->at(1);
    record.type = 1;
    ASSERT_TRUE(Answered(Await(f.Player(), HttpRequest::AddRecord(record))));
    // A record of another account naming a file: deleting this account leaves that file.
    services::AddRecordReq second = record;
    second.audio_file = shared->data->at(0);
    // The name has the 32-character shape of a stored file but lies on another host, so it stands
    // for no file of this server.
    second.content_file = "http://elsewhere.example/files/0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(Answered(Await(f.Player(), HttpRequest::AddRecord(second))));
    HttpUtils::SetLoginData(other);
    services::AddRecordReq others = record;
    others.audio_file = shared->data->at(0);
    others.content_file = "";
    ASSERT_TRUE(Answered(Await(f.Player(), HttpRequest::AddRecord(others))));
    // Deletion acts on whoever is signed in, so the first visitor has to be current again.
    HttpUtils::SetLoginData(visitor);

    // The page takes a plain form without a token; the message is tied to the account by the
    // userid field alone.
    platform::http::Request feedback;
    feedback.url = server->Address() + "/web/feedback";
    feedback.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    feedback.body = "userid=" + visitor.UserId() + "&pn=p&version=1&lang=en&text=hello";
    ASSERT_EQ(Send(feedback), 200);

    auto files = [&] {
        std::size_t n = 0;
        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir / "devserver" / "files")) ++n;
        return n;
    };
    // a.mp3, c_file and s.mp3. Adding records stores no further files.
    ASSERT_EQ(files(), 3u);
    auto deleted = Await(f.Player(), HttpRequest::revokeAccount());
    ASSERT_TRUE(Answered(deleted));
    // Accounts, tokens and records are linked by this number, while feedback is stored under the
    // user id string, which is why the queries below use two different keys.
    auto id = std::to_string(visitor.user->id);
    EXPECT_TRUE(server->Query("SELECT id FROM accounts WHERE id = " + id).empty());
    EXPECT_TRUE(server->Query("SELECT account_id FROM tokens WHERE account_id = " + id).empty());
    EXPECT_TRUE(server->Query("SELECT id FROM records WHERE account_id = " + id).empty());
    EXPECT_TRUE(server->Query("SELECT id FROM feedback WHERE user_id = '" + visitor.UserId() + "'").empty());
    EXPECT_EQ(server->Query("SELECT COUNT(*) FROM records").at(0), "1") << "the other account's record stays";
    EXPECT_EQ(files(), 1u) << "the account's two files went, the one another record names stayed";
    // The table of uploads keeps step with the folder: one row for the one file left.
    EXPECT_EQ(server->Query("SELECT COUNT(*) FROM uploads").at(0), "1");
    platform::http::Request get;
    get.method = "GET";
    get.url = urls->data->at(0);
    EXPECT_EQ(Send(get), 404);
}

// Follows a message through the page: the query fills the hidden fields of the form, the form is
// posted, and the stored row must hold the decoded values. Refused messages are then shown to
// store nothing.
TEST_F(DevServerTransport, FeedbackPageStoresAMessageWithItsFourFields) {
    platform::http::Request page;
    page.method = "GET";
    page.url = server->Address() + "/web/feedback?userid=u%201&pn=com.parlivo.app&version=1.2&lang=zh";
    auto form = Await(f.Player(), platform::http::HttpClient::Instance().Send(page));
    ASSERT_TRUE(form && form->status == 200);
    // %20 in the query arrives as a space, so "u%201" must show as "u 1".
    for (auto hidden : {"name=\"userid\" value=\"u 1\"", "name=\"pn\" value=\"com.parlivo.app\"",
                        "name=\"version\" value=\"1.2\"", "name=\"lang\" value=\"zh\""}) {
        EXPECT_NE(form->body.find(hidden), std::string::npos) << hidden;
    }

    platform::http::Request post;
    post.url = server->Address() + "/web/feedback";
    post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // Form encoding writes a space as '+' and a literal ampersand as %26; the six escapes at the
    // start of the text are the UTF-8 bytes of 你好. A bare '&' would end the field.
    post.body = "userid=u+1&pn=com.parlivo.app&version=1.2&lang=zh&text=%E4%BD%A0%E5%A5%BD+%26+more";
    EXPECT_EQ(Send(post), 200);
    EXPECT_EQ(server->Query("SELECT user_id, pn, version, lang, text FROM feedback"),
              (std::vector<std::string>{"u 1|com.parlivo.app|1.2|zh|你好 & more"}));

    struct Case {
        std::string text;
        const char* why;
    };
    // "+++" decodes to three spaces, so the text is blank after decoding although the field is not
    // empty. The other one is 4001 characters long, over the limit.
    for (const Case& c : {Case{"+++", "blank"}, Case{std::string(4001, 'a'), "too long"}}) {
        post.body = "userid=u&pn=p&version=1&lang=en&text=" + c.text;
        auto answer = Await(f.Player(), platform::http::HttpClient::Instance().Send(post));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400) << c.why;
        // The refusal comes as a page with an alert in it, not as a bare status.
        EXPECT_NE(answer->body.find("role=\"alert\""), std::string::npos) << c.why;
    }
    EXPECT_EQ(server->Query("SELECT COUNT(*) FROM feedback").at(0), "1") << "refused messages are not stored";

    // page is still a GET request from the start of the test, so just its address changes. Each
    // word is one the page in question has to contain.
    for (auto [path, words] : {std::pair{"/web/privacy", "digests"}, std::pair{"/web/terms", "warranty"}}) {
        page.url = server->Address() + path;
        auto legal = Await(f.Player(), platform::http::HttpClient::Instance().Send(page));
        ASSERT_TRUE(legal && legal->status == 200) << path;
        EXPECT_NE(legal->body.find(words), std::string::npos) << path;
    }
}

} // namespace
} // namespace parlivo::test

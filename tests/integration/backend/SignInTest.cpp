// Sign-in flows of GameManager against parlivo-devserver.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include "TestServers.h"
#include "app/GameManager.h"
#include "data/UserData.h"
#include "platform/engine/SceneObject.h"
#include "platform/http/HttpClient.h"
#include "platform/speech/AudioStreams.h"
#include "platform/speech/CloudSpeech.h"
#include "platform/speech/SpeechEngine.h"
#include "platform/speech/TranslationRecognizer.h"
#include "platform/store/SettingsStore.h"
#include "services/HttpRequest.h"
#include "services/HttpUtils.h"
#include "services/Messages.h"
#include "services/SessionAppleSign.h"
#include "services/SessionGoogle.h"
#include "services/TokenKeyring.h"
#include "speech/MainController.h"
#include "support/Answered.h"
#include "support/TestSupport.h"

namespace parlivo::test {
namespace {

using app::GameManager;
using services::HttpRequest;
using services::HttpUtils;
using services::LoginRsp;

// A keyring whose entries live in a map owned by the test. TokenKeyring takes ownership of the
// object itself, so the reference is how the test can still look at what was saved.
class MemoryKeyring : public services::TokenKeyring {
public:
    explicit MemoryKeyring(std::map<std::string, std::string>& store) : _store(store) {}
    bool Save(const std::string& account, const std::string& token) override {
        _store[account] = token;
        return true;
    }
    std::optional<std::string> Load(const std::string& account) override {
        auto it = _store.find(account);
        // An unknown account gives no value, which differs from an account stored with an empty
        // token.
        if (it == _store.end()) return std::nullopt;
        return it->second;
    }
    void Clear(const std::string& account) override { _store.erase(account); }

private:
    std::map<std::string, std::string>& _store;
};

// Gives each test its own profile, log capture, folder and devserver, while GameManager, HttpUtils
// and the keyring choice are shared by the whole process and are reset on both sides of a test.
// The helpers drive frames by hand, because answers are handled while the player steps.
class SignIn : public ::testing::Test {
protected:
    void SetUp() override {
        // What an earlier test left is cleared before the new server is pointed at, and the
        // listener is added last, so the count of logined begins with what the test itself does.
        services::TokenKeyring::UseNoneForTests();
        GameManager::Instance().ResetSignInForTests();
        HttpUtils::SetLoginData(std::nullopt);
        server = std::make_unique<DevServerProcess>(dir / "devserver");
        Point(server->Address());
        // The handler captures the fixture, so its id is kept and TearDown removes it before the
        // fixture goes away.
        loginedId = Game().logined.Add([this] { ++logined; });
    }
    void TearDown() override {
        Game().logined.Remove(loginedId);
        // A late answer would otherwise reach GameManager after the reset and sign in during the
        // next test. The short step afterwards lets code waiting for the last answer run.
        RunUntil(f.Player(), [] { return platform::http::HttpClient::Instance().InFlight() == 0; }, 5);
        f.Player().StepFor(0.05);
        Game().ResetSignInForTests();
        HttpUtils::SetLoginData(std::nullopt);
        services::TokenKeyring::UseNoneForTests();
    }
    // Tests call this in mid-run to move the client to another backend. The sign-in held in memory
    // and the stored one are left alone, so a test that plays a new start has to reset them
    // itself. The configuration is set before Init.
    void Point(const std::string& address) {
        services::BackendConfig::SetCurrent(ConfigAt(address));
        HttpRequest::Init();
    }
    GameManager& Game() { return GameManager::Instance(); }
    platform::store::SettingsStore& Settings() { return f.Profile().Settings(); }
    std::string Stored() { return Settings().GetString(GameManager::LoginDataKey, "<none>"); }
    std::string LastType() { return Settings().GetString(GameManager::LastLoginTypeKey, "<none>"); }
    // Gives an empty string when nobody is signed in, so comparisons need no null check of their
    // own.
    std::string UserId() {
        auto l = Game().LoginData();
        return l ? l->UserId() : "";
    }
    bool SignedIn() { return Game().LoginData() != nullptr; }
    // Waits for the requests in flight to finish and the frame after them.
    void Settle() {
        // One wait is not enough, because handling an answer can start another request: a refused
        // renewal leads to a visitor sign-in. Each round waits for idle and then runs the frames
        // in which a follow-up would be sent.
        for (int round = 0; round < 3; ++round) {
            ASSERT_TRUE(RunUntil(f.Player(), [] { return platform::http::HttpClient::Instance().InFlight() == 0; }));
            f.Player().StepFor(0.05);
        }
    }
    // Goes through the real exchange and reads the code from the server's side. A number gets one
    // code a minute, so a second call within a test needs another number. On failure it records
    // the failed check and returns an empty sign-in, so the test goes on.
    LoginRsp PhoneSignIn(const std::string& phone) {
        auto sent = Await(f.Player(), HttpRequest::SendCode(phone));
        EXPECT_TRUE(sent && sent->data && sent->data->success);
        std::string code = server->LastCode(phone);
        EXPECT_EQ(code.size(), 6u);
        auto envelope = Await(f.Player(), HttpRequest::PhoneLogin(phone, code));
        // In the failure message, -2 means that no answer came at all, as opposed to an answer
        // with an error code.
        EXPECT_TRUE(envelope && envelope->data) << (envelope ? envelope->errorCode : -2);
        return envelope && envelope->data ? *envelope->data : LoginRsp{};
    }

    // Answers a platform sign-in as the plugin would, then waits for the backend's answer.
    std::optional<services::HttpResponse<LoginRsp>> PlatformSignIn(services::BaseSession& session,
                                                                   const std::string& result) {
        std::optional<services::HttpResponse<LoginRsp>> answer;
        // A cancelled sign-in calls back without a value, so an empty answer cannot tell "not
        // called yet" from "called with nothing"; the flag can.
        bool called = false;
        session.sessionCallback = [&](const std::optional<services::HttpResponse<LoginRsp>>& r) {
            called = true;
            answer = r;
        };
        session.sessionResult = result;
        Game().onSessionResult(session);
        EXPECT_TRUE(RunUntil(f.Player(), [&] { return called; }));
        // The callback refers to local variables of this function, so it is taken off the session
        // before they go out of scope.
        session.sessionCallback = nullptr;
        return answer;
    }
    // Steps frames for seconds of real time (to see what happens on its own meanwhile).
    void RunFor(double seconds) { RunUntil(f.Player(), [] { return false; }, seconds); }
    // As RunFor then Settle, but the manual clock stands still: frames only run the answers
    // and what they start, so a timer due later cannot fire however slow the machine is.
    void SettleInPlace(double realSeconds) {
        // The limit is measured in real time while each frame advances the player's clock by 0.0.
        // The one-millisecond sleep gives the network and the server a chance to work between
        // frames.
        auto frames = [this](double seconds, const std::function<bool()>& done) {
            auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            while (!done() && std::chrono::steady_clock::now() < end) {
                f.Player().StepFrame(0.0);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return done();
        };
        // The condition is never met, so this runs for the full realSeconds and gives work that
        // starts by itself time to appear; with 0 it is skipped and just the idle rounds remain.
        frames(realSeconds, [] { return false; });
        for (int round = 0; round < 3; ++round) {
            ASSERT_TRUE(frames(10, [] { return platform::http::HttpClient::Instance().InFlight() == 0; }));
            frames(0.05, [] { return false; });
        }
    }

    // Members are destroyed in reverse order, so the server ends before the folder it works in,
    // and the player fixture goes last.
    PlayerFixture f;
    LogCapture log;
    TempDir dir;
    std::unique_ptr<DevServerProcess> server;
    // Counts how often logined was raised. Several tests set it back to 0 after their preparation,
    // so that it covers just the step they are about.
    int logined = 0;
    int loginedId = 0;
};

TEST_F(SignIn, FirstStartWithNothingStoredSendsNothing) {
    // This server would accept any request, so an empty list of requests means that none was sent
    // and not that one failed.
    FaultServer counter([](const RecordedRequest&) { return FaultReply{}; });
    Point(counter.Address());
    Game().InflateLoginData();
    // Frames have to run before the check, because a request started by InflateLoginData might not
    // leave at once.
    f.Player().StepFor(0.2);
    EXPECT_TRUE(counter.Requests().empty());
    EXPECT_FALSE(SignedIn());
    EXPECT_EQ(logined, 0);
}

TEST_F(SignIn, TheSpeechConfigurationIsAskedForOnlyOnceSignedIn) {
    auto* app = platform::engine::SceneObject::Create("App");
    auto& controller = app->AddComponent<speech::MainController>();
    controller.SetEnabled(false);
    auto askForConfiguration = [&] {
        // Key and region are emptied before each call, so the region checked below must come from
        // this answer and not from the one before.
        data::UserData::SetSpeechKey("");
        data::UserData::SetSpeechRegion("");
        auto ok = Await(f.Player(), controller.GetOnlineParam(false), 20);
        EXPECT_TRUE(ok && *ok);
        EXPECT_EQ(data::UserData::SpeechRegion(), "neural");
    };
    // A first start, nothing stored: a visitor sign-in, then the signed request.
    askForConfiguration();
    EXPECT_TRUE(SignedIn());
    EXPECT_EQ(LastType(), "visitor");
    // Exact counts show the order: one visitor sign-in, then one configuration request. A request
    // sent too early would be refused as unsigned and leave a 401 line in the server's log.
    EXPECT_EQ(server->Answered("/api/auth/visitor"), 1u);
    EXPECT_EQ(server->Answered("/api/config/get"), 1u);
    EXPECT_EQ(server->LogText().find("/api/config/get 401"), std::string::npos);

    // A start with a stored user sign-in: the request waits for its renewal, so the user is
    // not signed out by a refused unsigned request, and no visitor sign-in is made.
    auto phone = PhoneSignIn("1 5550177");
    // Memory is emptied but the settings keep the phone sign-in, which is how a new start looks.
    // The configuration is asked for straight after InflateLoginData, while the renewal may still
    // be running.
    Game().ResetSignInForTests();
    HttpUtils::SetLoginData(std::nullopt);
    Game().InflateLoginData();
    askForConfiguration();
    Settle();
    ASSERT_TRUE(SignedIn());
    EXPECT_EQ(UserId(), phone.UserId());
    EXPECT_EQ(LastType(), "phoneLogin");
    // Still the single visitor sign-in of the first half, while the configuration count goes from
    // 1 to 2: the second start waited for the renewal and made no new visitor.
    EXPECT_EQ(server->Answered("/api/auth/visitor"), 1u);
    EXPECT_EQ(server->Answered("/api/config/get"), 2u);
    EXPECT_EQ(server->LogText().find("/api/config/get 401"), std::string::npos);
    platform::engine::SceneObject::Destroy(app);
    f.Player().StepFrame();
}

// Seen once: a speech key and region set in the configuration were used only when the
// backend gave no region; the devserver's default region won and the app ran another engine
// without a word.
TEST_F(SignIn, ASpeechKeySetLocallyWinsOverTheBackendsRegionAndTheTerminalSaysWhy) {
    struct Case {
        const char* key;
        const char* region;
        const char* expectedRegion;
        const char* why;
    };
    const Case cases[] = {
        {"a-local-key", "westeurope", "westeurope", "speech engine: cloud (a speech key set in the configuration, region westeurope)"},
        {"", "westeurope", "neural", "speech engine: neural (the backend's region)"},          // no key: the backend decides
        {"a-local-key", "offline", "neural", "speech engine: neural (the backend's region)"},  // a local engine needs no key
    };
    // The controller of the last case is needed again after the loop: the repeated answer must go
    // to one that has already reported its engine, as a new one would report it again.
    speech::MainController* last = nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.region);
        // Each case is a start of its own.
        auto* app = platform::engine::SceneObject::Create("App");
        auto& controller = app->AddComponent<speech::MainController>();
        controller.SetEnabled(false);
        last = &controller;
        auto config = ConfigAt(server->Address());
        config.fallbackSpeechKey = c.key;
        config.fallbackSpeechRegion = c.region;
        services::BackendConfig::SetCurrent(config);
        // Without this, a region kept from the case before could pass for the result of this one.
        data::UserData::SetSpeechKey("");
        data::UserData::SetSpeechRegion("");
        log.Clear();
        auto ok = Await(f.Player(), controller.GetOnlineParam(false), 20);
        ASSERT_TRUE(ok && *ok);
        EXPECT_EQ(data::UserData::SpeechRegion(), c.expectedRegion);
        // The capture was cleared just before the call, so the count of 1 belongs to this case; a
        // second line would mean that the choice was reported twice.
        EXPECT_EQ(log.Count(c.why, true), 1) << "one line says which engine serves and why";
        EXPECT_EQ(log.Count("a-local-key", true), 0) << "the key itself is never logged";
    }
    // The same answer again says nothing new.
    log.Clear();
    auto again = Await(f.Player(), last->GetOnlineParam(false), 20);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(log.Count("speech engine:", true), 0);
}

// Seen once: a backend region of 127.0.0.1:PORT/# made the app open TLS to that
// address, and ../../../x went into the host name.
TEST_F(SignIn, ARegionThatIsNotAPlainNameIsRefusedAndTheFallbackIsUsed) {
    FaultServer trap([](const RecordedRequest&) { return FaultReply{}; });
    ReplySlot param;
    // Only the configuration answer is replaced; the other requests go on to the real devserver,
    // so the sign-in needed for a signed request still works.
    FaultServer front([&](const RecordedRequest& r) {
        if (r.path == "/api/config/get") return param.Get();
        return Forward(r, server->Port());
    });
    auto config = ConfigAt(front.Address());
    // The fallback has an empty key and the region "offline", so its use cannot be confused with
    // the refused answer, which carries "a-key".
    config.fallbackSpeechKey = "";
    config.fallbackSpeechRegion = "offline";
    services::BackendConfig::SetCurrent(config);
    HttpRequest::Init();
    auto* app = platform::engine::SceneObject::Create("App");
    auto& controller = app->AddComponent<speech::MainController>();
    controller.SetEnabled(false);
    // Each text breaks the plain-name rule in its own way: a port with a path, a path that climbs
    // up, capital letters, a dot, length and a space. The 41 letters are allowed ones, so that
    // entry is refused for its length.
    for (std::string region : {"127.0.0.1:" + std::to_string(trap.Port()) + "/#", std::string("../../../x"),
                               std::string("West-Europe"), std::string("a.b"), std::string(41, 'a'),
                               std::string("west europe")}) {
        SCOPED_TRACE(region);
        FaultReply reply;
        reply.body = platform::text::ToJson(services::OnlineParamRsp{"a-key", region});
        param.Set(reply);
        data::UserData::SetSpeechKey("");
        data::UserData::SetSpeechRegion("");
        log.Clear();
        auto ok = Await(f.Player(), controller.GetOnlineParam(true), 20);
        ASSERT_TRUE(ok);
        EXPECT_TRUE(*ok) << "the configuration's fallback region answers";
        EXPECT_EQ(data::UserData::SpeechRegion(), "offline");
        EXPECT_EQ(data::UserData::SpeechKey(), "") << "the key of a refused answer is not kept either";
        EXPECT_EQ(log.Count("speech region is not a plain name", true), 1);
        // The three functions that build endpoints must refuse the name as well, with an empty
        // string, so that a caller which skips the configuration check gets no address.
        EXPECT_EQ(platform::speech::TranslationEndpointForRegion(region), "");
        EXPECT_EQ(platform::speech::TtsEndpointForRegion(region), "");
        EXPECT_EQ(platform::speech::TokenEndpointForRegion(region), "");
        // Nor does the engine build a host name from it when it is handed one directly.
        log.Clear();
        // The settings are complete apart from the region, so the region is what the refusal must
        // be about. The recognizer returned is not used; the check reads the log.
        platform::speech::RecognitionSettings settings;
        settings.Key = "a-key";
        settings.Region = region;
        settings.Language = "en-US";
        settings.Targets = {"es"};
        platform::speech::SpeechEngines::CreateRecognizer(settings, platform::speech::AudioInputStream::CreatePushStream());
        EXPECT_TRUE(log.Has("region is not a plain name")) << "the cloud engine refuses it";
    }
    // A plain name is taken as it comes.
    param.Set(FaultReply{200, platform::text::ToJson(services::OnlineParamRsp{"a-key", "westeurope"})});
    data::UserData::SetSpeechRegion("");
    auto ok = Await(f.Player(), controller.GetOnlineParam(true), 20);
    ASSERT_TRUE(ok && *ok);
    // After six refusals the same controller takes a plain name together with its key, so a
    // refusal leaves no lasting block.
    EXPECT_EQ(data::UserData::SpeechRegion(), "westeurope");
    EXPECT_EQ(data::UserData::SpeechKey(), "a-key");
    EXPECT_TRUE(trap.Requests().empty()) << "nothing went to the address in the region";
    platform::engine::SceneObject::Destroy(app);
    f.Player().StepFrame();
}

TEST_F(SignIn, PhoneCodesCannotBeGuessedOrFlooded) {
    const std::string phone = "1 5550123";
    auto sent = Await(f.Player(), HttpRequest::SendCode(phone));
    ASSERT_TRUE(sent && sent->data);
    std::string code = server->LastCode(phone);
    // One code a minute per number, as the screen's countdown says.
    auto again = Await(f.Player(), HttpRequest::SendCode(phone));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->data);
    ASSERT_TRUE(again->exception);
    EXPECT_NE(again->exception->message.find("request another in"), std::string::npos) << again->exception->message;
    // The refused request must not replace the code: the first one stays the number's current
    // code.
    EXPECT_EQ(server->LastCode(phone), code);

    // Wrong codes: four are refused as wrong, the fifth locks the number for ten minutes,
    // with words the sign-in screen shows; the right code is then refused too.
    std::string wrongCode = code == "000000" ? "111111" : "000000";
    // Tries 1 to 4 answer "wrong or expired code" and try 5 answers with the lock. The error code
    // is 11000 for all five, so only the message tells the two apart.
    for (int i = 1; i <= 5; ++i) {
        auto wrong = Await(f.Player(), HttpRequest::PhoneLogin(phone, wrongCode));
        ASSERT_TRUE(wrong);
        EXPECT_FALSE(wrong->data);
        EXPECT_EQ(wrong->errorCode, 11000);
        ASSERT_TRUE(wrong->exception) << i;
        if (i < 5) {
            EXPECT_EQ(wrong->exception->message, "wrong or expired code") << i;
        } else {
            EXPECT_EQ(wrong->exception->message, "too many wrong codes for this number: try again in 10 minutes");
        }
    }
    auto right = Await(f.Player(), HttpRequest::PhoneLogin(phone, code));
    ASSERT_TRUE(right);
    EXPECT_FALSE(right->data);
    ASSERT_TRUE(right->exception);
    EXPECT_NE(right->exception->message.find("too many wrong codes"), std::string::npos);
    // The lock covers requests for codes too, so a new code cannot be used to get round the
    // waiting time.
    auto locked = Await(f.Player(), HttpRequest::SendCode(phone));
    ASSERT_TRUE(locked && locked->exception);
    EXPECT_FALSE(locked->data);
    EXPECT_NE(locked->exception->message.find("too many wrong codes"), std::string::npos);
    EXPECT_FALSE(SignedIn());
    // None of the refused tries may have left an account for the number.
    EXPECT_EQ(server->Query("SELECT id FROM accounts WHERE cellphone = '1 5550123'").size(), 0u);
    // The lock is the number's alone.
    PhoneSignIn("1 5550124");
    EXPECT_TRUE(SignedIn());

    // One client address gets codes for a handful of numbers, not for every number.
    int accepted = 2; // the two numbers above
    std::optional<services::HttpResponse<services::SendCodeRsp>> refused;
    // The numbers run from "1 5550210" upwards, each new, so the limit of one code a minute per
    // number plays no part. With a limit of 20, the loop gets 18 more codes and is refused on its
    // 19th request; the bound of 40 ends it if no limit applies.
    for (int n = 0; n < 40 && !refused; ++n) {
        auto answer = Await(f.Player(), HttpRequest::SendCode("1 55502" + std::to_string(10 + n)));
        ASSERT_TRUE(answer);
        if (answer->data) {
            ++accepted;
        } else {
            refused = answer;
        }
    }
    ASSERT_TRUE(refused) << "every code request was answered";
    EXPECT_EQ(accepted, 20);
    ASSERT_TRUE(refused->exception);
    EXPECT_NE(refused->exception->message.find("too many code requests"), std::string::npos);
}

// One request on a fresh connection from a loopback source address (127.0.0.0/8 are all this
// machine's), as a client elsewhere would send it; the answer's status, -1 when none came.
int RawPost(int port, const std::string& path, const std::string& headers, const std::string& body,
            const std::string& from = "127.0.0.1", std::string* answerBody = nullptr) {
    // A plain socket is used so that the headers leave exactly as given, including a missing Host
    // or a foreign Origin, and so that the source address can be chosen.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    // The source port is left at zero, so the system picks a free one and just the address is
    // fixed by the bind.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller's headers must each end in a line break, since Content-Length is put straight
    // after them. "Connection: close" makes the server end the connection, which is how the loop
    // below knows that the answer is complete.
    std::string out = "POST " + path + " HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    std::string in;
    char buf[4096];
    for (;;) {
        // Reading ends when the server closes, on an error, or after 5 seconds of silence; what
        // has arrived by then is still examined.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Covers an empty answer as well as one that is not HTTP.
    if (in.rfind("HTTP/1.", 0) != 0) return -1;
    if (answerBody) *answerBody = in.substr(in.find("\r\n\r\n") + 4);
    // In "HTTP/1.1 415 ..." the first space is at 8, so the three characters from 9 are "415".
    return std::stoi(in.substr(in.find(' ') + 1, 3));
}

// Seen once: any web page can lock a phone number out of sign-in: the devserver
// took cross-site text/plain, urlencoded and multipart POSTs.
TEST_F(SignIn, TheDevServerRefusesForeignOriginsForeignHostsAndJsonEndpointsWithoutJson) {
    int port = server->Port();
    std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string codeBody = R"({"cellphone":"1 5550170"})";
    const std::string visitorBody = R"({"grant_type":"visitor","client_info":{"identifier":"csrf"}})";
    // path, headers and body make up one raw request, and status is the answer expected for it.
    struct Case {
        std::string path, headers, body;
        int status;
    };
    const std::vector<Case> refused{
        // A cross-site form: no pre-flight, whatever its body says.
        {"/api/auth/cellphone/verification_code", host + "Content-Type: text/plain\r\n", codeBody, 415},
        {"/api/auth/cellphone/verification_code", host + "Content-Type: application/x-www-form-urlencoded\r\n", codeBody, 415},
        {"/api/auth/cellphone/verification_code", host + "Content-Type: multipart/form-data; boundary=B\r\n", codeBody, 415},
        {"/api/auth/cellphone/verification_code", host, codeBody, 415},
        {"/api/auth/visitor", host + "Content-Type: text/plain;charset=UTF-8\r\n", visitorBody, 415},
        {"/api/auth/cellphone/token", host + "Content-Type: text/plain\r\n",
         R"({"grant_type":"cellphone","cellphone":"1 5550170","verification_code":"000000"})", 415},
        // Another web site, whatever the body type.
        {"/api/auth/cellphone/verification_code", host + "Content-Type: application/json\r\nOrigin: http://evil.example\r\n", codeBody, 403},
        {"/api/auth/cellphone/verification_code", host + "Content-Type: application/json\r\nOrigin: null\r\n", codeBody, 403},
        {"/api/auth/visitor", host + "Content-Type: application/json\r\nOrigin: http://127.0.0.1:1\r\n", visitorBody, 403},
        {"/upload/cos", host + "Content-Type: multipart/form-data; boundary=B\r\nOrigin: http://evil.example\r\n",
         "--B\r\nContent-Disposition: form-data; name=\"a_file\"; filename=\"a.mp3\"\r\n\r\nx\r\n--B--\r\n", 403},
        {"/web/feedback", host + "Content-Type: application/x-www-form-urlencoded\r\nOrigin: http://evil.example\r\n",
         "userid=u&content=spam", 403},
        // A name that is not this server's (DNS rebinding), or none.
        {"/api/auth/visitor", "Host: evil.example:" + std::to_string(port) + "\r\nContent-Type: application/json\r\n", visitorBody, 403},
        {"/api/auth/visitor", "Host: 127.0.0.1\r\nContent-Type: application/json\r\n", visitorBody, 403},
        {"/api/auth/visitor", "Content-Type: application/json\r\n", visitorBody, 403},
    };
    for (auto& c : refused) {
        EXPECT_EQ(RawPost(port, c.path, c.headers, c.body), c.status) << c.path << "\n" << c.headers;
    }
    // The status alone could hide a request that was refused after it had taken effect, so the
    // code, the accounts and the upload folder are checked for traces as well.
    EXPECT_EQ(server->LastCode("1 5550170"), "") << "no code went out";
    EXPECT_EQ(server->Query("SELECT id FROM accounts").size(), 0u) << "no visitor was created";
    EXPECT_TRUE(std::filesystem::is_empty(server->DataDir() / "files")) << "nothing was uploaded";
    // The app's own requests, and its own pages' (same origin), still go through.
    EXPECT_EQ(RawPost(port, "/api/auth/visitor", host + "Content-Type: application/json; charset=utf-8\r\n", visitorBody), 200);
    // The same body was refused above with a foreign Origin, so the port in the Origin is what
    // makes the difference here.
    EXPECT_EQ(RawPost(port, "/api/auth/visitor",
                      host + "Content-Type: application/json\r\nOrigin: http://127.0.0.1:" + std::to_string(port) + "\r\n",
                      visitorBody),
              200);
    PhoneSignIn("1 5550171");
    EXPECT_TRUE(SignedIn());
}

// Seen once: five wrong codes locked the number for ten minutes, after which the
// right code got 429: a guesser locks only itself out.
TEST_F(SignIn, WrongCodesFromOneAddressLockThatAddressOutNotTheOwner) {
    int port = server->Port();
    std::string json = "Host: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Type: application/json\r\n";
    // Sends the sign-in over RawPost so that the source address can be varied, which the app's own
    // client does not offer here.
    auto guess = [&](const std::string& phone, const std::string& from, const std::string& code) {
        return RawPost(port, "/api/auth/cellphone/token", json,
                       R"({"grant_type":"cellphone","cellphone":")" + phone + R"(","verification_code":")" + code + R"("})",
                       from);
    };
    auto codeFor = [&](const std::string& phone) {
        auto sent = Await(f.Player(), HttpRequest::SendCode(phone));
        EXPECT_TRUE(sent && sent->data);
        return server->LastCode(phone);
    };
    const std::string phone = "1 5550180";
    std::string code = codeFor(phone);
    std::string wrongCode = code == "000000" ? "111111" : "000000";
    // From one address, tries 1 to 4 get 403 and the fifth gets 429, the status for an address
    // that has to wait.
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(guess(phone, "127.0.0.2", wrongCode), i < 5 ? 403 : 429) << i;
    EXPECT_EQ(guess(phone, "127.0.0.2", code), 429) << "the guesser waits, even with the right code";
    // The owner, on another address, signs in with the code it was sent.
    auto owner = Await(f.Player(), HttpRequest::PhoneLogin(phone, code));
    ASSERT_TRUE(owner);
    EXPECT_TRUE(owner->data) << (owner->exception ? owner->exception->message : "");

    // Wrong codes from several addresses do lock the number, for everyone.
    const std::string other = "1 5550181";
    std::string otherCode = codeFor(other);
    std::string otherWrong = otherCode == "000000" ? "111111" : "000000";
    // Three addresses with two wrong codes each make six, yet none of them reaches the five that
    // lock a single address. The check just asks for "not 200", because the number's own lock may
    // begin during these tries.
    for (const char* from : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        for (int i = 0; i < 2; ++i) EXPECT_NE(guess(other, from, otherWrong), 200);
    }
    // This address has made no wrong guess and sends the right code, so the 429 can come only from
    // the lock on the number.
    EXPECT_EQ(guess(other, "127.0.0.6", otherCode), 429) << "a number guessed at from many addresses is locked";
}

TEST_F(SignIn, TheServersDatabaseIsTheOwnersAlone) {
    // Started the way a shell starts it (the test's profile made this process's umask 077).
    mode_t before = ::umask(022);
    // The new server inherits the umask 022, under which files would usually end up as 0644 and
    // folders as 0755. The stricter modes checked below must therefore be the server's own doing.
    server = std::make_unique<DevServerProcess>(dir / "loose");
    ::umask(before);
    Point(server->Address());
    // A sign-in makes the server write, so that the database's side files and the outbox exist
    // when their modes are read.
    PhoneSignIn("1 5550190");
    auto mode = [](const std::filesystem::path& p) {
        struct stat st{};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        // The mask keeps the permission bits and drops the file type, which st_mode also holds.
        return st.st_mode & 0777;
    };
    EXPECT_EQ(mode(server->DataDir()), 0700u);
    for (const char* name : {"devserver.sqlite", "devserver.sqlite-wal", "devserver.sqlite-shm", "outbox.txt"}) {
        EXPECT_EQ(mode(server->DataDir() / name), 0600u) << name;
    }
}

TEST_F(SignIn, PhoneSignInThenStoredTokenRenewedAtTheNextStart) {
    auto phone = PhoneSignIn("1 5550100");
    ASSERT_TRUE(SignedIn());
    EXPECT_EQ(LastType(), "phoneLogin");
    EXPECT_EQ(Game().LoginData()->user->cellphone, "1 5550100");
    EXPECT_EQ(HttpUtils::loginData()->UserId(), phone.UserId());
    // The settings entry is parsed back and compared by token, which shows that the next start has
    // something to renew.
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
    // Checked before any frame has run, while the renewal is still open: a stored token alone does
    // not count as signed in.
    EXPECT_FALSE(SignedIn()) << "signed out until the backend confirms the token";
    ASSERT_TRUE(RunUntil(f.Player(), [&] { return SignedIn(); }));
    EXPECT_EQ(UserId(), phone.UserId());
    EXPECT_EQ(logined, 1);
    EXPECT_EQ(LastType(), "phoneLogin");

    // A run without network keeps the stored copy and stays signed out.
    Game().ResetSignInForTests();
    std::string before = Stored();
    // The port is one that was free a moment ago, so nothing should be listening there and the
    // renewal fails without an answer from a backend.
    Point("http://127.0.0.1:" + std::to_string(FreePort()));
    Game().InflateLoginData();
    Settle();
    EXPECT_FALSE(SignedIn());
    // A failure to connect says nothing about the token, so the entry must stay byte for byte; a
    // refusal by the backend is handled differently, as RejectedUserTokenTurnsIntoAVisitorSignIn
    // shows.
    EXPECT_EQ(Stored(), before);
}

// Seen once: a 200 {} answer to the sign-in renewal replaced the stored sign-in
// with an empty one, and the next start signed in as a new visitor.
TEST_F(SignIn, ARenewalAnswerWithoutATokenOrAUserKeepsTheStoredSignIn) {
    auto phone = PhoneSignIn("1 5550190");
    ASSERT_TRUE(SignedIn());
    std::string before = Stored();
    ReplySlot renewal;
    // Only the renewal gets the prepared answer; any other request reaches the real server, so an
    // unwanted visitor sign-in would succeed there and show up in its count.
    FaultServer front([&](const RecordedRequest& r) {
        if (r.path == "/api/auth/token") return renewal.Get();
        return Forward(r, server->Port());
    });
    // Valid JSON with 5242880 filler characters and neither token nor user: size must not change
    // the verdict.
    std::string big = "{\"a\":\"" + std::string(5 << 20, 'x') + "\"}";
    // The answers differ in what is missing: everything, a user, or a token that is present but
    // empty. A bare "null" is kept apart below, as no log line is expected for it.
    for (std::string body : {std::string("{}"), std::string("{\"a\":\"x\"}"), std::string("null"),
                             std::string("{\"access_token\":\"t\"}"),
                             std::string("{\"access_token\":\"\",\"user\":{\"user_id\":\"u\"}}"), big}) {
        // The trace shows at most 60 characters, otherwise the large answer would put 5 MB into a
        // failure message.
        SCOPED_TRACE(body.substr(0, 60));
        FaultReply reply;
        reply.body = body;
        renewal.Set(reply);
        // Each answer gets a start of its own with the same stored sign-in, so a body that damaged
        // the entry would be noticed in its own round.
        Game().ResetSignInForTests();
        HttpUtils::SetLoginData(std::nullopt);
        Point(front.Address());
        log.Clear();
        logined = 0;
        Game().InflateLoginData();
        Settle();
        // A 5 MB answer is still being read on a loaded machine when the client is idle
        // again: wait for the renewal's verdict itself.
        if (body != "null") RunUntil(f.Player(), [&] { return log.Count("no token or no user id", true) >= 1; });
        EXPECT_FALSE(SignedIn()) << "an empty answer signs nobody in";
        EXPECT_EQ(HttpUtils::loginData(), nullptr);
        EXPECT_EQ(logined, 0);
        EXPECT_EQ(Stored(), before) << "the stored sign-in stays as it was";
        EXPECT_EQ(LastType(), "phoneLogin");
        if (body != "null") {
            EXPECT_EQ(log.Count("no token or no user id", true), 1) << "one line says why";
        }
    }
    // The next start with a working backend renews the same account: no new visitor.
    Game().ResetSignInForTests();
    HttpUtils::SetLoginData(std::nullopt);
    Point(server->Address());
    Game().InflateLoginData();
    ASSERT_TRUE(RunUntil(f.Player(), [&] { return SignedIn(); }));
    EXPECT_EQ(UserId(), phone.UserId());
    // The count covers the whole test, so none of the bad answers led to a visitor sign-in on the
    // real server either.
    EXPECT_EQ(server->Answered("/api/auth/visitor"), 0u);

    // A visitor sign-in or a phone sign-in answered with "{}" is a failure too, and keeps
    // the sign-in there is.
    front.SetHandler([](const RecordedRequest&) { return FaultReply{}; });
    Point(front.Address());
    auto visitor = Await(f.Player(), HttpRequest::authVisitor(""));
    ASSERT_TRUE(visitor);
    EXPECT_FALSE(visitor->data.has_value());
    auto envelope = Await(f.Player(), HttpRequest::PhoneLogin("1 5550190", "123456"));
    ASSERT_TRUE(envelope);
    EXPECT_FALSE(envelope->data);
    EXPECT_EQ(UserId(), phone.UserId());
    EXPECT_EQ(Stored(), before);
    // Calls the handler directly with neither token nor user, so the guard is tested in
    // GameManager itself and not just in the requests that lead to it.
    Game().OnLoginSuccess(LoginRsp{});
    EXPECT_EQ(UserId(), phone.UserId()) << "nothing less complete replaces a sign-in";
}

TEST_F(SignIn, RejectedUserTokenTurnsIntoAVisitorSignIn) {
    // The sign-in is written straight into the settings, as an earlier run would have left it,
    // with a token that this server never issued.
    LoginRsp old;
    old.access_token = "revoked-or-forged";
    old.user = services::User{};
    old.user->user_id = "someone";
    old.user->username = "someone";
    Settings().SetString(GameManager::LoginDataKey, platform::text::ToJson(old));
    Settings().SetString(GameManager::LastLoginTypeKey, "phoneLogin");
    Game().InflateLoginData();
    ASSERT_TRUE(RunUntil(f.Player(), [&] { return SignedIn(); }));
    // SignedIn can turn true before the last follow-up work is done, so the stored entry and the
    // count are read after things have settled.
    Settle();
    EXPECT_EQ(LastType(), "visitor");
    auto stored = platform::text::FromJson<LoginRsp>(Stored());
    EXPECT_EQ(stored.UserId(), UserId());
    // The visitor gets an identity of its own, and the user id that came with the refused token is
    // not carried over.
    EXPECT_NE(UserId(), "someone");
    EXPECT_EQ(logined, 2) << "once for the sign-out, once for the visitor";
}

TEST_F(SignIn, SignOutRaisesLoginedTwiceAndLeavesAVisitor) {
    auto phone = PhoneSignIn("86 13800000000");
    ASSERT_TRUE(SignedIn());
    // The phone sign-in has raised logined already, so the count starts afresh for the sign-out.
    logined = 0;
    Game().SetLoginData(std::nullopt);
    EXPECT_FALSE(SignedIn());
    // The stored entry is overwritten with the JSON text "null" within the call itself, before any
    // frame runs, and the first logined is raised there too. The second comes with the visitor's
    // answer.
    EXPECT_EQ(Stored(), "null");
    EXPECT_EQ(logined, 1);
    ASSERT_TRUE(RunUntil(f.Player(), [&] { return SignedIn(); }));
    Settle();
    EXPECT_EQ(logined, 2);
    EXPECT_EQ(LastType(), "visitor");
    EXPECT_NE(UserId(), phone.UserId());
    // Asks the database and not the client, to confirm that the new user id really belongs to a
    // visitor account.
    EXPECT_EQ(server->Query("SELECT kind FROM accounts WHERE user_id = '" + UserId() + "'"),
              std::vector<std::string>{"visitor"});
}

// A request signed for the visitor is refused only after another user has signed in: the
// refusal is about a sign-in that is gone, and signs the new user neither out nor in again.
TEST_F(SignIn, RefusalOfARequestSignedForAnEarlierSignInSignsNobodyOut) {
    FaultServer backend([](const RecordedRequest& r) {
        if (r.path == "/api/auth/visitor") {
            return FaultReply{200, R"({"token_type":"Bearer","access_token":"tv","expires_in":1,"user":{"user_id":"v1"}})"};
        }
        // The refusal is held back by the 400, which leaves room to replace the sign-in while the
        // request is still open.
        if (r.path == "/api/config/get") return FaultReply{401, "{}", 400};
        return FaultReply{404, "{}"};
    });
    Point(backend.Address());
    ASSERT_TRUE(Answered(Await(f.Player(), HttpRequest::authVisitor(""))));
    bool answered = false;
    // The request is started without waiting for it, as Await would return only after the refusal
    // and the sign-in could not change in between.
    asio::co_spawn(f.Player().Io(), HttpRequest::GetOnlineParam("pn", "1"),
                   [&](std::exception_ptr, services::HttpResponse<services::OnlineParamRsp>) { answered = true; });
    // Waiting until the backend has the request fixes the order: it was signed with "tv" before
    // the new user came in.
    ASSERT_TRUE(RunUntil(f.Player(), [&] { return backend.Count("/api/config/get") == 1; }));
    EXPECT_EQ(backend.Requests().back().Header("Authorization"), "Bearer tv");

    LoginRsp user;
    user.access_token = "tu";
    user.user = services::User{};
    user.user->user_id = "u1";
    // OnLoginSuccess is called by hand below, so the kind of sign-in, which a real phone sign-in
    // would record, is set here.
    Settings().SetString(GameManager::LastLoginTypeKey, "phoneLogin");
    logined = 0;
    Game().OnLoginSuccess(user);
    ASSERT_TRUE(RunUntil(f.Player(), [&] { return answered; }));
    Settle();
    EXPECT_EQ(UserId(), "u1");
    EXPECT_EQ(HttpUtils::loginData()->UserId(), "u1") << "the new sign-in still signs requests";
    // One raise for the new user. A sign-out caused by the late refusal would add another, and a
    // visitor sign-in after it one more.
    EXPECT_EQ(logined, 1);
    EXPECT_EQ(LastType(), "phoneLogin");
    // The single request is the one the test made at the start.
    EXPECT_EQ(backend.Count("/api/auth/visitor"), 1u);
}

TEST_F(SignIn, VisitorIdentifierIsStableWithoutAHardwareAddress) {
    auto first = Await(f.Player(), HttpRequest::authVisitor(""));
    ASSERT_TRUE(Answered(first));
    std::string id = Settings().GetString("_identifier_key_", "");
    // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all. Its groups have
    // 8, 4, 4, 4 and 12 digits, so index 14 is the first of the third group, the version: 4 means
    // random.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    auto second = Await(f.Player(), HttpRequest::authVisitor(""));
    ASSERT_TRUE(Answered(second));
    EXPECT_EQ(Settings().GetString("_identifier_key_", ""), id);
    EXPECT_EQ(first->data->UserId(), second->data->UserId()) << "the same identifier reaches the same visitor";
    EXPECT_EQ(LastType(), "visitor");
}

TEST_F(SignIn, VisitorWhoseTokenIsRejectedSignsInAsVisitorAgain) {
    auto visitor = Await(f.Player(), HttpRequest::authVisitor(""));
    ASSERT_TRUE(Answered(visitor));
    logined = 0;
    // Called directly, as if the backend had refused the visitor's token.
    Game().OnLoginFail();
    EXPECT_TRUE(RunUntil(f.Player(), [&] { return logined == 1; }));
    Settle();
    EXPECT_TRUE(SignedIn());
    // A refused user raises logined twice, for the sign-out and for the visitor; a refused visitor
    // raises it once, as there is no signed-out state in between.
    EXPECT_EQ(logined, 1) << "the stored sign-in stays until the new one replaces it";
    EXPECT_EQ(LastType(), "visitor");
}

TEST_F(SignIn, PlatformSessions) {
    services::SessionGoogle google;
    google.Id = 1;
    // The same answer and counter serve both sessions, so calls is set back to 0 before the second
    // one.
    std::optional<services::HttpResponse<LoginRsp>> answer;
    int calls = 0;
    google.sessionCallback = [&](const std::optional<services::HttpResponse<LoginRsp>>& r) {
        ++calls;
        answer = r;
    };
    google.sessionResult =
        R"({"SessionResultCode":11000,"msg":"","sessionInfo":{"sessionId":"1",)"
        R"("token":"desktop-google-id-token-for-tests","name":"A"}})";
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
    // No frame has run since the call: a cancelled sign-in is reported at once and needs no
    // request.
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(answer.has_value()) << "a cancelled answer reaches the screen as none";
    apple.sessionResult = R"({"SessionResultCode":11000,"sessionInfo":{"sessionId":"2","user_id":"apple-1",)"
                          R"("code":"c","user_token":"t","nickName":"Bo"}})";
    // The session that was cancelled can be answered again, and its callback then runs a second
    // time, now with a sign-in.
    Game().onSessionResult(apple);
    ASSERT_TRUE(RunUntil(f.Player(), [&] { return calls == 2; }));
    ASSERT_TRUE(answer && answer->data);
    EXPECT_EQ(answer->data->user->nickname, "Bo");
    // Compared with the count taken before the cancelled try, so one more account means that the
    // cancellation created none.
    EXPECT_EQ(server->Query("SELECT id FROM accounts").size(), before + 1);
    EXPECT_FALSE(log.Has("desktop-google-id-token-for-tests")) << "plugin answers are not logged";
}

// A backend in front of which every token it issued is dead once the test says so: signed
// requests with a dead token get 401, visitor sign-ins get a fresh visitor (or 401, when
// visitors are refused altogether).
class RefusingBackend {
public:
    RefusingBackend()
        : server([this](const RecordedRequest& r) { return Answer(r); }) {}
    FaultReply Answer(const RecordedRequest& r) {
        // Requests are answered on the server's side while the test changes the flags and reads
        // the counters, so each access takes the lock.
        std::lock_guard lock(mutex);
        if (r.path == "/api/auth/visitor") {
            // Counted before it is decided whether to refuse, so refused visitor sign-ins are
            // included; the tests measure how often the client tries.
            ++visitorRequests;
            if (r.HasHeader("Sign")) ++signedVisitorRequests;
        }
        std::string token = r.Header("Authorization");
        // The Sign header marks a signed request. After KillAll each signed request is refused,
        // even a visitor sign-in, whereas an unsigned visitor sign-in gets past this line.
        if (r.HasHeader("Sign") && (killAll || dead.count(token))) return FaultReply{401, R"({"error":"unknown token"})"};
        if (r.path == "/api/auth/visitor") {
            if (refuseVisitors) return FaultReply{401, R"({"error":"no visitors"})"};
            // Numbers are given to accepted sign-ins only: the first is "visitor-1" and the next
            // "visitor-2", which lets a test see which one the client ended up with.
            int n = ++issued;
            return FaultReply{200, R"({"token_type":"Bearer","access_token":"visitor-token-)" + std::to_string(n) +
                                       R"(","expires_in":60,"user":{"user_id":"visitor-)" + std::to_string(n) + R"("}})"};
        }
        return FaultReply{200, R"({"key":"","region":"offline"})"};
    }
    void KillAll() {
        std::lock_guard lock(mutex);
        killAll = true;
    }
    void RefuseVisitors() {
        std::lock_guard lock(mutex);
        refuseVisitors = true;
    }
    void AcceptVisitors() {
        std::lock_guard lock(mutex);
        refuseVisitors = false;
    }
    int Visitors() {
        std::lock_guard lock(mutex);
        return visitorRequests;
    }
    int SignedVisitors() {
        std::lock_guard lock(mutex);
        return signedVisitorRequests;
    }

    std::mutex mutex;
    std::set<std::string> dead;
    bool killAll = false;
    bool refuseVisitors = false;
    int issued = 0;
    int visitorRequests = 0;
    int signedVisitorRequests = 0;
    // Declared last, so the lock, flags and counters exist before the server can call Answer, and
    // the server is gone before they are destroyed.
    FaultServer server;
};

// "A handful at most" over a couple of seconds: a loop makes hundreds.
constexpr int HandfulOfVisitorSignIns = 4;

TEST_F(SignIn, SignOutAfterAccountDeletionSettlesAsAVisitor) {
    auto phone = PhoneSignIn("44 7700900555");
    // The account and its token are now dead on the server, while the client still holds both.
    auto revoked = Await(f.Player(), HttpRequest::revokeAccount());
    ASSERT_TRUE(Answered(revoked));
    // Earlier visitor sign-ins are taken off below, so that only those after the sign-out count.
    auto before = server->Answered("/api/auth/visitor");
    Game().SetLoginData(std::nullopt);
    // Checked before any frame runs: the signing copy must be empty at once, or the visitor
    // sign-in that follows would be signed with the deleted account's token.
    EXPECT_EQ(HttpUtils::loginData(), nullptr) << "the dead token signs nothing after the sign-out";
    // Long enough for a loop of refusals and new sign-ins to show itself; a single wait for idle
    // might end between two tries.
    RunFor(2.5);
    Settle();
    auto visitors = server->Answered("/api/auth/visitor") - before;
    EXPECT_GE(visitors, 1u);
    EXPECT_LE(visitors, std::size_t(HandfulOfVisitorSignIns));
    ASSERT_TRUE(SignedIn());
    EXPECT_EQ(LastType(), "visitor");
    EXPECT_NE(UserId(), phone.UserId());
    EXPECT_EQ(HttpUtils::loginData()->UserId(), UserId());
}

TEST_F(SignIn, SignInEndpointsAcceptAClientStillSigningWithADeletedAccountsToken) {
    PhoneSignIn("44 7700900556");
    auto revoked = Await(f.Player(), HttpRequest::revokeAccount());
    ASSERT_TRUE(Answered(revoked));
    // Unlike the test before, no sign-out happens here, so the dead token goes on signing what is
    // sent next.
    ASSERT_NE(HttpUtils::loginData(), nullptr) << "the signing copy still holds the deleted account's token";
    // Every sign-in goes out signed with the dead token and still succeeds (another number:
    // a number gets one code a minute).
    auto again = PhoneSignIn("44 7700900557");
    EXPECT_FALSE(again.UserId().empty());
    // Each round deletes the account of the round before, so the sign-in that follows is again
    // signed with a token that has just died.
    for (auto* kind : {"google", "apple", "visitor"}) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(Answered(Await(f.Player(), HttpRequest::revokeAccount())));
        std::optional<LoginRsp> signedIn;
        if (std::string(kind) == "google") {
            services::SessionGoogle google;
            auto answer = PlatformSignIn(google, R"({"SessionResultCode":11000,"sessionInfo":{"sessionId":"1",)"
                                                 R"("token":"desktop-google-id-token-for-tests"}})");
            if (answer && answer->data) signedIn = answer->data;
        } else if (std::string(kind) == "apple") {
            services::SessionAppleSign apple;
            auto answer = PlatformSignIn(apple, R"({"SessionResultCode":11000,"sessionInfo":{"sessionId":"2",)"
                                                R"("user_id":"apple-dead","code":"c","user_token":"t1","nickName":"D"}})");
            if (answer && answer->data) signedIn = answer->data;
        } else {
            auto answer = Await(f.Player(), HttpRequest::authVisitor(""));
            if (Answered(answer)) signedIn = *answer->data;
        }
        ASSERT_TRUE(signedIn) << "signed in again after the account was deleted";
        // Makes the new sign-in the current one, which the deletion in the next round depends on.
        Game().OnLoginSuccess(signedIn);
    }
    // Other endpoints still refuse the dead token.
    ASSERT_TRUE(Answered(Await(f.Player(), HttpRequest::revokeAccount())));
    // The deletion just above still had a live token and succeeded; this second one is signed with
    // the same token, now dead, and must be refused.
    auto refused = Await(f.Player(), HttpRequest::revokeAccount());
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->data);
    Settle();
}

TEST_F(SignIn, RejectedTokensLeadToOneFreshVisitorSignInNotALoop) {
    struct Case {
        const char* name;
        const char* lastType; // how the refused sign-in was made
        bool refuseVisitors;  // the backend refuses visitor sign-ins as well
    };
    // The four cases combine the two kinds of refused sign-in with a backend that takes or refuses
    // new visitors.
    for (auto c : {Case{"visitor refused mid-run", "visitor", false}, Case{"user refused mid-run", "phoneLogin", false},
                   Case{"visitor refused mid-run, visitors refused", "visitor", true},
                   Case{"user refused mid-run, visitors refused", "phoneLogin", true}}) {
        SCOPED_TRACE(c.name);
        Game().ResetSignInForTests();
        HttpUtils::SetLoginData(std::nullopt);
        // A new backend for each case, so its counters start at zero and its first visitor is
        // "visitor-1" again.
        RefusingBackend backend;
        Point(backend.server.Address());
        auto first = Await(f.Player(), HttpRequest::authVisitor(""));
        ASSERT_TRUE(Answered(first));
        // Every case begins as a visitor sign-in; changing the recorded kind makes GameManager
        // treat the same token as a user's.
        Settings().SetString(GameManager::LastLoginTypeKey, c.lastType);
        backend.KillAll();
        if (c.refuseVisitors) backend.RefuseVisitors();
        // An ordinary signed request meets the refusal, so the recovery begins the way it would in
        // the middle of a run.
        auto rejected = Await(f.Player(), HttpRequest::GetOnlineParam("pn", "1"));
        ASSERT_TRUE(rejected);
        EXPECT_FALSE(rejected->data.has_value());
        RunFor(2.0);
        Settle();
        // The sign-in that set up the case is not a retry, so one is taken off.
        int retries = backend.Visitors() - 1;
        EXPECT_GE(retries, 1);
        EXPECT_LE(retries, HandfulOfVisitorSignIns);
        EXPECT_EQ(backend.SignedVisitors(), 0) << "a visitor sign-in is never signed with the refused token";
        if (!c.refuseVisitors) {
            // With visitors accepted, one retry is enough, and since the first sign-in was
            // "visitor-1" the client must now be "visitor-2".
            EXPECT_EQ(retries, 1);
            ASSERT_TRUE(SignedIn());
            EXPECT_EQ(UserId(), "visitor-2");
            EXPECT_EQ(LastType(), "visitor");
        }
    }
}

TEST_F(SignIn, AVisitorSignInRefusedAfterASignOutIsRetriedOnlyAfterAnInterval) {
    RefusingBackend backend;
    Point(backend.server.Address());
    ASSERT_TRUE(Answered(Await(f.Player(), HttpRequest::authVisitor(""))));
    backend.RefuseVisitors();
    Game().SetLoginData(std::nullopt);
    // The player's clock must not move here, because advancing it could bring on the timed retry
    // and spoil the count taken next.
    SettleInPlace(1.0);
    int afterSignOut = backend.Visitors();
    EXPECT_LE(afterSignOut - 1, HandfulOfVisitorSignIns);
    EXPECT_FALSE(SignedIn());
    EXPECT_TRUE(log.Has("visitor sign-in held back"));

    // Once the interval has passed, the held sign-in is tried again by itself, once; a
    // refusal in the same interval changes nothing.
    f.Player().Manual()->Advance(GameManager::LoginFailRetrySeconds);
    // With 0 the opening wait is left out: the clock has already been moved past the interval, and
    // the frames only need to run what is now due.
    SettleInPlace(0);
    EXPECT_EQ(backend.Visitors(), afterSignOut + 1);
    // A further refusal right after the retry falls into the new interval. If the count was 2
    // after the sign-out, it is 3 after the first interval, stays 3 here, and becomes 4 after the
    // next one.
    Game().OnLoginFail();
    SettleInPlace(0);
    EXPECT_EQ(backend.Visitors(), afterSignOut + 1);

    // When the backend takes visitors again, the run signs in without a restart.
    backend.AcceptVisitors();
    f.Player().Manual()->Advance(GameManager::LoginFailRetrySeconds);
    SettleInPlace(0);
    EXPECT_EQ(backend.Visitors(), afterSignOut + 2);
    EXPECT_TRUE(SignedIn());
}

TEST_F(SignIn, PlatformSignInsCheckTheirCredentials) {
    struct Case {
        const char* name;
        bool google;
        const char* id;     // Google token or Apple user id
        const char* secret; // Apple user token
        bool accepted;
    };
    // The order matters: the first Apple sign-in records the token that the next two are compared
    // with. The last case uses the text that was just refused, and it is accepted because it
    // belongs to another user who has nothing recorded yet.
    const Case cases[] = {
        {"listed Google identity", true, "desktop-google-id-token-for-tests", "", true},
        {"unlisted Google token", true, "forged-google-token", "", false},
        {"first Apple sign-in records its token", false, "apple-owner", "owner-secret-1", true},
        {"same Apple user, same token", false, "apple-owner", "owner-secret-1", true},
        {"same Apple user, another token", false, "apple-owner", "guessed-secret", false},
        {"another Apple user", false, "apple-other", "guessed-secret", true},
    };
    std::string ownerId;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto accountsBefore = server->Query("SELECT id FROM accounts").size();
        std::optional<services::HttpResponse<LoginRsp>> answer;
        if (c.google) {
            services::SessionGoogle google;
            answer = PlatformSignIn(google, std::string(R"({"SessionResultCode":11000,"sessionInfo":{"sessionId":"1",)") +
                                                R"("token":")" + c.id + R"("}})");
        } else {
            services::SessionAppleSign apple;
            answer = PlatformSignIn(apple, std::string(R"({"SessionResultCode":11000,"sessionInfo":{"sessionId":"2",)") +
                                               R"("user_id":")" + c.id + R"(","code":"c","user_token":")" + c.secret +
                                               R"(","nickName":"N"}})");
        }
        // A refusal still reaches the callback as an answer with an error code, unlike a cancelled
        // sign-in, which brings no value.
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->data.has_value(), c.accepted) << answer->errorCode;
        if (!c.accepted) {
            EXPECT_EQ(answer->errorCode, 11000);
            EXPECT_EQ(server->Query("SELECT id FROM accounts").size(), accountsBefore) << "no account for a refusal";
        }
        if (answer->data && std::string(c.id) == "apple-owner") {
            // The first accepted sign-in fixes the id, and the second must lead to the same
            // account and not to a new one.
            if (ownerId.empty()) ownerId = answer->data->UserId();
            EXPECT_EQ(answer->data->UserId(), ownerId);
        }
    }
    Settle();
    auto stored = server->Query("SELECT salt || digest FROM secrets");
    // The two rows are for "apple-owner" and "apple-other"; the Google sign-ins and the refused
    // Apple try leave none.
    EXPECT_EQ(stored.size(), 2u) << "one recorded token per Apple user";
    // What is stored is a salt and a digest, so the token itself must not be readable in the row.
    for (auto& row : stored) EXPECT_EQ(row.find("owner-secret-1"), std::string::npos);
    for (auto* secret : {"desktop-google-id-token-for-tests", "forged-google-token", "owner-secret-1", "guessed-secret"}) {
        EXPECT_FALSE(log.Has(secret));
        EXPECT_EQ(server->LogText().find(secret), std::string::npos) << "the devserver logs no secret";
    }
}

TEST_F(SignIn, RevokedAccountIsGoneOnTheServer) {
    auto phone = PhoneSignIn("44 7700900123");
    bool result = false;
    // The outcome is given both to the callback and to the awaiting caller, and the test checks
    // that the two agree.
    auto ok = Await(f.Player(), HttpRequest::revokeAccount([&](const services::HttpResponse<services::RevokeAccountRsp>& r) { result = r.data.has_value(); }));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->data);
    EXPECT_TRUE(result);
    // Uses the sign-in data saved before the deletion, as a client that had missed the deletion
    // would.
    auto renewed = Await(f.Player(), HttpRequest::TokenLogin(phone));
    // The refusal may set off a visitor sign-in, which is allowed to finish before the test ends.
    Settle();
    ASSERT_TRUE(renewed);
    EXPECT_FALSE(renewed->data.has_value()) << "the revoked account's token is refused";
}

TEST_F(SignIn, KeyringHoldsTheTokenWhereOneRuns) {
    std::map<std::string, std::string> secrets;
    // Replaces the "no keyring" choice of SetUp, and does so before the sign-in, since that is
    // when the token is saved.
    services::TokenKeyring::SetForTests(std::make_unique<MemoryKeyring>(secrets));
    auto phone = PhoneSignIn("1 5550199");
    ASSERT_EQ(secrets.size(), 1u);
    EXPECT_EQ(secrets.begin()->second, phone.access_token);
    // With a keyring present the settings entry is still written, but the token is left out of it.
    EXPECT_EQ(Stored().find(*phone.access_token), std::string::npos) << "the settings entry holds no token";
    // Reading back joins the two places again: the user comes from the settings entry and the
    // token from the keyring.
    auto cached = Game().GetCachedLoginData();
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->access_token, phone.access_token);
    EXPECT_EQ(cached->UserId(), phone.UserId());
    EXPECT_FALSE(log.Has(*phone.access_token)) << "tokens are never logged";
}

} // namespace
} // namespace parlivo::test

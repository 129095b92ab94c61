// The cloud engine against the loopback stand-in service: recognition with translation,
// the error table, turns, reconnects and synthesis.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <sys/wait.h>
#include <mutex>
#include <thread>

#include <boost/asio/ssl.hpp>

#include "platform/engine/MainThreadDispatcher.h"
#include "data/UserData.h"
#include "platform/Asio.h"
#include "platform/engine/SceneObject.h"
#include "platform/speech/CloudSpeech.h"
#include "platform/speech/SpeechEngine.h"
#include "platform/ui/UICertificate.h"
#include "speech/Translate.h"
#include "support/CloudSpeechStandIn.h"
#include "support/ScopedEnv.h"
#include "support/TestSupport.h"

using namespace parlivo;
using namespace parlivo::platform::speech;
using nlohmann::json;

namespace {

const char* kKey = "0123456789abcdef0123456789abcdef";

// Events of one recognizer, collected from the engine's thread.
struct Events {
    // Guards all the fields below; each handler changes them under it and then notifies, so a
    // waiter cannot miss a change.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<TranslationRecognitionResult> recognizing, recognized;
    int sessionStarted = 0;
    // Empty until a session ends. It also keeps the previous session's value, so a test that
    // starts a second session has to reset it before waiting again.
    std::optional<TranslationRecognitionCanceledEventArgs> canceled;

    // The handlers capture this object, so it has to outlive the recognizer's callbacks. It is
    // attached before recognition starts, otherwise an early event could be lost.
    void Attach(TranslationRecognizer& r) {
        r.Recognizing.Add([this](const TranslationRecognitionEventArgs& e) { Push(recognizing, e.Result); });
        r.Recognized.Add([this](const TranslationRecognitionEventArgs& e) { Push(recognized, e.Result); });
        r.SessionStarted.Add([this](const SessionEventArgs&) {
            std::lock_guard lock(mutex);
            ++sessionStarted;
            changed.notify_all();
        });
        r.Canceled.Add([this](const TranslationRecognitionCanceledEventArgs& e) {
            std::lock_guard lock(mutex);
            canceled = e;
            changed.notify_all();
        });
    }
    // The list is passed by reference and touched only once the lock is held.
    void Push(std::vector<TranslationRecognitionResult>& list, const TranslationRecognitionResult& result) {
        std::lock_guard lock(mutex);
        list.push_back(result);
        changed.notify_all();
    }
    // Waits for the end of any session, not just a failed one: a stream that was closed and fully
    // recognised also ends in Canceled, with the reason EndOfStream. Returns false when the time
    // runs out.
    bool WaitCanceled(int seconds = 20) {
        std::unique_lock lock(mutex);
        // The predicate is tested before the first wait, so a cancellation that came earlier
        // returns at once, and spurious wake-ups are ignored.
        return changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return canceled.has_value(); });
    }
};

// 16 kHz mono with 16-bit samples is 32 bytes per millisecond: 500 ms give 16000 bytes.
std::vector<std::uint8_t> Silence(int ms) { return std::vector<std::uint8_t>(static_cast<std::size_t>(ms) * 32, 0); }

// Keeps the stream and the collected events as members, so a test can close the stream later or
// wait on the events while the recognizer itself stays local to the test.
class CloudRecognition : public ::testing::Test {
protected:
    // The options belong to the whole process; without the reset the next test would still connect
    // to this test's port.
    void TearDown() override { SetCloudOptions({}); }

    // Starts a recognizer on the stand-in after pushing audioMs of audio (and closing the
    // stream when close is set).
    std::shared_ptr<TranslationRecognizer> Start(test::CloudSpeechStandIn& standIn, int audioMs, bool close,
                                                 std::vector<std::string> autoDetect = {}, std::string key = kKey,
                                                 CloudOptions options = {}) {
        if (options.Endpoint.empty()) options.Endpoint = standIn.Endpoint();
        options.TtsEndpoint = standIn.TtsEndpoint();
        SetCloudOptions(options);
        auto config = SpeechTranslationConfig::FromSubscription(key, "westeurope");
        // With detection the first candidate also serves as the configured language.
        config->SetSpeechRecognitionLanguage(autoDetect.empty() ? "en-US" : autoDetect[0]);
        if (autoDetect.empty()) {
            config->AddTargetLanguage("de-DE");
        } else {
            // Each language is translated into the other. The order is reversed, so {"zh-CN",
            // "en-US"} asks for en-US first and zh-CN second, and the request's "to" list shows
            // that order.
            config->AddTargetLanguage(autoDetect[1]);
            config->AddTargetLanguage(autoDetect[0]);
        }
        stream = AudioInputStream::CreatePushStream();
        // All the audio is queued before recognition starts, so how much the service can receive
        // does not depend on timing.
        stream->Write(Silence(audioMs));
        if (close) stream->Close();
        auto audio = AudioConfig::FromStreamInput(stream);
        auto recognizer = autoDetect.empty()
                              ? TranslationRecognizer::FromConfig(config, audio)
                              : TranslationRecognizer::FromConfig(config, AutoDetectSourceLanguageConfig::FromLanguages(autoDetect), audio);
        events.Attach(*recognizer);
        recognizer->StartContinuousRecognitionAsync();
        return recognizer;
    }

    std::shared_ptr<PushAudioInputStream> stream;
    Events events;
};

// Builds one scripted phrase. Its only partial is the first three bytes of the text, so "Good
// morning." is announced as "Goo", and its translation is stored under the service's code "de",
// not the locale "de-DE".
json Utterance(std::string text, std::string translation, int audioMs = 500) {
    json u = json::object();
    u["audioMs"] = audioMs;
    u["partials"] = json::array({text.substr(0, 3)});
    u["text"] = text;
    u["translations"] = json::object();
    u["translations"]["de"] = translation;
    return u;
}

// A turn of the stand-in's script: its utterances and settings (end, closeCode, silent...).
json Turn(std::vector<json> utterances, json settings = json::object()) {
    // An empty list still becomes an empty JSON array, not null; the turns that only close or stay
    // silent depend on that.
    settings["utterances"] = json(utterances);
    return settings;
}

json Script(json settings, std::vector<json> turns) {
    // A {} argument arrives here as a null value, not as an empty object.
    if (settings.is_null()) settings = json::object();
    settings["turns"] = json(turns);
    return settings;
}

// The plain case from start to end: two phrases of 500 and 700 ms fit into 1500 ms of audio, and
// the closed stream ends the session. The first half checks the events, the second what was sent
// to the service.
TEST_F(CloudRecognition, FromToSessionGivesPartialsFinalsAndTranslationsAndEndsWithTheStream) {
    test::CloudSpeechStandIn standIn(Script({{"key", kKey}}, {Turn({Utterance("Hello there.", "Hallo."),
                                                                  Utterance("Good morning.", "Guten Morgen.", 700)})}));
    auto recognizer = Start(standIn, 1500, true);
    ASSERT_TRUE(events.WaitCanceled());
    recognizer->StopContinuousRecognition();
    EXPECT_EQ(events.canceled->Reason, CancellationReason::EndOfStream) << events.canceled->ErrorDetails;
    EXPECT_EQ(events.sessionStarted, 1);
    ASSERT_EQ(events.recognized.size(), 2u);
    EXPECT_EQ(events.recognized[0].Reason, ResultReason::TranslatedSpeech);
    EXPECT_EQ(events.recognized[0].Text, "Hello there.");
    ASSERT_NE(events.recognized[0].Translation("de-DE"), nullptr);
    EXPECT_EQ(*events.recognized[0].Translation("de-DE"), "Hallo.");
    EXPECT_EQ(*events.recognized[1].Translation("de-DE"), "Guten Morgen.");
    // The second phrase starts where the first one ended: 500 ms at 10000 ticks of 100 ns each, or
    // 5000000 ticks.
    EXPECT_EQ(events.recognized[1].OffsetInTicks, 500u * 10000);
    ASSERT_EQ(events.recognizing.size(), 2u);
    EXPECT_EQ(events.recognizing[0].Reason, ResultReason::TranslatingSpeech);
    EXPECT_EQ(events.recognizing[1].Text, "Goo");

    EXPECT_EQ(standIn.Problems(), std::vector<std::string>{});
    auto connections = standIn.Connections();
    ASSERT_EQ(connections.size(), 1u);
    auto& c = connections[0];
    EXPECT_NE(c.target.find("from=en-US"), std::string::npos) << c.target;
    EXPECT_NE(c.target.find("to=de"), std::string::npos) << c.target;
    EXPECT_EQ(c.keyHeader, kKey);
    // The whole stream was sent, including the 300 ms after the last phrase: 1500 ms at 32 bytes
    // make 48000 bytes.
    EXPECT_EQ(c.audioBytes, 1500u * 32);
    EXPECT_TRUE(c.endOfStream);
    ASSERT_EQ(c.contexts.size(), 1u);
    EXPECT_EQ(c.contexts[0]["phraseDetection"]["language"], "en-US");
    // The locale de-DE has become the service's code de, both here and in the query above.
    EXPECT_EQ(c.contexts[0]["translation"]["targetLanguages"], json::array({"de"}));
    // The language detection block belongs only to sessions with several candidate languages.
    EXPECT_FALSE(c.contexts[0].contains("languageId"));
}

// Runs one session with a fetched token and one with the key itself, and searches the log of each
// for the secret.
TEST_F(CloudRecognition, TokenAuthorizationFetchesATokenWithTheKeyAndKeepsTheKeyOutOfTheLog) {
    test::CloudSpeechStandIn standIn(Script({{"key", kKey}}, {Turn({Utterance("Hello there.", "Hallo.")})}));
    test::LogCapture log;
    CloudOptions options;
    options.UseToken = true;
    options.TokenEndpoint = "http://127.0.0.1:" + std::to_string(standIn.Port()) + "/sts/v1.0/issueToken";
    auto recognizer = Start(standIn, 800, true, {}, kKey, options);
    ASSERT_TRUE(events.WaitCanceled());
    recognizer->StopContinuousRecognition();
    EXPECT_EQ(events.canceled->Reason, CancellationReason::EndOfStream) << events.canceled->ErrorDetails;
    ASSERT_EQ(events.recognized.size(), 1u);
    auto c = standIn.Connections().at(0);
    // The token contains the key, which proves that the key was used to fetch it. It also makes
    // the token a secret, so the log is searched for both.
    EXPECT_EQ(c.authorization, std::string("Bearer token-for-") + kKey);
    EXPECT_TRUE(c.keyHeader.empty()) << "with a token the key itself is not sent to the socket";
    EXPECT_TRUE(log.Has("cloud recognition connecting"));
    for (auto& line : log.Lines()) {
        EXPECT_EQ(line.find(kKey), std::string::npos) << line;
        EXPECT_EQ(line.find("token-for-"), std::string::npos) << line;
    }

    // With the key itself, the key goes as a header and in the query, and the log masks it.
    test::LogCapture keyLog;
    {
        // The first session's cancellation has to be cleared, or the next wait would return before
        // the second session has done anything.
        std::lock_guard lock(events.mutex);
        events.canceled.reset();
    }
    // Started with default options, which replace the token settings of the first session.
    auto second = Start(standIn, 800, true);
    ASSERT_TRUE(events.WaitCanceled());
    second->StopContinuousRecognition();
    auto byKey = standIn.Connections().back();
    EXPECT_EQ(byKey.keyHeader, kKey);
    EXPECT_NE(byKey.target.find(std::string("Ocp-Apim-Subscription-Key=") + kKey), std::string::npos) << byKey.target;
    EXPECT_TRUE(keyLog.Has("Ocp-Apim-Subscription-Key=***"));
    for (auto& line : keyLog.Lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

// A session with two candidate languages: each phrase carries the language it was detected in, and
// translations are looked up by app locale although the service sends its own codes.
TEST_F(CloudRecognition, BilingualSessionDetectsEachLanguageAndMapsServiceCodes) {
    auto chinese = json::parse(R"({"audioMs": 500, "language": "zh-CN", "text": "你好。",
                                   "translations": {"en": "Hello.", "zh-Hans": "你好。"}})");
    // This phrase comes in the service's other message form, so one session covers both.
    auto english = json::parse(R"({"audioMs": 500, "language": "en-US", "text": "Thank you.",
                                   "translations": {"en": "Thank you.", "zh-Hans": "谢谢。"}, "form": "response"})");
    test::CloudSpeechStandIn standIn(Script({}, {Turn({chinese, english})}));
    auto recognizer = Start(standIn, 1000, true, {"zh-CN", "en-US"});
    ASSERT_TRUE(events.WaitCanceled());
    recognizer->StopContinuousRecognition();
    EXPECT_EQ(events.canceled->Reason, CancellationReason::EndOfStream) << events.canceled->ErrorDetails;
    ASSERT_EQ(events.recognized.size(), 2u);
    EXPECT_EQ(events.recognized[0].Language, "zh-CN");
    EXPECT_EQ(*events.recognized[0].Translation("en-US"), "Hello.");
    EXPECT_EQ(*events.recognized[0].Translation("zh-CN"), "你好。");
    EXPECT_EQ(events.recognized[1].Language, "en-US");
    EXPECT_EQ(events.recognized[1].Text, "Thank you.");
    EXPECT_EQ(*events.recognized[1].Translation("zh-CN"), "谢谢。");

    EXPECT_EQ(standIn.Problems(), std::vector<std::string>{});
    auto c = standIn.Connections().at(0);
    // With detection the source language in the query stays empty; the candidates go into the
    // context message instead.
    EXPECT_NE(c.target.find("from=&"), std::string::npos) << c.target;
    // %2C is the encoded comma between the two target codes.
    EXPECT_NE(c.target.find("to=en%2Czh-Hans"), std::string::npos) << c.target;
    auto& context = c.contexts.at(0);
    EXPECT_FALSE(context["phraseDetection"].contains("language"));
    EXPECT_EQ(context["languageId"]["languages"], json::array({"zh-CN", "en-US"}));
    EXPECT_EQ(context["languageId"]["mode"], "DetectContinuous");
}

// A turn.end from the service closes only the turn. The session has to open another by itself and
// keep its position in the stream.
TEST_F(CloudRecognition, TurnEndInContinuousModeStartsANewTurn) {
    test::CloudSpeechStandIn standIn(Script({}, {Turn({Utterance("One.", "Eins.")}, {{"end", "turn.end"}}),
                                                 Turn({Utterance("Two.", "Zwei.")})}));
    // The stream stays open, so the end of the audio cannot be what ends the first turn.
    auto recognizer = Start(standIn, 1000, false);
    {
        std::unique_lock lock(events.mutex);
        ASSERT_TRUE(events.changed.wait_for(lock, std::chrono::seconds(20), [&] { return events.recognized.size() >= 2; }));
    }
    EXPECT_EQ(events.recognized[1].Text, "Two.");
    // The second turn's offsets continue the stream: its audio began where the first phrase ended.
    EXPECT_EQ(events.recognized[1].OffsetInTicks, 500u * 10000);
    // Only now may the session end, and it has to do so with EndOfStream.
    stream->Close();
    ASSERT_TRUE(events.WaitCanceled());
    EXPECT_EQ(events.canceled->Reason, CancellationReason::EndOfStream);
    recognizer->StopContinuousRecognition();
    auto c = standIn.Connections().at(0);
    // At least two, because the session can open further turns before the stream is closed.
    ASSERT_GE(c.requestIds.size(), 2u);
    // Each turn needs a request id of its own, otherwise answers could not be told apart by turn.
    EXPECT_NE(c.requestIds[0], c.requestIds[1]);
    EXPECT_EQ(standIn.Problems(), std::vector<std::string>{});
}

// The connection is closed after the first phrase, in the middle of the audio. The engine has to
// connect again, send what no phrase has covered yet and carry on with the offsets.
TEST_F(CloudRecognition, ReconnectReplaysTheAudioNotYetAcknowledged) {
    // 1011 is the WebSocket code for an internal server error; here it leads to a new connection
    // rather than to the end of the session.
    test::CloudSpeechStandIn standIn(Script({}, {Turn({Utterance("One.", "Eins.")}, {{"end", "close"}, {"closeCode", 1011}}),
                                                 Turn({Utterance("Two.", "Zwei.")})}));
    auto recognizer = Start(standIn, 1500, true);
    ASSERT_TRUE(events.WaitCanceled());
    recognizer->StopContinuousRecognition();
    EXPECT_EQ(events.canceled->Reason, CancellationReason::EndOfStream) << events.canceled->ErrorDetails;
    ASSERT_EQ(events.recognized.size(), 2u);
    // The new connection starts counting from zero, so the 500 ms already recognised have to be
    // added back.
    EXPECT_EQ(events.recognized[1].OffsetInTicks, 500u * 10000);
    auto connections = standIn.Connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[1].audioBytes, 1000u * 32); // everything after the first phrase, again
    // The reconnect stays hidden from the application, which sees one session only.
    EXPECT_EQ(events.sessionStarted, 1);
}

// One row of the error table: the script that provokes the failure, the key to use, the expected
// code and a text that has to occur somewhere in the details.
struct ErrorCase {
    const char* name;
    json script;
    std::string key;
    CancellationErrorCode code;
    std::string details;
    bool refusedPort = false;
};

// Combines the recognition fixture with the table row, so every row also gets the reset of the
// options.
class CloudErrors : public CloudRecognition, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(CloudErrors, EndInACancellationWithTheServiceWording) {
    auto& p = GetParam();
    test::CloudSpeechStandIn standIn(p.script);
    CloudOptions options;
    // Short limits let the silent and the repeatedly closed sessions give up quickly. One
    // reconnect is allowed, which is the number quoted in "gave up after 1 reconnects".
    options.TurnTimeoutMs = 300;
    options.MaxReconnects = 1;
    // 65536 bytes, below the 100000 bytes that the oversized row sends.
    options.MaxMessageBytes = 64 * 1024;
    std::shared_ptr<TranslationRecognizer> recognizer;
    if (p.refusedPort) {
        // This branch builds the recognizer itself and pushes no audio, since the connection is
        // refused before any could be sent.
        options.Endpoint = "ws://127.0.0.1:1/stt/speech/universal/v2";
        SetCloudOptions(options);
        auto config = SpeechTranslationConfig::FromSubscription(p.key, "westeurope");
        config->SetSpeechRecognitionLanguage("en-US");
        recognizer = TranslationRecognizer::FromConfig(config, AudioConfig::FromStreamInput(AudioInputStream::CreatePushStream()));
        events.Attach(*recognizer);
        recognizer->StartContinuousRecognitionAsync();
    } else {
        recognizer = Start(standIn, 1000, false, {}, p.key, options);
    }
    ASSERT_TRUE(events.WaitCanceled());
    recognizer->StopContinuousRecognition();
    EXPECT_EQ(events.canceled->Reason, CancellationReason::Error);
    EXPECT_EQ(events.canceled->ErrorCode, p.code) << events.canceled->ErrorDetails;
    EXPECT_NE(events.canceled->ErrorDetails.find(p.details), std::string::npos) << events.canceled->ErrorDetails;
    // Error details are shown to users and written to logs, so the key must not appear in them.
    EXPECT_EQ(events.canceled->ErrorDetails.find(kKey), std::string::npos);
    // Here only the translation failed, so the recognised text has to be delivered first, as
    // RecognizedSpeech rather than TranslatedSpeech.
    if (std::string(p.name) == "TranslationError") {
        ASSERT_EQ(events.recognized.size(), 1u); // the recognised text before the cancellation
        EXPECT_EQ(events.recognized[0].Reason, ResultReason::RecognizedSpeech);
        EXPECT_EQ(events.recognized[0].Text, "Hi.");
    }
}

// A turn without phrases that the service ends by closing the socket with the given code and
// reason.
json CloseTurn(int code, std::string reason) {
    return Script({}, {Turn({}, {{"end", "close"}, {"closeCode", code}, {"closeReason", reason}})});
}

// The close codes differ in effect: 1007 and 4000 end the session with the service's own reason,
// while 1011 is tried again until the reconnects are used up. The row names become part of the
// test names, so they have to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, CloudErrors,
    ::testing::Values(
        ErrorCase{"WrongKey", Script({{"key", kKey}}, {}), "ffffffffffffffffffffffffffffffff", CancellationErrorCode::AuthenticationFailure,
                  "Unable to contact server. StatusCode: 401"},
        ErrorCase{"Forbidden", Script({{"openStatus", 403}}, {}), kKey, CancellationErrorCode::Forbidden, "Unable to contact server. StatusCode: 403"},
        ErrorCase{"InvalidAudio", CloseTurn(1007, "Invalid audio format"), kKey, CancellationErrorCode::BadRequest,
                  "Invalid audio format websocket error code: 1007"},
        ErrorCase{"ServiceClose4000", CloseTurn(4000, "Quota exceeded"), kKey, CancellationErrorCode::ServiceError,
                  "Quota exceeded websocket error code: 4000"},
        ErrorCase{"FailedOpen", Script({}, {}), kKey, CancellationErrorCode::ConnectionFailure, "Unable to contact server. StatusCode: 0", true},
        ErrorCase{"TranslationError",
                  Script({}, {Turn({json::parse(R"({"audioMs": 300, "text": "Hi.", "translationStatus": "Error",
                                                  "failureReason": "Translation service unavailable"})")})}),
                  kKey, CancellationErrorCode::ServiceError, "Translation request failed: Translation service unavailable"},
        ErrorCase{"RecognitionError", Script({}, {Turn({json::parse(R"({"audioMs": 300, "status": "Error"})")})}), kKey,
                  CancellationErrorCode::ServiceError, "(Error)"},
        ErrorCase{"SilentServer", Script({}, {Turn({}, {{"silent", true}})}), kKey, CancellationErrorCode::ConnectionFailure,
                  "gave up after 1 reconnects"},
        ErrorCase{"MalformedFrame", Script({}, {Turn({}, {{"end", "malformed"}})}), kKey,
                  CancellationErrorCode::ServiceError, "malformed message"},
        ErrorCase{"OversizedMessage", Script({}, {Turn({}, {{"end", "oversized"}, {"oversizedBytes", 100000}})}), kKey,
                  CancellationErrorCode::ServiceError, "websocket error code: 1009"},
        ErrorCase{"ClosedMidTurnTooOften", CloseTurn(1011, "Internal error"), kKey, CancellationErrorCode::ConnectionFailure,
                  "gave up after 1 reconnects"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// --- the socket over TLS ------------------------------------------------------------------

using tcp = asio::ip::tcp;

// A wss:// front for the stand-in: TLS with a self-signed certificate for 127.0.0.1 on a
// port of its own, the bytes passed on to the stand-in's plain port.
class TlsFront {
public:
    // Everything is ready before the constructor returns: the socket already listens, so the
    // endpoint is known and a client may connect even before the thread has accepted anything.
    TlsFront(int backendPort, const platform::ui::UICertificate& certificate) : _backendPort(backendPort) {
        _tls.use_certificate_chain(asio::buffer(certificate.certPem));
        _tls.use_private_key(asio::buffer(certificate.keyPem), asio::ssl::context::pem);
        _acceptor.open(tcp::v4());
        // Port 0 lets the system choose a free port, which Endpoint() reads back.
        _acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
        _acceptor.listen();
        // Spawned before the thread starts, because run() returns at once on a context that has no
        // work.
        asio::co_spawn(_io, Accept(), asio::detached);
        _thread = std::thread([this] { _io.run(); });
    }
    // Stopping first is what lets run() return; the accept loop never ends by itself, so a join
    // alone would wait forever.
    ~TlsFront() {
        _io.stop();
        _thread.join();
    }
    std::string Endpoint() const {
        return "wss://127.0.0.1:" + std::to_string(_acceptor.local_endpoint().port()) + "/stt/speech/universal/v2";
    }
    // Counts completed handshakes only. It is raised on the front's thread and read by the test,
    // hence the atomic.
    int Handshakes() const { return _handshakes; }

private:
    asio::awaitable<void> Accept() {
        while (true) {
            boost::system::error_code ec;
            auto socket = co_await _acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            // Every connection gets its own coroutine, so a slow handshake does not hold up the
            // next accept.
            asio::co_spawn(_io, Serve(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> Serve(tcp::socket socket) {
        // Shared, because the two copying directions run as separate coroutines and either may
        // finish last.
        auto tls = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), _tls);
        boost::system::error_code ec;
        co_await tls->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        ++_handshakes;
        auto plain = std::make_shared<tcp::socket>(_io);
        co_await plain->async_connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(_backendPort)},
                                      asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // One direction runs on its own while this coroutine takes the other; done one after the
        // other, the first would block a socket where both sides talk.
        asio::co_spawn(_io, Copy(tls, plain), asio::detached);
        co_await Copy(plain, tls);
    }
    // Copies until either side ends, then closes both.
    template <class From, class To>
    static asio::awaitable<void> Copy(std::shared_ptr<From> from, std::shared_ptr<To> to) {
        // The buffer is part of the coroutine's frame and so stays valid while a read or write is
        // pending.
        std::array<char, 16384> buffer;
        boost::system::error_code ec;
        while (!ec) {
            // The end of the stream also arrives as an error code, which ends the loop like any
            // other failure.
            auto n = co_await from->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) co_await asio::async_write(*to, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, ec));
        }
        // lowest_layer() gives the TCP socket for a TLS stream and a plain socket alike. Closing
        // both makes the other direction's pending read fail, so it ends too; the overload with an
        // error code does not throw when a socket is already closed.
        from->lowest_layer().close(ec);
        to->lowest_layer().close(ec);
    }

    int _backendPort;
    asio::ssl::context _tls{asio::ssl::context::tls_server};
    // Has to be declared before the acceptor, which is constructed from it.
    asio::io_context _io;
    tcp::acceptor _acceptor{_io};
    std::atomic<int> _handshakes{0};
    std::thread _thread;
};

class SecureCloudRecognition : public CloudRecognition {
protected:
    void SetUp() override {
        auto made = platform::ui::UICertificate::Ensure(dir.Path(), "127.0.0.1");
        ASSERT_TRUE(made) << made.ErrorText();
        certificate = *made;
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before anything reads it.
        std::ofstream(dir.Path() / "trusted.pem") << certificate.certPem;
    }
    // OpenSSL's default trust store, which the recognizer uses, with the front's certificate
    // in it (or without it).
    void Trust(bool trusted) {
        // none.pem is never written, so the untrusted case points at a file that does not exist.
        // This has to be set before the session starts, since OpenSSL reads the variables when it
        // loads its default store.
        env.Set("SSL_CERT_FILE", (dir.Path() / (trusted ? "trusted.pem" : "none.pem")).string());
        // The directory is replaced as well, otherwise the system's own certificates would still
        // be consulted.
        env.Set("SSL_CERT_DIR", dir.Path().string());
    }
    test::TempDir dir;
    platform::ui::UICertificate certificate;
    test::ScopedEnv env;
};

// The same session as over the plain socket, but through the front.
TEST_F(SecureCloudRecognition, SessionRunsOverTlsWithTheServiceCertificateChecked) {
    test::CloudSpeechStandIn standIn(Script({{"key", kKey}}, {Turn({Utterance("Hello there.", "Hallo.")})}));
    TlsFront front(standIn.Port(), certificate);
    Trust(true);
    CloudOptions options;
    options.Endpoint = front.Endpoint();
    auto recognizer = Start(standIn, 800, true, {}, kKey, options);
    ASSERT_TRUE(events.WaitCanceled());
    recognizer->StopContinuousRecognition();
    EXPECT_EQ(events.canceled->Reason, CancellationReason::EndOfStream) << events.canceled->ErrorDetails;
    ASSERT_EQ(events.recognized.size(), 1u);
    EXPECT_EQ(*events.recognized[0].Translation("de-DE"), "Hallo.");
    // Shows that the session really went through TLS, and over a single connection.
    EXPECT_EQ(front.Handshakes(), 1);
    ASSERT_EQ(standIn.Connections().size(), 1u);
    EXPECT_EQ(standIn.Connections()[0].keyHeader, kKey);
    EXPECT_EQ(standIn.Problems(), std::vector<std::string>{});
}

// The certificate check has to fail before the upgrade request, because that request carries the
// key.
TEST_F(SecureCloudRecognition, UntrustedCertificateEndsTheSessionBeforeAnythingIsSent) {
    test::CloudSpeechStandIn standIn(Script({{"key", kKey}}, {Turn({Utterance("Hello there.", "Hallo.")})}));
    TlsFront front(standIn.Port(), certificate);
    Trust(false);
    CloudOptions options;
    options.Endpoint = front.Endpoint();
    // Without this the engine would try again and the failure would be reported only after the
    // last attempt.
    options.MaxReconnects = 0;
    auto recognizer = Start(standIn, 800, true, {}, kKey, options);
    ASSERT_TRUE(events.WaitCanceled());
    recognizer->StopContinuousRecognition();
    EXPECT_EQ(events.canceled->ErrorCode, CancellationErrorCode::ConnectionFailure);
    // The wording is OpenSSL's own, passed through to the details.
    EXPECT_NE(events.canceled->ErrorDetails.find("certificate verify failed"), std::string::npos) << events.canceled->ErrorDetails;
    EXPECT_EQ(front.Handshakes(), 0);
    // No connection reached the service, so neither the key nor any audio left the client.
    EXPECT_TRUE(standIn.Connections().empty());
}

// The TCP connection succeeds but the handshake gets no answer, so the time limit on opening has
// to cover the handshake and not just the connect.
TEST_F(SecureCloudRecognition, ServerSilentDuringTheTlsHandshakeTimesTheOpenOut) {
    test::CloudSpeechStandIn standIn(Script({}, {}));
    // Connections wait in the backlog of a socket that never answers.
    asio::io_context io;
    // Binding and listening are enough for the system to complete the connection; the context is
    // never run and nothing is accepted.
    tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    Trust(true);
    CloudOptions options;
    options.Endpoint = "wss://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/stt/speech/universal/v2";
    options.OpenTimeoutMs = 300;
    options.MaxReconnects = 0;
    auto before = std::chrono::steady_clock::now();
    auto recognizer = Start(standIn, 800, true, {}, kKey, options);
    ASSERT_TRUE(events.WaitCanceled());
    recognizer->StopContinuousRecognition();
    // A wide margin over the 300 ms limit, for slow machines, that still fails if the open hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(events.canceled->ErrorCode, CancellationErrorCode::ConnectionFailure);
    EXPECT_NE(events.canceled->ErrorDetails.find("connection timed out"), std::string::npos) << events.canceled->ErrorDetails;
}

// Something the engine does not know comes after the first phrase; the session has to carry on and
// deliver the second phrase as well.
TEST_F(CloudRecognition, UnknownServerMessagesAreIgnored) {
    test::CloudSpeechStandIn standIn(Script({}, {Turn({Utterance("One.", "Eins.")}, {{"end", "unknown"}}),
                                                 Turn({Utterance("Two.", "Zwei.")})}));
    // 1200 ms cover both phrases of 500 ms, and the stream stays open until both have arrived.
    auto recognizer = Start(standIn, 1200, false);
    {
        std::unique_lock lock(events.mutex);
        ASSERT_TRUE(events.changed.wait_for(lock, std::chrono::seconds(20), [&] { return events.recognized.size() >= 2; }));
    }
    stream->Close();
    ASSERT_TRUE(events.WaitCanceled());
    recognizer->StopContinuousRecognition();
    EXPECT_EQ(events.canceled->Reason, CancellationReason::EndOfStream) << events.canceled->ErrorDetails;
    EXPECT_EQ(events.recognized.size(), 2u);
}

// The service accepts the session and then says nothing, so a stop that waited for an answer would
// hang.
TEST_F(CloudRecognition, StopEndsASessionOnASilentServerAtOnce) {
    test::CloudSpeechStandIn standIn(Script({}, {Turn({}, {{"silent", true}})}));
    auto recognizer = Start(standIn, 500, false);
    {
        std::unique_lock lock(events.mutex);
        // Waiting for the start makes sure the stop meets an open session and not one that is
        // still connecting.
        ASSERT_TRUE(events.changed.wait_for(lock, std::chrono::seconds(10), [&] { return events.sessionStarted == 1; }));
    }
    auto before = std::chrono::steady_clock::now();
    recognizer->StopContinuousRecognition();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    // Stopping on request is not a cancellation, so no such event may follow.
    EXPECT_FALSE(events.canceled.has_value());
}

// --- synthesis ------------------------------------------------------------------------

struct Collector : PushAudioOutputStreamCallback {
    std::mutex mutex;
    std::string bytes;
    // Returns the full size, meaning that all the bytes were taken. The lock covers calls from a
    // thread other than the test's.
    std::uint32_t Write(std::span<const std::uint8_t> data) override {
        std::lock_guard lock(mutex);
        bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
        return static_cast<std::uint32_t>(data.size());
    }
};

// Builds a synthesizer whose audio lands in the collector, so the bytes received can be compared
// with what the service sent.
class CloudSynthesis : public ::testing::Test {
protected:
    void TearDown() override { SetCloudOptions({}); }
    std::shared_ptr<SpeechSynthesizer> Make(test::CloudSpeechStandIn& standIn) {
        CloudOptions options;
        options.TtsEndpoint = standIn.TtsEndpoint();
        SetCloudOptions(options);
        auto config = SpeechConfig::FromSubscription(kKey, "westeurope");
        config->SetSpeechSynthesisOutputFormat(SpeechSynthesisOutputFormat::Raw24Khz16BitMonoPcm);
        return SpeechSynthesizer::FromConfig(config, AudioConfig::FromStreamOutput(AudioOutputStream::CreatePushStream(collector)));
    }
    // Shared with the output stream, which may still write to it while the test holds it.
    std::shared_ptr<Collector> collector = std::make_shared<Collector>();
};

// Contains attributes, a break and text on both sides of it, so a change made on the way to the
// service would show in the comparison.
const char* kSsml = "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'>"
                    "<voice name='de-DE-KatjaNeural'><prosody rate='1%' volume='x-loud'>Hallo<break time='20ms'/>Welt</prosody></voice></speak>";

TEST_F(CloudSynthesis, SsmlReturnsTheServiceAudio) {
    test::CloudSpeechStandIn standIn(json::parse(R"({"synthesis": {"audioMs": 250}})"));
    auto synthesizer = Make(standIn);
    auto result = synthesizer->SpeakSsml(kSsml);
    ASSERT_EQ(result.Reason, ResultReason::SynthesizingAudioCompleted) << result.ErrorDetails;
    // Compared byte for byte: a lost, doubled or reordered block would be noticed even if the
    // length were right.
    EXPECT_EQ(collector->bytes, test::CloudSpeechStandIn::ToneBytes(250));
    // 250 ms at 10000 ticks each are 2500000 ticks.
    EXPECT_EQ(result.AudioDurationInTicks, 250u * 10000);
    auto syntheses = standIn.Syntheses();
    ASSERT_EQ(syntheses.size(), 1u);
    EXPECT_EQ(syntheses[0].ssml, kSsml);
    EXPECT_EQ(syntheses[0].outputFormat, "raw-24khz-16bit-mono-pcm");
    EXPECT_EQ(syntheses[0].keyHeader, kKey);
    EXPECT_EQ(standIn.Problems(), std::vector<std::string>{});
}

// Each HTTP status has to become its own error code, so that a caller can tell a wrong key from
// too many requests or a service that is down.
TEST_F(CloudSynthesis, ErrorStatusesGiveACanceledResultWithDetails) {
    struct Case {
        int status;
        CancellationErrorCode code;
    };
    for (auto c : {Case{429, CancellationErrorCode::TooManyRequests}, Case{401, CancellationErrorCode::AuthenticationFailure},
                   Case{400, CancellationErrorCode::BadRequest}, Case{503, CancellationErrorCode::ServiceUnavailable}}) {
        auto script = json::parse(R"({"synthesis": {"body": "Too many requests, slow down"}})");
        script["synthesis"]["status"] = c.status;
        test::CloudSpeechStandIn standIn(script);
        auto result = Make(standIn)->SpeakSsml(kSsml);
        EXPECT_EQ(result.Reason, ResultReason::Canceled) << c.status;
        auto details = SpeechSynthesisCancellationDetails::FromResult(result);
        EXPECT_EQ(details.Reason, CancellationReason::Error);
        EXPECT_EQ(details.ErrorCode, c.code) << c.status;
        EXPECT_NE(details.ErrorDetails.find("StatusCode: " + std::to_string(c.status)), std::string::npos) << details.ErrorDetails;
        // The answer has a text body, which must not reach the audio output. The collector is
        // shared by all rounds, so this also covers the earlier ones.
        EXPECT_TRUE(collector->bytes.empty());
    }
}

TEST_F(CloudSynthesis, StopSpeakingCancelsARequestInFlight) {
    // The answer would come after 30 s: a stop that takes some seconds on a busy machine is
    // still no wait for it.
    test::CloudSpeechStandIn standIn(json::parse(R"({"synthesis": {"delayMs": 30000}})"));
    auto synthesizer = Make(standIn);
    std::optional<SpeechSynthesisResult> result;
    // SpeakSsml blocks until the answer or the stop, so it needs a thread of its own.
    std::thread speaker([&] { result = synthesizer->SpeakSsml(kSsml); });
    while (standIn.Syntheses().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Measured only after the request has arrived at the service, so the stop really interrupts
    // one in flight.
    auto before = std::chrono::steady_clock::now();
    synthesizer->StopSpeaking();
    // The result is written by the other thread and may be read only after this join.
    speaker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(15));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->Reason, ResultReason::Canceled);
    // A stop by the user has to be distinguishable from a failure of the service.
    EXPECT_EQ(result->CancelReason, CancellationReason::CancelledByUser);
}

// --- endpoints, codes, secrets ----------------------------------------------------------

TEST(CloudEndpoints, UnencryptedOnlyOnLoopbackAndRegionHosts) {
    struct Case {
        const char* url;
        bool accepted;
    };
    // Encrypted addresses may go to any host, plain ones only to this machine. The host has to be
    // compared as a whole: "127.0.0.1.example.org" merely begins like a loopback address. User
    // information before the host is refused even on loopback.
    for (auto c : {Case{"ws://127.0.0.1:9/x", true}, Case{"http://localhost:80/y", true}, Case{"ws://[::1]:9/", true},
                   Case{"wss://speech.example.org/stt", true}, Case{"ws://192.168.1.4/stt", false},
                   Case{"http://speech.example.org/tts", false}, Case{"ws://127.0.0.1.example.org/", false},
                   Case{"ftp://127.0.0.1/", false}, Case{"ws://user@127.0.0.1/", false}}) {
        auto endpoint = ParseEndpoint(c.url);
        EXPECT_EQ(bool(endpoint), c.accepted) << c.url << " " << endpoint.ErrorText();
    }
    // The region decides the domain as well as the host name: the Chinese and the US government
    // regions belong to separate clouds with their own domains.
    EXPECT_EQ(TranslationEndpointForRegion("westeurope"), "wss://westeurope.stt.speech.microsoft.com/stt/speech/universal/v2");
    EXPECT_EQ(TranslationEndpointForRegion("chinaeast2"), "wss://chinaeast2.stt.speech.azure.cn/stt/speech/universal/v2");
    EXPECT_EQ(TtsEndpointForRegion("usgovvirginia"), "https://usgovvirginia.tts.speech.azure.us/cognitiveservices/v1");
    // Only the value of the key is replaced, up to the next "&", so the rest of the address stays
    // readable in the log.
    EXPECT_EQ(MaskSecrets("wss://h/p?from=en-US&Ocp-Apim-Subscription-Key=abc&X-ConnectionId=1"),
              "wss://h/p?from=en-US&Ocp-Apim-Subscription-Key=***&X-ConnectionId=1");
}

// What the engine writes it has to read back unchanged, in the text form and in the binary form.
// Frames that break the format give a failed parse rather than a message with gaps.
TEST(CloudFraming, MessagesRoundTripAndMalformedFramesAreRefused) {
    auto text = ParseTextMessage(TextMessage("speech.context", "ABCDEF0123456789ABCDEF0123456789", "application/json", "{\"a\":1}"));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->Header("path"), "speech.context");
    EXPECT_EQ(text->Header("x-requestid"), "ABCDEF0123456789ABCDEF0123456789");
    EXPECT_EQ(text->body, "{\"a\":1}");
    // 24 characters fit an ISO 8601 time in UTC with milliseconds.
    EXPECT_EQ(text->Header("x-timestamp").size(), 24u) << text->Header("x-timestamp");
    auto binary = ParseBinaryMessage(BinaryMessage("audio", "ABCDEF0123456789ABCDEF0123456789", "audio/x-wav", WavHeader()));
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->Header("content-type"), "audio/x-wav");
    // 44 bytes are a plain WAV header with no samples after it.
    EXPECT_EQ(binary->body.size(), 44u);
    EXPECT_EQ(binary->body.substr(0, 4), "RIFF");
    // In order: nothing at all, no blank line after the headers, a header without a colon, headers
    // without a Path, and a header with an empty name.
    for (std::string bad : {std::string(), std::string("no headers at all"), std::string("Path turn.end\r\n\r\n{}"),
                            std::string("X-RequestId: 1\r\n\r\n{}"), std::string(": empty name\r\n\r\n")}) {
        EXPECT_FALSE(ParseTextMessage(bad)) << bad;
    }
    // A header length past the end, headers without a Path, headers that are not "Name: value".
    for (std::string bad : {std::string(), std::string("\x01", 1), std::string("\x00\x30" "Path: audio\r\n", 15),
                            std::string("\x00\x04" "abcd", 6), std::string("\x00\x06" "X: y\r\n", 8)}) {
        // The first two bytes give the header length, high byte first. 0x0030 announces 48 bytes
        // where only 13 follow; 0x0004 covers "abcd", which has no colon; 0x0006 covers "X: y", a
        // proper header but not a Path. The explicit string lengths keep the leading zero byte.
        EXPECT_FALSE(ParseBinaryMessage(bad)) << bad.size();
    }
    EXPECT_EQ(NewRequestId().size(), 32u);
    // Two calls in a row must differ, since the id is what separates one turn from the next.
    EXPECT_NE(NewRequestId(), NewRequestId());
}

// The two forms of a result read alike; numbers the service should never send (far too large,
// negative, not numbers) are bounded or ignored instead of overflowing the turn's offsets.
TEST(CloudFraming, ResultBodiesReadAlikeInBothFormsWithBoundedNumbers) {
    // Goes through the real text framing first, so the bodies reach the reader just as they would
    // from the socket. If the framing fails, a default message is returned and the checks that
    // follow fail as well.
    auto Read = [](const std::string& path, const std::string& body) {
        auto m = ParseTextMessage(TextMessage(path, "ABCDEF0123456789ABCDEF0123456789", "application/json", body));
        EXPECT_TRUE(m) << body;
        return m ? ReadServiceMessage(*m) : ServiceMessage{};
    };
    using Kind = ServiceMessage::Kind;
    // The flat form: the recognition fields lie at the top and the translations in an object of
    // their own. The entry without a language cannot be assigned to a target and has to be
    // dropped.
    auto phrase = Read("translation.phrase", R"({"RecognitionStatus":"Success","Offset":5000000,"Duration":7000000,
        "DisplayText":"Thanks","PrimaryLanguage":{"Language":"en-US"},
        "Translation":{"TranslationStatus":"Success","Translations":[{"Language":"zh-Hans","Text":"谢谢"},{"Text":"no code"}]}})");
    // The nested form turns this round: the recognition fields lie in SpeechPhrase and the
    // translations at the top, with Text and DisplayText swapped as well.
    auto response = Read("translation.response", R"({"SpeechPhrase":{"RecognitionStatus":"Success","Offset":5000000,
        "Duration":7000000,"Text":"Thanks","PrimaryLanguage":{"Language":"en-US"}},
        "TranslationStatus":"Success","Translations":[{"Language":"zh-Hans","DisplayText":"谢谢"}]})");
    for (auto* m : {&phrase, &response}) {
        EXPECT_EQ(m->kind, Kind::Phrase) << m->path;
        EXPECT_EQ(m->text, "Thanks") << m->path;
        EXPECT_EQ(m->language, "en-US") << m->path;
        EXPECT_EQ(m->offsetTicks, 5000000u) << m->path;
        EXPECT_EQ(m->durationTicks, 7000000u) << m->path;
        EXPECT_EQ(m->recognitionStatus, "Success") << m->path;
        EXPECT_EQ(m->translationStatus, "Success") << m->path;
        EXPECT_EQ(m->translations, (std::vector<std::pair<std::string, std::string>>{{"zh-Hans", "谢谢"}})) << m->path;
    }
    struct Case {
        // Kept as raw JSON text, because some of the values do not fit any integer type.
        std::string offset;
        std::uint64_t ticks;
    };
    // Negative numbers and strings count as 0, fractions are cut off, so 1.5 gives 1, and too
    // large values stop at MaxServiceTicks. 184467440737095516160 is ten times 2 to the power of
    // 64 and would overflow an unsigned 64-bit integer.
    for (auto& c : std::vector<Case>{{"1e30", MaxServiceTicks}, {"-5", 0}, {"\"12\"", 0}, {"1.5", 1},
                                     {"184467440737095516160", MaxServiceTicks}, {"12345", 12345}}) {
        auto m = Read("translation.hypothesis", R"({"Text":"hel","Offset":)" + c.offset + R"(,"Duration":)" + c.offset + "}");
        EXPECT_EQ(m.kind, Kind::Hypothesis);
        EXPECT_EQ(m.offsetTicks, c.ticks) << c.offset;
        EXPECT_EQ(m.durationTicks, c.ticks) << c.offset;
    }
    // Malformed covers three cases: valid JSON that is not an object, JSON that is cut off, and a
    // response without its SpeechPhrase.
    EXPECT_EQ(Read("translation.phrase", "[1]").kind, Kind::Malformed);
    EXPECT_EQ(Read("translation.phrase", "{\"Text\":").kind, Kind::Malformed);
    EXPECT_EQ(Read("translation.response", R"({"Translations":[]})").kind, Kind::Malformed);
    // The body of a message that the engine does not use is not held against the service, even if
    // it is not JSON.
    EXPECT_EQ(Read("speech.startDetected", "not json").kind, Kind::Ignored);
    EXPECT_EQ(Read("turn.end", "").kind, Kind::TurnEnd);
}

TEST(CloudLanguages, AppLocalesMapToServiceCodesAndBack) {
    // yue-CN and zh-HK share the code yue, so a code alone does not determine the locale.
    std::vector<std::pair<std::string, std::string>> table{{"zh-CN", "zh-Hans"}, {"zh-TW", "zh-Hant"}, {"yue-CN", "yue"},
                                                           {"en-US", "en"}, {"pt-PT", "pt-pt"}, {"zh-HK", "yue"}};
    for (auto& [locale, code] : table) {
        EXPECT_EQ(ToServiceLanguage(locale), code);
        // The way back therefore needs the languages of the session, and picks the one that maps
        // to the code; de-DE is there to be passed over.
        EXPECT_EQ(FromServiceLanguage(code, {"de-DE", locale}), locale);
    }
    EXPECT_EQ(CloudLocales().size(), 17u);
}

// --- through the recognition sessions ------------------------------------------------------

class CloudSessions : public ::testing::Test {
protected:
    // Starts from empty user data and stores a key and a region, because the sessions are started
    // without being given either. The handlers only record what arrives, and the tests compare it
    // afterwards.
    void SetUp() override {
        data::UserData::ResetForTests();
        data::UserData::SetSpeechKey(kKey);
        data::UserData::SetSpeechRegion("westeurope");
        platform::engine::MainThreadDispatcher::Instance();
        translate = &platform::engine::SceneObject::Create("Translate")->AddComponent<speech::Translate>();
        translate->OnRecognized.Add([this](auto& text, auto& tr, auto& src, auto& dst, double, auto& time) {
            finals.push_back({text, tr, src, dst, time});
        });
        translate->OnSession.Add([this](std::int32_t code, const std::string& message) { sessions.push_back({code, message}); });
    }
    void TearDown() override {
        translate->StopAllContinuousRecognitions();
        // Gives work that is still queued about 200 frames to finish before the options and the
        // user data it might read are reset.
        for (int i = 0; i < 200; ++i) {
            fixture.Player().StepFrame();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        SetCloudOptions({});
        data::UserData::ResetForTests();
    }
    // Steps the player between checks, so work done on its frames goes on while the test waits;
    // sleeping alone would hold it up. The condition is tested before the clock, and false means
    // that 20 seconds have passed.
    bool WaitFor(const std::function<bool()>& done) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            fixture.Player().StepFrame();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Has to be called before a session is started, which would otherwise go to the endpoint of
    // the region.
    void Use(test::CloudSpeechStandIn& standIn) {
        CloudOptions options;
        options.Endpoint = standIn.Endpoint();
        SetCloudOptions(options);
    }
    struct Final {
        std::string text, translate, source, target;
        speech::UtteranceTime time;
    };
    test::PlayerFixture fixture;
    // Not owned here: the component belongs to the scene object created in SetUp.
    speech::Translate* translate = nullptr;
    std::vector<Final> finals;
    std::vector<std::pair<int, std::string>> sessions;
};

// The user's path through Translate: audio is pushed under the session's index, and the final text
// comes back with its translation and both locales.
TEST_F(CloudSessions, FromToSessionReportsTheTranslationInTheOtherLanguage) {
    test::CloudSpeechStandIn standIn(Script({{"key", kKey}}, {Turn({Utterance("Good night.", "Gute Nacht.")})}));
    Use(standIn);
    int index = translate->StartContinuousRecognitionAsyncFromTo("en-US", "de-DE");
    translate->PushData(index, Silence(800));
    ASSERT_TRUE(WaitFor([&] { return !finals.empty(); }));
    EXPECT_EQ(finals[0].text, "Good night.");
    EXPECT_EQ(finals[0].translate, "Gute Nacht.");
    EXPECT_EQ(finals[0].source, "en-US");
    EXPECT_EQ(finals[0].target, "de-DE");
    ASSERT_FALSE(sessions.empty());
    // Code 0 is the notice of a session that has started; errors come with code 1.
    EXPECT_EQ(sessions[0].first, 0);
    EXPECT_EQ(standIn.Problems(), std::vector<std::string>{});
}

// The service translates every phrase into both languages, including its own. Only the translation
// into the other one may be reported, with source and target following the detected language.
TEST_F(CloudSessions, BilingualSessionKeepsTheTranslationIntoTheOtherLanguage) {
    auto chinese = json::parse(R"({"audioMs": 400, "language": "zh-CN", "text": "你好", "translations": {"en": "Hello", "zh-Hans": "你好"}})");
    auto english = json::parse(R"({"audioMs": 400, "language": "en-US", "text": "Thanks", "translations": {"en": "Thanks", "zh-Hans": "谢谢"}})");
    test::CloudSpeechStandIn standIn(Script({}, {Turn({chinese, english})}));
    Use(standIn);
    int index = translate->StartContinuousRecognitionAsyncBilingual("zh-CN", "en-US");
    // The stream begins half a second into the session's recording.
    translate->PushData(index, Silence(1000), 8000);
    ASSERT_TRUE(WaitFor([&] { return finals.size() >= 2; }));
    // The service's Offset and Duration, placed in the recording.
    EXPECT_EQ(finals[0].time.Offset, 500.0);
    // The 8000 samples at 16 kHz before the stream are 500 ms. The first phrase lasts 400 ms and
    // so runs from 500 to 900, the second from 900 to 1300.
    EXPECT_EQ(finals[0].time.End, 900.0);
    EXPECT_EQ(finals[1].time.Offset, 900.0);
    EXPECT_EQ(finals[1].time.End, 1300.0);
    EXPECT_EQ(finals[0].translate, "Hello");
    EXPECT_EQ(finals[0].source, "zh-CN");
    EXPECT_EQ(finals[0].target, "en-US");
    EXPECT_EQ(finals[1].translate, "谢谢");
    EXPECT_EQ(finals[1].source, "en-US");
    EXPECT_EQ(finals[1].target, "zh-CN");
}

TEST_F(CloudSessions, WrongKeyReachesTheControllerAsAnErrorNotice) {
    test::CloudSpeechStandIn standIn(Script({{"key", "another-key"}}, {}));
    Use(standIn);
    translate->StartContinuousRecognitionAsyncFromTo("en-US", "de-DE");
    // Searches the whole list, since other notices may come before the error.
    ASSERT_TRUE(WaitFor([&] { return std::any_of(sessions.begin(), sessions.end(), [](auto& s) { return s.first == 1; }); }));
    auto error = std::find_if(sessions.begin(), sessions.end(), [](auto& s) { return s.first == 1; });
    EXPECT_NE(error->second.find("StatusCode: 401"), std::string::npos) << error->second;
}

// The sessions rebuild a recognizer soon after every error; against a refused key the engine
// spaces its tries out, doubling the wait up to the ceiling, says once that the key was
// refused, and starts again from the short wait after an open that succeeds. Short
// configured waits (40 ms doubling up to 640 ms) stand for the real ones (500 ms up to 30 s).
TEST_F(CloudSessions, RefusedKeyTriesBackOffUpToTheCeilingAndResetAfterASuccess) {
    constexpr int kFirstMs = 40, kCeilingMs = 640, kWindowMs = 2000;
    test::CloudSpeechStandIn standIn(Script({{"key", "another-key"}}, {Turn({Utterance("Good night.", "Gute Nacht.")})}));
    CloudOptions options;
    options.Endpoint = standIn.Endpoint();
    options.RetryFirstWaitMs = kFirstMs;
    options.RetryMaxWaitMs = kCeilingMs;
    SetCloudOptions(options);
    test::LogCapture log;
    // Waits by stepping frames, because the sessions rebuild their recognizers while the player
    // runs. WaitFor gives up after 20 seconds, so longer waits are not possible.
    auto WaitMs = [&](int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        WaitFor([&] { return std::chrono::steady_clock::now() >= until; });
    };
    // The times between neighbouring attempts, starting at index "from", so a later part of the
    // test can leave out earlier tries. It gives one value fewer than the attempts it looks at.
    auto Gaps = [](const std::vector<std::chrono::steady_clock::time_point>& at, std::size_t from) {
        std::vector<long> gaps;
        for (std::size_t i = from + 1; i < at.size(); ++i)
            gaps.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]).count()));
        return gaps;
    };

    translate->StartContinuousRecognitionAsyncFromTo("en-US", "de-DE");
    WaitMs(kWindowMs);
    auto attempts = standIn.UpgradeAttempts();
    RecordProperty("attempts_in_window", static_cast<int>(attempts.size()));
    // Tries at 0, 40, 120, 280, 600, 1240 and 1880 ms, each a little later in practice.
    EXPECT_GE(attempts.size(), 5u);
    // An eighth try would come at 1880 + 640 = 2520 ms, outside the window of 2000 ms; the lower
    // bound of five leaves room for delays.
    EXPECT_LE(attempts.size(), 7u);
    auto gaps = Gaps(attempts, 0);
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        // Shifting doubles the wait with every try: 40, 80, 160, 320, 640, and from then on the
        // ceiling of 640 instead of 1280.
        long wait = std::min(kFirstMs << i, kCeilingMs);
        // The 2 ms allow for times cut to whole milliseconds, the 300 ms above for a machine that
        // is slow to wake up.
        EXPECT_GE(gaps[i], wait - 2) << "try " << i + 2;
        EXPECT_LT(gaps[i], wait + 300) << "try " << i + 2;
    }
    // Once for the whole series, not once for each try.
    EXPECT_EQ(log.Count("the service refused the key (StatusCode: 401)", true), 1);
    for (auto& line : log.Lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    // A refused upgrade counts as an attempt but not as a connection.
    EXPECT_TRUE(standIn.Connections().empty());

    // The key is accepted again: the next try (at most a ceiling away) opens the session.
    standIn.SetKey(kKey);
    ASSERT_TRUE(WaitFor([&] { return !standIn.Connections().empty(); }));
    translate->StopAllContinuousRecognitions();
    WaitMs(100);

    // Refused once more: the first wait is the short one again, and the refusal is said again.
    standIn.SetKey("another-key");
    // Taken before the restart, so this index is the first attempt of the new series.
    auto before = standIn.UpgradeAttempts().size();
    translate->StartContinuousRecognitionAsyncFromTo("en-US", "de-DE");
    // Three attempts are needed for two gaps, enough to see the short wait and its first doubling.
    ASSERT_TRUE(WaitFor([&] { return standIn.UpgradeAttempts().size() >= before + 3; }));
    auto again = Gaps(standIn.UpgradeAttempts(), before);
    ASSERT_GE(again.size(), 2u);
    EXPECT_GE(again[0], kFirstMs - 2);
    EXPECT_LT(again[0], kFirstMs + 300) << "the wait did not start again from the short one";
    EXPECT_GE(again[1], 2 * kFirstMs - 2);
    // The log holds both series, so the count is two: the successful open in between allowed the
    // message to be written again.
    EXPECT_EQ(log.Count("the service refused the key (StatusCode: 401)", true), 2);
}

} // namespace

// --- the command-line tool --------------------------------------------------------------------

namespace {

// Runs the tool through the shell and returns everything it printed. Error output is merged in, so
// a search for the key covers both streams. If the pipe cannot be opened, the status stays as the
// caller set it.
std::string RunSpeechTool(const std::string& arguments, int* status) {
    const char* build = std::getenv("PARLIVO_BUILD_DIR");
    std::string command = std::string(build ? build : ".") + "/bin/parlivo-speech " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    if (!pipe) return out;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // The exit status is known only after the pipe is closed; a tool ended by a signal has none
    // and is reported as -1.
    int rc = pclose(pipe);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// A 16 kHz mono WAV file of silence, with its sizes filled in.
void WriteSilentWav(const std::filesystem::path& path, int ms) {
    auto header = WavHeader();
    std::uint32_t data = static_cast<std::uint32_t>(ms) * 32;
    // Writes a number into the header in little-endian order, as WAV requires: 25600 is 0x6400 and
    // becomes the bytes 00 64 00 00.
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) header[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    // The size at byte 4 counts everything after the first 8 bytes: the other 36 of the 44-byte
    // header plus the samples. For 800 ms that is 36 + 25600 = 25636.
    put(4, 36 + data);
    put(40, data);
    // Binary mode keeps the bytes as they are.
    std::ofstream out(path, std::ios::binary);
    out << header << std::string(data, '\0');
}

} // namespace

// Runs the built program as a user would, once in each direction and once with an address it has
// to refuse.
TEST(CloudSpeechTool, RecognizesAndSynthesizesAgainstTheGivenEndpoints) {
    // One script serves both commands: the turns answer the recognition, the synthesis settings
    // the speech request.
    test::CloudSpeechStandIn standIn(Script({{"key", kKey}, {"synthesis", {{"audioMs", 250}}}},
                                            {Turn({Utterance("Good night.", "Gute Nacht.")})}));
    test::TempDir dir;
    auto wav = dir / "in.wav";
    WriteSilentWav(wav, 800);
    int status = -1;
    auto cloud = std::string("--engine cloud --key ") + kKey + " --region westeurope --endpoint " + standIn.Endpoint() +
                 " --tts-endpoint " + standIn.TtsEndpoint();
    auto out = RunSpeechTool("recognize " + cloud + " --from en-US --to de-DE --fast " + wav.string(), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(R"("kind":"recognized","text":"Good night.","translations":{"de-DE":"Gute Nacht."})"), std::string::npos) << out;
    // Reaching the end of the file is also reported as canceled, with EndOfStream as its reason,
    // and still exits with status 0.
    EXPECT_NE(out.find(R"("kind":"canceled")"), std::string::npos) << out;
    EXPECT_NE(out.find("EndOfStream"), std::string::npos) << out;
    EXPECT_EQ(out.find(kKey), std::string::npos) << "the key must never be printed";

    auto synthesized = dir / "out.wav";
    out = RunSpeechTool("synthesize " + cloud + " --locale de-DE --text Hallo " + synthesized.string(), &status);
    EXPECT_EQ(status, 0) << out;
    // 250 ms at 24 kHz are 6000 samples.
    EXPECT_NE(out.find(R"("samples":6000)"), std::string::npos) << out;
    EXPECT_EQ(standIn.Problems(), std::vector<std::string>{});

    // An unencrypted address on another machine is refused because of the address alone, with exit
    // status 2, so a key is not sent over the network in the open.
    out = RunSpeechTool("recognize --engine cloud --key k --region westeurope --endpoint ws://10.1.2.3/stt --from en-US --to de-DE " +
                            wav.string(),
                        &status);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("only on a loopback address"), std::string::npos) << out;
}

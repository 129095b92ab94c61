/*
 * Tests the speech loop with a fake synthesizer, so that requests, their results and their timing
 * are under the test's control. Sentences go into a queue, the loop turns them into SSML requests,
 * and the fake records each one and answers at once or when told to. Samples that come back are
 * collected in raised, next to a captured log. The loop has to be started before sentences are
 * added, and frames must be stepped for it to move on.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "data/UserData.h"
#include "platform/speech/SpeechEngine.h"
#include "speech/Speech.h"
#include "support/TestSupport.h"

using namespace parlivo::speech;
namespace ps = parlivo::platform::speech;
using parlivo::platform::engine::SceneObject;
using parlivo::test::LogCapture;
using parlivo::test::PlayerFixture;

namespace {

// A synthesizer that writes a recognisable block of PCM per request: request n gives n
// samples of value n * 1000. Requests that contain "fail" are canceled with an error.
// With hold set, requests wait until the test completes them.
struct FakeTts {
    // Guards the lists below, which the synthesizer and the test's polling both use.
    static inline std::mutex mutex;
    // A request's number is its position here, counted from 1, so clearing the list restarts the
    // numbering.
    static inline std::vector<std::string> requests;
    // Held requests, oldest first. Calling one with true ends it as canceled by the user; with
    // false it completes, or fails if its text says so.
    static inline std::deque<std::function<void(bool canceled)>> pending;
    static inline bool hold = false;
    static void Reset() {
        std::lock_guard lock(mutex);
        requests.clear();
        // Held requests are discarded without being called, so a loop that waits for one must be
        // stopped first.
        pending.clear();
        hold = false;
    }
    static void CompleteOne() {
        std::function<void(bool)> next;
        {
            std::lock_guard lock(mutex);
            ASSERT_FALSE(pending.empty());
            // Moved out so that it runs after the lock is released; the completion may then lead
            // to code that takes the same mutex.
            next = std::move(pending.front());
            pending.pop_front();
        }
        next(false);
    }
};

class FakeSynthesizer final : public ps::SpeechSynthesizer {
public:
    FakeSynthesizer(ps::SynthesisSettings s, std::shared_ptr<ps::PushAudioOutputStream> out)
        : SpeechSynthesizer(std::move(s), std::move(out)) {}

protected:
    void BeginSpeak(std::string ssml, std::function<void(ps::SpeechSynthesisResult)> done) override {
        std::size_t n;
        {
            std::lock_guard lock(FakeTts::mutex);
            FakeTts::requests.push_back(ssml);
            n = FakeTts::requests.size();
        }
        auto output = Output();
        // Captures by value, as a held request outlives this call. A cancellation takes precedence
        // over the failing text, so the reason is then CancelledByUser and not Error.
        auto finish = [output, done, n, fail = ssml.find("fail") != std::string::npos](bool canceled) {
            ps::SpeechSynthesisResult result;
            if (fail || canceled) {
                result.Reason = ps::ResultReason::Canceled;
                result.CancelReason = canceled ? ps::CancellationReason::CancelledByUser : ps::CancellationReason::Error;
                result.ErrorCode = canceled ? ps::CancellationErrorCode::NoError : ps::CancellationErrorCode::Forbidden;
                result.ErrorDetails = "no such key";
            } else {
                std::vector<std::uint8_t> bytes;
                // Request 2 has the value 2000, or 0x07d0, and is written low byte first as d0 07
                // d0 07. The value fits 16 bits up to request 32.
                auto value = std::int16_t(n * 1000);
                for (std::size_t i = 0; i < n; ++i) {
                    bytes.push_back(std::uint8_t(std::uint16_t(value) & 0xff));
                    bytes.push_back(std::uint8_t(std::uint16_t(value) >> 8));
                }
                bytes.push_back(0x7f); // an odd trailing byte is dropped
                // The audio is written before completion is reported, so it is already in the
                // stream when the caller is told.
                output->Write(bytes);
                result.Reason = ps::ResultReason::SynthesizingAudioCompleted;
            }
            done(result);
        };
        std::lock_guard lock(FakeTts::mutex);
        if (FakeTts::hold) {
            FakeTts::pending.push_back(finish);
        } else {
            finish(false);
        }
    }
    void BeginStop(std::function<void()> done) override {
        std::deque<std::function<void(bool)>> canceled;
        {
            std::lock_guard lock(FakeTts::mutex);
            // Swapping empties the list in one step, so no held request can also be completed by
            // CompleteOne. They are canceled before the stop itself reports that it is done.
            canceled.swap(FakeTts::pending);
        }
        for (auto& c : canceled) c(true);
        done();
    }
};

struct SpeechTest : ::testing::Test {
    PlayerFixture f;
    LogCapture log;
    Speech* speech = nullptr;
    struct Raised {
        std::vector<float> samples;
        std::string language;
    };
    std::vector<Raised> raised;
    bool loopEnded = false;

    void SetUp() override {
        FakeTts::Reset();
        ps::SpeechEngines::Register("fake-tts", {nullptr, [](ps::SynthesisSettings s, std::shared_ptr<ps::PushAudioOutputStream> o) {
                                                     return std::make_shared<FakeSynthesizer>(std::move(s), std::move(o));
                                                 }});
        parlivo::data::UserData::SetSpeechKey("test-key");
        // The region selects the engine registered under the same name above.
        parlivo::data::UserData::SetSpeechRegion("fake-tts");
        speech = &SceneObject::Create("speech")->AddComponent<Speech>();
        speech->OnSynthesizingAudio.Add(
            [this](const std::vector<float>& s, const std::string& l) { raised.push_back({s, l}); });
    }
    // The frames stepped after the stop let the loop leave while the player and loopEnded, which
    // it still points to, exist.
    void TearDown() override {
        speech->StopContineSpeech();
        f.Player().StepFor(0.1);
        FakeTts::Reset();
        parlivo::data::UserData::ResetForTests();
    }
    // The frame stepped here brings the loop to its running state. Tests add sentences only after
    // this, except the one that checks that early ones are dropped.
    void StartLoop() {
        f.Player().Spawn(
            [](Speech* s, bool* ended) -> asio::awaitable<void> {
                co_await s->StartContinueSpeech();
                *ended = true;
            }(speech, &loopEnded),
            "speech loop");
        f.Player().StepFrame();
        ASSERT_TRUE(speech->IsPlaying());
    }
    // Counts requests made, not finished. Tests that look at the raised audio therefore step some
    // more afterwards.
    bool StepUntilRequests(std::size_t n) {
        return f.Player().StepUntil([&] {
            std::lock_guard lock(FakeTts::mutex);
            return FakeTts::requests.size() >= n;
        }, 2.0);
    }
    std::vector<std::string> Requests() {
        std::lock_guard lock(FakeTts::mutex);
        return FakeTts::requests;
    }
};

// The text goes in as it is, so the caller passes it already escaped and with its break tags.
std::string Ssml(const std::string& voice, const std::string& rate, const std::string& text) {
    return "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'><voice name='" + voice +
           "'><prosody rate='" + rate + "%' volume='x-loud'>" + text + "</prosody></voice></speak>";
}

} // namespace

// The two en-US sentences share a request and ja-JP begins a new one. At the join, the first
// sentence's closing mark becomes a 30 ms break, followed by the 20 ms break put between merged
// sentences.
TEST_F(SpeechTest, NeighboursOfOneLanguageMergeIntoOneRequest) {
    StartLoop();
    speech->AddSpeech({"Tom & Jerry <3|", 1, "en-US"});
    speech->AddSpeech({"How are you|", 1, "en-US"});
    speech->AddSpeech({"こんにちは", 1, "ja-JP"});
    ASSERT_TRUE(StepUntilRequests(2));
    f.Player().StepFor(0.1);
    auto requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], Ssml("en-US-JennyNeural", "1",
                                "Tom &amp; Jerry &lt;3<break time='30ms'/><break time='20ms'/>How are you|"))
        << "the last mark stays at the very end";
    EXPECT_EQ(requests[1], Ssml("ja-JP-NanamiNeural", "1", "こんにちは"));

    ASSERT_EQ(raised.size(), 2u);
    EXPECT_EQ(raised[0].language, "en-US");
    // Request 1 is one sample of 1000, scaled by 32767. The extra byte written after it yields no
    // second sample.
    EXPECT_EQ(raised[0].samples, std::vector<float>(1, 1000.0f / 32767.0f));
    EXPECT_EQ(raised[1].language, "ja-JP");
    EXPECT_EQ(raised[1].samples.size(), 2u);
    EXPECT_EQ(log.Count("StartContinueSpeech: end"), 2);
    EXPECT_EQ(log.Count("===Time speech duration", true), 2);
}

// The rates 1 and 0.5 give (1 + 0.5) / 2 = 0.75 for the whole request. With no mark at the end of
// "One", only the 20 ms break is inserted.
TEST_F(SpeechTest, MergedRatesAverage) {
    StartLoop();
    speech->AddSpeech({"One", 1, "de-DE"});
    speech->AddSpeech({"Two", 0.5f, "de-DE"});
    ASSERT_TRUE(StepUntilRequests(1));
    EXPECT_EQ(Requests()[0], Ssml("de-DE-KatjaNeural", "0.75", "One<break time='20ms'/>Two"));
}

TEST_F(SpeechTest, VoiceTable) {
    EXPECT_EQ(speech->VoiceFor("es-ES"), "es-ES-ElviraNeural");
    EXPECT_EQ(speech->VoiceFor("en-US"), "en-US-JennyNeural");
    EXPECT_EQ(speech->VoiceFor("pt-PT"), "pt-PT-RaquelNeural");
    EXPECT_EQ(speech->VoiceFor("xx-XX"), "zh-CN-XiaoxiaoNeural");
    // Entry 1 is the en-US voice, as the lookup that follows shows.
    speech->voiceMap[1].second = "";
    EXPECT_EQ(speech->VoiceFor("en-US"), "zh-CN-XiaoxiaoNeural") << "an empty entry uses the default voice";
    // Looking up an unknown language must not add an entry to the table.
    EXPECT_EQ(speech->voiceMap.size(), 16u);

    StartLoop();
    speech->AddSpeech({"Hola", 1, "es-ES"});
    ASSERT_TRUE(StepUntilRequests(1));
    EXPECT_EQ(Requests()[0], Ssml("es-ES-ElviraNeural", "1", "Hola"));
}

// Adding "second" clears the pause flag while "first" is still in flight, so the flag alone cannot
// decide what to drop. The first request then completes normally with audio, and none of it may be
// raised. Two samples in the only raised block identify it as request 2.
TEST_F(SpeechTest, PauseDropsTheRequestInFlightEvenAfterTheNextSentence) {
    FakeTts::hold = true;
    StartLoop();
    speech->AddSpeech({"first", 1, "en-US"});
    ASSERT_TRUE(StepUntilRequests(1));
    speech->PauseSpeech();
    EXPECT_TRUE(speech->IsPause());
    speech->AddSpeech({"second", 1, "fr-FR"});
    EXPECT_FALSE(speech->IsPause());
    FakeTts::CompleteOne();
    ASSERT_TRUE(StepUntilRequests(2));
    EXPECT_TRUE(raised.empty()) << "no sample of the paused request is raised";
    FakeTts::CompleteOne();
    ASSERT_TRUE(f.Player().StepUntil([&] { return !raised.empty(); }, 2.0));
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].language, "fr-FR");
    EXPECT_EQ(raised[0].samples.size(), 2u);
}

// While "first" is held, "second" waits in the queue. After the pause, completing "first" must not
// lead to another request.
TEST_F(SpeechTest, PauseEmptiesTheQueue) {
    FakeTts::hold = true;
    StartLoop();
    speech->AddSpeech({"first", 1, "en-US"});
    ASSERT_TRUE(StepUntilRequests(1));
    speech->AddSpeech({"second", 1, "fr-FR"});
    speech->PauseSpeech();
    EXPECT_TRUE(speech->Sentences.empty());
    FakeTts::CompleteOne();
    f.Player().StepFor(0.2);
    EXPECT_EQ(Requests().size(), 1u);
}

// A sentence added in the background stays queued, unlike one added before the loop starts, and is
// sent on return.
TEST_F(SpeechTest, BackgroundWaitsAndSpeaksOnReturn) {
    StartLoop();
    f.Player().NotifyPause(true);
    EXPECT_TRUE(speech->IsBackground());
    speech->AddSpeech({"later", 1, "en-US"});
    f.Player().StepFor(1.0);
    EXPECT_TRUE(Requests().empty());
    f.Player().NotifyPause(false);
    ASSERT_TRUE(StepUntilRequests(1));
    f.Player().StepFor(0.05);
    EXPECT_EQ(raised.size(), 1u);
}

TEST_F(SpeechTest, SentencesBeforeTheLoopStartsAreDropped) {
    speech->AddSpeech({"too early", 1, "en-US"});
    StartLoop();
    f.Player().StepFor(0.3);
    EXPECT_TRUE(Requests().empty());
    speech->AddSpeech({"now", 1, "en-US"});
    ASSERT_TRUE(StepUntilRequests(1));
}

// The languages differ on purpose: two sentences of one language could merge into a single
// request, and the failure would then take both.
TEST_F(SpeechTest, CanceledRequestIsLoggedAndTheLoopGoesOn) {
    StartLoop();
    speech->AddSpeech({"this will fail", 1, "en-US"});
    speech->AddSpeech({"this works", 1, "fr-FR"});
    ASSERT_TRUE(StepUntilRequests(2));
    f.Player().StepFor(0.05);
    EXPECT_TRUE(log.Has("CANCELED: Reason=Error"));
    EXPECT_TRUE(log.Has("CANCELED: ErrorDetails=[no such key]"));
    EXPECT_TRUE(log.Has("CANCELED: Did you update the subscription info?"));
    EXPECT_FALSE(log.Has("test-key")) << "the key is never logged";
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].language, "fr-FR");
}

// IsPlaying turns false during the call, but the loop itself needs more frames to end. Nothing
// here completes the held request, so the loop can finish only because the stop cancels it.
TEST_F(SpeechTest, StopEndsTheLoopAndCancelsTheRequestInFlight) {
    FakeTts::hold = true;
    StartLoop();
    speech->AddSpeech({"long", 1, "en-US"});
    ASSERT_TRUE(StepUntilRequests(1));
    speech->StopContineSpeech();
    EXPECT_FALSE(speech->IsPlaying());
    ASSERT_TRUE(f.Player().StepUntil([&] { return loopEnded; }, 2.0)) << "the task completes when the loop ends";
    EXPECT_TRUE(raised.empty());
    EXPECT_TRUE(log.Has("CANCELED: Reason="));
}

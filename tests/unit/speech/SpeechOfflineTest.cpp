/*
 * Sends two sentences through the offline synthesizer and on to the audio player, with a null sink
 * in place of a speaker. The speech loop raises each block of samples, the handler measures it and
 * hands it to the player, and the player writes to the sink as frames are stepped. The loop must
 * be running before sentences are added and must have ended before the locals it points to go
 * away.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "data/UserData.h"
#include "platform/audio/NullAudioSink.h"
#include "speech/AudioPlayer.h"
#include "speech/AudioUtils.h"
#include "speech/Speech.h"
#include "support/TestSupport.h"

using namespace parlivo::speech;
using parlivo::platform::engine::SceneObject;
using parlivo::test::LogCapture;
using parlivo::test::PlayerFixture;

// The offline engine synthesises on its own thread: frames are stepped in real time.
TEST(SpeechOffline, SynthesisedSentencesArePlayedThroughThePlayer) {
    PlayerFixture f;
    LogCapture log;
    parlivo::data::UserData::SetSpeechKey("");
    parlivo::data::UserData::SetSpeechRegion("offline");
    auto* object = SceneObject::Create("speech");
    auto& speech = object->AddComponent<Speech>();
    auto& player = object->AddComponent<AudioPlayer>();
    auto sink = std::make_shared<parlivo::platform::audio::NullAudioSink>();
    player.Source()->SetSink(sink);

    struct Raised {
        std::size_t count;
        float peak;
        std::string language;
    };
    std::vector<Raised> raised;
    speech.OnSynthesizingAudio.Add([&](const std::vector<float>& samples, const std::string& language) {
        float peak = 0;
        for (float s : samples) peak = std::max(peak, std::fabs(s));
        raised.push_back({samples.size(), peak, language});
        player.AddAudioData(AudioUtils::ChangeSampleRate(samples, 22050, 16000), AudioPlayChannel::Stereo);
    });
    bool ended = false;
    // The pointers are passed as arguments because a coroutine keeps its parameters in its own
    // frame. Captures would live in the temporary lambda, which is gone once this statement ends.
    f.Player().Spawn(
        [](Speech* s, bool* e) -> asio::awaitable<void> {
            co_await s->StartContinueSpeech();
            *e = true;
        }(&speech, &ended),
        "speech loop");
    // One frame lets the loop start; sentences added earlier would be dropped.
    f.Player().StepFrame();
    speech.AddSpeech({"Good morning, how are you?|", 1, "en-US"});
    speech.AddSpeech({"Buenos dias amigo.", 1, "es-ES"});

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (raised.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        f.Player().StepFrame();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(raised.size(), 2u) << "both requests were synthesised";
    EXPECT_EQ(raised[0].language, "en-US");
    EXPECT_EQ(raised[1].language, "es-ES");
    for (auto& r : raised) {
        EXPECT_GT(r.count, std::size_t(24000 * 0.5)) << "at least half a second of speech at 24 kHz";
        EXPECT_GT(r.peak, 0.05f) << "not silence";
        // The lowest 16-bit sample, -32768, divided by 32767 has a magnitude just above 1, so a
        // limit of 1 could reject valid audio.
        EXPECT_LE(r.peak, 32768.0f / 32767.0f) << "16-bit samples over 32767";
    }
    // The player takes the blocks one after another.
    f.Player().StepFrame();
    EXPECT_TRUE(player.GetAudioPlaying());
    // This is stepped time, long enough for both blocks to be played in turn.
    f.Player().StepFor(30.0);
    EXPECT_EQ(log.Count("Playing audio"), 2);
    EXPECT_GT(sink->FramesWritten(), 16000) << "the speaker received the speech";

    speech.StopContineSpeech();
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The stop takes effect in the loop only as further frames are stepped.
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        f.Player().StepFrame();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(ended);
    parlivo::data::UserData::ResetForTests();
}

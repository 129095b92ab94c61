/*
 * Plays audio through an AudioPlayer whose source writes to a NullAudioSink, with time moving only
 * as the tests step frames, so positions and block changes can be checked to the millisecond. Two
 * ways in are covered: blocks queued with AddAudioData, and files loaded by LoadAuido and then
 * driven with play, pause and seek. The fixture builds the player in a scene and swaps in the sink
 * before the first frame. Loading is a coroutine, so Load spawns it and steps frames until it
 * ends.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/audio/AudioDecoder.h"
#include "platform/audio/NullAudioSink.h"
#include "speech/AudioPlayer.h"
#include "speech/AudioUtils.h"
#include "support/TestSupport.h"

using namespace parlivo::speech;
using namespace parlivo::platform::audio;
using parlivo::platform::engine::SceneObject;
using parlivo::test::Fixture;
using parlivo::test::LogCapture;
using parlivo::test::PlayerFixture;

namespace {

struct AudioPlayerTest : ::testing::Test {
    PlayerFixture f;
    LogCapture log;
    std::shared_ptr<NullAudioSink> sink = std::make_shared<NullAudioSink>();
    // Not owned here: the component belongs to the scene object made in SetUp.
    AudioPlayer* player = nullptr;

    void SetUp() override {
        player = &SceneObject::Create("audio")->AddComponent<AudioPlayer>();
        player->Source()->SetSink(sink);
        f.Player().StepFrame();
    }

    // Runs LoadAuido to its end; the error text when it fails.
    std::vector<float> Load(const std::string& name, std::string* error = nullptr) {
        std::vector<float> result;
        bool done = false;
        // The lambda captures nothing and takes what it needs as parameters. Parameters are copied
        // into the coroutine's frame, while captures would live in the temporary lambda object,
        // which is gone before the coroutine resumes.
        f.Player().Spawn(
            [](AudioPlayer* p, std::string n, std::vector<float>* out, std::string* err, bool* fin) -> asio::awaitable<void> {
                // The exception is caught here so that the done flag is set on failure too.
                // Otherwise StepUntil would run to its five-second limit and report a hang instead
                // of the error.
                try {
                    *out = co_await p->LoadAuido(n);
                } catch (const std::exception& e) {
                    if (err) *err = e.what();
                }
                *fin = true;
            }(player, name, &result, error, &done),
            "load");
        EXPECT_TRUE(f.Player().StepUntil([&] { return done; }, 5.0)) << "LoadAuido never finished";
        return result;
    }
};

std::vector<float> Level(std::size_t n, float v) { return std::vector<float>(n, v); }

} // namespace

TEST_F(AudioPlayerTest, QueuedBlocksPlayBackToBackCentred) {
    player->AddAudioData(Level(1600, 0.25f), AudioPlayChannel::Left);
    player->AddAudioData(Level(800, 0.5f), AudioPlayChannel::Right);
    f.Player().StepFrame(0.01);
    ASSERT_TRUE(player->GetAudioPlaying());
    EXPECT_EQ(player->Source()->Clip()->Samples(), 1600);
    EXPECT_EQ(player->Source()->Clip()->Name(), "clip");
    // The block being played has already left the queue, so only the second one is counted.
    EXPECT_EQ(player->QueuedBlocks(), 1u);
    EXPECT_EQ(player->Source()->PanStereo(), 0.0f) << "a Left block is played centred";
    ASSERT_GE(sink->Recent().size(), 2u);
    // Samples of the two channels alternate, so equal first values mean left and right are equally
    // loud.
    EXPECT_EQ(sink->Recent()[0], sink->Recent()[1]);

    // 0.1 s later the first block ends; the second starts on the next frame, not before.
    f.Player().StepFrame(0.05);
    EXPECT_EQ(player->Source()->Clip()->Samples(), 1600);
    // The first block lasts 1600 / 16000 = 0.1 s. Its time counts from the end of the frame that
    // started it, so 0.05 + 0.045 makes 0.095 s.
    f.Player().StepFrame(0.045);
    EXPECT_EQ(player->Source()->Clip()->Samples(), 1600) << "still 5 ms left of the first block";
    f.Player().StepFrame(0.01);
    EXPECT_EQ(player->Source()->Clip()->Samples(), 800);
    EXPECT_TRUE(player->GetAudioPlaying());
    EXPECT_EQ(player->QueuedBlocks(), 0u);
    EXPECT_EQ(log.Count("Playing audio"), 2);
}

// The ramp lasts one second and only 0.03 s is stepped, so the stop falls in the middle of a clip
// with a second block still waiting.
TEST_F(AudioPlayerTest, StopDuringPlaybackSilencesDropsTheQueueAndEndsTheSampler) {
    int sampled = 0;
    std::vector<float> lastBlock;
    player->OnAudioPlay.Add([&](const std::vector<float>& b) {
        ++sampled;
        lastBlock = b;
    });
    player->StartAudioPlay();
    std::vector<float> ramp(16000);
    // Each sample holds its own index divided by 16000, so a sampled value tells which position it
    // was read from.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i) / 16000.0f;
    player->AddAudioData(ramp, AudioPlayChannel::Stereo);
    player->AddAudioData(Level(1600, 0.5f), AudioPlayChannel::Stereo);
    f.Player().StepFrame(0.01);
    f.Player().StepFrame(0.02);
    ASSERT_GT(sampled, 0);
    // At 16000 samples a second, 160 samples are 10 ms of sound.
    ASSERT_EQ(lastBlock.size(), 160u);
    // The sampler reads the clip at the play position.
    std::int64_t pos = player->Source()->TimeSamples();
    EXPECT_NEAR(lastBlock[0], float(pos) / 16000.0f, 1e-6);

    int discards = sink->Discards();
    player->StopAudioPlay();
    EXPECT_FALSE(player->GetAudioPlaying());
    EXPECT_EQ(player->QueuedBlocks(), 0u);
    EXPECT_EQ(player->Source()->Clip(), nullptr);
    EXPECT_GT(sink->Discards(), discards) << "what the sink holds is dropped at once";
    // One frame is allowed for the sampler to notice the stop. The count is taken after it and
    // must then stay the same for 0.2 s.
    f.Player().StepFrame(0.02);
    int after = sampled;
    f.Player().StepFor(0.2);
    EXPECT_EQ(sampled, after) << "the sampler ended";
    EXPECT_FALSE(player->IsSampling());
}

TEST_F(AudioPlayerTest, SamplerGivesSilenceWhenNothingPlays) {
    // The start value is not silence, so the check fails if the sampler never calls back.
    std::vector<float> lastBlock{1.0f};
    player->OnAudioPlay.Add([&](const std::vector<float>& b) { lastBlock = b; });
    player->StartAudioPlay();
    f.Player().StepFrame(0.02);
    EXPECT_EQ(lastBlock, std::vector<float>(160, 0.0f));
    player->StopAudioPlay();
}

TEST_F(AudioPlayerTest, PauseResumeAndSeekToStart) {
    std::filesystem::copy_file(Fixture("audio/goforward.wav"), f.Profile().DataDir() / "speech.wav");
    auto samples = Load("speech.wav");
    ASSERT_EQ(samples.size(), 44580u);
    // Loading only puts the clip in place; playback waits for PlayAudioClip.
    EXPECT_FALSE(player->GetAudioPlaying());
    EXPECT_EQ(player->GetAudioSecond(), 0.0f);

    player->PlayAudioClip("speech.wav");
    f.Player().StepFrame(1.0);
    EXPECT_FLOAT_EQ(player->GetAudioSecond(), 1.0f);
    player->PauseAudioClip();
    // Time goes on while paused, but the play position must not move with it.
    f.Player().StepFrame(0.5);
    EXPECT_FLOAT_EQ(player->GetAudioSecond(), 1.0f);
    EXPECT_FALSE(player->GetAudioPlaying());
    player->PlayAudioClip("speech.wav");
    EXPECT_TRUE(player->GetAudioPlaying());
    f.Player().StepFrame(0.5);
    EXPECT_FLOAT_EQ(player->GetAudioSecond(), 1.5f) << "resumed where it paused";

    player->SetAudioSecond(0);
    EXPECT_TRUE(player->GetAudioPlaying());
    EXPECT_FLOAT_EQ(player->GetAudioSecond(), 0.0f);
    f.Player().StepFrame(0.25);
    EXPECT_FLOAT_EQ(player->GetAudioSecond(), 0.25f);

    // Played to the end it stops by itself; playing again starts from the beginning.
    f.Player().StepFrame(3.0);
    EXPECT_FALSE(player->GetAudioPlaying());
    player->PlayAudioClip("speech.wav");
    f.Player().StepFrame(0.5);
    EXPECT_FLOAT_EQ(player->GetAudioSecond(), 0.5f);

    // Stopping drops both the name and the clip, unlike pausing. After it, playing by name or
    // seeking does nothing until the file is loaded again.
    player->StopAudioClip();
    EXPECT_FALSE(player->CurAudioName());
    EXPECT_EQ(player->GetAudioSecond(), 0.0f);
    player->PlayAudioClip("speech.wav"); // without a clip: nothing
    player->SetAudioSecond(1);
    EXPECT_FALSE(player->GetAudioPlaying());
}

TEST_F(AudioPlayerTest, LoadDecodesByExtension) {
    // The length is deliberately not a whole number of MP3 frames: at this rate a frame holds 576
    // samples, and 27 of them make 15552. The encoder has to pad, and the decoder must cut the
    // padding off to give back exactly 16077.
    std::vector<float> tone(16000 + 77);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(float(i) * 0.1f);
    auto mp3 = AudioUtils::SaveToMP3(tone, 16000, 1);
    auto samples = Load(mp3);
    EXPECT_EQ(samples.size(), tone.size()) << "MP3 decoded gapless";
    EXPECT_EQ(player->CurAudioName(), mp3);

    std::filesystem::copy_file(Fixture("audio/goforward.wav"), f.Profile().DataDir() / "speech.wav");
    EXPECT_EQ(Load((f.Profile().DataDir() / "speech.wav").string()).size(), 44580u) << "an absolute path works too";

    // MP3 bytes under a ".wav" name are read as WAV, and fail.
    std::filesystem::copy_file(f.Profile().DataDir() / mp3, f.Profile().DataDir() / "really-mp3.wav");
    std::string error;
    EXPECT_TRUE(Load("really-mp3.wav", &error).empty());
    EXPECT_NE(error.find("really-mp3.wav"), std::string::npos) << error;
    // WAV bytes under a ".mp3" name are read as MP3, and fail.
    std::filesystem::copy_file(Fixture("audio/goforward.wav"), f.Profile().DataDir() / "really-wav.mp3");
    // Load writes the text only on failure, so a message left from the previous load would make
    // the next check pass wrongly.
    error.clear();
    Load("really-wav.mp3", &error);
    EXPECT_FALSE(error.empty());
}

TEST_F(AudioPlayerTest, FailedLoadKeepsTheNameAndFailsAgain) {
    std::string error;
    Load("missing.mp3", &error);
    EXPECT_EQ(error, "cannot read audio file missing.mp3: no such file");
    // The name is kept although reading failed, which is why the second Load takes the path for an
    // already loaded name and fails in another way.
    EXPECT_EQ(player->CurAudioName(), "missing.mp3");
    error.clear();
    Load("missing.mp3", &error);
    EXPECT_FALSE(error.empty()) << "the same name takes the clip on the source, and there is none";
    error.clear();
    // A relative name that leads out of the data folder gets its own error, not "no such file",
    // whereas an absolute path is accepted.
    Load("../outside.mp3", &error);
    EXPECT_NE(error.find("not a file of the data folder"), std::string::npos) << error;
}

// Adding another player later must not take over the shared instance.
TEST_F(AudioPlayerTest, InstanceIsTheFirstPlayerOfTheScene) {
    EXPECT_EQ(AudioPlayer::Instance(), player);
    SceneObject::Create("second")->AddComponent<AudioPlayer>();
    EXPECT_EQ(AudioPlayer::Instance(), player);
}

/*
 * Exercises the audio layer without a sound card: microphones that play back samples or files, the
 * registry that picks devices, the decoders, the sample ring and the AudioSource component. Time
 * is driven by hand through PlayerFixture, whose StepFrame moves the clock that real-time capture
 * and playback follow, so sample counts can be checked exactly. The PulseAudio test is the
 * exception and waits in real time for background threads. The registry's choice is shared by the
 * whole process, so tests that configure it reset it at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <thread>
#include <sndfile.h>

#include "platform/audio/AudioClip.h"
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioDevices.h"
#include "platform/audio/AudioRegistry.h"
#include "platform/audio/AudioSource.h"
#include "platform/audio/FileAudioBridge.h"
#include "platform/audio/NullAudioSink.h"
#include "platform/audio/SampleRing.h"
#include "support/ScopedEnv.h"
#include "support/TestSupport.h"

using namespace parlivo::platform::audio;
using parlivo::platform::engine::SceneObject;
using parlivo::test::Fixture;
using parlivo::test::LogCapture;
using parlivo::test::PlayerFixture;
using parlivo::test::ScopedEnv;
using parlivo::test::TempDir;

namespace {

// Stores 32-bit float samples, so the values are not rounded to integers. A failed open ends this
// helper, not the calling test, and the caller then fails when it opens the file.
void WriteWav(const std::filesystem::path& path, const std::vector<float>& interleaved, int channels, int rate) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // The call counts frames, not samples: 44100 interleaved values on 2 channels are 22050
    // frames.
    sf_writef_float(f, interleaved.data(), sf_count_t(interleaved.size() / std::size_t(channels)));
    sf_close(f);
}

// Rises from 0 to 0.999 and starts over every 1000 samples, so a sample's value tells its index
// modulo 1000: index 1 holds 0.001.
std::vector<float> Ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = float(i % 1000) / 1000.0f;
    return v;
}

} // namespace

TEST(FileAudioBridge, RealTimeFollowsTheClockAndRestartRepeatsNothing) {
    PlayerFixture f;
    FileAudioBridge bridge(Ramp(16000), "ramp", true);
    EXPECT_TRUE(bridge.readData().empty()) << "nothing before startRecording";
    bridge.startRecording();
    f.Player().StepFrame(0.25);
    auto first = bridge.readData();
    ASSERT_EQ(first.size(), 4000u);
    EXPECT_FLOAT_EQ(first[1], 0.001f);
    f.Player().StepFrame(0.125);
    bridge.stopRecording();
    f.Player().StepFrame(1.0); // stopped: the clock moves on, nothing is captured
    // The 0.125 s captured before the stop are still waiting to be read; the full second stepped
    // after it adds nothing.
    auto tail = bridge.readData();
    EXPECT_EQ(tail.size(), 2000u) << "the read after stopRecording hands over what was captured until the stop";
    EXPECT_TRUE(bridge.readData().empty());

    bridge.startRecording();
    f.Player().StepFrame(0.0625);
    auto next = bridge.readData();
    ASSERT_EQ(next.size(), 1000u);
    // 4000 + 2000 samples were handed over before, so this block begins at sample 6000.
    EXPECT_FLOAT_EQ(next[0], float(6000 % 1000) / 1000.0f) << "capture goes on where it stopped";

    f.Player().StepFrame(1.0);
    auto pastEnd = bridge.readData();
    // 7000 of the 16000 samples are used up, so this second holds the remaining 9000 and then 7000
    // zeros; the block is padded, not cut short.
    ASSERT_EQ(pastEnd.size(), 16000u);
    EXPECT_EQ(pastEnd.back(), 0.0f) << "silence after the end of the file";
    // 4000 + 2000 + 1000 + 16000: the second spent stopped is not counted, and the position runs
    // on past the end of the clip.
    EXPECT_EQ(bridge.Position(), 23000);
}

// No PlayerFixture is needed, as each read hands over a block whatever the clock says. Of the 5000
// samples the third block gets the last 1000 and is filled up to 2000, hence a total of 6000.
TEST(FileAudioBridge, FastModeDeliversOneBlockPerRead) {
    FileAudioBridge bridge(Ramp(5000), "ramp", false);
    bridge.SetFastBlock(2000);
    bridge.startRecording();
    std::size_t total = 0;
    for (int i = 0; i < 3; ++i) {
        auto block = bridge.readData();
        EXPECT_EQ(block.size(), 2000u);
        total += block.size();
    }
    EXPECT_EQ(total, 6000u);
    bridge.stopRecording();
    EXPECT_TRUE(bridge.readData().empty());
}

// One second of a 440 Hz tone at 22050 Hz has to become about 16000 mono samples; the tolerance of
// 2 leaves room for the resampler's rounding.
TEST(FileAudioBridge, ConvertsWavTo16kMono) {
    TempDir dir;
    const int rate = 22050;
    std::vector<float> stereo;
    for (int i = 0; i < rate; ++i) {
        float s = 0.5f * std::sin(2 * float(M_PI) * 440.0f * float(i) / rate);
        // Both channels carry the same sample, so averaging them keeps the peak at 0.5, while
        // adding them would double it.
        stereo.push_back(s);
        stereo.push_back(s);
    }
    WriteWav(dir / "tone.wav", stereo, 2, rate);
    auto opened = FileAudioBridge::Open(dir / "tone.wav", false);
    ASSERT_TRUE(opened) << opened.ErrorText();
    auto& bridge = *opened;
    EXPECT_NEAR(double(bridge->Length()), 16000.0, 2.0);
    bridge->SetFastBlock(16000);
    bridge->startRecording();
    auto data = bridge->readData();
    float peak = 0;
    // Leaves out 1000 samples at both ends, where the abrupt start and end of the tone can disturb
    // the resampled signal.
    for (std::size_t i = 1000; i < 15000; ++i) peak = std::max(peak, std::fabs(data[i]));
    EXPECT_NEAR(peak, 0.5f, 0.02f);

    auto refused = FileAudioBridge::Open(Fixture("audio/notaudio.wav"), true);
    EXPECT_FALSE(refused);
    EXPECT_NE(refused.ErrorText().find("notaudio.wav"), std::string::npos) << refused.ErrorText();
}

TEST(AudioRegistry, ChoosesByNameOrFileAndRejectsTheUnknown) {
    LogCapture log;
    // An earlier test in the same process may have left a choice behind.
    AudioRegistry::ResetChoice();
    auto unknown = AudioRegistry::Configure("nosuch", true, "none");
    EXPECT_FALSE(unknown);
    EXPECT_NE(unknown.ErrorText().find("nosuch"), std::string::npos);
    auto missing = AudioRegistry::Configure("/no/such/file.wav", true, "none");
    EXPECT_FALSE(missing);
    EXPECT_NE(missing.ErrorText().find("not found"), std::string::npos);
    EXPECT_FALSE(AudioRegistry::Configure(Fixture("audio/notaudio.wav").string(), true, "none"));
    // The microphone name is a valid one, so the refusal has to come from the speaker.
    auto noSpeaker = AudioRegistry::Configure("pulse", true, "loudspeaker");
    EXPECT_FALSE(noSpeaker);
    EXPECT_NE(noSpeaker.ErrorText().find("loudspeaker"), std::string::npos);

    auto chosen = AudioRegistry::Configure(Fixture("audio/goforward.wav").string(), false, "none");
    ASSERT_TRUE(chosen) << chosen.ErrorText();
    auto mic = AudioRegistry::OpenMicrophone();
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->Describe(), "file goforward.wav (fast)");
    // With a file chosen as microphone, the device list names that file instead of the machine's
    // inputs.
    EXPECT_EQ(AudioDevices::InputDevices(), (std::vector<std::string>{"file:goforward.wav"}));
    auto speaker = AudioRegistry::Speaker();
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->Describe(), "none");
    EXPECT_EQ(AudioRegistry::Speaker(), speaker) << "one speaker shared by every source";

    // A registered name is found by Configure like a built-in one. The factory passes on the
    // realtime flag it is given, which shows up as "(real time)" in the description.
    AudioRegistry::RegisterMicrophone("fake", [](const MicrophoneRequest& r) {
        return std::make_unique<FileAudioBridge>(std::vector<float>(10, 0.25f), "fake", r.realtime);
    });
    auto fake = AudioRegistry::Configure("fake", true, "none");
    ASSERT_TRUE(fake) << fake.ErrorText();
    EXPECT_EQ(AudioRegistry::OpenMicrophone()->Describe(), "file fake (real time)");
    AudioRegistry::ResetChoice();
}

TEST(AudioDecoder, WavAndMp3ErrorsNameTheFile) {
    auto wav = DecodeWav(Fixture("audio/goforward.wav"));
    ASSERT_TRUE(wav) << wav.error;
    // 44580 frames at 16000 Hz are just under 2.8 seconds.
    EXPECT_EQ(wav.audio->Frames(), 44580u);
    EXPECT_EQ(wav.audio->sampleRate, 16000);
    auto bad = DecodeMp3(Fixture("audio/notaudio.mp3"));
    EXPECT_FALSE(bad);
    EXPECT_NE(bad.error.find("notaudio.mp3"), std::string::npos) << bad.error;
    EXPECT_FALSE(DecodeWav("/no/such.wav"));
}

// With room for 4, pushing 1 2 3 and then 4 5 6 drops 1 and 2 and leaves 3 4 5 6. The next 4 5 6
// drops 3, 4 and 5 and leaves 6 4 5 6: five samples lost in two overflows, yet one warning.
TEST(SampleRing, DropsTheOldestWithOneWarning) {
    LogCapture log;
    SampleRing ring(4, "test ring");
    std::vector<float> a{1, 2, 3}, b{4, 5, 6};
    ring.Push(a);
    ring.Push(b);
    ring.Push(b);
    EXPECT_EQ(ring.Take(), (std::vector<float>{6, 4, 5, 6}));
    EXPECT_EQ(ring.Dropped(), 5u);
    EXPECT_EQ(log.Count("reader fell behind", true), 1);
    EXPECT_TRUE(ring.Take().empty());
}

// Gives each test a one-second mono clip of constant 0.5 on a sink that only records what it is
// given. The player is declared first, so it exists before SetUp creates the scene object and
// outlives the other members. The source pointer does not own the component.
struct AudioSourceTest : ::testing::Test {
    PlayerFixture f;
    std::shared_ptr<NullAudioSink> sink = std::make_shared<NullAudioSink>();
    AudioSource* source = nullptr;
    void SetUp() override {
        source = &SceneObject::Create("audio")->AddComponent<AudioSource>();
        source->SetSink(sink);
        source->SetClip(AudioClip::FromSamples("clip", std::vector<float>(16000, 0.5f), 1, 16000));
    }
};

TEST_F(AudioSourceTest, ClockGivesPositionAndEnd) {
    EXPECT_FALSE(source->IsPlaying());
    source->Play();
    EXPECT_TRUE(source->IsPlaying());
    f.Player().StepFrame(0.25);
    EXPECT_DOUBLE_EQ(source->Time(), 0.25);
    source->Pause();
    f.Player().StepFrame(0.5);
    EXPECT_DOUBLE_EQ(source->Time(), 0.25);
    EXPECT_FALSE(source->IsPlaying());
    source->UnPause();
    f.Player().StepFrame(0.25);
    // 0.25 s before the pause and 0.25 s after it; the half second in between does not count.
    EXPECT_DOUBLE_EQ(source->Time(), 0.5);
    source->SetTime(0);
    EXPECT_DOUBLE_EQ(source->Time(), 0.0);
    // 0.99 s lies just inside the one-second clip; the next 0.02 s crosses its end, which stops
    // playback and puts the time back to 0.
    f.Player().StepFrame(0.99);
    EXPECT_TRUE(source->IsPlaying());
    f.Player().StepFrame(0.02);
    EXPECT_FALSE(source->IsPlaying()) << "a clip that ends stops by itself";
    EXPECT_DOUBLE_EQ(source->Time(), 0.0);
}

TEST_F(AudioSourceTest, RendersAheadWithPanAndVolumeAndDiscardsOnStop) {
    source->SetPanStereo(-1.0f);
    source->SetVolume(0.5f);
    source->Play();
    f.Player().StepFrame(0.1);
    // After a frame of 0.1 s the sink holds that much plus RenderAheadSeconds, the reserve that
    // bridges the gap to the next frame.
    EXPECT_EQ(sink->FramesWritten(), std::int64_t((0.1 + AudioSource::RenderAheadSeconds) * 16000));
    ASSERT_GE(sink->Recent().size(), 2u);
    // Samples are interleaved, left then right: 0.5 from the clip times volume 0.5 gives 0.25 on
    // the left.
    EXPECT_FLOAT_EQ(sink->Recent()[0], 0.25f);
    EXPECT_FLOAT_EQ(sink->Recent()[1], 0.0f) << "full left pan silences the right channel";
    int discards = sink->Discards();
    source->Stop();
    // Frames rendered ahead are already in the sink, so Stop() has to discard them or they would
    // still be heard.
    EXPECT_EQ(sink->Discards(), discards + 1);
    std::int64_t written = sink->FramesWritten();
    f.Player().StepFrame(0.1);
    EXPECT_EQ(sink->FramesWritten(), written) << "a stopped source renders nothing";
}

TEST(PulseAudio, WithoutAServerReportsOnceAndDeliversNothing) {
    // Points the PulseAudio client at a socket that does not exist, so the test behaves the same
    // on machines with a running server. It has to be set before anything connects.
    ScopedEnv pulse("PULSE_SERVER", "unix:/nonexistent/parlivo-test-pulse");
    LogCapture log;
    PlayerFixture f;
    // Configuring succeeds without a server; the failure shows up in the log once recording or
    // writing starts.
    auto chosenPulse = AudioRegistry::Configure("pulse", true, "pulse");
    ASSERT_TRUE(chosenPulse) << chosenPulse.ErrorText();
    EXPECT_TRUE(AudioDevices::InputDevices().empty());
    auto mic = AudioRegistry::OpenMicrophone();
    ASSERT_TRUE(mic);
    // Capture and playback threads report on their own time: wait in real time.
    auto waitFor = [&](const std::string& line) {
        // Polls up to 500 times at 10 ms, about 5 seconds at worst, and returns as soon as the
        // line appears.
        for (int i = 0; i < 500 && !log.Has(line); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return log.Has(line);
    };
    mic->startRecording();
    EXPECT_TRUE(waitFor("pulse microphone unavailable"));
    EXPECT_TRUE(mic->readData().empty());
    mic->stopRecording();

    auto speaker = AudioRegistry::Speaker();
    ASSERT_TRUE(speaker);
    std::vector<float> frames(320, 0.1f);
    speaker->Write(frames, 16000);
    EXPECT_TRUE(waitFor("pulse speaker unavailable"));
    // Further writes around a Discard() give the speaker more chances to report again. The 50 ms
    // pause lets a late second message arrive before the count.
    speaker->Write(frames, 16000);
    speaker->Discard();
    speaker->Write(frames, 16000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log.Count("pulse speaker unavailable", true), 1) << "reported once";
    AudioRegistry::ResetChoice();
    // After the failed PulseAudio devices, a file and a silent speaker can still be configured in
    // the same process.
    ASSERT_TRUE(AudioRegistry::Configure(Fixture("audio/goforward.wav").string(), true, "none"));
    AudioRegistry::ResetChoice();
}

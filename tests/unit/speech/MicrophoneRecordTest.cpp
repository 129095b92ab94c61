/*
 * Tests the recorder that turns microphone reads into fixed chunks, voice detection and a saved
 * MP3. A test picks a source by name through Use, which puts the recorder on a scene object and
 * collects its chunks; stepping frames then makes the recorder take in what the source holds.
 * Samples are followed into the chunks, the remainder handed out at a stop and the saved file,
 * where none may be lost or repeated. Other cases cover failed saves, device changes and keeping
 * the screen on.
 */
#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioDevices.h"
#include "platform/audio/AudioRegistry.h"
#include "platform/audio/FileAudioBridge.h"
#include "platform/audio/Mp3Encoder.h"
#include "platform/store/Files.h"
#include "platform/engine/DeviceServices.h"
#include "speech/MicrophoneRecord.h"
#include "support/TestSupport.h"

using namespace parlivo::speech;
using namespace parlivo::platform::audio;
using parlivo::platform::engine::SceneObject;
using parlivo::test::Fixture;
using parlivo::test::LogCapture;
using parlivo::test::PlayerFixture;

namespace {

// A microphone the test feeds by hand.
class HandBridge final : public HostAudioBridge {
public:
    // Each entry answers one read, so a test decides how many samples arrive together. With none
    // queued a read returns nothing, as a silent device would.
    std::deque<std::vector<float>> reads;
    int starts = 0, stops = 0;
    void startRecording() override { ++starts; }
    void stopRecording() override { ++stops; }
    std::vector<float> readData() override {
        if (reads.empty()) return {};
        auto r = std::move(reads.front());
        reads.pop_front();
        return r;
    }
    std::vector<std::string> Devices() const override { return devices; }
    std::string Describe() const override { return "hand"; }
    std::vector<std::string> devices;
};

struct MicrophoneRecordTest : ::testing::Test {
    PlayerFixture f;
    LogCapture log;
    MicrophoneRecord* mic = nullptr;
    std::vector<AudioChunk> chunks;

    // Builds the recorder on the named source, which must be registered already or be a file path.
    // The chunk handler is more than a collector: without a subscriber the recorder does not read
    // the source at all.
    void Use(const std::string& name) {
        auto chosen = AudioRegistry::Configure(name, true, "none");
        ASSERT_TRUE(chosen) << chosen.ErrorText();
        mic = &SceneObject::Create("mic")->AddComponent<MicrophoneRecord>();
        mic->OnChunkReady.Add([this](const AudioChunk& c) { chunks.push_back(c); });
        mic->InitDevice();
    }
    // Valid only after Use("hand") and before DestroyDevice. The cast to a reference throws if the
    // recorder runs on another kind of source.
    HandBridge& Hand() { return dynamic_cast<HandBridge&>(*mic->Bridge()); }
    // A file stands where the data folder was, so saving there fails; Unblock puts it back.
    void BlockDataFolder() {
        auto data = f.Profile().DataDir();
        std::filesystem::rename(data, data.string() + ".away");
        // With a plain file at this path nothing can be created beneath it. Unlike removed
        // permissions, this also stops a privileged user.
        std::ofstream(data.string()) << "in the way";
    }
    void UnblockDataFolder() {
        auto data = f.Profile().DataDir();
        // The file has to go first, because a folder cannot be renamed onto an existing file.
        std::filesystem::remove(data);
        std::filesystem::rename(data.string() + ".away", data);
    }
    void SetUp() override {
        AudioRegistry::RegisterMicrophone("hand", [](const MicrophoneRequest&) { return std::make_unique<HandBridge>(); });
    }
    void TearDown() override { AudioRegistry::ResetChoice(); }
};

std::vector<float> Numbered(std::size_t n) {
    // Distinct values that survive a float round trip, so repeats and gaps show.
    std::vector<float> v(n);
    // The divisor is 2^20, so these small whole numbers divide without rounding. Counting starts
    // at 1, so no sample is zero and inserted silence would show as well.
    for (std::size_t i = 0; i < n; ++i) v[i] = float(i + 1) / 1048576.0f;
    return v;
}

} // namespace

TEST_F(MicrophoneRecordTest, ChunkIsCutOnlyWhenMoreThanItsLengthIsPending) {
    Use("hand");
    mic->StartRecord();
    Hand().reads.push_back(std::vector<float>(8000, 0.1f));
    f.Player().StepFrame();
    EXPECT_TRUE(chunks.empty()) << "exactly 8000 pending raises nothing";
    EXPECT_EQ(mic->PendingSamples(), 8000u);
    Hand().reads.push_back(std::vector<float>(1, 0.2f));
    f.Player().StepFrame();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].Data.size(), 8000u);
    EXPECT_EQ(chunks[0].Frequency, 16000);
    EXPECT_EQ(chunks[0].Channels, 1);
    // 8000 samples at 16000 per second last 0.5 s.
    EXPECT_FLOAT_EQ(chunks[0].Length, 0.5f);
    EXPECT_EQ(mic->PendingSamples(), 1u);

    // With the one sample left over, 16002 are pending. The first cut leaves 8002, still more than
    // 8000, so a second follows and leaves 2.
    Hand().reads.push_back(std::vector<float>(16001, 0.1f));
    f.Player().StepFrame();
    EXPECT_EQ(chunks.size(), 3u) << "one read can give several chunks";
    EXPECT_EQ(mic->PendingSamples(), 2u);
}

TEST_F(MicrophoneRecordTest, NoSubscriberLeavesSamplesInTheBridge) {
    Use("hand");
    mic->OnChunkReady.Clear();
    mic->StartRecord();
    Hand().reads.push_back(std::vector<float>(9000, 0.1f));
    f.Player().StepFrame();
    // The queued read is still there, so the recorder never asked for it, and a later subscriber
    // would miss nothing.
    EXPECT_EQ(Hand().reads.size(), 1u);
}

TEST_F(MicrophoneRecordTest, RestartRepeatsNoSampleAndTheSaveHoldsThemAll) {
    auto samples = Numbered(16000 * 5);
    AudioRegistry::RegisterMicrophone("numbered", [samples](const MicrophoneRequest& r) {
        return std::make_unique<FileAudioBridge>(samples, "numbered", r.realtime);
    });
    Use("numbered");
    std::vector<AudioChunk> stops;
    mic->OnRecordStop.Add([&](const AudioChunk& c) { stops.push_back(c); });

    mic->StartRecord();
    // 1.3 s is about 20800 samples: two chunks of 8000, with some 4800 handed out at the stop. The
    // second run of 1.1 s gives two more chunks and about 1600 left over.
    f.Player().StepFor(1.3);
    mic->StopRecord(0);
    const std::size_t firstRunChunks = chunks.size();
    f.Player().StepFor(0.5); // stopped: nothing is captured
    mic->StartRecord();
    f.Player().StepFor(1.1);
    mic->StopRecord(0);
    mic->StopRecord(0);
    EXPECT_EQ(log.Count("StopRecord"), 3);
    ASSERT_EQ(stops.size(), 2u) << "a second stop only logs";
    EXPECT_TRUE(stops[0].IsVoiceDetected);
    EXPECT_EQ(firstRunChunks, 2u);
    EXPECT_EQ(chunks.size(), 4u);

    // Chunks and the remainders at each stop, in order, are the file without a repeat or a gap.
    std::vector<float> all;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // The remainder of the first run was captured before the first chunk of the second, so it
        // goes in between them.
        if (i == firstRunChunks) all.insert(all.end(), stops[0].Data.begin(), stops[0].Data.end());
        all.insert(all.end(), chunks[i].Data.begin(), chunks[i].Data.end());
    }
    all.insert(all.end(), stops[1].Data.begin(), stops[1].Data.end());
    ASSERT_EQ(std::int64_t(all.size()), mic->RecordedSamples());
    // The comparison is with one unbroken stretch from the start of the file, so the half second
    // spent stopped must not have used up any of it.
    std::vector<float> expected(samples.begin(), samples.begin() + std::ptrdiff_t(all.size()));
    EXPECT_EQ(all, expected);
    // The tolerance, 16000 / 30 or about 533 samples, is two frames at 60 frames per second.
    EXPECT_NEAR(double(mic->RecordedSamples()), 2.4 * 16000, 16000.0 / 30);

    auto name = mic->SaveRecording();
    ASSERT_FALSE(name.empty());
    auto decoded = DecodeMp3(f.Profile().DataDir() / name);
    ASSERT_TRUE(decoded) << decoded.error;
    EXPECT_EQ(std::int64_t(decoded.audio->Frames()), std::int64_t(expected.size()));
    // Encoded piece by piece, the file is the same as encoding the session at once.
    auto whole = EncodeMp3(expected, 16000, 1);
    auto file = parlivo::platform::store::ReadFile(f.Profile().DataDir() / name);
    ASSERT_TRUE(file);
    EXPECT_TRUE(std::equal(file->begin(), file->end(), whole.begin(), whole.end(),
                           [](char a, std::uint8_t b) { return std::uint8_t(a) == b; }));
    EXPECT_EQ(mic->RecordedSamples(), 0);
    EXPECT_EQ(mic->SaveRecording(), "") << "nothing recorded since the save";
}

TEST_F(MicrophoneRecordTest, FailedSaveKeepsTheRecordingForTheNextAttempt) {
    Use("hand");
    mic->StartRecord();
    // Two chunks take 16000 of these samples. The other 4000 are still pending until the stop,
    // which adds them to the recording.
    Hand().reads.push_back(Numbered(20000));
    f.Player().StepFrame();
    mic->StopRecord(0);
    ASSERT_EQ(mic->RecordedSamples(), 20000);

    auto data = f.Profile().DataDir();
    BlockDataFolder();
    EXPECT_THROW(mic->SaveRecording(), std::runtime_error);
    // The count must survive the exception, because the next save writes from the same kept
    // recording.
    EXPECT_EQ(mic->RecordedSamples(), 20000) << "the recording is kept";
    UnblockDataFolder();

    auto name = mic->SaveRecording();
    ASSERT_FALSE(name.empty());
    auto decoded = DecodeMp3(data / name);
    ASSERT_TRUE(decoded) << decoded.error;
    EXPECT_EQ(decoded.audio->Frames(), 20000u);
    EXPECT_EQ(mic->SaveRecording(), "");
}

// A device that remembers what it was asked about the screen.
class ScreenDevice final : public parlivo::platform::engine::DeviceServices {
public:
    // Holds the requests in order, so a test can compare the whole sequence and notice a repeated
    // one.
    std::vector<bool> keepOn;
    parlivo::platform::engine::DeviceResult CopyToClipboard(const std::string&) override { return {}; }
    parlivo::platform::engine::DeviceResult ShareFile(const parlivo::platform::engine::ShareRequest&) override {
        return {};
    }
    parlivo::platform::engine::DeviceResult OpenUrl(const std::string&) override { return {}; }
    std::string SystemLanguage() override { return ""; }
    parlivo::platform::engine::DeviceResult KeepScreenOn(bool on) override {
        keepOn.push_back(on);
        return {};
    }
};

TEST_F(MicrophoneRecordTest, TheScreenStaysOnWhileRecording) {
    auto device = std::make_shared<ScreenDevice>();
    // The test keeps its own pointer to the attached device in order to read the list, and
    // detaches it at the end so that later tests do not inherit it.
    parlivo::platform::engine::DeviceServices::Attach(device);
    Use("hand");
    mic->StartRecord();
    EXPECT_EQ(device->keepOn, (std::vector<bool>{true}));
    mic->StopRecord(0);
    mic->StopRecord(0); // not recording: nothing more to give back
    EXPECT_EQ(device->keepOn, (std::vector<bool>{true, false}));
    parlivo::platform::engine::DeviceServices::ResetForTests();
}

// What is recorded after a failed save joins the kept recording: the next save writes
// both as one file, and nothing of either is left for the save after it.
TEST_F(MicrophoneRecordTest, AudioRecordedAfterAFailedSaveGoesIntoTheSameFile) {
    Use("hand");
    mic->StartRecord();
    // The two parts have opposite signs, so the decoded file shows which one a sample came from.
    Hand().reads.push_back(std::vector<float>(20000, 0.25f));
    f.Player().StepFrame();
    mic->StopRecord(0);

    auto data = f.Profile().DataDir();
    BlockDataFolder();
    EXPECT_THROW(mic->SaveRecording(), std::runtime_error);

    mic->StartRecord();
    Hand().reads.push_back(std::vector<float>(12000, -0.25f));
    f.Player().StepFrame();
    mic->StopRecord(0);
    EXPECT_EQ(mic->RecordedSamples(), 32000);
    UnblockDataFolder();

    auto name = mic->SaveRecording();
    ASSERT_FALSE(name.empty());
    auto decoded = DecodeMp3(data / name);
    ASSERT_TRUE(decoded) << decoded.error;
    ASSERT_EQ(decoded.audio->Frames(), 32000u);
    // The earlier part first, then the later one (the codec blurs only the seam).
    EXPECT_NEAR(decoded.audio->samples[10000], 0.25f, 0.05f);
    // Sample 26000 lies 6000 into the second part, in the middle of its 12000 and far from the
    // seam at 20000.
    EXPECT_NEAR(decoded.audio->samples[26000], -0.25f, 0.05f);
    EXPECT_EQ(mic->SaveRecording(), "");
    std::size_t leftovers = 0;
    for (auto& entry : std::filesystem::directory_iterator(f.Profile().Dir() / "recording")) {
        // The comparison yields 0 or 1, so the sum counts the files with this extension.
        leftovers += entry.path().extension() == ".part";
    }
    EXPECT_EQ(leftovers, 0u) << "no spool file is left behind";
}

TEST_F(MicrophoneRecordTest, DetectionRaisesChangesAndStopsAfterSilence) {
    Use("hand");
    // Lets the recorder stop itself after lasting silence, which the loop at the end waits for.
    mic->vadStop = true;
    std::vector<bool> changes;
    mic->OnVadChanged.Add([&](bool speech) { changes.push_back(speech); });
    mic->StartRecord();
    // Two seconds of quiet, then speech: the detection turns on.
    Hand().reads.push_back(std::vector<float>(32000, 0.01f));
    f.Player().StepFrame();
    Hand().reads.push_back(std::vector<float>(24000, 0.4f));
    f.Player().StepFrame();
    ASSERT_EQ(changes, std::vector<bool>{true});
    EXPECT_TRUE(mic->IsVoiceDetected());
    // Chunks cut in the same frame carry the result from before the cut.
    EXPECT_FALSE(chunks.back().IsVoiceDetected);

    // Then quiet: off, and after more than 3 s of it the recorder stops itself.
    for (int i = 0; i < 10 && mic->IsRecording(); ++i) {
        // Each round brings one second of silence and moves the clock by one second, so samples
        // and time stay in step. Ten rounds are only an upper bound.
        Hand().reads.push_back(std::vector<float>(16000, 0.0f));
        f.Player().StepFrame(1.0);
    }
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
    EXPECT_FALSE(mic->IsRecording());
}

TEST_F(MicrophoneRecordTest, RouteChangeRestartsCaptureOnAWiredDevice) {
    Use("hand");
    Hand().devices = {"Bluetooth headset", "Built-in microphone", "USB microphone"};
    // The lister refers to this fixture, so it is removed further down, before the fixture is
    // gone.
    AudioDevices::SetLister([this] { return Hand().Devices(); });
    AudioDevices::NotifyRouteChanged(true);
    EXPECT_EQ(mic->RecordStartMicDevice(), "") << "not recording: nothing happens";
    mic->StartRecord();
    AudioDevices::NotifyRouteChanged(true);
    // The Bluetooth headset is listed first but passed over for the first device that is not
    // Bluetooth. When the list holds nothing else, as in the next step, its first entry is taken.
    EXPECT_EQ(mic->RecordStartMicDevice(), "Built-in microphone");
    EXPECT_EQ(AudioDevices::CaptureDevice(), "Built-in microphone");
    Hand().devices = {"Bluetooth A", "Bluetooth B"};
    AudioDevices::NotifyRouteChanged(true);
    EXPECT_EQ(mic->RecordStartMicDevice(), "Bluetooth A");
    // Without a lister the source's own device list is used; with none at all nothing starts.
    AudioDevices::SetLister(nullptr);
    Hand().devices = {"Bluetooth C", "Line in"};
    AudioDevices::NotifyRouteChanged(true);
    EXPECT_EQ(mic->RecordStartMicDevice(), "Line in");
    Hand().devices.clear();
    AudioDevices::NotifyRouteChanged(false);
    // The last device name is kept even though no capture runs, so this value alone does not tell
    // whether the recorder is capturing.
    EXPECT_EQ(mic->RecordStartMicDevice(), "Line in");
    EXPECT_EQ(AudioDevices::CaptureDevice(), "") << "the old capture ended, no new one started";
}

TEST_F(MicrophoneRecordTest, DeviceLifecycleLogs) {
    Use("hand");
    EXPECT_TRUE(log.Has("InitDevice"));
    mic->StartRecord();
    EXPECT_EQ(Hand().starts, 1);
    mic->StopRecord(0);
    EXPECT_EQ(Hand().stops, 1);
    mic->DestroyDevice();
    EXPECT_TRUE(log.Has("DestoryDevice"));
    // The source is gone from here on, so Hand() can no longer be used; a save still returns an
    // empty name without throwing.
    EXPECT_EQ(mic->Bridge(), nullptr);
    EXPECT_EQ(mic->SaveRecording(), "");
}

TEST_F(MicrophoneRecordTest, WavMicrophoneOfRealSpeechIsDetectedAndRecorded) {
    // A path to a WAV file serves as the microphone name here, with no registration before it.
    Use(Fixture("audio/goforward.wav").string());
    std::vector<std::pair<bool, double>> changes;
    // The player's time is stored with each change, so the test can check when speech was noticed.
    mic->OnVadChanged.Add([&](bool speech) { changes.emplace_back(speech, f.Player().Time()); });
    // The detection needs more than 1.25 s of audio before it decides anything.
    mic->StartRecord();
    f.Player().StepFor(6.0);
    mic->StopRecord(0);
    ASSERT_GE(changes.size(), 2u);
    EXPECT_TRUE(changes.front().first) << "speech turns the detection on";
    EXPECT_LT(changes.front().second, 2.9) << "while the words are spoken";
    EXPECT_FALSE(changes.back().first) << "the silence after the words turns it off";
    EXPECT_NEAR(double(mic->RecordedSamples()), 6.0 * 16000, 16000.0 / 30);

    // Read before the save, which sets the count back to zero.
    const auto recorded = mic->RecordedSamples();
    auto name = mic->SaveRecording();
    auto decoded = DecodeMp3(f.Profile().DataDir() / name);
    ASSERT_TRUE(decoded) << decoded.error;
    EXPECT_EQ(std::int64_t(decoded.audio->Frames()), recorded);
}

TEST_F(MicrophoneRecordTest, RestartFromAChunkHandlerRecordsEverySampleOnce) {
    Use("hand");
    bool restarted = false;
    mic->OnChunkReady.Add([&](const AudioChunk&) {
        // The handler restarts once only. Otherwise each chunk cut after the restart would cause
        // another one.
        if (restarted) return;
        restarted = true;
        mic->StopRecord(0);
        mic->StartRecord();
    });
    mic->StartRecord();
    // The handler runs after the first 8000 samples are cut, while 12000 are still waiting. The
    // stop inside it takes those along, so no second chunk may be cut from them.
    Hand().reads.push_back(Numbered(20000));
    f.Player().StepFrame();
    EXPECT_TRUE(restarted);
    EXPECT_EQ(mic->RecordedSamples() + std::int64_t(mic->PendingSamples()), 20000);
    std::size_t sent = 0;
    for (auto& c : chunks) sent += c.Data.size();
    EXPECT_EQ(sent, 8000u) << "the rest went with the stop";
    // Together with the sum above, this means that nothing is left pending.
    EXPECT_EQ(mic->RecordedSamples(), 20000);
}

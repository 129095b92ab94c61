/*
 * Tests the controller that joins microphone, recognizer, read-aloud and saved records, with the
 * audio source and the speech service replaced by fakes in the same process. SetUp registers the
 * fakes, points the settings at them and builds the app object. A test then queues samples, fires
 * partials and finals on the fake recognizer and steps frames, because results reach the
 * controller on a frame. The outcome is read from the collected results and meters, the synthesis
 * requests, the log and the stored data. The fakes keep their state in statics, so each set-up
 * clears it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/resource.h>
#include <thread>

#include "app/GameManager.h"
#include "app/Startup.h"
#include "app/UIController.h"
#include "data/MessageData.h"
#include "data/RecordData.h"
#include "data/ResetForTests.h"
#include "data/SessionJournal.h"
#include "data/UserData.h"
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioRegistry.h"
#include "platform/audio/HostAudioBridge.h"
#include "platform/engine/MainThreadDispatcher.h"
#include "platform/engine/SceneObject.h"
#include "platform/speech/SpeechEngine.h"
#include "platform/speech/SpeechSynthesizer.h"
#include "platform/store/Files.h"
#include "platform/store/Profile.h"
#include "services/BackendConfig.h"
#include "services/LoginRsp.h"
#include "services/RecordDataSynchronizer.h"
#include "services/ScreenNotice.h"
#include "speech/AudioPlayer.h"
#include "speech/MainController.h"
#include "speech/MicrophoneRecord.h"
#include "speech/Speech.h"
#include "speech/Translate.h"
#include "support/TestSupport.h"
#include "unit/speech/TestEngine.h"

using namespace parlivo;
using data::LanguageType;
using speech::MainController;
using speech::RecognizerType;
using speech::RecordType;
using test::TestRecognizer;
namespace ps = platform::speech;

namespace {

// A microphone the test feeds: each read hands over what the test queued.
class FedMicrophone final : public platform::audio::HostAudioBridge {
public:
    // Static because the registry's factory creates the microphone, so a test holds no instance to
    // give samples to. A read swaps the buffer for an empty one, so queued samples are heard once.
    static inline std::vector<float> pending;
    static inline int starts = 0;
    void startRecording() override { ++starts; }
    void stopRecording() override {}
    std::vector<float> readData() override { return std::exchange(pending, {}); }
    std::string Describe() const override { return "fed microphone"; }
};

// Answers every request with one second of 24 kHz audio at a fixed level.
class FixedSynthesizer final : public ps::SpeechSynthesizer {
public:
    FixedSynthesizer(ps::SynthesisSettings s, std::shared_ptr<ps::PushAudioOutputStream> out)
        : SpeechSynthesizer(std::move(s), std::move(out)) {}
    static inline std::vector<std::string> requests;
    static inline std::mutex mutex;

protected:
    void BeginSpeak(std::string ssml, std::function<void(ps::SpeechSynthesisResult)> done) override {
        {
            // The lock covers the list alone and is released before audio and completion go out,
            // so code reached through those calls does not meet it held.
            std::lock_guard lock(mutex);
            requests.push_back(ssml);
        }
        std::vector<std::uint8_t> pcm(24000 * 2);
        for (std::size_t i = 0; i < pcm.size(); i += 2) {
            // Low byte first: 0x00 then 0x40 reads as 0x4000, half of full scale.
            pcm[i] = 0x00;
            pcm[i + 1] = 0x40; // 16384
        }
        // The audio is written before completion is reported, and both happen inside this call, so
        // the request is over when it returns.
        Output()->Write(pcm);
        ps::SpeechSynthesisResult result;
        result.Reason = ps::ResultReason::SynthesizingAudioCompleted;
        done(result);
    }
    void BeginStop(std::function<void()> done) override { done(); }
};

// Keeps the recognizers in order of creation and shares their ownership, so a test can fire
// results on them through Service. SetUp empties the list, since it outlives a test.
std::vector<std::shared_ptr<TestRecognizer>>& Recognizers() {
    static std::vector<std::shared_ptr<TestRecognizer>> list;
    return list;
}

void RegisterEngine() {
    // The name is the one SetUp stores as the speech region, which is how a session comes to use
    // these two factories. With an empty region and no fallback no session starts, as the region
    // tests further down show.
    ps::SpeechEngines::Register(
        "controllertest",
        ps::SpeechEngineFactory{
            [](ps::RecognitionSettings settings, std::shared_ptr<ps::PushAudioInputStream> stream) {
                auto r = std::make_shared<TestRecognizer>(std::move(settings), std::move(stream));
                Recognizers().push_back(r);
                return std::shared_ptr<ps::TranslationRecognizer>(r);
            },
            [](ps::SynthesisSettings settings, std::shared_ptr<ps::PushAudioOutputStream> output) {
                return std::shared_ptr<ps::SpeechSynthesizer>(
                    std::make_shared<FixedSynthesizer>(std::move(settings), std::move(output)));
            }});
    platform::audio::AudioRegistry::RegisterMicrophone(
        "fed", [](const platform::audio::MicrophoneRequest&) { return std::make_unique<FedMicrophone>(); });
}

class MainControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterEngine();
        Recognizers().clear();
        FixedSynthesizer::requests.clear();
        FedMicrophone::pending.clear();
        FedMicrophone::starts = 0;
        // The reset comes before the backend address, key and region are set, so it cannot wipe
        // them.
        data::ResetAllForTests();
        // Nothing answers there: uploads fail fast and stay queued.
        auto config = services::BackendConfig::Current();
        config.PointAllAt("http://127.0.0.1:9");
        services::BackendConfig::SetCurrent(config);
        app::GameManager::Instance().ResetSignInForTests();
        data::UserData::SetSpeechKey("key");
        data::UserData::SetSpeechRegion("controllertest");
        auto chosen = platform::audio::AudioRegistry::Configure("fed", true, "none");
        ASSERT_TRUE(chosen) << chosen.ErrorText();
        platform::engine::MainThreadDispatcher::Instance();
        app::BuildAppObject();
        controller = MainController::Instance();
        ASSERT_NE(controller, nullptr);
        translate = controller->GetComponent<speech::Translate>();
        player = controller->GetComponent<speech::AudioPlayer>();
        recorder = controller->GetComponent<speech::MicrophoneRecord>();
        f.Player().StepFrame();
        controller->Init();
        // The handlers keep copies, so a test can look back at everything raised since Init, in
        // order.
        controller->OnTranslation.Add([this](const speech::TranslateResult& r) { results.push_back(r); });
        controller->OnAudioRecording.Add([this](const std::vector<float>& v) { meters.push_back(v); });
    }

    void TearDown() override {
        // The quit test drops the pointer, hence the null check. The frames after the stop let
        // late notifications be handled while the fixture still exists.
        if (controller && controller->IsRecognizing()) controller->StopRecognition();
        for (int i = 0; i < 20; ++i) Frame();
        platform::audio::AudioRegistry::ResetChoice();
    }

    // One frame, with a moment for the engine threads to hand in their notifications.
    void Frame(double dt = 1.0 / 60) {
        // Two clocks run here: dt moves the player's time, while the sleep takes real time.
        // Frame(0) therefore delivers waiting notifications without advancing the player's time.
        f.Player().StepFrame(dt);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    void StartBilingual() {
        controller->StratRecognitionBilingual(LanguageType::English, LanguageType::Spanish);
        // The start may need some frames to take effect, so up to ten are stepped. Afterwards
        // Service() has exactly one recognizer to give.
        for (int i = 0; i < 10 && !controller->IsRecognizing(); ++i) Frame();
        ASSERT_TRUE(controller->IsRecognizing());
        ASSERT_EQ(Recognizers().size(), 1u);
    }

    std::shared_ptr<TestRecognizer> Service(std::size_t i = 0) { return Recognizers().at(i); }

    // A chunk of 8000 samples reaches the controller on the next frame (one extra sample
    // stays behind in the recorder).
    void SpeakChunk(float level) {
        // The recorder cuts a chunk only when more than 8000 samples are pending, hence 8001. The
        // extra samples add up, one per call: after 14 calls 14 are left over, far too few for a
        // second chunk.
        FedMicrophone::pending.assign(8001, level);
        Frame();
    }

    std::uint64_t PushedBytes() { return Service()->Stream()->BytesWritten(); }

    // Translations as they come for an English speaker: the Spanish text is filled and the en-US
    // entry is empty. The controller reports such an utterance as going from en-US to es-ES.
    static ps::TranslationList English(const std::string& es) { return {{"es-ES", es}, {"en-US", ""}}; }

    // Members are built in this order and destroyed in reverse, so the log capture is in place
    // before the player fixture is built and still there while it is taken down.
    test::LogCapture log;
    test::PlayerFixture f;
    // This and the three component pointers are borrowed from the app object; the fixture does not
    // delete them.
    MainController* controller = nullptr;
    speech::Translate* translate = nullptr;
    speech::AudioPlayer* player = nullptr;
    speech::MicrophoneRecord* recorder = nullptr;
    std::vector<speech::TranslateResult> results;
    std::vector<std::vector<float>> meters;
};

} // namespace

TEST_F(MainControllerTest, ASecondBilingualStartChangesNothing) {
    StartBilingual();
    controller->StratRecognitionBilingual(LanguageType::Chinese, LanguageType::Japanese);
    // Extra frames give a wrongly accepted second start time to show itself as another recognizer.
    for (int i = 0; i < 5; ++i) Frame();
    EXPECT_EQ(Recognizers().size(), 1u);
    EXPECT_EQ(translate->Recognizers().size(), 1u);
    ASSERT_EQ(controller->Recognizings().size(), 1u);
    EXPECT_EQ(controller->Recognizings().begin()->first, "en-US");
    EXPECT_EQ(controller->RecordType(), RecordType::All);
}

TEST_F(MainControllerTest, MetersGetTheNormaliserWhileSessionsGetTheMicrophoneClamped) {
    StartBilingual();
    // Unvoiced chunk before any voiced one: the meter shows zeros, the session still
    // hears the speaker's own samples.
    SpeakChunk(0.25f);
    ASSERT_EQ(meters.size(), 1u);
    EXPECT_EQ(meters[0].front(), 0.0f);
    EXPECT_EQ(meters[0].back(), 0.0f);
    // One chunk is 8000 samples of two bytes, so this read takes exactly the first chunk and the
    // later read begins with the next.
    std::vector<std::uint8_t> pcm(16000);
    auto read = Service()->Stream()->Read(pcm, std::chrono::milliseconds(100));
    ASSERT_EQ(read.bytes, 16000u);
    auto sample = [&](std::size_t i) { return std::int16_t(pcm[2 * i] | (pcm[2 * i + 1] << 8)); };
    // 0.25 * 32767 is 8191.75, and the conversion cuts it to 8191.
    EXPECT_EQ(sample(0), std::int16_t(0.25f * 32767));

    // A voiced chunk: from then on the meter shows the constant 0.5, and a level beyond
    // full scale reaches the session clamped, not wrapped.
    while (!recorder->IsVoiceDetected()) SpeakChunk(0.9f);
    meters.clear();
    SpeakChunk(1.5f);
    ASSERT_FALSE(meters.empty());
    EXPECT_FLOAT_EQ(meters.back().front(), 0.5f);
    std::vector<std::uint8_t> all(2'000'000);
    auto rest = Service()->Stream()->Read(all, std::chrono::milliseconds(100));
    ASSERT_GE(rest.bytes, 16000u);
    // The last sample written belongs to the 1.5 chunk, since samples left over from earlier calls
    // stand at its front. Unclamped, 1.5 * 32767 would be 49150, which wraps to -16386 in 16 bits.
    std::size_t last = rest.bytes / 2 - 1;
    EXPECT_EQ(std::int16_t(all[2 * last] | (all[2 * last + 1] << 8)), 32767);
}

TEST_F(MainControllerTest, RecordTypeNoneNeitherPushesReportsNorSavesButStillSpeaks) {
    controller->StartRecordData(data::TranslationType::MEETING_TRANSLATION);
    StartBilingual();
    controller->StartSpeech();
    Frame();
    SpeakChunk(0.1f);
    auto pushed = PushedBytes();
    EXPECT_EQ(pushed, 16000u);

    controller->SetRecordType(RecordType::None);
    SpeakChunk(0.1f);
    EXPECT_EQ(PushedBytes(), pushed) << "no audio reaches the session";
    EXPECT_TRUE(meters.size() == 1) << "no meter values while paused";

    Service()->Final("Good morning.", 20'000'000, English("Buenos días."));
    // The wait ends at the first synthesis request, which also proves that the final was
    // processed. The empty results below are therefore not just a final still under way.
    for (int i = 0; i < 30 && FixedSynthesizer::requests.empty(); ++i) Frame();
    EXPECT_TRUE(results.empty()) << "a final is not reported while paused";
    EXPECT_TRUE(controller->CurrentMessages()->records.empty()) << "nor saved";
    ASSERT_EQ(FixedSynthesizer::requests.size(), 1u) << "but it is still read aloud";
    EXPECT_NE(FixedSynthesizer::requests[0].find("Buenos días"), std::string::npos);
}

TEST_F(MainControllerTest, SwitchingAllToNoneReportsThePendingPartialAsFinal) {
    controller->StartRecordData(data::TranslationType::MEETING_TRANSLATION);
    StartBilingual();
    Service()->Partial("go forward", 1'000'000, English("ir adelante"));
    // One frame carries the partial from the recognizer to the controller. Without it the switch
    // below would find nothing pending.
    Frame();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].RecognizerType, RecognizerType::Recognizeing);
    controller->SetRecordType(RecordType::None);
    // The pause delivers the partial as final at once, while the type still was All.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].RecognizerType, RecognizerType::Recognized);
    EXPECT_EQ(results[1].SourceText, "go forward");
    EXPECT_EQ(results[1].TranslationText, "ir adelante");
    EXPECT_EQ(results[1].SourceLanguage, "en-US");
    EXPECT_EQ(results[1].TranslationLanguage, "es-ES");
    // The final made from the partial is saved as well, though the service never sent one.
    ASSERT_EQ(controller->CurrentMessages()->records.size(), 1u);
}

TEST_F(MainControllerTest, OffsetsArePlacesInTheRecordingSoAPauseIsSkipped) {
    auto id = controller->StartRecordData(data::TranslationType::MEETING_TRANSLATION);
    StartBilingual();
    // 2 s heard, 3 s paused (recorded, not heard), 2 s heard: the stream holds 4 s, the
    // recording 7 s.
    for (int i = 0; i < 4; ++i) SpeakChunk(0.1f);
    controller->SetRecordType(RecordType::None);
    for (int i = 0; i < 6; ++i) SpeakChunk(0.1f);
    controller->SetRecordType(RecordType::All);
    for (int i = 0; i < 4; ++i) SpeakChunk(0.1f);
    // Eight of the fourteen chunks are heard: 8 * 16000 bytes is 128000, the same as 4 s * 16000
    // samples * 2 bytes.
    ASSERT_EQ(PushedBytes(), 4u * 16000 * 2);
    constexpr std::uint64_t S = ps::TicksPerSecond;
    Service()->Final("Before the pause.", S / 2, English("Antes."), S);         // 0.5 s for 1 s
    Service()->Final("Across the pause.", S * 3 / 2, English("Durante."), S);   // 1.5 s to 2.5 s
    Service()->Final("After the pause.", S * 5 / 2, English("Después."), S);    // 2.5 s for 1 s
    Frame();
    ASSERT_EQ(controller->CurrentMessages()->records.size(), 3u);
    auto record = controller->CloseCurrentTranslate();
    ASSERT_NE(record, nullptr);
    auto saved = data::MessageList::Load(id);
    ASSERT_EQ(saved->records.size(), 3u);
    // Milliseconds in the recording. A stream place up to 2 s stays as it is, and a later one has
    // the 3 s pause added: the second utterance starts at 1.5 s and stays 1500, but it ends at 2.5
    // s and becomes 5500.
    struct Case { double offset, end; } want[] = {{500, 1500}, {1500, 5500}, {5500, 6500}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(*saved->records[i].Source);
        ASSERT_TRUE(saved->records[i].Offset && saved->records[i].End);
        EXPECT_DOUBLE_EQ(*saved->records[i].Offset, want[i].offset);
        EXPECT_DOUBLE_EQ(*saved->records[i].End, want[i].end);
    }
    // The places are in the saved recording: it holds the paused seconds too.
    auto decoded = platform::audio::DecodeMp3(platform::store::Profile::Current()->DataDir() / *record->AudioFile);
    ASSERT_TRUE(decoded.audio) << decoded.error;
    // Fourteen chunks make 112000 samples, which is 7 s. The 14 extra samples from SpeakChunk last
    // under 0.001 s, well within the tolerance.
    EXPECT_NEAR(double(decoded.audio->samples.size()) / 16000, 7.0, 0.01);
}

TEST_F(MainControllerTest, ReadAloudSpeaksSentencesBehindThePartialAndTheRestWithTheFinal) {
    StartBilingual();
    controller->StartSpeech();
    Frame();
    std::vector<std::string> spoken;
    // Sentences reach the synthesis queue; read them before the loop takes them.
    auto& sentences = controller->GetComponent<speech::Speech>()->Sentences;
    // Copies the queued texts and empties the queue, so each call adds only what is new since the
    // last one.
    auto take = [&] {
        for (auto& s : sentences) spoken.push_back(s.Text);
        sentences.clear();
    };
    Service()->Partial("one two three", 1'000'000, English("Uno. Dos. Tres"));
    Frame(0);
    take();
    // The partial splits into "Uno", " Dos" and " Tres". One sentence is queued for it although
    // "Dos" is complete too, and the index moves to 1, the first piece not yet spoken.
    EXPECT_EQ(spoken, std::vector<std::string>{"Uno"});
    EXPECT_EQ(controller->SpeechIndex(), 1);
    Service()->Final("one two three four", 2'000'000, English("Uno. Dos. Tres. Cuatro."));
    Frame(0);
    take();
    ASSERT_EQ(spoken.size(), 2u);
    // The final goes on from index 1: the remaining pieces are joined without their marks and
    // closed with a bar. The blanks come from the split, which leaves them at the front of each
    // piece.
    EXPECT_EQ(spoken[1], " Dos Tres Cuatro|");
    EXPECT_EQ(controller->SpeechIndex(), 0);
    // A partial with no sentence behind it, and an utterance without a translation, have
    // nothing to say: nothing is queued that would come back as a silent clip.
    Service()->Partial("five", 30'000'000, English("Cinco"));
    Service()->Final("five six", 31'000'000, English(""));
    Frame(0);
    take();
    EXPECT_EQ(spoken.size(), 2u) << spoken.back();
}

TEST(MainControllerSentences, SplitPointsAreSentenceMarksAwayFromDigitsAndNotAfterNo) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    };
    // The mark is dropped and a blank after it stays with the next piece. A point inside a number
    // or after "No" does not split, nor does a comma right after a digit. Text ending in a mark
    // gives a last empty piece, and empty text gives one empty piece.
    for (auto& c : std::vector<Case>{
             {"Cuesta 3.5 euros. Gracias", {"Cuesta 3.5 euros", " Gracias"}},
             {"Sala No. 4, piso dos. Fin", {"Sala No. 4, piso dos", " Fin"}},
             {"Vale 1,5 o 2, no más", {"Vale 1,5 o 2, no más"}},
             {"你好。谢谢！再见", {"你好", "谢谢", "再见"}},
             {"Hola.", {"Hola", ""}},
             {"", {""}},
         }) {
        EXPECT_EQ(MainController::SplitSentences(c.text), c.pieces) << c.text;
    }
}

TEST_F(MainControllerTest, WatchdogRestartsCaptureOnceAfterTwoSilentSeconds) {
    StartBilingual();
    int starts = FedMicrophone::starts;
    // No samples are queued, so no chunk arrives. At 1/60 s a frame, 114 frames stay below the
    // two-second limit, and 12 more, 126 in all, pass it.
    for (int i = 0; i < 114; ++i) Frame(); // 1.9 s without a chunk
    EXPECT_EQ(log.Count("===Update StopRecording"), 0);
    for (int i = 0; i < 12; ++i) Frame(); // 2.1 s
    EXPECT_EQ(log.Count("===Update StopRecording"), 1);
    EXPECT_EQ(FedMicrophone::starts, starts + 1);
    EXPECT_TRUE(recorder->IsRecording());
}

TEST_F(MainControllerTest, SynthesisedAudioIsResampledFrom24kTo16k) {
    StartBilingual();
    controller->StartSpeech();
    Frame();
    controller->PushSpeech("Hola|", "es-ES", 1);
    // Either state means that audio arrived: a block may leave the queue for playback before the
    // loop looks.
    for (int i = 0; i < 30 && player->QueuedBlocks() == 0 && !player->GetAudioPlaying(); ++i) Frame();
    // The blank after the number is part of the match, so 160000 would not pass. The value is
    // 24000 samples * 16000 / 24000.
    EXPECT_TRUE(log.Has("OnSynthesizingAudio resampleData=16000 "))
        << "one second of 24 kHz speech is one second at 16 kHz";
}

TEST_F(MainControllerTest, CloseAfterTwoFinalsSavesTheRecordAndQueuesItsUpload) {
    services::LoginRsp login;
    login.user = services::User{};
    login.user->user_id = "u-1";
    login.access_token = "t";
    app::GameManager::Instance().SetLoginData(login);
    auto queue = app::GameManager::Instance().CheckUpload();
    ASSERT_NE(queue, nullptr);
    auto id = controller->StartRecordData(data::TranslationType::MEETING_TRANSLATION);
    StartBilingual();
    SpeakChunk(0.1f);
    Service()->Final("Hello.", 1'000'000, English("Hola."));
    Service()->Final("Thank you.", 30'000'000, English("Gracias."));
    Frame();
    auto record = controller->CloseCurrentTranslate();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->File, id);
    EXPECT_EQ(record->Type, 1);
    ASSERT_TRUE(record->AudioFile.has_value());
    EXPECT_FALSE(record->AudioFile->empty()) << "the recording was saved";
    auto messages = data::MessageList::Load(id);
    ASSERT_EQ(messages->records.size(), 2u);
    EXPECT_EQ(messages->records[1].Translate, "Gracias.");

    // Looks through a snapshot, since a worker thread fills the queue meanwhile.
    auto queued = [&] {
        for (auto& item : queue->Snapshot().Data) {
            if (item.recordData && item.recordData->File == id) return true;
        }
        return false;
    };
    // 0.1 s of player time and about 50 ms of real time both stay under the delay, so the entry
    // must still be missing.
    Frame(0.1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(queued()) << "the hand-over waits 200 ms";
    for (int i = 0; i < 500 && !queued(); ++i) { // the queue is filled on a worker thread
        Frame(0.02);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(queued());
    app::GameManager::Instance().ResetSignInForTests();
}

TEST_F(MainControllerTest, ASessionWithoutFinalsLeavesNoRecord) {
    auto id = controller->StartRecordData(data::TranslationType::MEETING_TRANSLATION);
    StartBilingual();
    SpeakChunk(0.1f);
    Service()->NoMatch(1'000'000);
    Frame();
    // The record is entered when the session opens, not when it closes, so closing an empty
    // session has to take it out again.
    EXPECT_EQ(data::RecordData::GetTranslationRecords().size(), 1u);
    EXPECT_EQ(controller->CloseCurrentTranslate(), nullptr);
    EXPECT_TRUE(data::RecordData::GetTranslationRecords().empty());
    (void)id;
}

TEST_F(MainControllerTest, QuitDuringAModeQueuesTheSavedRecordBeforeThePlayerStops) {
    services::LoginRsp login;
    login.user = services::User{};
    login.user->user_id = "u-2";
    login.access_token = "t";
    app::GameManager::Instance().SetLoginData(login);
    auto queue = app::GameManager::Instance().CheckUpload();
    ASSERT_NE(queue, nullptr);
    auto id = controller->StartRecordData(data::TranslationType::FACE_TRANSLATION);
    StartBilingual();
    SpeakChunk(0.1f);
    Service()->Final("Hello.", 1'000'000, English("Hola."));
    Frame();
    f.Player().Quit(0); // the quit notice, as a SIGTERM gives it
    controller = nullptr; // the scene is gone after the quit
    for (int i = 0; i < 60; ++i) f.Player().StepFrame(1.0 / 60);
    auto saved = data::RecordData::TranslationRecords().GetRecord(id);
    ASSERT_NE(saved, nullptr);
    EXPECT_TRUE(saved->AudioFile.has_value()) << "the session was closed and saved";
    // The queue file is read, not the queue in memory, because only the file outlasts the process.
    // A missing file becomes empty text and fails the search below.
    auto text = platform::store::ReadFile(queue->FullFileName()).value_or("");
    EXPECT_NE(text.find("\"File\":\"" + id + "\""), std::string::npos) << "and its entry is in the queue file: " << text;
    app::GameManager::Instance().ResetSignInForTests();
}

TEST_F(MainControllerTest, WithoutARegionFromTheBackendOrTheFallbackTheModeDoesNotStart) {
    struct Case {
        const char* fallbackRegion;
        bool starts;
    };
    for (auto c : {Case{"", false}, Case{"controllertest", true}}) {
        SCOPED_TRACE(c.fallbackRegion);
        auto config = services::BackendConfig::Current();
        config.fallbackSpeechKey = "";
        config.fallbackSpeechRegion = c.fallbackRegion;
        services::BackendConfig::SetCurrent(config);
        // Clears what SetUp stored, which leaves the fallback as the only source, since nothing
        // answers at the backend address.
        data::UserData::SetSpeechKey("");
        data::UserData::SetSpeechRegion("");
        // Otherwise the failure logged by the first case would end the wait of the second.
        log.Clear();
        controller->StratRecognitionBilingual(LanguageType::English, LanguageType::Spanish);
        // The wait ends on either outcome, a running session or the logged failure; the frame
        // count only bounds it.
        for (int i = 0; i < 200 && !controller->IsRecognizing() && !log.Has("Failed to get configuration"); ++i) {
            Frame();
        }
        EXPECT_EQ(controller->IsRecognizing(), c.starts);
        EXPECT_EQ(log.Has("Failed to get configuration"), !c.starts);
        if (controller->IsRecognizing()) controller->StopRecognition();
    }
}

TEST_F(MainControllerTest, ConfigurationCheckFailsWhenNeitherBackendNorFallbackNameAnEngine) {
    struct Case {
        const char* fallbackRegion;
        bool expected;
    };
    for (auto [fallbackRegion, expected] : {Case{"", false}, Case{"controllertest", true}}) {
        data::UserData::SetSpeechRegion("");
        auto config = services::BackendConfig::Current();
        config.fallbackSpeechRegion = fallbackRegion;
        config.fallbackSpeechKey = "key";
        services::BackendConfig::SetCurrent(config);
        // Empty means no answer yet, which a plain false could not tell apart from a refusal.
        std::optional<bool> answer;
        // Controller and result come as parameters, not captures: parameters live in the coroutine
        // frame, while captures would live in the lambda object, which is gone once this statement
        // ends. The result is still a reference, so the answer has to outlive the coroutine.
        f.Player().Spawn([](MainController* c, std::optional<bool>& out) -> asio::awaitable<void> {
            out = co_await c->IsGetConfig();
        }(controller, answer));
        for (int i = 0; i < 600 && !answer; ++i) Frame();
        ASSERT_TRUE(answer.has_value()) << fallbackRegion;
        EXPECT_EQ(*answer, expected) << fallbackRegion;
    }
}

// Seen once: with the profile on a 2 MB file system the run stopped with 'No space
// left on device' and 249 warning lines; the 17 utterances spoken after the disk filled were
// lost. A file-size limit stands in for the full disk.
TEST_F(MainControllerTest, ASessionOnAFullDiskKeepsItsUtterancesAndSaysSoOnTheScreen) {
    std::vector<std::string> toasts;
    auto hook = services::ScreenNotice::ShowToastHook;
    services::ScreenNotice::ShowToastHook = [&](const std::string& key) { toasts.push_back(key); };
    auto id = controller->StartRecordData(data::TranslationType::MEETING_TRANSLATION);
    StartBilingual();
    auto final = [&](int i) {
        SpeakChunk(0.1f);
        Service()->Final("Line " + std::to_string(i) + ".", 1'000'000 * (i + 1), English("Linea " + std::to_string(i) + "."));
        Frame();
    };
    for (int i = 0; i < 2; ++i) final(i);
    auto journal = data::SessionJournal::Folder() / (id + ".journal");
    ASSERT_TRUE(std::filesystem::exists(journal));
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // SIGXFSZ ends the process by default. When it is ignored, a write past the limit fails with
    // an error the program can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    // At its present size the journal cannot grow by a single byte. The limit holds for the whole
    // process, so no other file can be written past that size either. Only the soft limit is
    // lowered; the hard one stays, so the old value can be put back without privileges.
    rlimit full{static_cast<rlim_t>(std::filesystem::file_size(journal)), old.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &full);
    for (int i = 2; i < 6; ++i) final(i);
    for (int i = 0; i < 30; ++i) Frame(0.5); // fifteen seconds with the disk full
    // The session closes while the disk is still full: nothing throws, the journal stays.
    EXPECT_NO_THROW(controller->CloseCurrentTranslate());
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(log.Count("session journal: cannot write", true), 1) << "one warning, not one per write";
    EXPECT_GE(std::count(toasts.begin(), toasts.end(), "Storage is full: this conversation is not being saved"), 2)
        << "the notice lasts while the disk is full";
    // Room again: what waited in memory is written within a few seconds.
    for (int i = 0; i < 10; ++i) Frame(0.5);
    EXPECT_EQ(log.Count("storage is available again", true), 1);
    // The hook refers to the local list of toasts, so it is replaced before that list goes.
    services::ScreenNotice::ShowToastHook = hook;
    // The next start recovers every utterance, those spoken while the disk was full too.
    auto recovery = data::SessionJournal::RecoverInterrupted();
    // The close could not save, so the journal stayed behind and counts here as an interrupted
    // session.
    ASSERT_EQ(recovery.records.size(), 1u);
    auto messages = data::MessageList::Load(id);
    ASSERT_TRUE(messages);
    // Two utterances from before the limit and four from under it.
    ASSERT_EQ(messages->records.size(), 6u);
    EXPECT_EQ(messages->records[5].Source, "Line 5.");
}

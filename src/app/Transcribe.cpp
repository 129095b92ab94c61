#include "app/Transcribe.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "app/GameManager.h"
#include "app/PluginManager.h"
#include "app/Startup.h"
#include "bridge/PluginProxy.h"
#include "data/LanguageData.h"
#include "data/RecordData.h"
#include "data/UserData.h"
#include "platform/audio/FileAudioBridge.h"
#include "platform/audio/Mp3Encoder.h"
#include "platform/engine/Log.h"
#include "platform/engine/MainThreadDispatcher.h"
#include "platform/http/HttpClient.h"
#include "platform/engine/Player.h"
#include "platform/engine/SceneObject.h"
#include "platform/speech/SpeechEngine.h"
#include "platform/store/Profile.h"
#include "services/RecordDataSynchronizer.h"
#include "speech/MainController.h"
#include "platform/audio/AudioSource.h"
#include "speech/AudioPlayer.h"
#include "speech/MicrophoneRecord.h"
#include "speech/Speech.h"
#include "speech/Translate.h"

namespace parlivo::app {

using platform::Log;
using platform::engine::Player;
using platform::engine::SceneObject;

namespace {

// Frames run faster than the app's 60 per second: each frame takes the next block of
// the file, so the session runs well ahead of real time.
constexpr int TranscribeFrameRate = 400;
constexpr double ConfigTimeLimit = 20;   // seconds to get credentials and start the mode
constexpr double DrainTimeLimit = 120;   // seconds for the sessions to finish after the file
constexpr double UploadTimeLimit = 60;   // seconds to wait for the upload queue
constexpr double SpeakTimeLimit = 300;   // seconds of read-aloud after the file
constexpr double SignInTimeLimit = 15;   // seconds for the stored sign-in to be confirmed

std::optional<data::LanguageType> LanguageOfLocale(const std::string& locale) {
    for (auto& [type, code] : data::Language::LauguageISO()) {
        if (code == locale) return type;
    }
    return std::nullopt;
}

bool UploadQueueEmpty() {
    for (auto& queue : GameManager::Instance().recordDataSynchronizers) {
        if (!queue->Snapshot().Data.empty()) return false;
    }
    return true;
}

struct Session {
    Session(Player& p, const AppOptions& o, data::LanguageType a, data::LanguageType b)
        : player(p), options(o), first(a), second(b) {}

    Player& player;
    const AppOptions& options;
    data::LanguageType first, second;
    int exitCode = 0;
    std::string failure;
    int endedStreams = 0;
    bool signInSettled = false; // the stored sign-in was confirmed or refused
    int signInWatch = -1;
    ~Session() {
        if (signInWatch >= 0) GameManager::Instance().logined.Remove(signInWatch);
    }

    void Fail(std::string reason, int code = 1) {
        if (failure.empty()) failure = std::move(reason);
        exitCode = code;
    }

    // Polls a condition once per frame until it holds or the time limit passes.
    asio::awaitable<bool> WaitFor(std::function<bool()> done, double limit) {
        double end = player.RealTime() + limit;
        while (!done()) {
            if (player.RealTime() > end || !failure.empty()) co_return done();
            co_await player.Delay(0);
        }
        co_return true;
    }

    asio::awaitable<void> Run() {
        auto* controller = speech::MainController::Instance();
        auto* recorder = controller->GetComponent<speech::MicrophoneRecord>();
        auto* translate = controller->GetComponent<speech::Translate>();
        controller->Init();
        // A stored sign-in is confirmed by the backend while the session runs; the record
        // can only be queued for upload once that has happened.
        bool renewing = !GameManager::Instance().LoginData() && GameManager::Instance().GetCachedLoginData();
        signInWatch = GameManager::Instance().logined.Add([this] { signInSettled = true; });

        controller->OnTranslation.Add([](const speech::TranslateResult& r) {
            if (r.RecognizerType != speech::RecognizerType::Recognized) return;
            std::printf("%s\t%s\n", r.SourceText.c_str(), r.TranslationText.c_str());
            std::fflush(stdout);
        });
        controller->OnTranslationError.Add([this](int code, const std::string& message) {
            if (code == speech::SessionEndOfStream) {
                ++endedStreams;
            } else {
                Fail("speech service error: " + message);
            }
        });
        // The samples still waiting to make a whole chunk when capture stops go to the
        // sessions too, so the end of the file is heard.
        recorder->OnRecordStop.Add([translate, controller, recorder](const speech::AudioChunk& rest) {
            if (rest.Data.empty()) return;
            auto pcm = platform::audio::FloatsToPcm16Bytes(rest.Data);
            // Recorded just before this notice: its place is at the recording's end.
            const std::int64_t at = std::max<std::int64_t>(0, recorder->RecordedSamples() - std::int64_t(rest.Data.size()));
            for (auto& [language, index] : controller->Recognizings()) translate->PushData(index, pcm, at);
        });

        // Without credentials the mode would not start; say why at once.
        if (!co_await controller->IsGetConfig()) {
            auto region = data::UserData::SpeechRegion();
            Fail(region.empty() ? platform::speech::SpeechEngines::UnavailableReason(
                                      platform::speech::SpeechEngines::EngineForRegion(region), region)
                                : "the speech configuration cannot be had from the backend");
            player.Quit(exitCode);
            co_return;
        }
        controller->StartRecordData(data::TranslationType::MEETING_TRANSLATION);
        controller->StratRecognitionBilingual(first, second);
        if (options.speak) controller->StartSpeech();

        if (!co_await WaitFor([&] { return controller->IsRecognizing(); }, ConfigTimeLimit)) {
            if (failure.empty() && data::UserData::SpeechRegion().empty())
                failure = platform::speech::SpeechEngines::UnavailableReason("cloud", "");
            Fail(failure.empty() ? "the speech configuration cannot be had from the backend" : failure);
            controller->CloseCurrentTranslate();
            player.Quit(exitCode);
            co_return;
        }
        auto* file = dynamic_cast<platform::audio::FileAudioBridge*>(recorder->Bridge());
        if (file) file->SetStopAtEnd(true);
        co_await WaitFor([&] { return !file || file->Ended(); }, 1e9);
        // Everything read: capture ends (the rest of the file goes to the sessions), and
        // the sessions finish what they were given.
        auto sessions = controller->Recognizings().size();
        recorder->StopRecord(0);
        translate->EndOfInputAll();
        if (!co_await WaitFor([&] { return endedStreams >= int(sessions); }, DrainTimeLimit)) {
            Log::Warning("transcribe: the speech sessions did not finish in time");
        }
        if (options.speak) {
            // The translations are read to the end before the session closes.
            auto* speech = controller->GetComponent<speech::Speech>();
            auto* audio = controller->GetComponent<speech::AudioPlayer>();
            auto idle = [&] {
                return !speech->IsBusy() && audio->QueuedBlocks() == 0 && !audio->Source()->IsPlaying();
            };
            co_await player.Delay(0.1);
            if (!co_await WaitFor(idle, SpeakTimeLimit)) Log::Warning("transcribe: read-aloud cut short");
        }
        if (renewing && !GameManager::Instance().LoginData() && !signInSettled) {
            co_await WaitFor([&] { return GameManager::Instance().LoginData() || signInSettled; }, SignInTimeLimit);
        }
        if (renewing && !GameManager::Instance().LoginData()) {
            std::fprintf(stderr, "parlivo transcribe: the stored sign-in could not be confirmed; "
                                 "the record is kept in the profile and uploaded at a later start\n");
        }
        auto record = controller->CloseCurrentTranslate();
        if (!failure.empty()) {
            player.Quit(exitCode);
            co_return;
        }
        if (record) {
            Log::Info("transcribe: saved record " + record->File.value_or("") + " with audio " + record->AudioFile.value_or(""));
        } else {
            std::fprintf(stderr, "parlivo transcribe: nothing was recognised; no record kept\n");
        }
        if (record && GameManager::Instance().LoginData()) {
            // The hand-over to the queue comes a moment after the save.
            std::string saved = record->File.value_or("");
            co_await WaitFor([&] { return GameManager::Instance().WasHandedOver(saved); }, UploadTimeLimit);
            if (!co_await WaitFor(UploadQueueEmpty, UploadTimeLimit)) {
                std::fprintf(stderr, "parlivo transcribe: the record is saved; its upload did not finish within %d s "
                                     "and goes on at the next start\n",
                             int(UploadTimeLimit));
            }
        }
        player.Quit(0);
    }
};

} // namespace

int RunTranscribe(const AppOptions& options) {
    const std::string& wav = options.positional.front();
    auto first = LanguageOfLocale(options.pair[0]);
    auto second = LanguageOfLocale(options.pair[1]);
    if (!first || !second) {
        std::fprintf(stderr, "parlivo transcribe: unknown locale in --pair %s,%s\n", options.pair[0].c_str(),
                     options.pair[1].c_str());
        return 2;
    }
    if (*first == *second) {
        std::fprintf(stderr, "parlivo transcribe: --pair needs two different languages\n");
        return 2;
    }
    // The file is checked before anything starts, so a bad path costs nothing.
    if (auto opened = platform::audio::FileAudioBridge::Open(wav, false); !opened) {
        std::fprintf(stderr, "parlivo transcribe: %s\n", opened.error().text.c_str());
        return 1;
    }

    AppOptions run = options;
    run.mic = wav;
    run.micRealtime = false;
    if (auto configured = ConfigureServices(run); !configured) {
        std::fprintf(stderr, "parlivo transcribe: %s\n", configured.ErrorText().c_str());
        return 1;
    }

    Player player;
    player.SetTargetFrameRate(TranscribeFrameRate);
    BuildAppObject();
    auto* plugins = SceneObject::Create("Plugins");
    plugins->AddComponent<PluginManager>();
    plugins->AddComponent<bridge::PluginProxy>();
    platform::engine::MainThreadDispatcher::Instance();
    // The stored sign-in is restored (and renewed) so the record can be queued for upload.
    GameManager::Init();

    Session session{player, run, *first, *second};
    // A task that fails leaves nothing to wait for: the run ends with its reason (the quit
    // notice still saves what the session has).
    player.SetTaskFailureHandler([&session, &player](const std::string& line) {
        session.Fail(line);
        player.Quit(session.exitCode);
    });
    auto task = [&session]() -> asio::awaitable<void> { co_await session.Run(); };
    player.Spawn(task(), "transcribe");
    int code = player.Run();
    // As at the app's quit: requests in flight are cancelled and the upload loops joined
    // while the player (whose executor their completions go to) still exists.
    platform::http::HttpClient::Instance().Shutdown();
    GameManager::Instance().StopUploads();
    if (!session.failure.empty()) {
        std::fprintf(stderr, "parlivo transcribe: %s\n", session.failure.c_str());
        return session.exitCode ? session.exitCode : 1;
    }
    return code;
}

} // namespace parlivo::app

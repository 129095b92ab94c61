#include "app/Startup.h"

#include <algorithm>
#include <cstdio>

#include "app/InstallLayers.h"
#include "app/PluginManager.h"
#include "app/SceneManager.h"
#include "app/UIController.h"
#include "data/SpeechChoices.h"
#include "bridge/PluginProxy.h"
#include "platform/audio/AudioRegistry.h"
#include "platform/engine/Log.h"
#include "platform/engine/MainThreadDispatcher.h"
#include "platform/engine/SceneObject.h"
#include "platform/models/ModelStore.h"
#include "platform/plugin/NativePluginProxyImpl.h"
#include "platform/speech/BuiltinEngines.h"
#include "platform/speech/CloudSpeech.h"
#include "platform/speech/ApertiumPipeline.h"
#include "platform/speech/NeuralModels.h"
#include "platform/speech/TranslationModels.h"
#include "platform/speech/SpeechEngine.h"
#include "platform/store/Profile.h"
#include "services/BackendConfig.h"
#include "services/RecordDataSynchronizer.h"
#include "speech/AudioPlayer.h"
#include "speech/MainController.h"
#include "speech/MicrophoneRecord.h"
#include "speech/Recognizer.h"
#include "speech/Speech.h"
#include "speech/Translate.h"
#include "ui/UIHostStart.h"

namespace parlivo::app {

using platform::engine::SceneObject;

platform::Result<void> ConfigureServices(const AppOptions& options) {
    try {
        // Before the bridge starts: it opens the host plugin library from this path.
        if (auto library = services::BackendConfig::Current().PluginsLibraryPath(); !library.empty()) {
            platform::plugin::NativePluginProxyImpl::SetLibraryPath(std::move(library));
        }
        const auto& speech = services::BackendConfig::Current().speech;
        auto cloud = platform::speech::GetCloudOptions();
        cloud.Endpoint = speech.endpoint;
        cloud.TtsEndpoint = speech.ttsEndpoint;
        platform::speech::SetCloudOptions(std::move(cloud));
        platform::speech::SpeechEngines::SetLocalOnly(speech.localOnly);
        platform::speech::NeuralModels::SetRecognitionModel(speech.model);
        platform::speech::NeuralModels::SetThreads(speech.threads);
        platform::speech::TranslationModels::SetMemoryBudget(std::uint64_t(speech.translationMemoryMB) << 20);
        platform::speech::TranslationModels::SetBeam(speech.translationBeam);
        // The user's models folder: --models DIR, else speech.modelsFolder.
        platform::models::ModelStore::SetDefaultUserFolder(
            !options.modelsFolder.empty() ? std::filesystem::path(options.modelsFolder)
                                          : services::BackendConfig::Current().ModelsFolderPath());
        if (int wait = services::BackendConfig::Current().uploadRetryWaitMs; wait > 0) {
            services::RecordDataSynchronizer::RetryWait = std::chrono::milliseconds(wait);
        }
    } catch (const std::exception& e) {
        return platform::Error{platform::ErrorKind::Invalid, std::string("configuration cannot be read: ") + e.what()};
    }
    platform::speech::RegisterBuiltinEngines();
    // Each installed translation pair is tried once, in the background: one that cannot
    // translate leaves the offline engine's languages instead of stalling a session.
    platform::speech::ApertiumPipeline::StartPairCheck();
    platform::speech::SpeechEngines::SetOverride(options.engine);
    if (!options.script.empty()) platform::speech::SpeechEngines::SetScriptFile(options.script);
    data::SpeechChoices::Apply();
    std::string mic = options.mic;
    std::string speaker = options.speaker;
    auto registered = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    // Without a page (headless), the page's microphone and speaker are not there: the
    // desktop's own devices stand in.
    if (mic == "page" && !registered(platform::audio::AudioRegistry::MicrophoneNames(), "page")) mic = "pulse";
    if (speaker == "page" && !registered(platform::audio::AudioRegistry::SpeakerNames(), "page")) speaker = "pulse";
    if (mic.empty()) return {};
    auto configured = platform::audio::AudioRegistry::Configure(mic, options.micRealtime, speaker);
    // A WAV file read as fast as frames run: the pause before a new utterance is measured
    // in the audio, not in how long the machine took between two results.
    bool fileMic = mic == "file" || !registered(platform::audio::AudioRegistry::MicrophoneNames(), mic);
    speech::Recognizer::SetPauseClock(configured && fileMic && !options.micRealtime ? speech::Recognizer::PauseClock::StreamTime
                                                                                      : speech::Recognizer::PauseClock::RealTime);
    return configured;
}

SceneObject* BuildAppObject() {
    auto* app = SceneObject::Create("App");
    app->AddComponent<UIController>();
    app->AddComponent<speech::MicrophoneRecord>();
    app->AddComponent<speech::AudioPlayer>();
    app->AddComponent<speech::Translate>();
    app->AddComponent<speech::Speech>();
    // Last: it looks the others up on this object when it is created.
    app->AddComponent<speech::MainController>();
    return app;
}

bool BuildScene(const AppOptions& options, int& exitCode) {
    auto* profile = platform::store::Profile::Current();
    platform::Log::Info("== start, profile kept in " + profile->Dir().string());
    InstallLayers();
    // The UI host serves the page and registers it as microphone and speaker (or,
    // headless, the documents are laid out without a page).
    if (!ui::StartUI(options, exitCode)) return false;

    if (auto configured = ConfigureServices(options); !configured) {
        platform::Log::Error("== cannot start: " + configured.ErrorText());
        std::fprintf(stderr, "parlivo: %s\n", configured.ErrorText().c_str());
        exitCode = 1;
        return false;
    }

    BuildAppObject();

    auto* plugins = SceneObject::Create("Plugins");
    plugins->AddComponent<PluginManager>();
    plugins->AddComponent<bridge::PluginProxy>();

    auto* scenes = SceneObject::Create("SceneManager");
    scenes->AddComponent<SceneManager>();

    // The queue exists before any other thread can hand it an action.
    platform::engine::MainThreadDispatcher::Instance();
    WarnEmptyHooks();
    return true;
}

} // namespace parlivo::app

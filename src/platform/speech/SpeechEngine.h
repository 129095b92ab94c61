#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/speech/SpeechSynthesizer.h"
#include "platform/speech/TranslationRecognizer.h"

namespace parlivo::platform::speech {

// Engines behind the speech interface, registered by name. The built-in ones are
// "offline" (pocketsphinx, apertium, espeak-ng) and "scripted" (a JSON script of
// utterances) and "cloud" (the cloud speech service, CloudSpeech.h), which any other
// region selects.
struct SpeechEngineFactory {
    std::function<std::shared_ptr<TranslationRecognizer>(RecognitionSettings, std::shared_ptr<PushAudioInputStream>)> CreateRecognizer;
    std::function<std::shared_ptr<SpeechSynthesizer>(SynthesisSettings, std::shared_ptr<PushAudioOutputStream>)> CreateSynthesizer;
};

class SpeechEngines {
public:
    // Replaces an engine of the same name. Thread-safe.
    static void Register(const std::string& name, SpeechEngineFactory factory);
    static bool IsRegistered(const std::string& name);
    static std::vector<std::string> Names();

    // The engine for a configured region: a region that names a registered engine
    // ("neural", "offline", "scripted", or one a test registered) selects it; any other
    // region is the cloud service. A non-empty override (the --engine option) wins over
    // everything; the engine the user picked in Settings wins over the region (the cloud
    // only where the region names a cloud region).
    static std::string EngineForRegion(const std::string& region);
    // Whether a region is a plain name ([a-z0-9-]{1,40}), the only kind that may become part
    // of a service's host name. The cloud engine refuses any other as it does a missing one.
    static bool IsPlainRegion(const std::string& region);
    static void SetOverride(std::string engine);
    static std::string Override();
    static void SetUserChoice(std::string engine);
    static std::string UserChoice();
    // Keeps everything on the offline engine where the region would select the cloud.
    static void SetLocalOnly(bool on);
    static bool LocalOnly();

    // The script the scripted engine plays when the configuration names none (property
    // ScriptedEngine_ScriptFile).
    static void SetScriptFile(std::string path);
    static std::string ScriptFile();

    // Used by TranslationRecognizer::FromConfig and SpeechSynthesizer::FromConfig.
    static std::shared_ptr<TranslationRecognizer> CreateRecognizer(RecognitionSettings settings,
                                                                   std::shared_ptr<PushAudioInputStream> stream);
    static std::shared_ptr<SpeechSynthesizer> CreateSynthesizer(SynthesisSettings settings,
                                                                std::shared_ptr<PushAudioOutputStream> output);

    // Why an engine cannot be used, for the error details of its cancellation.
    static std::string UnavailableReason(const std::string& engine, const std::string& region = "");
};

// The configuration property naming the scripted engine's script file.
inline constexpr const char* ScriptFileProperty = "ScriptedEngine_ScriptFile";

} // namespace parlivo::platform::speech

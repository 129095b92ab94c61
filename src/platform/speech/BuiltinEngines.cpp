#include "platform/speech/BuiltinEngines.h"

#include "platform/speech/CloudSpeech.h"
#include "platform/speech/EspeakSynthesizer.h"
#include "platform/speech/NeuralRecognizer.h"
#include "platform/speech/NeuralTranslator.h"
#include "platform/speech/OfflineRecognizer.h"
#include "platform/speech/ScriptedRecognizer.h"
#include "platform/speech/SpeechEngine.h"
#include "platform/speech/TextTranslation.h"

namespace parlivo::platform::speech {

void RegisterBuiltinEngines() {
    // Whisper on the device; espeak-ng speaks.
    SpeechEngines::Register("neural", SpeechEngineFactory{CreateNeuralRecognizer, CreateEspeakSynthesizer});
    SpeechEngines::Register("offline", SpeechEngineFactory{CreateOfflineRecognizer, CreateEspeakSynthesizer});
    SpeechEngines::Register("cloud", SpeechEngineFactory{CreateCloudRecognizer, CreateCloudSynthesizer});
    // Scripted sessions speak through the local synthesizer, so demos can read aloud.
    SpeechEngines::Register("scripted", SpeechEngineFactory{CreateScriptedRecognizer, CreateEspeakSynthesizer});
    // A corrected line is translated again as the device's engines translate speech: a
    // translation model on the device (directly or through English), else the offline pairs.
    auto onDevice = [](const std::string& from, const std::string& to, const std::string& text) -> TextTranslationResult {
        NeuralTranslator::Options options;
        options.FetchMissing = false;
        NeuralTranslator translator(from, {to}, options);
        auto translation = translator.Translate(text, from, to, true);
        if (!translation.empty()) return {translation, ""};
        return TextTranslators::TranslateLocally(from, to, text);
    };
    TextTranslators::Register("neural", onDevice);
    TextTranslators::Register("offline", onDevice);
}

} // namespace parlivo::platform::speech

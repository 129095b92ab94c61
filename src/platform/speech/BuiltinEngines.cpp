#include "platform/speech/BuiltinEngines.h"

#include "platform/speech/CloudSpeech.h"
#include "platform/speech/EspeakSynthesizer.h"
#include "platform/speech/NeuralRecognizer.h"
#include "platform/speech/OfflineRecognizer.h"
#include "platform/speech/ScriptedRecognizer.h"
#include "platform/speech/SpeechEngine.h"

namespace parlivo::platform::speech {

void RegisterBuiltinEngines() {
    // Whisper on the device; espeak-ng speaks.
    SpeechEngines::Register("neural", SpeechEngineFactory{CreateNeuralRecognizer, CreateEspeakSynthesizer});
    SpeechEngines::Register("offline", SpeechEngineFactory{CreateOfflineRecognizer, CreateEspeakSynthesizer});
    SpeechEngines::Register("cloud", SpeechEngineFactory{CreateCloudRecognizer, CreateCloudSynthesizer});
    // Scripted sessions speak through the local synthesizer, so demos can read aloud.
    SpeechEngines::Register("scripted", SpeechEngineFactory{CreateScriptedRecognizer, CreateEspeakSynthesizer});
}

} // namespace parlivo::platform::speech

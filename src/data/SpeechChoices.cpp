/*
 * Keeps the user's speech engine, recognition model and back-translation setting in the settings
 * store, and hands the first two on to the speech engines. Values are checked against the fixed
 * lists here when they are set and again when they are read, so an unknown stored value acts like
 * no choice. The setters for engine and model store the value first and then update the engines,
 * whose choice is state of the process. Apply carries the stored picks over to that state at
 * start-up.
 */
#include "data/SpeechChoices.h"

#include <algorithm>
#include <filesystem>

#include "platform/engine/Log.h"
#include "platform/models/ModelFiles.h"
#include "platform/models/ModelStore.h"
#include "platform/speech/NeuralModels.h"
#include "platform/speech/SpeechEngine.h"
#include "platform/store/SettingsStore.h"

namespace parlivo::data {
namespace {

using platform::Log;
using platform::store::SettingsStore;
namespace ps = platform::speech;

bool Contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// A stored value when it is one of the choices; a value that is not stays in the store
// (a later version may know it) and is reported once per read.
std::string Stored(const char* key, bool (*valid)(const std::string&)) {
    // No store, a missing key, an empty value and an unknown value all come back as "", so callers
    // need to test for emptiness only. The check is a plain function pointer, so a lambda passed
    // for it cannot capture.
    auto* store = SettingsStore::Current();
    if (!store || !store->HasKey(key)) return "";
    auto value = store->GetString(key, "");
    if (value.empty() || valid(value)) return value;
    Log::Warning(std::string("=== stored ") + key + " is not one of the choices, left as it is: " + value);
    return "";
}

bool ValidEngine(const std::string& engine) { return Contains(SpeechChoices::Engines(), engine); }
bool ValidModel(const std::string& repo) { return SpeechChoices::FindModel(repo) != nullptr; }

void Store(const char* key, const std::string& value) {
    if (auto* store = SettingsStore::Current()) {
        store->SetString(key, value);
    } else {
        Log::Warning(std::string("=== no settings store: ") + key + " kept in memory only");
    }
}

} // namespace

const std::vector<std::string>& SpeechChoices::Engines() {
    static const std::vector<std::string> engines{"neural", "offline", "cloud"};
    return engines;
}

const std::vector<SpeechChoices::ModelInfo>& SpeechChoices::Models() {
    // Sizes: the safetensors weights and the tokenizer files of each repository, in MB.
    static const std::vector<ModelInfo> models{
        {"openai/whisper-tiny", "tiny", 151, "fastest, least accurate"},
        {"openai/whisper-base", "base", 290, "fast, accurate"},
        {"openai/whisper-small", "small", 967, "slowest, most accurate"},
    };
    return models;
}

// Compares the whole repository name, so "tiny" alone finds nothing and gives null. The pointer
// leads into the static list and stays valid while the program runs.
const SpeechChoices::ModelInfo* SpeechChoices::FindModel(const std::string& repo) {
    for (const auto& m : Models()) {
        if (m.Repo == repo) return &m;
    }
    return nullptr;
}

std::string SpeechChoices::Engine() { return Stored(EngineKey, ValidEngine); }

bool SpeechChoices::SetEngine(const std::string& engine) {
    // The empty string is not in the list either, so a pick cannot be taken back through this
    // method.
    if (!ValidEngine(engine)) {
        Log::Warning("=== not a speech engine to choose: " + engine);
        return false;
    }
    Store(EngineKey, engine);
    ps::SpeechEngines::SetUserChoice(engine);
    Log::Info("=== speech engine chosen: " + engine);
    return true;
}

std::string SpeechChoices::RecognitionModel() {
    // Without a pick of the user's, the configuration's model (or the engine's default).
    auto stored = Stored(ModelKey, ValidModel);
    return stored.empty() ? ps::NeuralModels::RecognitionModel() : stored;
}

bool SpeechChoices::SetRecognitionModel(const std::string& repo) {
    if (!ValidModel(repo)) {
        Log::Warning("=== not a recognition model to choose: " + repo);
        return false;
    }
    Store(ModelKey, repo);
    ps::NeuralModels::SetRecognitionModel(repo);
    Log::Info("=== recognition model chosen: " + repo);
    return true;
}

bool SpeechChoices::BackTranslation(const std::string& engine) {
    // A stored choice holds whatever the engine is. Without one the argument decides: "neural"
    // gives true, "cloud" gives false.
    auto stored = Stored(BackTranslationKey, [](const std::string& v) { return v == "on" || v == "off"; });
    if (stored.empty()) return engine == "neural";
    return stored == "on";
}

void SpeechChoices::SetBackTranslation(bool on) {
    Store(BackTranslationKey, on ? "on" : "off");
    Log::Info(std::string("=== back-translation on the face-to-face screen: ") + (on ? "on" : "off"));
}

void SpeechChoices::Apply() {
    auto engine = Engine();
    // Handed over even when empty, which tells the engines that the user picked none. An empty
    // model is held back below, since it would replace the configured one.
    ps::SpeechEngines::SetUserChoice(engine);
    // A model the user picked wins over the configuration's; without one, that stays.
    if (auto stored = Stored(ModelKey, ValidModel); !stored.empty()) ps::NeuralModels::SetRecognitionModel(stored);
    // Asked of the engines and not of the store, so the log names the model in effect whether it
    // was picked or configured.
    auto model = ps::NeuralModels::RecognitionModel();
    Log::Info("=== speech choices: engine " + (engine.empty() ? std::string("from the region") : engine) + ", model " + model);
}

void SpeechChoices::ResetForTests() {
    // Clears the engines' state only; stored values stay, and a later Apply brings them back.
    ps::SpeechEngines::SetUserChoice("");
    ps::NeuralModels::SetRecognitionModel("");
}

bool SpeechChoices::ModelOnDevice(const std::string& model) {
    return bool(platform::speech::NeuralModels::IsOnDevice(model));
}

} // namespace parlivo::data

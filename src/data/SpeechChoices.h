#pragma once
#include <string>
#include <vector>

namespace parlivo::data {

// The speech engine and the recognition model the user picked in Settings, kept in the
// profile's settings store under "speechEngine" and "speechModel" and handed to the speech
// engines at start-up and on every change. Used from the main thread.
class SpeechChoices {
public:
    static constexpr const char* EngineKey = "speechEngine";
    static constexpr const char* ModelKey = "speechModel";

    // The engines a user can pick: on this device ("neural"), basic offline ("offline"),
    // the cloud service ("cloud").
    static const std::vector<std::string>& Engines();
    // The recognition models a user can pick, smallest first.
    struct ModelInfo {
        std::string Repo;          // "openai/whisper-base"
        std::string Size;          // "base"
        double ApproximateMB = 0;  // the download when the hub cannot be asked
        std::string Speed;         // the localisation key of its speed and accuracy line
    };
    static const std::vector<ModelInfo>& Models();
    static const ModelInfo* FindModel(const std::string& repo);

    // The picked engine; "" when the user picked none (the region decides).
    static std::string Engine();
    // False (and nothing stored or applied) for an engine not in Engines().
    static bool SetEngine(const std::string& engine);
    // The picked recognition model; the default model when none was picked.
    static std::string RecognitionModel();
    static bool SetRecognitionModel(const std::string& repo);

    // Hands the stored choices to the speech engines (start-up). A stored value that is not
    // one of the choices is left in the store, logged, and not applied.
    static void Apply();

    // Whether a model's files are all on this device (the user's models folder or the hub
    // cache), without any network.
    static bool ModelOnDevice(const std::string& model);

    // Hands the engines no choice and the default model again (a fresh process).
    static void ResetForTests();
};

} // namespace parlivo::data

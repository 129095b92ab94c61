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

    // Whether the face-to-face screen puts the translation of each of a speaker's lines back
    // into the speaker's language, so that they see what the other person read. Stored as
    // "on" or "off" under "backTranslation" once the user chose; until then it is on for the
    // device's neural engine only (its fluent sentences can hide a mistranslation; the offline
    // pairs translate word by word and their round trip mostly shows the word order).
    static constexpr const char* BackTranslationKey = "backTranslation";
    static bool BackTranslation(const std::string& engine);
    static void SetBackTranslation(bool on);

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

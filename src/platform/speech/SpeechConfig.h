#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace parlivo::platform::speech {

enum class PropertyId {
    SpeechServiceConnection_Key,
    SpeechServiceConnection_Region,
    SpeechServiceConnection_RecoLanguage,
    SpeechServiceConnection_SynthVoice,
    SpeechServiceConnection_SynthOutputFormat,
    SpeechServiceConnection_TranslationToLanguages,
    SpeechServiceConnection_LanguageIdMode,
    SpeechServiceResponse_ProfanityOption,
    SpeechServiceResponse_TranslationRequestStablePartialResult,
};

// The property name a PropertyId stands for (SetProperty by id and by that name agree).
const char* PropertyName(PropertyId id);

enum class SpeechSynthesisOutputFormat {
    Raw16Khz16BitMonoPcm,
    Raw24Khz16BitMonoPcm,
    Raw48Khz16BitMonoPcm,
};
int SampleRateOf(SpeechSynthesisOutputFormat format);

// Configuration of the speech service, shared and mutated by its users on the main
// thread; recognizers and synthesizers take a snapshot when they are created. Every
// accessor locks, so an engine thread may read it too. The key is never logged.
class SpeechConfig {
public:
    virtual ~SpeechConfig() = default;

    // The engine is chosen from the region (see SpeechEngine.h).
    static std::shared_ptr<SpeechConfig> FromSubscription(std::string key, std::string region);

    std::string SubscriptionKey() const;
    std::string Region() const;

    void SetSpeechRecognitionLanguage(std::string locale);
    std::string SpeechRecognitionLanguage() const;

    void SetSpeechSynthesisVoiceName(std::string voice);
    std::string SpeechSynthesisVoiceName() const;

    void SetSpeechSynthesisOutputFormat(SpeechSynthesisOutputFormat format);
    SpeechSynthesisOutputFormat GetSpeechSynthesisOutputFormat() const;

    void SetProperty(PropertyId id, std::string value);
    void SetProperty(const std::string& name, std::string value);
    // "" when the property was never set.
    std::string GetProperty(PropertyId id) const;
    std::string GetProperty(const std::string& name) const;
    std::map<std::string, std::string> Properties() const;

protected:
    SpeechConfig(std::string key, std::string region);

    mutable std::mutex _mutex;

private:
    std::string _key;
    std::string _region;
    std::string _recognitionLanguage;
    std::string _voiceName;
    SpeechSynthesisOutputFormat _outputFormat = SpeechSynthesisOutputFormat::Raw16Khz16BitMonoPcm;
    std::map<std::string, std::string> _properties;
};

class SpeechTranslationConfig : public SpeechConfig {
public:
    static std::shared_ptr<SpeechTranslationConfig> FromSubscription(std::string key, std::string region);

    // Adding a code already in the list keeps one entry; removing an absent code does
    // nothing. The list keeps the order of first addition.
    void AddTargetLanguage(const std::string& code);
    void RemoveTargetLanguage(const std::string& code);
    std::vector<std::string> TargetLanguages() const;

private:
    using SpeechConfig::SpeechConfig;
    std::vector<std::string> _targets;
};

class AutoDetectSourceLanguageConfig {
public:
    static std::shared_ptr<AutoDetectSourceLanguageConfig> FromLanguages(std::vector<std::string> locales);
    const std::vector<std::string>& Languages() const { return _languages; }

private:
    explicit AutoDetectSourceLanguageConfig(std::vector<std::string> locales) : _languages(std::move(locales)) {}
    std::vector<std::string> _languages;
};

} // namespace parlivo::platform::speech

/*
 * Holds speech settings behind one mutex and hands out copies, so a value a caller has read does
 * not change under it. Properties live in a map keyed by name, and the overloads that take an id
 * translate it and forward to the ones that take a name. The dedicated fields, such as the
 * recognition language and the voice, are stored apart from that map: setting one does not change
 * the property with a similar name, nor the reverse.
 */
#include "platform/speech/SpeechConfig.h"

#include <algorithm>

namespace parlivo::platform::speech {

// These strings are the keys of the property map, so changing one also changes which entry an id
// reaches. The switch has no default, which lets a compiler warn when a new id has no name.
const char* PropertyName(PropertyId id) {
    switch (id) {
    case PropertyId::SpeechServiceConnection_Key: return "SpeechServiceConnection_Key";
    case PropertyId::SpeechServiceConnection_Region: return "SpeechServiceConnection_Region";
    case PropertyId::SpeechServiceConnection_RecoLanguage: return "SpeechServiceConnection_RecoLanguage";
    case PropertyId::SpeechServiceConnection_SynthVoice: return "SpeechServiceConnection_SynthVoice";
    case PropertyId::SpeechServiceConnection_SynthOutputFormat: return "SpeechServiceConnection_SynthOutputFormat";
    case PropertyId::SpeechServiceConnection_TranslationToLanguages: return "SpeechServiceConnection_TranslationToLanguages";
    case PropertyId::SpeechServiceConnection_LanguageIdMode: return "SpeechServiceConnection_LanguageIdMode";
    case PropertyId::SpeechServiceResponse_ProfanityOption: return "SpeechServiceResponse_ProfanityOption";
    case PropertyId::SpeechServiceResponse_TranslationRequestStablePartialResult:
        return "SpeechServiceResponse_TranslationRequestStablePartialResult";
    }
    return "";
}

int SampleRateOf(SpeechSynthesisOutputFormat format) {
    switch (format) {
    case SpeechSynthesisOutputFormat::Raw16Khz16BitMonoPcm: return 16000;
    case SpeechSynthesisOutputFormat::Raw24Khz16BitMonoPcm: return 24000;
    case SpeechSynthesisOutputFormat::Raw48Khz16BitMonoPcm: return 48000;
    }
    // Reached only for a value outside the enumeration.
    return 24000;
}

SpeechConfig::SpeechConfig(std::string key, std::string region) : _key(std::move(key)), _region(std::move(region)) {}

// The constructor is protected, so make_shared could not call it; the object is created here and
// handed straight to the shared pointer.
std::shared_ptr<SpeechConfig> SpeechConfig::FromSubscription(std::string key, std::string region) {
    return std::shared_ptr<SpeechConfig>(new SpeechConfig(std::move(key), std::move(region)));
}

std::string SpeechConfig::SubscriptionKey() const {
    std::lock_guard lock(_mutex);
    return _key;
}

std::string SpeechConfig::Region() const {
    std::lock_guard lock(_mutex);
    return _region;
}

void SpeechConfig::SetSpeechRecognitionLanguage(std::string locale) {
    std::lock_guard lock(_mutex);
    _recognitionLanguage = std::move(locale);
}

std::string SpeechConfig::SpeechRecognitionLanguage() const {
    std::lock_guard lock(_mutex);
    return _recognitionLanguage;
}

void SpeechConfig::SetSpeechSynthesisVoiceName(std::string voice) {
    std::lock_guard lock(_mutex);
    _voiceName = std::move(voice);
}

std::string SpeechConfig::SpeechSynthesisVoiceName() const {
    std::lock_guard lock(_mutex);
    return _voiceName;
}

void SpeechConfig::SetSpeechSynthesisOutputFormat(SpeechSynthesisOutputFormat format) {
    std::lock_guard lock(_mutex);
    _outputFormat = format;
}

SpeechSynthesisOutputFormat SpeechConfig::GetSpeechSynthesisOutputFormat() const {
    std::lock_guard lock(_mutex);
    return _outputFormat;
}

// Takes no lock itself, because the overload it calls does and std::mutex must not be locked twice
// by one thread.
void SpeechConfig::SetProperty(PropertyId id, std::string value) { SetProperty(std::string(PropertyName(id)), std::move(value)); }

void SpeechConfig::SetProperty(const std::string& name, std::string value) {
    std::lock_guard lock(_mutex);
    _properties[name] = std::move(value);
}

std::string SpeechConfig::GetProperty(PropertyId id) const { return GetProperty(std::string(PropertyName(id))); }

std::string SpeechConfig::GetProperty(const std::string& name) const {
    std::lock_guard lock(_mutex);
    auto it = _properties.find(name);
    // Uses find and not operator[], which would insert an entry and is not available in a const
    // method. A property set to an empty string reads the same as one never set.
    return it == _properties.end() ? std::string() : it->second;
}

// The map is copied under a single lock, so the result is one consistent state and later changes
// do not show in it.
std::map<std::string, std::string> SpeechConfig::Properties() const {
    std::lock_guard lock(_mutex);
    return _properties;
}

// Hides the base factory of the same name, so callers get the type that carries target languages.
std::shared_ptr<SpeechTranslationConfig> SpeechTranslationConfig::FromSubscription(std::string key, std::string region) {
    return std::shared_ptr<SpeechTranslationConfig>(new SpeechTranslationConfig(std::move(key), std::move(region)));
}

// The search and the append share one lock, so two threads adding the same code cannot both append
// it. The mutex is the base class's, which guards the targets along with the other settings.
void SpeechTranslationConfig::AddTargetLanguage(const std::string& code) {
    std::lock_guard lock(_mutex);
    if (std::find(_targets.begin(), _targets.end(), code) == _targets.end()) _targets.push_back(code);
}

void SpeechTranslationConfig::RemoveTargetLanguage(const std::string& code) {
    std::lock_guard lock(_mutex);
    std::erase(_targets, code);
}

std::vector<std::string> SpeechTranslationConfig::TargetLanguages() const {
    std::lock_guard lock(_mutex);
    return _targets;
}

// The locales are kept as given, duplicates included, and their order matters to a reader that
// takes the first match. Nothing changes them afterwards, so this class has no mutex.
std::shared_ptr<AutoDetectSourceLanguageConfig> AutoDetectSourceLanguageConfig::FromLanguages(std::vector<std::string> locales) {
    return std::shared_ptr<AutoDetectSourceLanguageConfig>(new AutoDetectSourceLanguageConfig(std::move(locales)));
}

} // namespace parlivo::platform::speech

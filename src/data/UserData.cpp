/*
 * Keeps the language pair and the speech credentials in process-wide variables. Both languages go
 * through Read and Write: the first read takes the text from the settings store, validates and
 * caches it, and later reads answer from the cache. Uninitialized in a cache means not loaded yet.
 * The mutex covers only the two credential strings, not the languages.
 */
#include "data/UserData.h"

#include <mutex>

#include "platform/engine/Log.h"
#include "platform/store/SettingsStore.h"

namespace parlivo::data {
namespace {

using platform::Log;
using platform::store::SettingsStore;

LanguageType g_firstLanguage = LanguageType::Uninitialized;
LanguageType g_secondLanguage = LanguageType::Uninitialized;

// The credentials are set on the main thread but may be read where a speech session is
// configured; a lock keeps the strings whole.
std::mutex g_speechMutex;
std::string g_speechKey;
std::string g_speechRegion;

LanguageType Read(LanguageType& cache, const char* key, LanguageType fallback, const char* label) {
    if (cache != LanguageType::Uninitialized) return cache;
    auto* store = SettingsStore::Current();
    if (!store) {
        Log::Warning(std::string("=== no settings store: ") + label + " uses its default");
        // The default is returned without being cached, so a settings store that opens later is
        // still read.
        return fallback;
    }
    auto text = store->GetString(key, ToString(fallback));
    auto parsed = ParseLanguageType(text);
    // Caching Uninitialized would look like "not loaded", so it is replaced by the fallback just
    // like unreadable text. The stored text is not rewritten.
    if (!parsed || *parsed == LanguageType::Uninitialized || *parsed == LanguageType::Max) {
        Log::Warning(std::string("=== stored ") + label + " is not a language, using " + ToString(fallback));
        parsed = fallback;
    }
    cache = *parsed;
    Log::Info(std::string("=== Get Local ") + label + " ===" + ToString(cache));
    return cache;
}

void Write(LanguageType& cache, const char* key, LanguageType value) {
    // Before the first read the cache is Uninitialized, so setting a real language then writes it
    // even if the store already holds the same one.
    if (cache == value) return;
    cache = value;
    if (auto* store = SettingsStore::Current()) {
        store->SetString(key, ToString(value));
    } else {
        Log::Warning(std::string("=== no settings store: ") + key + " kept in memory only");
    }
}

} // namespace

LanguageType UserData::FirstLanguage() {
    return Read(g_firstLanguage, FirstLanguageKey, LanguageType::Chinese, "FirstLanguage");
}
void UserData::SetFirstLanguage(LanguageType value) { Write(g_firstLanguage, FirstLanguageKey, value); }

LanguageType UserData::SecondLanguage() {
    return Read(g_secondLanguage, SecondLanguageKey, LanguageType::English, "SecondLanguage");
}
void UserData::SetSecondLanguage(LanguageType value) { Write(g_secondLanguage, SecondLanguageKey, value); }

std::string UserData::SpeechKey() {
    std::lock_guard lock(g_speechMutex);
    return g_speechKey;
}
void UserData::SetSpeechKey(const std::string& value) {
    std::lock_guard lock(g_speechMutex);
    g_speechKey = value;
}
std::string UserData::SpeechRegion() {
    std::lock_guard lock(g_speechMutex);
    return g_speechRegion;
}
void UserData::SetSpeechRegion(const std::string& value) {
    std::lock_guard lock(g_speechMutex);
    g_speechRegion = value;
}

void UserData::ResetForTests() {
    // Back to "not loaded", so the next getter reads the settings store again.
    g_firstLanguage = LanguageType::Uninitialized;
    g_secondLanguage = LanguageType::Uninitialized;
    std::lock_guard lock(g_speechMutex);
    g_speechKey.clear();
    g_speechRegion.clear();
}

} // namespace parlivo::data

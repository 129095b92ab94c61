#pragma once
#include <string>

#include "data/LanguageData.h"

namespace parlivo::data {

// The user's language pair (persisted in the settings store under "firstLanguage" and
// "secondLanguage", loaded lazily, written through on change) and the speech-service
// credentials of this process (never persisted). Used from the main thread.
class UserData {
public:
    static LanguageType FirstLanguage();
    static void SetFirstLanguage(LanguageType value);
    static LanguageType SecondLanguage();
    static void SetSecondLanguage(LanguageType value);

    static std::string SpeechKey();
    static void SetSpeechKey(const std::string& value);
    static std::string SpeechRegion();
    static void SetSpeechRegion(const std::string& value);

    static constexpr const char* FirstLanguageKey = "firstLanguage";
    static constexpr const char* SecondLanguageKey = "secondLanguage";

    // Forgets the cached pair and the credentials (a fresh process).
    static void ResetForTests();
};

} // namespace parlivo::data

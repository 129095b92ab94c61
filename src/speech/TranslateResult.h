#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "speech/Recognizer.h"

namespace parlivo::speech {

// Which sessions receive microphone audio; None pauses reporting and saving.
enum class RecordType : std::int32_t { None = 0, All = 1, FirstLanguage = 2, SecondLanguage = 3 };

// One recognition result as the screens receive it.
struct TranslateResult {
    speech::RecognizerType RecognizerType = RecognizerType::Recognizeing;
    std::string SourceText;
    std::string TranslationText;
    std::string SourceLanguage;
    std::string TranslationLanguage;
    double Duration = 0; // milliseconds since the utterance started
    // Where the utterance lies in the session's recording (milliseconds), when known.
    std::optional<double> Offset;
    std::optional<double> End;
};

} // namespace parlivo::speech

#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace parlivo::speech {

enum class RecognizerType : std::int32_t {
    Recognizeing = 0, // a partial result
    Recognized = 1,   // a final result
};

// One utterance as last reported. Locale codes are empty when unknown.
struct TranslateData {
    std::string text;
    std::string translate;
    std::string textLanguage;
    std::string translateLanguage;
    bool _isRecognized = false;
    // The utterance's span in the session's audio stream, as the engine reported it.
    std::uint64_t offsetTicks = 0;
    std::uint64_t durationTicks = 0;

    TranslateData Clone() const { return *this; }
};

// Where an utterance lies in the session's recording (the MP3 file), in milliseconds from
// its first sample; unset when the engine gave no span or the audio was not recorded.
struct UtteranceTime {
    std::optional<double> Offset;
    std::optional<double> End;
};

// (text, translate, sourceLanguage, translateLanguage, speechRate). speechRate carries the
// utterance's elapsed time in milliseconds.
using OnTranslationDelegate = std::function<void(const std::string&, const std::string&, const std::string&,
                                                 const std::string&, double)>;
// The codes of a recognition session's status, as the session events carry them.
enum SessionCode : std::int32_t {
    SessionStarted = 0,    // message "SessionStarted"
    SessionCanceled = 1,   // cancelled with an error; message: the service's error details
    SessionEndOfStream = 2, // the audio stream ended; message "EndOfStream"
};

// (code, message), code a SessionCode.
using OnTranslationSessionDelegate = std::function<void(std::int32_t, const std::string&)>;

} // namespace parlivo::speech

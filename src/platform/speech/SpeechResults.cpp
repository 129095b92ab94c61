/*
 * Gives the speech enums fixed names and finds one translation in a result. The names come
 * straight from switches and need no state, while the lookup hands back a pointer into the
 * result's own list.
 */
#include "platform/speech/SpeechResults.h"

namespace parlivo::platform::speech {

std::string_view ToString(ResultReason reason) {
    switch (reason) {
    case ResultReason::NoMatch: return "NoMatch";
    case ResultReason::Canceled: return "Canceled";
    case ResultReason::RecognizingSpeech: return "RecognizingSpeech";
    case ResultReason::RecognizedSpeech: return "RecognizedSpeech";
    case ResultReason::TranslatingSpeech: return "TranslatingSpeech";
    case ResultReason::TranslatedSpeech: return "TranslatedSpeech";
    case ResultReason::SynthesizingAudio: return "SynthesizingAudio";
    case ResultReason::SynthesizingAudioCompleted: return "SynthesizingAudioCompleted";
    }
    // Reached when the value matches no enumerator, such as 4 cast to ResultReason, since 4 and 5
    // are gaps in its numbering.
    return "Unknown";
}

std::string_view ToString(CancellationReason reason) {
    switch (reason) {
    case CancellationReason::Error: return "Error";
    case CancellationReason::EndOfStream: return "EndOfStream";
    case CancellationReason::CancelledByUser: return "CancelledByUser";
    }
    return "Unknown";
}

std::string_view ToString(CancellationErrorCode code) {
    switch (code) {
    case CancellationErrorCode::NoError: return "NoError";
    case CancellationErrorCode::AuthenticationFailure: return "AuthenticationFailure";
    case CancellationErrorCode::BadRequest: return "BadRequest";
    case CancellationErrorCode::TooManyRequests: return "TooManyRequests";
    case CancellationErrorCode::Forbidden: return "Forbidden";
    case CancellationErrorCode::ConnectionFailure: return "ConnectionFailure";
    case CancellationErrorCode::ServiceTimeout: return "ServiceTimeout";
    case CancellationErrorCode::ServiceError: return "ServiceError";
    case CancellationErrorCode::ServiceUnavailable: return "ServiceUnavailable";
    case CancellationErrorCode::RuntimeError: return "RuntimeError";
    }
    return "Unknown";
}

// Scans in list order, so the first entry wins if a code occurs twice, and the match is exact:
// "de" does not find "de-DE". The pointer refers into Translations, so it dies with the result or
// when the list changes.
const std::string* TranslationRecognitionResult::Translation(std::string_view code) const {
    for (auto& [key, value] : Translations) {
        if (key == code) return &value;
    }
    return nullptr;
}

} // namespace parlivo::platform::speech

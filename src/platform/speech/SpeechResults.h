#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parlivo::platform::speech {

// Numeric values are part of the service interface: callers compare and log them.
enum class ResultReason : int {
    NoMatch = 0,
    Canceled = 1,
    RecognizingSpeech = 2,
    RecognizedSpeech = 3,
    TranslatingSpeech = 6,
    TranslatedSpeech = 7,
    SynthesizingAudio = 8,
    SynthesizingAudioCompleted = 9,
};

enum class CancellationReason : int {
    Error = 1,
    EndOfStream = 2,
    CancelledByUser = 3,
};

enum class CancellationErrorCode : int {
    NoError = 0,
    AuthenticationFailure = 1,
    BadRequest = 2,
    TooManyRequests = 3,
    Forbidden = 4,
    ConnectionFailure = 5,
    ServiceTimeout = 6,
    ServiceError = 7,
    ServiceUnavailable = 8,
    RuntimeError = 9,
};

std::string_view ToString(ResultReason reason);
std::string_view ToString(CancellationReason reason);
std::string_view ToString(CancellationErrorCode code);

// Ticks are 100 ns units from the start of the audio stream.
constexpr std::uint64_t TicksPerSecond = 10'000'000;

// Translations keep the order in which the engine produced them (the order of the
// configuration's target list); keys are the target codes as they were added.
using TranslationList = std::vector<std::pair<std::string, std::string>>;

struct TranslationRecognitionResult {
    std::string ResultId;
    ResultReason Reason = ResultReason::NoMatch;
    std::string Text;
    std::uint64_t OffsetInTicks = 0;
    std::uint64_t DurationInTicks = 0;
    TranslationList Translations;
    // The locale the engine recognised in (the detected one with language detection).
    std::string Language;

    // The translation for a target code, or nullptr.
    const std::string* Translation(std::string_view code) const;
};

struct TranslationRecognitionEventArgs {
    std::string SessionId;
    TranslationRecognitionResult Result;
};

struct SessionEventArgs {
    std::string SessionId;
};

struct TranslationRecognitionCanceledEventArgs {
    std::string SessionId;
    CancellationReason Reason = CancellationReason::Error;
    CancellationErrorCode ErrorCode = CancellationErrorCode::NoError;
    std::string ErrorDetails;
};

struct SpeechSynthesisResult {
    std::string ResultId;
    ResultReason Reason = ResultReason::Canceled; // SynthesizingAudioCompleted or Canceled
    std::uint64_t AudioDurationInTicks = 0;
    std::uint64_t AudioBytes = 0; // bytes written to the output stream for this request
    // Set when Reason is Canceled; read through SpeechSynthesisCancellationDetails.
    CancellationReason CancelReason = CancellationReason::Error;
    CancellationErrorCode ErrorCode = CancellationErrorCode::NoError;
    std::string ErrorDetails;
};

struct SpeechSynthesisCancellationDetails {
    CancellationReason Reason = CancellationReason::Error;
    CancellationErrorCode ErrorCode = CancellationErrorCode::NoError;
    std::string ErrorDetails;

    static SpeechSynthesisCancellationDetails FromResult(const SpeechSynthesisResult& result) {
        return {result.CancelReason, result.ErrorCode, result.ErrorDetails};
    }
};

} // namespace parlivo::platform::speech

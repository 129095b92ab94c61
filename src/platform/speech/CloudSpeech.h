#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"
#include "platform/speech/SpeechSynthesizer.h"
#include "platform/speech/TranslationRecognizer.h"

namespace parlivo::platform::speech {

// Where and how the cloud engine talks to the speech service. Set once at start-up from the
// configuration (and by tests); read by every cloud recognizer and synthesizer it creates.
struct CloudOptions {
    std::string Endpoint;    // translation WebSocket URL; "" derives it from the region
    std::string TtsEndpoint; // text-to-speech REST URL; "" derives it from the region
    // Recognition authorizes with a token from this endpoint (fetched with the key, kept in
    // memory, renewed before it runs out) instead of the key itself; "" derives it from the
    // region when UseToken is set.
    bool UseToken = false;
    std::string TokenEndpoint;
    int TokenLifetimeMs = 9 * 60 * 1000; // the service's tokens last 10 minutes
    int OpenTimeoutMs = 10000;   // TCP connect + TLS + upgrade
    int TurnTimeoutMs = 15000;   // turn.start after a context, or any answer while audio is unanswered
    int MaxReconnects = 4;       // reconnects of one session before it is canceled
    int SynthesisTimeoutMs = 30000;
    std::size_t MaxMessageBytes = 1u << 20; // a larger server message cancels the session
    // After a failed open of the translation socket (refused key, service down), the next
    // try at the same endpoint with the same key waits RetryFirstWaitMs, doubling with each
    // further failure up to RetryMaxWaitMs; an open that succeeds clears the wait. The wait
    // spans recognizers, since the sessions above build a new one after each error.
    int RetryFirstWaitMs = 500;
    int RetryMaxWaitMs = 30000;
};
void SetCloudOptions(CloudOptions options);
CloudOptions GetCloudOptions();

// The app's locale codes and the service's translation codes ("zh-CN" <-> "zh-Hans").
// Recognition and language detection take the locale codes as they are.
std::string ToServiceLanguage(const std::string& locale);
// The candidate (a target of the session) whose service code is code; else code itself.
std::string FromServiceLanguage(const std::string& code, const std::vector<std::string>& candidates);
// Every locale the app offers, all recognised, translated and spoken by the service.
const std::vector<std::string>& CloudLocales();

struct Endpoint {
    bool secure = true;
    std::string host;
    std::string port;
    std::string target; // path and query
};
// wss:// and https:// are accepted for any host; ws:// and http:// only for a loopback
// address (127.0.0.0/8, ::1, localhost). An Invalid error says why a URL is refused.
Result<Endpoint> ParseEndpoint(const std::string& url);
bool IsLoopbackHost(std::string_view host);

// The service's own addresses for a region (china/usgov regions use their own host suffix).
std::string TranslationEndpointForRegion(const std::string& region);
std::string TtsEndpointForRegion(const std::string& region);
std::string TokenEndpointForRegion(const std::string& region);

// The URL with the value of every key-like query parameter replaced by "***", for logs.
std::string MaskSecrets(const std::string& url);

// Message framing of the translation socket.
std::string NewRequestId(); // 32 upper-case hex digits
std::string TimestampNow(); // ISO-8601 UTC with milliseconds
std::string TextMessage(std::string_view path, std::string_view requestId, std::string_view contentType,
                        std::string_view body);
std::string BinaryMessage(std::string_view path, std::string_view requestId, std::string_view contentType,
                          std::string_view payload);
struct SocketMessage {
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    std::string Header(const std::string& lowerName) const;
};
// nullopt when the frame does not have the shape of a message.
std::optional<SocketMessage> ParseTextMessage(std::string_view frame);
std::optional<SocketMessage> ParseBinaryMessage(std::string_view frame);

// What one message of the service on the translation socket says, read on its own (the
// session decides what it means for the turn). Offsets and durations are in ticks from the
// start of the turn, bounded so that any sum of them still converts to bytes.
struct ServiceMessage {
    enum class Kind {
        TurnStart,
        TurnEnd,
        Ignored,    // a known path that carries nothing for the session, or an unknown path
        Hypothesis, // a partial result
        Phrase,     // a final result, with its RecognitionStatus
        Malformed,  // a result path whose body is not what the service sends
    };
    Kind kind = Kind::Ignored;
    std::string path;
    std::string requestId;          // as sent; "" when absent
    std::string recognitionStatus;  // of a phrase; "Success" when absent
    std::string translationStatus;  // "" when absent
    std::string failureReason;
    std::string text;               // Text, else DisplayText
    std::string language;           // PrimaryLanguage.Language, a locale; "" when absent
    std::uint64_t offsetTicks = 0;
    std::uint64_t durationTicks = 0;
    std::vector<std::pair<std::string, std::string>> translations; // (service code, text)
};
inline constexpr std::uint64_t MaxServiceTicks = std::uint64_t(1) << 47; // about 163 days
ServiceMessage ReadServiceMessage(const SocketMessage& message);

// The 44-byte RIFF header of 16 kHz 16-bit mono PCM with zero sizes, the first audio message.
std::string WavHeader();

std::shared_ptr<TranslationRecognizer> CreateCloudRecognizer(RecognitionSettings settings,
                                                             std::shared_ptr<PushAudioInputStream> stream);
std::shared_ptr<SpeechSynthesizer> CreateCloudSynthesizer(SynthesisSettings settings,
                                                          std::shared_ptr<PushAudioOutputStream> output);

// Configuration property holding an authorization token; used when no key is set.
inline constexpr const char* AuthorizationTokenProperty = "SpeechServiceAuthorization_Token";

} // namespace parlivo::platform::speech

/*
 * Holds the part of a recognition session that is common to the engines: a snapshot of the
 * settings, the session id, and three flags that order start, stop and events. Start calls the
 * engine's Begin, the engine reports back through the Raise methods, and Shutdown ends it through
 * End. A stop sets _stopping first, so events from threads that are still winding down are
 * dropped.
 */
#include "platform/speech/TranslationRecognizer.h"

#include <random>
#include <thread>

#include "platform/engine/BackgroundWork.h"
#include "platform/speech/AwaitThread.h"
#include "platform/speech/SpeechEngine.h"

namespace parlivo::platform::speech {
namespace {

std::string NewSessionId() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static const char* digits = "0123456789abcdef";
    std::string id(32, '0');
    // The low four bits pick a digit, for example 0x2b & 15 = 11 gives 'b'.
    for (auto& c : id) c = digits[generator() & 15];
    return id;
}

// The settings own their strings and lists, so changing the shared configuration later does not
// affect a recognizer already created.
RecognitionSettings Snapshot(const SpeechTranslationConfig& config, const AutoDetectSourceLanguageConfig* autoDetect) {
    RecognitionSettings settings;
    settings.Key = config.SubscriptionKey();
    settings.Region = config.Region();
    settings.Language = config.SpeechRecognitionLanguage();
    settings.Targets = config.TargetLanguages();
    if (autoDetect) settings.AutoDetect = autoDetect->Languages();
    settings.Properties = config.Properties();
    return settings;
}

} // namespace

std::shared_ptr<TranslationRecognizer> TranslationRecognizer::FromConfig(const std::shared_ptr<SpeechTranslationConfig>& config,
                                                                         const std::shared_ptr<AudioConfig>& audio) {
    return FromConfig(config, nullptr, audio);
}

std::shared_ptr<TranslationRecognizer> TranslationRecognizer::FromConfig(const std::shared_ptr<SpeechTranslationConfig>& config,
                                                                         const std::shared_ptr<AutoDetectSourceLanguageConfig>& autoDetect,
                                                                         const std::shared_ptr<AudioConfig>& audio) {
    auto stream = audio ? audio->InputStream() : nullptr;
    if (!stream) stream = AudioInputStream::CreatePushStream(); // no input: a stream that never gets data
    return SpeechEngines::CreateRecognizer(Snapshot(*config, autoDetect.get()), std::move(stream));
}

TranslationRecognizer::TranslationRecognizer(RecognitionSettings settings, std::shared_ptr<PushAudioInputStream> stream)
    : _settings(std::move(settings)), _stream(std::move(stream)), _sessionId(NewSessionId()) {}

// Cannot call Shutdown here: the derived engine is already destroyed, and End would be a pure
// virtual call.
TranslationRecognizer::~TranslationRecognizer() = default;

void TranslationRecognizer::StartContinuousRecognitionAsync() {
    // The exchange lets one of several callers through to Begin. After a stop the recognizer
    // cannot be started again, as _stopping is never reset.
    if (_stopping.load() || _started.exchange(true)) return;
    Begin();
}

void TranslationRecognizer::Shutdown() {
    _stopping = true;
    // The exchange keeps a stop followed by the derived destructor's Shutdown from calling End
    // twice.
    if (_ended.exchange(true)) return;
    if (_started.load()) End();
}

void TranslationRecognizer::StopContinuousRecognition() {
    // Read before Shutdown sets _ended. SessionStopped is then raised directly, because
    // RaiseSessionStopped would drop it once _stopping is set; a stop after a completed one finds
    // _ended true and raises nothing.
    bool wasRunning = _started.load() && !_ended.load();
    Shutdown();
    if (wasRunning) SessionStopped.Invoke(SessionEventArgs{_sessionId});
}

asio::awaitable<void> TranslationRecognizer::StopContinuousRecognitionAsync() {
    auto self = shared_from_this();
    // Set here already, so the Raise methods drop events before the background work gets its turn.
    _stopping = true;
    // End joins the engine's threads, which may take a moment: not on the caller's thread.
    std::function<void(std::function<void(bool)>)> start = [self](std::function<void(bool)> done) {
        engine::BackgroundWork::Run("recognition stop", [self, done = std::move(done)]() mutable {
            self->StopContinuousRecognition();
            done(true);
        });
    };
    co_await AwaitCompletion<bool>(std::move(start));
}

void TranslationRecognizer::RaiseRecognizing(TranslationRecognitionResult result) {
    if (_stopping.load()) return;
    Recognizing.Invoke(TranslationRecognitionEventArgs{_sessionId, std::move(result)});
}

void TranslationRecognizer::RaiseRecognized(TranslationRecognitionResult result) {
    if (_stopping.load()) return;
    Recognized.Invoke(TranslationRecognitionEventArgs{_sessionId, std::move(result)});
}

void TranslationRecognizer::RaiseSessionStarted() {
    if (_stopping.load()) return;
    SessionStarted.Invoke(SessionEventArgs{_sessionId});
}

void TranslationRecognizer::RaiseSessionStopped() {
    if (_stopping.load()) return;
    SessionStopped.Invoke(SessionEventArgs{_sessionId});
}

void TranslationRecognizer::RaiseCanceled(CancellationReason reason, CancellationErrorCode code, std::string details) {
    if (_stopping.load()) return;
    Canceled.Invoke(TranslationRecognitionCanceledEventArgs{_sessionId, reason, code, std::move(details)});
}

} // namespace parlivo::platform::speech

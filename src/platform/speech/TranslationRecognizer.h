#pragma once
#include <atomic>
#include <thread>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Asio.h"
#include "platform/speech/AudioStreams.h"
#include "platform/speech/SpeechConfig.h"
#include "platform/speech/SpeechEvent.h"
#include "platform/speech/SpeechResults.h"

namespace parlivo::platform::speech {

// What a recognizer was created with: a snapshot of the shared configuration.
struct RecognitionSettings {
    std::string Key;
    std::string Region;
    std::string Language;                   // recognition language (from)
    std::vector<std::string> Targets;       // translation targets, in order
    std::vector<std::string> AutoDetect;    // candidate locales; empty: no detection
    std::map<std::string, std::string> Properties;
};

// Continuous recognition with translation from a push stream. Events are raised on the
// engine's own threads; handlers must hand work to their own thread. No event is raised
// after a stop has begun.
class TranslationRecognizer : public std::enable_shared_from_this<TranslationRecognizer> {
public:
    // The engine is chosen from the configuration's region (SpeechEngine.h). An engine
    // that is not available still gives a recognizer: starting it raises Canceled with
    // an error whose details say what is missing.
    static std::shared_ptr<TranslationRecognizer> FromConfig(const std::shared_ptr<SpeechTranslationConfig>& config,
                                                             const std::shared_ptr<AudioConfig>& audio);
    static std::shared_ptr<TranslationRecognizer> FromConfig(const std::shared_ptr<SpeechTranslationConfig>& config,
                                                             const std::shared_ptr<AutoDetectSourceLanguageConfig>& autoDetect,
                                                             const std::shared_ptr<AudioConfig>& audio);

    virtual ~TranslationRecognizer();
    TranslationRecognizer(const TranslationRecognizer&) = delete;
    TranslationRecognizer& operator=(const TranslationRecognizer&) = delete;

    SpeechEvent<const TranslationRecognitionEventArgs&> Recognizing;
    SpeechEvent<const TranslationRecognitionEventArgs&> Recognized;
    SpeechEvent<const SessionEventArgs&> SessionStarted;
    SpeechEvent<const SessionEventArgs&> SessionStopped;
    SpeechEvent<const TranslationRecognitionCanceledEventArgs&> Canceled;

    // Returns at once; the session runs on the engine's threads. A second start is ignored.
    void StartContinuousRecognitionAsync();
    // Ends the session; resumes on the caller's executor once the engine's threads are done.
    asio::awaitable<void> StopContinuousRecognitionAsync();
    // The same, waiting on the calling thread (never call it from a handler).
    void StopContinuousRecognition();

    const RecognitionSettings& Settings() const { return _settings; }
    const std::string& SessionId() const { return _sessionId; }
    const std::shared_ptr<PushAudioInputStream>& Stream() const { return _stream; }

protected:
    TranslationRecognizer(RecognitionSettings settings, std::shared_ptr<PushAudioInputStream> stream);

    // Engine hooks. Begin starts the engine's threads; End stops them and returns once
    // they have ended (it is called once, never on an engine thread). Derived destructors
    // call Shutdown() so End runs while the engine still exists.
    virtual void Begin() = 0;
    virtual void End() = 0;
    void Shutdown();

    // Raised on the engine's threads; dropped once a stop has begun.
    void RaiseRecognizing(TranslationRecognitionResult result);
    void RaiseRecognized(TranslationRecognitionResult result);
    void RaiseSessionStarted();
    void RaiseSessionStopped();
    void RaiseCanceled(CancellationReason reason, CancellationErrorCode code, std::string details);
    bool IsStopping() const { return _stopping.load(); }

private:
    RecognitionSettings _settings;
    std::shared_ptr<PushAudioInputStream> _stream;
    std::string _sessionId;
    std::atomic<bool> _started{false};
    std::atomic<bool> _stopping{false};
    std::atomic<bool> _ended{false};
};

// An engine that does a session's work on one thread of its own: Run, from the start of the
// session until it ends or sees the stop.
class ThreadedRecognizer : public TranslationRecognizer {
protected:
    using TranslationRecognizer::TranslationRecognizer;
    virtual void Run() = 0;
    void Begin() override {
        _thread = std::thread([this] { Run(); });
    }
    void End() override {
        if (_thread.joinable()) _thread.join();
    }

private:
    std::thread _thread;
};

} // namespace parlivo::platform::speech

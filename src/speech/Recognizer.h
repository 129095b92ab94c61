#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Asio.h"
#include "platform/engine/Event.h"
#include "platform/speech/TranslationRecognizer.h"
#include "speech/RecognizerType.h"

namespace parlivo::platform::engine {
class Player;
}

namespace parlivo::speech {

using TranslationEvent = platform::Event<const std::string&, const std::string&, const std::string&, const std::string&, double,
                                         const UtteranceTime&>;
using SessionEvent = platform::Event<std::int32_t, const std::string&>;

// The text, translation and languages chosen for one service result.
struct ChosenTranslation {
    std::string text;
    std::string translate;
    std::string textLanguage;      // "" when no translation was chosen
    std::string translateLanguage;
    bool chosen = false;           // an entry of the result's translations was taken
};

// One continuous recognition session on the speech service with its own push stream.
// Created, paused, resumed and stopped on the main thread; the service's events arrive
// on its threads and every notification is queued to the main thread. The utterance
// state is guarded by one lock per session.
class Recognizer : public std::enable_shared_from_this<Recognizer> {
public:
    static std::shared_ptr<Recognizer> Create(std::shared_ptr<platform::speech::SpeechTranslationConfig> config,
                                              const std::string& from, const std::string& to, bool Bilingual,
                                              TranslationEvent OnRecognizing, TranslationEvent OnRecognized,
                                              SessionEvent OnSession);
    ~Recognizer();

    // recordingSample: where the pushed audio begins in the session's recording, so that
    // results can say where they lie in it (a pause leaves a gap there, not in the stream).
    // Audio pushed without one continues the run before it.
    void PushData(const std::vector<std::uint8_t>& data, std::optional<std::int64_t> recordingSample = std::nullopt);
    void PushData(const std::uint8_t* data, std::size_t length, std::optional<std::int64_t> recordingSample = std::nullopt);
    // The recording's time of a span of the current service recognizer's stream (locked).
    UtteranceTime RecordingTime(std::uint64_t offsetTicks, std::uint64_t durationTicks) const;
    void PauseRecognize();
    void ResumeRecognize();
    // Closes the stream and delivers the pending partial as final at once; the service
    // recognizer is then stopped and released in the background.
    void StopContinuousRecognitionAsync();
    // Ends the audio without stopping: the service finishes what it was given, reports it,
    // and then reports the end of the stream (OnSession with SessionEndOfStream).
    void EndOfInput();

    // How the pause before a new utterance is measured for the promotion of a pending
    // partial. Audio that comes as it is spoken: in real time. Audio read from a file faster
    // than it was spoken: in the stream's own time (where each result ends in it), since
    // real time between two results then says only how busy the machine is.
    enum class PauseClock { RealTime, StreamTime };
    static void SetPauseClock(PauseClock clock);
    static PauseClock GetPauseClock();

    // Texts are compared in their platform::text::NormalizePhrase form.
    static ChosenTranslation ChooseTranslation(const platform::speech::TranslationRecognitionResult& result,
                                               const std::array<std::string, 2>& currentLanguage);
    static bool IsAllDigits(const std::string& text);

    const std::array<std::string, 2>& CurrentLanguage() const { return _currentLanguage; }
    bool IsPaused() const;
    bool HasServiceRecognizer() const;
    std::shared_ptr<platform::speech::TranslationRecognizer> ServiceRecognizer() const;
    std::optional<TranslateData> LastTranslateData() const;
    const std::shared_ptr<platform::speech::SpeechTranslationConfig>& config() const { return _config; }

private:
    Recognizer() = default;

    void StartSession();
    void CreateServiceRecognizer();
    void AttachHandlers(platform::speech::TranslationRecognizer& recognizer);

    void HandleRecognizing(const platform::speech::TranslationRecognitionResult& result);
    void HandleRecognized(const platform::speech::TranslationRecognitionResult& result);
    void HandleSessionStarted();
    void HandleCanceled(const platform::speech::TranslationRecognitionCanceledEventArgs& e);
    asio::awaitable<void> RebuildAfterError(std::shared_ptr<Recognizer> self, std::string details);
    asio::awaitable<void> FinishStop(std::shared_ptr<Recognizer> self,
                                     std::shared_ptr<platform::speech::TranslationRecognizer> recognizer);

    // With the lock held: takes the pending partial (marking it final) for a promotion.
    std::optional<TranslateData> TakePendingLocked();
    using Action = std::function<void(Recognizer&)>;
    void QueuePromotionLocked(std::vector<Action>& out);
    void Queue(Action action);
    double ElapsedMs();
    static double Now();
    // The time a result is taken to arrive at, for the pause check: now, or its end in the stream.
    static double PauseTime(const platform::speech::TranslationRecognitionResult& result, double now);

    std::shared_ptr<platform::speech::SpeechTranslationConfig> _config;
    std::shared_ptr<platform::speech::AutoDetectSourceLanguageConfig> _autoDetect;
    std::shared_ptr<platform::speech::PushAudioInputStream> _pushStream;
    std::shared_ptr<platform::speech::AudioConfig> _audioConfig;
    std::shared_ptr<platform::speech::TranslationRecognizer> _recognizer;
    std::array<std::string, 2> _currentLanguage;
    asio::any_io_executor _mainExecutor;
    platform::engine::Player* _player = nullptr;

    TranslationEvent OnRecognizing;
    TranslationEvent OnRecognized;
    SessionEvent OnSession;

    mutable std::mutex _lock;
    std::optional<TranslateData> _lastTranslateData;
    double _startTime = 0;
    double lastTime = 0;
    std::uint64_t _lastOffsetInTicks = 0;
    // Stream samples to recording samples: each entry starts a run of pushed audio that is
    // contiguous in the recording. Guarded by _lock.
    struct TimelineEntry {
        std::uint64_t streamSample;
        std::int64_t recordingSample;
    };
    std::vector<TimelineEntry> _timeline;
    std::uint64_t _pushedSamples = 0;
    std::uint64_t _streamBase = 0;   // stream sample where the current service recognizer began reading
    UtteranceTime RecordingTimeLocked(std::uint64_t offsetTicks, std::uint64_t durationTicks) const;
    bool _isPause = false;
    bool _stopped = false; // a stop has begun: no replacement recognizer is built any more
};

} // namespace parlivo::speech

/*
 * Runs one speech translation session: pushed audio enters a stream, a service recognizer reads
 * it, and its events come back as partial and final utterances. Handlers on service threads change
 * the utterance state under _lock, gather actions in a local list and queue them to the main
 * thread after unlocking. The newest partial waits in _lastTranslateData; a long gap, a no-match,
 * a pause or a stop can promote it to a final result. A timeline of pushed runs turns stream
 * offsets into recording times. Create must run first; after a service error the recognizer is
 * replaced while the stream and the timeline carry on.
 */
#include "speech/Recognizer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/engine/BackgroundWork.h"
#include "platform/engine/Log.h"
#include "platform/engine/MainThreadDispatcher.h"
#include "platform/engine/Player.h"
#include "platform/text/Format.h"
#include "platform/text/Json.h"
#include "platform/text/Normalize.h"

namespace parlivo::speech {

using platform::Log;
using platform::engine::Player;
using platform::text::Format;
namespace ps = platform::speech;

namespace {

std::string UnixSeconds() {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string ResultJson(const ps::TranslationRecognitionResult& result) {
    // Lengths in place of the texts: the log never carries what was said (Log::Said).
    platform::text::OrderedJson j;
    j["ResultId"] = result.ResultId;
    j["Reason"] = static_cast<int>(result.Reason);
    // size() counts bytes, not characters: a text of three Chinese characters in UTF-8 is logged
    // as 9.
    j["TextLength"] = result.Text.size();
    j["OffsetInTicks"] = result.OffsetInTicks;
    j["Duration"] = result.DurationInTicks;
    platform::text::OrderedJson translations = platform::text::OrderedJson::object();
    for (auto& [code, value] : result.Translations) translations[code] = value.size();
    j["TranslationLengths"] = translations;
    return platform::text::Dump(j);
}

// What a log line tells of a recognized text: its length and language, never the text.
std::string Described(const std::string& text, const std::string& language) {
    return std::to_string(text.size()) + " bytes" + (language.empty() ? std::string() : " (" + language + ")");
}

} // namespace

// Seconds from an arbitrary start that depends on the clock in use, so only differences between
// two calls mean anything.
double Recognizer::Now() {
    // The player's real time (a manual clock in tests); a steady clock without a player.
    if (auto* player = Player::Current()) return player->RealTime();
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

namespace {
// One setting for the whole process, shared by all sessions. It is atomic because service threads
// read it while handling results.
std::atomic<Recognizer::PauseClock> g_pauseClock{Recognizer::PauseClock::RealTime};
} // namespace

// Choose the clock before creating a session: lastTime is seeded from the clock in force then, and
// a later switch would compare stream seconds with real-time seconds.
void Recognizer::SetPauseClock(PauseClock clock) { g_pauseClock = clock; }

Recognizer::PauseClock Recognizer::GetPauseClock() { return g_pauseClock; }

// In stream time a result counts as arriving where its audio ends. Ticks are 100 ns, so an offset
// of 20,000,000 and a duration of 15,000,000 give 3.5 seconds.
double Recognizer::PauseTime(const ps::TranslationRecognitionResult& result, double now) {
    if (g_pauseClock == PauseClock::RealTime) return now;
    return double(result.OffsetInTicks + result.DurationInTicks) / 1e7;
}

// An empty text counts as all digits, while a space, sign or decimal point makes the answer false
// ("12.5" fails). The loop has no increment of its own: NextCodePoint moves i past each character
// it decodes.
bool Recognizer::IsAllDigits(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        auto decoded = platform::text::NextCodePoint(text, i);
        if (!decoded) return false;
        char32_t cp = *decoded;
        // ASCII, fullwidth, Arabic-Indic, extended Arabic-Indic and Devanagari digits; digits of
        // other scripts are not recognized here.
        bool digit = (cp >= '0' && cp <= '9') || (cp >= 0xFF10 && cp <= 0xFF19) || (cp >= 0x0660 && cp <= 0x0669) ||
                     (cp >= 0x06F0 && cp <= 0x06F9) || (cp >= 0x0966 && cp <= 0x096F);
        if (!digit) return false;
    }
    return true;
}

// Picks the one translation to show and works out which language of the pair was spoken. The
// source text is returned even when no translation is chosen; the caller must look at chosen to
// tell the cases apart.
ChosenTranslation Recognizer::ChooseTranslation(const ps::TranslationRecognitionResult& result,
                                                const std::array<std::string, 2>& currentLanguage) {
    ChosenTranslation chosen;
    chosen.text = result.Text;
    // A code without a dash is kept whole, because find then returns npos: "zh-CN" gives "zh" and
    // "en" gives "en".
    auto prefix = [](const std::string& code) { return code.substr(0, code.find('-')); };
    if (!currentLanguage[0].empty() && currentLanguage[0] != currentLanguage[1] &&
        prefix(currentLanguage[0]) == prefix(currentLanguage[1])) {
        // One language in two scripts (zh-CN and zh-TW): the language part of a code cannot
        // tell the two apart, and the other script's text may repeat the source where no
        // character differs. The language the engine heard says which one was spoken; the
        // translation is the entry of the other code.
        for (int spoken = 0; spoken < 2; ++spoken) {
            if (currentLanguage[spoken] != result.Language) continue;
            const std::string& other = currentLanguage[1 - spoken];
            for (auto& [code, value] : result.Translations) {
                // Codes are compared in full here, since both share a prefix. If the other code
                // has no usable entry, the general search below takes over.
                if (code != other || value.empty()) continue;
                chosen.translate = value;
                chosen.chosen = true;
                chosen.textLanguage = currentLanguage[spoken];
                chosen.translateLanguage = other;
                return chosen;
            }
        }
    }
    auto normalizedText = platform::text::NormalizePhrase(chosen.text);
    std::string translateLanguage;
    for (auto& [code, value] : result.Translations) {
        // The "translation" into the spoken language repeats the source: skip it.
        if (normalizedText.find(platform::text::NormalizePhrase(value)) != std::string::npos) continue;
        chosen.translate = value;
        chosen.chosen = true;
        translateLanguage = code.substr(0, code.find('-'));
        break;
    }
    // The translation's language prefix splits the pair: with {en-US, fr-FR} and "fr", the text is
    // en-US and the translation fr-FR. When nothing was chosen the prefix is empty and is found in
    // every code, so textLanguage stays empty and translateLanguage becomes the first code; the
    // block after these loops may replace both.
    for (auto& code : currentLanguage) {
        if (code.find(translateLanguage) == std::string::npos) {
            chosen.textLanguage = code;
            break;
        }
    }
    for (auto& code : currentLanguage) {
        if (code.find(translateLanguage) != std::string::npos) {
            chosen.translateLanguage = code;
            break;
        }
    }
    if (!chosen.chosen && !result.Language.empty()) {
        // No translation tells the languages apart (none was made, or the only one repeats
        // the source): the language the engine heard says which one of the pair was spoken,
        // so that the result keeps its language instead of none.
        int spoken = -1;
        // An exact code wins over a shared language part. If the engine heard en-GB and the pair
        // is {en-US, de-DE}, this loop finds nothing and the next one settles on en-US.
        for (int i = 0; i < 2 && spoken < 0; ++i) {
            if (currentLanguage[i] == result.Language) spoken = i;
        }
        for (int i = 0; i < 2 && spoken < 0; ++i) {
            if (!currentLanguage[i].empty() && prefix(currentLanguage[i]) == prefix(result.Language)) spoken = i;
        }
        // Only the languages are filled in; chosen stays false and translate stays empty, which
        // the digit check in HandleRecognized relies on.
        if (spoken >= 0 && !currentLanguage[1 - spoken].empty()) {
            chosen.textLanguage = currentLanguage[spoken];
            chosen.translateLanguage = currentLanguage[1 - spoken];
        }
    }
    return chosen;
}

// The session must be owned by a shared_ptr before it starts, because the handlers take
// weak_from_this(); that is why starting is a separate step after construction. The config passed
// in is modified, and a stop takes the target languages out again.
std::shared_ptr<Recognizer> Recognizer::Create(std::shared_ptr<ps::SpeechTranslationConfig> config, const std::string& from,
                                               const std::string& to, bool Bilingual, TranslationEvent OnRecognizing,
                                               TranslationEvent OnRecognized, SessionEvent OnSession) {
    auto session = std::shared_ptr<Recognizer>(new Recognizer());
    session->_currentLanguage = {from, to};
    session->_config = std::move(config);
    auto* player = Player::Current();
    session->_player = player;
    if (player) session->_mainExecutor = player->Executor();
    platform::engine::MainThreadDispatcher::Instance(); // exists before a service thread needs it

    // Languages and properties have to be on the config before StartSession builds the recognizer
    // from it.
    session->_config->SetSpeechRecognitionLanguage(from);
    session->_config->AddTargetLanguage(to);
    Log::Info("==create" + from + " " + to);
    // Either side may speak, so both languages become targets. Results can then also contain a
    // "translation" into the spoken language, which ChooseTranslation filters out.
    if (Bilingual) {
        session->_config->AddTargetLanguage(from);
        session->_autoDetect = ps::AutoDetectSourceLanguageConfig::FromLanguages({from, to});
    }
    // The callbacks are only read when queued notifications run on the main thread.
    session->OnRecognizing = std::move(OnRecognizing);
    session->OnRecognized = std::move(OnRecognized);
    session->OnSession = std::move(OnSession);
    session->StartSession();
    return session;
}

Recognizer::~Recognizer() {
    // A session dropped without a stop still ends its service recognizer. This may run on
    // that recognizer's own thread (its handler held the last reference), which cannot
    // wait for itself: the stop runs on a thread of its own.
    if (!_recognizer) return;
    if (_pushStream) _pushStream->Close();
    // The job takes over the recognizer, so it lives until its stop returns even though the
    // session is gone. Its handlers hold only weak pointers, and late events find no session.
    platform::engine::BackgroundWork::Run("recognition stop",
                                          [recognizer = std::move(_recognizer)] { recognizer->StopContinuousRecognition(); });
}

void Recognizer::StartSession() {
    _config->SetProperty(ps::PropertyId::SpeechServiceResponse_ProfanityOption, "raw");
    _config->SetProperty("SpeechServiceConnection_SynthEnableCompressedAudioTransmission", "false");
    _config->SetProperty(ps::PropertyId::SpeechServiceResponse_TranslationRequestStablePartialResult, "true");
    _config->SetProperty("SpeechServiceConnection_SpeakerIdMode ", "true");
    // Continuous identification lets the spoken language change during the session, instead of
    // being settled once at its start.
    if (_autoDetect) _config->SetProperty(ps::PropertyId::SpeechServiceConnection_LanguageIdMode, "Continuous");

    // The stream and its audio config are made once per session. A replacement recognizer gets the
    // same ones, so the caller can keep pushing without knowing about the swap.
    _pushStream = ps::AudioInputStream::CreatePushStream();
    _audioConfig = ps::AudioConfig::FromStreamInput(_pushStream);
    {
        std::lock_guard lock(_lock);
        TranslateData empty;
        empty._isRecognized = true; // so the first partial starts a new utterance
        _lastTranslateData = empty;
    }
    CreateServiceRecognizer();
}

// Steps shared by the start and the replacement after an error.
void Recognizer::CreateServiceRecognizer() {
    auto recognizer = _autoDetect ? ps::TranslationRecognizer::FromConfig(_config, _autoDetect, _audioConfig)
                                  : ps::TranslationRecognizer::FromConfig(_config, _audioConfig);
    {
        std::lock_guard lock(_lock);
        _startTime = Now();
        // A new service recognizer's stream time counts from 0.
        lastTime = g_pauseClock == PauseClock::RealTime ? _startTime : 0.0;
        _recognizer = recognizer;
        // A replacement reads on from where the stream's readers had got to; its offsets
        // count from there.
        _streamBase = _pushStream ? _pushStream->BytesRead() / 2 : 0;
    }
    // Handlers are attached before recognition starts so that the first events are not missed, and
    // outside the lock because they take it themselves.
    AttachHandlers(*recognizer);
    recognizer->StartContinuousRecognitionAsync();
}

// The session owns the recognizer, so a strong pointer in these lambdas would form a cycle and the
// destructor would never run. A locked pointer keeps the session alive for the length of one
// event.
void Recognizer::AttachHandlers(ps::TranslationRecognizer& recognizer) {
    std::weak_ptr<Recognizer> weak = weak_from_this();
    recognizer.Recognizing.Add([weak](const ps::TranslationRecognitionEventArgs& e) {
        if (auto self = weak.lock()) self->HandleRecognizing(e.Result);
    });
    recognizer.Recognized.Add([weak](const ps::TranslationRecognitionEventArgs& e) {
        if (auto self = weak.lock()) self->HandleRecognized(e.Result);
    });
    recognizer.SessionStarted.Add([weak](const ps::SessionEventArgs&) {
        if (auto self = weak.lock()) self->HandleSessionStarted();
    });
    recognizer.Canceled.Add([weak](const ps::TranslationRecognitionCanceledEventArgs& e) {
        if (auto self = weak.lock()) self->HandleCanceled(e);
    });
}

// Runs the action later on the main thread, or drops it if the session has been destroyed by then.
// Call it without holding _lock.
void Recognizer::Queue(Action action) {
    if (!platform::engine::MainThreadDispatcher::Exists()) {
        Log::Warning("== Recognizer: no main-thread queue; a notification is dropped");
        return;
    }
    std::weak_ptr<Recognizer> weak = weak_from_this();
    platform::engine::MainThreadDispatcher::Instance().Enqueue([weak, action = std::move(action)] {
        if (auto self = weak.lock()) action(*self);
    });
}

// Takes the lock, so it must not be called by code that already holds it. Inside a queued action
// the result includes the time spent waiting in the queue.
double Recognizer::ElapsedMs() {
    std::lock_guard lock(_lock);
    return (Now() - _startTime) * 1000.0;
}

// Marking the stored partial as recognized ensures it is handed out at most once, whichever of the
// pause check, no-match, pause or stop comes first.
std::optional<TranslateData> Recognizer::TakePendingLocked() {
    if (!_lastTranslateData || _lastTranslateData->_isRecognized) return std::nullopt;
    auto copy = _lastTranslateData->Clone();
    _lastTranslateData->_isRecognized = true;
    copy._isRecognized = true;
    return copy;
}

void Recognizer::QueuePromotionLocked(std::vector<Action>& out) {
    // The pending partial is taken now, on the service thread: the result being handled
    // replaces it before the queued action would run.
    auto pending = TakePendingLocked();
    if (!pending) return;
    // The start time and recording position are captured now, because the new result may reset
    // _startTime for the next utterance before this action runs.
    double start = _startTime;
    auto time = RecordingTimeLocked(pending->offsetTicks, pending->durationTicks);
    out.push_back([data = std::move(*pending), start, time](Recognizer& self) {
        double elapsed = (Now() - start) * 1000.0;
        self.OnRecognized.Invoke(data.text, data.translate, data.textLanguage, data.translateLanguage, elapsed, time);
    });
}

void Recognizer::HandleRecognizing(const ps::TranslationRecognitionResult& result) {
    // Notifications are queued after the lock is released: the main-thread queue runs its
    // actions under its own lock, and an action may take this session's lock.
    std::vector<Action> out;
    {
        std::lock_guard lock(_lock);
        // While paused, partials are ignored and leave the timing state untouched. Final results
        // are still delivered, as HandleRecognized has no such check.
        if (_isPause) return;
        double now = Now();
        double at = PauseTime(result, now);
        // Two conditions mark a new utterance: it starts over 10 ms (100,000 ticks) after the last
        // one, and at least 3 seconds passed since the last result. With offsets 10,000,000 then
        // 52,000,000 and times 5.0 then 8.4, the pending partial goes out as final. An update with
        // an unchanged offset never triggers this, however late it comes.
        if (result.OffsetInTicks > _lastOffsetInTicks + 100000 && (at - lastTime) * 1000.0 >= 3000.0) QueuePromotionLocked(out);
        Log::Info("RECOGNIZING: " + Described(result.Text, "") + " " + std::string(ps::ToString(result.Reason)));
        Log::Said("RECOGNIZING: Text=" + result.Text);
        Log::Debug(ResultJson(result));
        // This must follow the promotion check: a promoted partial is now marked recognized, so
        // the new utterance gets its own start time.
        if (!_lastTranslateData || _lastTranslateData->_isRecognized) _startTime = now;
        auto chosen = ChooseTranslation(result, _currentLanguage);
        auto time = RecordingTimeLocked(result.OffsetInTicks, result.DurationInTicks);
        out.push_back([chosen, time](Recognizer& self) {
            double elapsed = self.ElapsedMs();
            self.OnRecognizing.Invoke(chosen.text, chosen.translate, chosen.textLanguage, chosen.translateLanguage, elapsed, time);
        });
        _lastTranslateData = TranslateData{chosen.text,  chosen.translate,     chosen.textLanguage, chosen.translateLanguage,
                                           false,        result.OffsetInTicks, result.DurationInTicks};
        Log::Info("===Time Recognizing " + UnixSeconds() + " translate: " + Described(chosen.translate, chosen.translateLanguage));
        Log::Said("RECOGNIZING: translate: " + chosen.translate);
        lastTime = at;
        _lastOffsetInTicks = result.OffsetInTicks;
    }
    // The list keeps its order, so a promoted utterance is reported before the partial that
    // displaced it.
    for (auto& action : out) Queue(std::move(action));
}

void Recognizer::HandleRecognized(const ps::TranslationRecognitionResult& result) {
    std::vector<Action> out;
    {
        std::lock_guard lock(_lock);
        double at = PauseTime(result, Now());
        Log::Info("RECOGNIZED: " + Described(result.Text, "") + " " + std::string(ps::ToString(result.Reason)));
        Log::Said("RECOGNIZED: Text=" + result.Text);
        if (result.Reason == ps::ResultReason::TranslatedSpeech) {
            // Without such a gap, the final result simply replaces the pending partial, which is
            // then not reported separately.
            if (result.OffsetInTicks > _lastOffsetInTicks + 100000 && (at - lastTime) * 1000.0 >= 3000.0) QueuePromotionLocked(out);
            auto chosen = ChooseTranslation(result, _currentLanguage);
            // Numbers translate to themselves.
            if (!chosen.chosen && IsAllDigits(chosen.text)) {
                chosen.translate = chosen.text;
            }
            auto time = RecordingTimeLocked(result.OffsetInTicks, result.DurationInTicks);
            out.push_back([chosen, time](Recognizer& self) {
                double elapsed = self.ElapsedMs();
                self.OnRecognized.Invoke(chosen.text, chosen.translate, chosen.textLanguage, chosen.translateLanguage, elapsed, time);
            });
            // Stored as recognized, so it cannot be promoted again and the next partial starts a
            // new utterance.
            _lastTranslateData = TranslateData{chosen.text,  chosen.translate,     chosen.textLanguage, chosen.translateLanguage,
                                               true,         result.OffsetInTicks, result.DurationInTicks};
            Log::Info("===Time Recognized " + UnixSeconds() + " translate: " + Described(chosen.translate, chosen.translateLanguage));
            Log::Said("RECOGNIZED: translate: " + chosen.translate);
            _lastOffsetInTicks = result.OffsetInTicks;
        } else if (result.Reason == ps::ResultReason::NoMatch) {
            Log::Info("NOMATCH: Speech could not be recognized.");
            // No final text will come for this stretch, so the last partial is delivered at once,
            // with no check of the gap.
            QueuePromotionLocked(out);
        }
        // Updated for every reason, including those that deliver nothing, so the 3-second gap is
        // counted from the latest event.
        lastTime = at;
    }
    for (auto& action : out) Queue(std::move(action));
}

void Recognizer::HandleSessionStarted() {
    Log::Info("SessionStarted");
    Queue([](Recognizer& self) { self.OnSession.Invoke(SessionStarted, "SessionStarted"); });
}

void Recognizer::HandleCanceled(const ps::TranslationRecognitionCanceledEventArgs& e) {
    Log::Info("SessionCCanceled" + std::string(ps::ToString(e.Reason)));
    if (e.Reason == ps::CancellationReason::Error) {
        Log::Info(Format("CANCELED: ErrorCode={0}", static_cast<int>(e.ErrorCode)));
        Log::Info("CANCELED: ErrorDetails=" + e.ErrorDetails);
        Log::Info("CANCELED: Did you update the subscription info?");
        // Without a player there is no main executor or delay to rebuild with; the error is
        // reported and the recognizer is not replaced.
        if (!_player) {
            Queue([details = e.ErrorDetails](Recognizer& self) { self.OnSession.Invoke(SessionCanceled, details); });
            return;
        }
        // The replacement is built on the main thread, away from the service's thread
        // that raised this event.
        asio::co_spawn(_mainExecutor, RebuildAfterError(shared_from_this(), e.ErrorDetails), asio::detached);
    } else if (e.Reason == ps::CancellationReason::EndOfStream) {
        Queue([](Recognizer& self) { self.OnSession.Invoke(SessionEndOfStream, "EndOfStream"); });
    }
}

// The self parameter is what keeps the session alive across the wait; the body works through this.
asio::awaitable<void> Recognizer::RebuildAfterError(std::shared_ptr<Recognizer> self, std::string details) {
    std::shared_ptr<ps::TranslationRecognizer> old;
    {
        std::lock_guard lock(_lock);
        // Moved out under the lock so that a second error event finds no recognizer and only sends
        // its notification.
        old = std::move(_recognizer);
        _recognizer = nullptr;
    }
    if (old) {
        old->StopContinuousRecognition();
        old.reset();
        co_await _player->Delay(0.1);
        bool stopped;
        {
            std::lock_guard lock(_lock);
            stopped = _stopped;
        }
        // A session stopped during the pause stays stopped: a replacement would run with
        // nobody left to stop it.
        if (!stopped) CreateServiceRecognizer();
    }
    // Listeners hear of the error last, when any replacement has already been started.
    Queue([details](Recognizer& s) { s.OnSession.Invoke(SessionCanceled, details); });
}

void Recognizer::PushData(const std::vector<std::uint8_t>& data, std::optional<std::int64_t> recordingSample) {
    PushData(data.data(), data.size(), recordingSample);
}

void Recognizer::PushData(const std::uint8_t* data, std::size_t length, std::optional<std::int64_t> recordingSample) {
    if (!_pushStream) return;
    {
        std::lock_guard lock(_lock);
        // A new entry is made only where the recording position jumps. After entry {0, 0} and
        // 16,000 pushed samples, a push at 16,000 continues the run, while one at 24,000 adds
        // {16000, 24000}.
        if (recordingSample) {
            bool contiguous = false;
            if (!_timeline.empty()) {
                const auto& last = _timeline.back();
                contiguous = last.recordingSample + std::int64_t(_pushedSamples - last.streamSample) == *recordingSample;
            }
            if (!contiguous) _timeline.push_back({_pushedSamples, *recordingSample});
        }
        _pushedSamples += length / 2;
    }
    // The write comes after the bookkeeping, so a result for this audio finds its run in the
    // timeline. It is done outside the lock so the handlers are not held up by it.
    _pushStream->Write(data, length);
}

UtteranceTime Recognizer::RecordingTime(std::uint64_t offsetTicks, std::uint64_t durationTicks) const {
    std::lock_guard lock(_lock);
    return RecordingTimeLocked(offsetTicks, durationTicks);
}

UtteranceTime Recognizer::RecordingTimeLocked(std::uint64_t offsetTicks, std::uint64_t durationTicks) const {
    UtteranceTime time;
    // Until a push has named its recording position nothing can be mapped, and the returned time
    // has no offset or end.
    if (_timeline.empty()) return time;
    // At 10,000,000 ticks a second this is 625 ticks per sample.
    constexpr std::uint64_t TicksPerSample = ps::TicksPerSecond / 16000;
    // The entry whose run holds a stream sample; a sample before the first run counts
    // from the first.
    auto toRecording = [this](std::uint64_t sample) {
        // The search needs entries sorted by stream sample, which holds because _pushedSamples
        // never decreases. It finds the first run starting after the sample and then steps back
        // one.
        auto it = std::upper_bound(_timeline.begin(), _timeline.end(), sample,
                                   [](std::uint64_t s, const TimelineEntry& e) { return s < e.streamSample; });
        if (it != _timeline.begin()) --it;
        return double(it->recordingSample) + (double(sample) - double(it->streamSample));
    };
    // With runs {0, 0} and {16000, 24000}, an offset of 12,500,000 ticks is stream sample 20,000
    // and recording sample 28,000. Dividing by 16 samples per millisecond gives 1750 ms.
    const std::uint64_t first = _streamBase + offsetTicks / TicksPerSample;
    time.Offset = std::max(0.0, toRecording(first)) / 16.0;
    if (durationTicks > 0) {
        // The end belongs to the run of the utterance's last sample, not to the one after a gap.
        const std::uint64_t last = first + std::max<std::uint64_t>(1, durationTicks / TicksPerSample) - 1;
        time.End = std::max(*time.Offset, (toRecording(last) + 1) / 16.0);
    }
    return time;
}

void Recognizer::PauseRecognize() {
    std::optional<TranslateData> pending;
    {
        std::lock_guard lock(_lock);
        pending = TakePendingLocked();
    }
    // Already on the main thread, so the callback is invoked directly. The lock is free here
    // because ElapsedMs and RecordingTime each take it, and the callback may call back into the
    // session.
    if (pending) {
        Log::Info("===PushRecognize OnRecognized?.Invoke");
        OnRecognized.Invoke(pending->text, pending->translate, pending->textLanguage, pending->translateLanguage, ElapsedMs(),
                            RecordingTime(pending->offsetTicks, pending->durationTicks));
    }
    std::lock_guard lock(_lock);
    _isPause = true;
}

// The partial from before the pause was marked recognized, so the next one begins a new utterance
// with a fresh start time.
void Recognizer::ResumeRecognize() {
    std::lock_guard lock(_lock);
    _isPause = false;
}

void Recognizer::StopContinuousRecognitionAsync() {
    Log::Info("StopContinuousRecognitionAsync");
    std::shared_ptr<ps::TranslationRecognizer> recognizer;
    std::optional<TranslateData> pending;
    double elapsed = 0;
    UtteranceTime time;
    {
        std::lock_guard lock(_lock);
        // Set even when there is no recognizer to stop: RebuildAfterError may be waiting in its
        // delay and checks this flag before building a replacement.
        _stopped = true;
        if (!_recognizer) return;
        recognizer = _recognizer;
        if (_pushStream) _pushStream->Close();
        pending = TakePendingLocked();
        if (pending) time = RecordingTimeLocked(pending->offsetTicks, pending->durationTicks);
        // Computed inline, since ElapsedMs would try to take the lock that is already held.
        elapsed = (Now() - _startTime) * 1000.0;
        _lastTranslateData.reset();
    }
    if (pending) {
        OnRecognized.Invoke(pending->text, pending->translate, pending->textLanguage, pending->translateLanguage, elapsed, time);
    }
    // The config is shared with whoever passed it to Create, so the session's target languages are
    // taken off before it can be used again.
    _config->RemoveTargetLanguage(_currentLanguage[0]);
    _config->RemoveTargetLanguage(_currentLanguage[1]);
    // With a player the stop is awaited without blocking the main thread; otherwise this call
    // blocks until the service has stopped.
    if (_player) {
        asio::co_spawn(_mainExecutor, FinishStop(shared_from_this(), recognizer), asio::detached);
    } else {
        recognizer->StopContinuousRecognition();
        std::lock_guard lock(_lock);
        if (_recognizer == recognizer) _recognizer.reset();
    }
}

// Holding self keeps the session alive until the service has stopped, even if the caller drops its
// pointer right after asking for the stop.
asio::awaitable<void> Recognizer::FinishStop(std::shared_ptr<Recognizer> self, std::shared_ptr<ps::TranslationRecognizer> recognizer) {
    co_await recognizer->StopContinuousRecognitionAsync();
    std::lock_guard lock(_lock);
    // Compared first, so that only the recognizer this stop was started for is released.
    if (_recognizer == recognizer) _recognizer.reset();
}

// Unlike a stop, this keeps the recognizer and the pending partial in place, so results for audio
// already pushed are still handled.
void Recognizer::EndOfInput() {
    std::lock_guard lock(_lock);
    if (_pushStream) _pushStream->Close();
}

bool Recognizer::IsPaused() const {
    std::lock_guard lock(_lock);
    return _isPause;
}

bool Recognizer::HasServiceRecognizer() const {
    std::lock_guard lock(_lock);
    return _recognizer != nullptr;
}

// The caller gets shared ownership: the recognizer stays valid for it even after the session lets
// go.
std::shared_ptr<ps::TranslationRecognizer> Recognizer::ServiceRecognizer() const {
    std::lock_guard lock(_lock);
    return _recognizer;
}

// Returns a copy, which can be read without the lock while service threads replace the original.
std::optional<TranslateData> Recognizer::LastTranslateData() const {
    std::lock_guard lock(_lock);
    return _lastTranslateData;
}

} // namespace parlivo::speech

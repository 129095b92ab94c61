/*
 * Turns a stream of 16 kHz, 16-bit audio into recognised and translated text on two threads. Run
 * reads the audio, lets UtteranceCutter find where speech starts, pauses and ends, and submits
 * copied slices as jobs. Infer takes the jobs one at a time, finals before the newest partial, and
 * Process decodes, translates and raises the events. A pause triggers a tentative final, which is
 * held back and raised only if the utterance really ends there. The threads share the job queue
 * under _mutex and a few atomics; the model and language tables are set before inference starts.
 */
#include "platform/speech/NeuralRecognizer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/engine/Log.h"
#include "platform/neural/Whisper.h"
#include "platform/speech/NeuralModels.h"
#include "platform/speech/OfflineRecognizer.h"
#include "platform/speech/NeuralTranslator.h"
#include "platform/speech/OfflineTranslator.h"
#include "platform/speech/TranslationModels.h"
#include "platform/text/ChineseScript.h"

namespace parlivo::platform::speech {

// ---- voice detection -------------------------------------------------------------------

std::vector<UtteranceCutter::Event> UtteranceCutter::Feed(const float* samples, std::size_t count) {
    std::vector<Event> events;
    // Input may come in blocks of any size. Whole frames are measured, and the remainder waits in
    // _pending for the next call, so the events do not depend on how the stream was split.
    _pending.insert(_pending.end(), samples, samples + count);
    std::size_t used = 0;
    while (_pending.size() - used >= std::size_t(_s.FrameSamples)) {
        Frame(_pending.data() + used, events);
        used += _s.FrameSamples;
    }
    _pending.erase(_pending.begin(), _pending.begin() + used);
    return events;
}

std::vector<UtteranceCutter::Event> UtteranceCutter::Finish() {
    std::vector<Event> events;
    if (_inUtterance) {
        // The samples of an incomplete last frame were never measured but belong to the utterance,
        // so the end lies after them.
        events.push_back({Event::End, _position + _pending.size()});
        _inUtterance = false;
    }
    return events;
}

void UtteranceCutter::Frame(const float* frame, std::vector<Event>& events) {
    double energy = 0;
    for (int i = 0; i < _s.FrameSamples; ++i) energy += double(frame[i]) * frame[i];
    // Mean power in dB relative to full scale: a constant 1.0 gives 0 dB. The 1e-12 keeps log10
    // away from zero, so digital silence gives -120 dB.
    float db = static_cast<float>(10.0 * std::log10(energy / _s.FrameSamples + 1e-12));
    const std::uint64_t begin = _position;
    _position += _s.FrameSamples;
    if (!_floorKnown) {
        // Starts at -40 dB at most: if the stream opens in the middle of speech at -20 dB, that
        // level is not taken for background noise.
        _floorDb = std::min(db, -40.0f);
        _floorKnown = true;
    }
    // A frame must pass both an absolute level and a distance above the floor. The absolute one
    // matters after digital silence, when the floor is so low that faint noise would stand far
    // above it. The floor used here is the one from before this frame.
    bool speech = db > std::max(_s.MinSpeechDb, _floorDb + _s.AboveFloorDb);
    // The floor follows quiet frames down at once and creeps up slowly (about 2.5 dB a
    // second), so steady noise stops counting as speech while speech stays above it.
    if (db < _floorDb) _floorDb = 0.7f * _floorDb + 0.3f * db;
    else if (!speech) _floorDb += std::min(db - _floorDb, 0.05f);

    if (!_inUtterance) {
        // Speech must last StartFrames frames in a row; one quiet frame starts the count again, so
        // a click does not open an utterance.
        _speechRun = speech ? _speechRun + 1 : 0;
        if (_speechRun >= _s.StartFrames) {
            // _position is already past this frame, so going back by the whole run gives its first
            // sample. With 320-sample frames, a run of 3 and 10 pre-roll frames, position 6400
            // gives first = 5440 and a start of 2240. The comparison below stops the unsigned
            // subtraction from wrapping near the start of the stream.
            std::uint64_t first = _position - std::uint64_t(_speechRun) * _s.FrameSamples;
            std::uint64_t preRoll = std::uint64_t(_s.PreRollFrames) * _s.FrameSamples;
            _start = first > preRoll ? first - preRoll : 0;
            _inUtterance = true;
            _silenceRun = 0;
            _frames = _speechRun;
            _lastSpeechEnd = _position;
            events.push_back({Event::Start, _start});
        }
        return;
    }
    ++_frames;
    if (speech) {
        _silenceRun = 0;
        _lastSpeechEnd = _position;
    } else {
        ++_silenceRun;
    }
    bool silentLongEnough = _silenceRun >= _s.EndFrames;
    // A little of the silence after the last speech keeps the final consonant whole.
    const std::uint64_t tail = TailSamples();
    // The equality raises Pause once per silence. It is left out when this frame may bring the End
    // anyway, by a short EndFrames or by reaching MaxFrames. An End later in the same silence is
    // worked out from the same _lastSpeechEnd, which is how Process can recognise the two as one
    // point.
    if (_silenceRun == _s.TailFrames && _s.TailFrames < _s.EndFrames && _frames < _s.MaxFrames) {
        events.push_back({Event::Pause, _lastSpeechEnd + tail});
    }
    if (silentLongEnough || _frames >= _s.MaxFrames) {
        // After silence the end is moved back to just behind the last speech; at the length limit
        // the utterance is cut where it stands, perhaps in mid-speech.
        std::uint64_t end = silentLongEnough ? std::min(_position, _lastSpeechEnd + tail) : _position;
        events.push_back({Event::End, end});
        _inUtterance = false;
        _speechRun = 0;
    }
    (void)begin;
}

// ---- the recognizer ---------------------------------------------------------------------

namespace {

constexpr int SampleRate = 16000;
constexpr std::size_t BlockBytes = 3200; // 100 ms
// A partial result is decoded after each further second of an utterance, and gives up
// once this budget has passed, so that the next partial or the final is not held up.
constexpr std::uint64_t PartialEvery = SampleRate;
constexpr auto DefaultPartialBudget = std::chrono::milliseconds(1500);

std::string LanguageOf(const std::string& locale) { return locale.substr(0, locale.find('-')); }

// Multiplies before dividing, so fractions of a second survive the integer arithmetic: 8000
// samples give half of TicksPerSecond.
std::uint64_t Ticks(std::uint64_t samples) { return samples * TicksPerSecond / SampleRate; }

// One slice to decode: a partial (final false), a tentative final (both flags true) or a real
// final. The audio is a copy, so the inference thread never touches the window that Run keeps
// trimming. Run fills this by position, so the order of the members matters.
struct Job {
    bool final = false;
    bool tentative = false; // a final decoded at a pause, used if the utterance ends there
    int utterance = 0;
    std::uint64_t start = 0, end = 0; // samples of the stream
    std::vector<float> audio;
};

class NeuralRecognizer final : public ThreadedRecognizer {
public:
    NeuralRecognizer(RecognitionSettings settings, std::shared_ptr<PushAudioInputStream> stream, std::string model)
        : ThreadedRecognizer(std::move(settings), std::move(stream)), _modelName(std::move(model)) {}
    // Called here and not left to the base class: Run and Infer use members of this class, which
    // are destroyed before the base destructor begins.
    ~NeuralRecognizer() override { Shutdown(); }

private:
    void Run() override;
    void Infer();
    void Submit(Job job);
    void Process(Job& job);
    TranslationList Translate(const std::string& text, const std::string& locale, const neural::WhisperModel::Encoded* encoded,
                              double duration, bool final);
    NeuralTranslator* TranslatorFor(const std::string& locale);

    std::string _modelName;
    std::chrono::milliseconds _partialBudget = DefaultPartialBudget;
    std::shared_ptr<const neural::WhisperModel> _model;
    std::vector<std::string> _candidates;                // Whisper codes
    // Where several session locales share a code, the first one is kept: with en-US and en-GB,
    // results are labelled en-US.
    std::map<std::string, std::string> _localeOfLanguage; // Whisper code → the session's locale
    std::string _fixedLanguage;                          // without detection
    std::map<std::string, std::unique_ptr<NeuralTranslator>> _translators; // by spoken locale
    int _resultCount = 0;

    // Guards _finals, _partial, _busy and _closing. The cancel flags are atomic because decoding
    // polls them without this lock.
    std::mutex _mutex;
    std::condition_variable _wake, _idle;
    // Finals queue up and are decoded in order; of partials only one slot exists, which a newer
    // one overwrites.
    std::deque<Job> _finals;
    std::optional<Job> _partial;
    bool _busy = false, _closing = false;
    std::atomic<bool> _cancelPartial{false};
    std::atomic<bool> _cancelTentative{false};
    std::atomic<int> _partialCost{0}; // milliseconds the last partial took
    std::atomic<bool> _cancelAll{false};
    // The tentative final of the last pause, once decoded (inference thread only).
    struct Tentative {
        int utterance = 0;
        std::uint64_t end = 0;
        std::optional<TranslationRecognitionResult> result; // empty: nothing was heard
        bool shown = false;
    };
    std::optional<Tentative> _tentative;
    int _finished = 0;                  // utterances whose final has been raised
    // Used by Process alone, so it needs no lock. It tells whether an utterance that turns out
    // empty still needs a closing NoMatch event.
    std::map<int, bool> _partialShown;  // utterances that raised a partial
};

void NeuralRecognizer::Submit(Job job) {
    {
        std::lock_guard lock(_mutex);
        if (job.final) {
            // Clears the flag that may still be set from an earlier pause, before the new job can
            // be picked up.
            if (job.tentative) _cancelTentative = false;
            _finals.push_back(std::move(job));
            _partial.reset();
            _cancelPartial = true; // the running partial, if any, gives way
        } else {
            _partial = std::move(job); // only the newest partial is worth decoding
        }
    }
    _wake.notify_one();
}

void NeuralRecognizer::Infer() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(_mutex);
            // Waking with _closing set does not end the loop by itself: queued finals are taken
            // first, and the thread leaves only when nothing is left or _cancelAll is set.
            _wake.wait(lock, [&] { return _closing || !_finals.empty() || _partial; });
            if (_cancelAll) return;
            if (!_finals.empty()) {
                job = std::move(_finals.front());
                _finals.pop_front();
            } else if (_partial) {
                job = std::move(*_partial);
                _partial.reset();
                // Cleared under the same lock that takes the partial. A final submitted after this
                // sets the flag again and still stops the decode; clearing it later could lose
                // that request.
                _cancelPartial = false;
            } else {
                return; // closing with nothing left
            }
            _busy = true;
        }
        // Runs without the lock, so that Run can go on submitting while a decode takes its time.
        Process(job);
        {
            std::lock_guard lock(_mutex);
            _busy = false;
        }
        _idle.notify_all();
    }
}

// Translators are made when a locale is first spoken and live until Run clears the map after
// joining this thread, so the returned pointer stays good for the whole call. They watch
// _cancelAll: a new final does not interrupt a translation, stopping the session does.
NeuralTranslator* NeuralRecognizer::TranslatorFor(const std::string& locale) {
    auto it = _translators.find(locale);
    if (it == _translators.end()) {
        NeuralTranslator::Options options;
        options.Cancel = &_cancelAll;
        options.Beam = TranslationModels::Beam();
        it = _translators.emplace(locale, std::make_unique<NeuralTranslator>(locale, Settings().Targets, options)).first;
    }
    return it->second.get();
}

TranslationList NeuralRecognizer::Translate(const std::string& text, const std::string& locale,
                                            const neural::WhisperModel::Encoded* encoded, double duration, bool final) {
    // Whisper's own translation into English, from the same encoding, serves the English
    // target and the first leg through English where no text model translates the spoken
    // language. Partials leave it to the final, which is decoded once.
    std::string english;
    bool haveEnglish = false;
    // The conditions rule out work that cannot help: English speech, a model without translation,
    // or a text model on the device that already turns the spoken language into English.
    if (final && encoded && _model->Multilingual() && LanguageOf(locale) != "en" && !TranslationModels::OnDevice(locale, "en")) {
        bool wanted = false;
        for (auto& target : Settings().Targets) {
            if (LanguageOf(target) == LanguageOf(locale)) continue;
            auto route = NeuralTranslator::RouteFor(locale, target, true, false);
            // Needed if a target is English itself, or if the way to another target begins with
            // Whisper's English, as in German speech to French with the legs "whisper" and a text
            // model.
            wanted = wanted || LanguageOf(target) == "en" || (!route.Legs.empty() && route.Legs[0] == "whisper");
        }
        if (wanted) {
            neural::WhisperOptions options;
            options.Language = NeuralModels::WhisperLanguage(*_model, locale);
            options.Translate = true;
            options.Cancel = &_cancelAll;
            english = _model->Decode(*encoded, duration, options).Text;
            haveEnglish = true;
        }
    }
    // Passed on by haveEnglish and not by whether the text is empty, so an empty decode still
    // counts as made. The pointer is to a local string and holds for this call only.
    return TranslatorFor(locale)->TranslateAll(text, final, haveEnglish ? &english : nullptr);
}

void NeuralRecognizer::Process(Job& job) {
    if (job.final == false && job.utterance <= _finished) return; // its final came first
    // The end must match as well as the utterance. If the speaker went on after the pause, the
    // real end lies later, the stored result does not fit, and the audio is decoded afresh below.
    if (job.final && !job.tentative && _tentative && _tentative->utterance == job.utterance && _tentative->end == job.end) {
        // Decoded at the pause already: the utterance ended where it paused.
        auto done = std::move(*_tentative);
        _tentative.reset();
        _finished = job.utterance;
        // erase gives the number removed, so this reads the mark and clears it in one step.
        bool shown = _partialShown.erase(job.utterance) > 0;
        if (done.result) {
            RaiseRecognized(std::move(*done.result));
        } else if (shown) {
            // Nothing was heard in the end, but a partial is on display; the NoMatch event tells
            // listeners that this utterance is over.
            TranslationRecognitionResult none;
            none.ResultId = SessionId() + "-" + std::to_string(++_resultCount);
            none.Reason = ResultReason::NoMatch;
            none.OffsetInTicks = Ticks(job.start);
            none.DurationInTicks = Ticks(job.end - job.start);
            none.Language = Settings().Language;
            RaiseRecognized(std::move(none));
        }
        return;
    }
    // A tentative job voids the result of an earlier pause. If it is then cancelled, _tentative
    // stays empty and the real final does the full decode.
    if (job.tentative) _tentative.reset();
    neural::WhisperOptions options;
    // Each kind has its own flag: partials yield to finals, a tentative final yields to resumed
    // speech, and a real final stops only with the session.
    options.Cancel = !job.final ? &_cancelPartial : job.tentative ? &_cancelTentative : &_cancelAll;
    if (!job.final) {
        // One temperature means no retries at higher ones, which suits a text that will soon be
        // replaced. The deadline is taken before encoding, so encoding time uses up part of the
        // budget.
        options.Temperatures = {0.0f};
        options.Deadline = std::chrono::steady_clock::now() + _partialBudget;
    }
    std::string locale;
    if (_fixedLanguage.empty()) {
        options.Candidates = _candidates;
    } else {
        options.Language = _fixedLanguage;
    }
    const double duration = double(job.audio.size()) / SampleRate;
    const auto began = std::chrono::steady_clock::now();
    auto encoded = _model->EncodeAudio(job.audio, options.TrimEncoder.value_or(_model->TrimKeepsTranscripts()), options.Cancel);
    // The flag is read again because it may have been raised just after the encoder finished;
    // decoding would then be wasted.
    if (encoded.Cancelled || options.Cancel->load()) return;
    auto result = _model->Decode(encoded, duration, options);
    // What is left of the total after decoding: 900 ms in all with 600 ms of decoding counts as
    // 300 ms of encoding.
    result.EncodeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() - result.DecodeSeconds;
    if (result.Cancelled || IsStopping() || options.Cancel->load()) return;
    // Stored before the timeout check below, so a partial that ran out of time also makes Run
    // space the next ones further apart.
    if (!job.final) _partialCost = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - began).count());
    if (!job.final && result.TimedOut) return;
    auto it = _localeOfLanguage.find(result.Language);
    locale = it != _localeOfLanguage.end() ? it->second : Settings().Language;
    // Whisper writes Chinese in either script whatever the locale: partials, finals and
    // what is translated from them are in the locale's own.
    result.Text = text::ChineseScript::ForLocale(result.Text, locale);

    TranslationRecognitionResult r;
    // The counter also moves for results that are dropped later, so the numbers of raised results
    // may have gaps.
    r.ResultId = SessionId() + "-" + std::to_string(++_resultCount);
    r.OffsetInTicks = Ticks(job.start);
    r.DurationInTicks = Ticks(job.end - job.start);
    r.Language = locale;
    if (!job.final) {
        if (result.Text.empty()) return;
        r.Reason = ResultReason::TranslatingSpeech;
        r.Text = result.Text;
        // No encoding is passed, which keeps Translate from running Whisper a second time for a
        // partial.
        r.Translations = Translate(r.Text, locale, nullptr, duration, false);
        _partialShown[job.utterance] = true;
        RaiseRecognizing(std::move(r));
        return;
    }
    // A tentative final does not close the utterance: if speech goes on, later partials of the
    // same number must still pass the first check of this method.
    if (!job.tentative) _finished = job.utterance;
    // For the same reason a tentative job only looks at the mark, while a real final removes it.
    bool shown = job.tentative ? _partialShown.count(job.utterance) > 0 : _partialShown.erase(job.utterance) > 0;
    Log::Info("== neural speech: utterance " + std::to_string(job.utterance) + " " + std::to_string(int(duration * 1000)) +
              " ms, " + result.Language + ", " + std::to_string(result.Text.size()) + " bytes, encode " +
              std::to_string(int(result.EncodeSeconds * 1000)) + " ms, decode " +
              std::to_string(int(result.DecodeSeconds * 1000)) + " ms, temperature " +
              std::to_string(result.Temperature).substr(0, 3));
    if (result.Text.empty()) {
        if (job.tentative) {
            // An entry with an empty result means "decoded, nothing heard". The final at this
            // point then needs no second decode, unlike when _tentative itself is empty.
            _tentative = Tentative{job.utterance, job.end, std::nullopt, shown};
            return;
        }
        if (!shown) return; // nothing was shown and nothing was heard
        r.Reason = ResultReason::NoMatch;
        RaiseRecognized(std::move(r));
        return;
    }
    r.Reason = ResultReason::TranslatedSpeech;
    r.Text = result.Text;
    r.Translations = Translate(r.Text, locale, &encoded, duration, true);
    if (job.tentative) {
        // Tested after translating as well, since the speaker may have gone on during that time. A
        // result that passes is stored, not raised; the final job raises it.
        if (_cancelTentative) return; // the speech went on: the pause was not the end
        _tentative = Tentative{job.utterance, job.end, std::move(r), shown};
        return;
    }
    RaiseRecognized(std::move(r));
}

void NeuralRecognizer::Run() {
    const auto& settings = Settings();
    if (auto it = settings.Properties.find(NeuralPartialBudgetProperty); it != settings.Properties.end()) {
        char* end = nullptr;
        long ms = std::strtol(it->second.c_str(), &end, 10);
        // The property must be a whole decimal number from 1 to 600000: "2000" sets two seconds,
        // while "", "0" and "2s" leave the default.
        if (!it->second.empty() && *end == 0 && ms > 0 && ms <= 600000) _partialBudget = std::chrono::milliseconds(ms);
    }
    // Loading reads the tokenizer and maps the weights: here, never on the caller's thread.
    auto loaded = NeuralModels::LoadWhisper(_modelName);
    if (!loaded) {
        const std::string& why = loaded.error().text;
        Log::Warning("== neural speech: " + why);
        // Failing here or for want of a language below happens before RaiseSessionStarted, so
        // listeners get the cancellation without a session start.
        RaiseCanceled(CancellationReason::Error, CancellationErrorCode::RuntimeError, why);
        return;
    }
    _model = *std::move(loaded);
    const std::vector<std::string> spoken =
        settings.AutoDetect.empty() ? std::vector<std::string>{settings.Language} : settings.AutoDetect;
    std::string unheard;
    for (auto& locale : spoken) {
        auto code = NeuralModels::WhisperLanguage(*_model, locale);
        if (code.empty()) {
            unheard += (unheard.empty() ? "" : ", ") + locale;
            continue;
        }
        if (!_localeOfLanguage.count(code)) {
            _localeOfLanguage[code] = locale;
            _candidates.push_back(code);
        }
    }
    // Unheard locales end the session only when no other is left; otherwise they are logged and
    // left out of detection.
    if (_candidates.empty()) {
        std::string error = "the neural recognition model does not recognise " + unheard;
        Log::Warning("== neural speech: " + error);
        RaiseCanceled(CancellationReason::Error, CancellationErrorCode::RuntimeError, error);
        return;
    }
    if (!unheard.empty()) LogOnce("neural-unheard:" + unheard, "== neural speech: the model does not recognise " + unheard);
    // Detection needs at least two candidates. When a single one remains, decoding is told the
    // language directly.
    if (settings.AutoDetect.empty() || _candidates.size() == 1) _fixedLanguage = _candidates.front();

    // Started only now because Infer reads the model, the candidates and the fixed language
    // without a lock. Jobs are submitted only further down, so no result comes before the session
    // start.
    std::thread inference([this] { Infer(); });
    RaiseSessionStarted();

    UtteranceCutter cutter;
    std::vector<float> window;       // samples from windowStart on
    std::uint64_t windowStart = 0;
    std::uint64_t utteranceStart = 0, lastPartialAt = 0;
    std::optional<std::uint64_t> pausedAt; // the end of the tentative final being decoded
    int utterance = 0;
    // One byte more than a block, for the odd byte carried over from the read before.
    std::vector<std::uint8_t> buffer(BlockBytes + 1);
    std::vector<float> block;
    std::size_t carry = 0;
    bool endOfStream = false;

    // Copies a range given in stream positions, cut to what the window still holds. With
    // windowStart at 16000, a range from 12000 to 20000 gives the first 4000 samples of the
    // window. An empty or reversed range gives an empty vector.
    auto slice = [&](std::uint64_t from, std::uint64_t to) {
        from = std::max(from, windowStart);
        to = std::max(to, from);
        std::size_t a = std::min<std::size_t>(window.size(), from - windowStart);
        std::size_t b = std::min<std::size_t>(window.size(), to - windowStart);
        return std::vector<float>(window.begin() + a, window.begin() + b);
    };
    auto handle = [&](const std::vector<UtteranceCutter::Event>& events) {
        for (auto& e : events) {
            if (e.What == UtteranceCutter::Event::Start) {
                // Numbers begin at 1, so the initial 0 in _finished means that no utterance has
                // ended yet.
                ++utterance;
                utteranceStart = e.Sample;
                lastPartialAt = e.Sample;
            } else if (e.What == UtteranceCutter::Event::Pause) {
                pausedAt = e.Sample;
                // Covers the same start and end that the final will have if the silence lasts, so
                // the final can be ready before the utterance is declared over.
                Submit(Job{true, true, utterance, utteranceStart, e.Sample, slice(utteranceStart, e.Sample)});
            } else {
                pausedAt.reset();
                Submit(Job{true, false, utterance, utteranceStart, e.Sample, slice(utteranceStart, e.Sample)});
            }
        }
    };

    while (!IsStopping()) {
        // The short timeout lets the loop look at IsStopping even when no audio arrives. The read
        // goes behind the carried byte, if there is one.
        auto read = Stream()->Read(std::span<std::uint8_t>(buffer.data() + carry, BlockBytes), std::chrono::milliseconds(50));
        if (read.endOfStream) {
            endOfStream = true;
            break;
        }
        std::size_t bytes = carry + read.bytes;
        std::size_t count = bytes / 2;
        block.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            // Joins two bytes, low one first, into a signed sample and scales it to the range from
            // -1 up to just below 1: the bytes 0x00 0x40 are 16384 and give 0.5.
            block[i] = static_cast<float>(static_cast<int16_t>(buffer[2 * i] | (buffer[2 * i + 1] << 8))) / 32768.0f;
        }
        carry = bytes % 2;
        // A read may split a sample. Of 3199 bytes, 1599 samples are used, and the last byte moves
        // to the front to meet its other half in the next read.
        if (carry) buffer[0] = buffer[bytes - 1];
        if (count == 0) continue;
        // Must come before the cutter is fed: the events it returns point at these samples, and
        // handle slices them out of the window at once.
        window.insert(window.end(), block.begin(), block.end());
        handle(cutter.Feed(block.data(), block.size()));
        // pausedAt is the end of speech plus the tail, so taking the tail off gives the speech end
        // known at the pause. A later one means that speech has resumed.
        if (pausedAt && cutter.InUtterance() && cutter.LastSpeechEnd() > *pausedAt - cutter.TailSamples()) {
            // The speaker went on after the pause: its tentative final is of no use.
            _cancelTentative = true;
            pausedAt.reset();
        }
        const std::uint64_t seen = windowStart + window.size();
        // Partials take at most about half of the inference thread, so that a final never
        // waits long behind one: on a slow machine or a large model they come less often.
        const std::uint64_t spacing = std::max<std::uint64_t>(PartialEvery, std::uint64_t(_partialCost.load()) * 2 * SampleRate / 1000);
        // With a last partial of 1500 ms the spacing is 1500 * 2 * 16000 / 1000 = 48000 samples,
        // or 3 seconds; at 300 ms it would be 9600, so the one-second minimum holds.
        if (cutter.InUtterance() && seen >= lastPartialAt + spacing) {
            lastPartialAt = seen;
            Submit(Job{false, false, utterance, utteranceStart, seen, slice(utteranceStart, seen)});
        }
        // Keep the open utterance, or the last second (the next one's pre-roll).
        std::uint64_t keepFrom = cutter.InUtterance() ? utteranceStart : (seen > SampleRate ? seen - SampleRate : 0);
        // Trims only when more than a second can go, so the samples are not moved for every block.
        // windowStart advances by the same count, which keeps stream positions and window indexes
        // in step.
        if (keepFrom > windowStart + SampleRate) {
            std::size_t drop = std::min<std::size_t>(window.size(), keepFrom - windowStart);
            window.erase(window.begin(), window.begin() + drop);
            windowStart += drop;
        }
    }
    // Speech still open when the stream ends gets its End here and is decoded like any other
    // final.
    if (endOfStream && !IsStopping()) handle(cutter.Finish());
    {
        std::lock_guard lock(_mutex);
        _closing = true;
        _partial.reset();
        _cancelPartial = true;
        // At the end of the stream the queued finals are kept, and Infer works through them. On a
        // stop they are dropped, and _cancelAll ends the running decode.
        if (IsStopping()) {
            _cancelAll = true;
            _finals.clear();
        }
    }
    _wake.notify_all();
    // Joined before the closing events, so that the last final is raised ahead of them, and before
    // _translators is cleared, since Infer uses it without a lock.
    inference.join();
    if (endOfStream && !IsStopping()) {
        // The regular end is reported as a cancellation with reason EndOfStream and no error, then
        // as a stopped session. A requested stop raises neither here.
        RaiseCanceled(CancellationReason::EndOfStream, CancellationErrorCode::NoError, "");
        RaiseSessionStopped();
    }
    _translators.clear();
}

} // namespace

// The engine is chosen once, at creation. A recognizer made while the model is missing stays the
// offline one for its whole life; a call made after the download gets the neural one. A non-empty
// model property in the settings goes before the process-wide choice.
std::shared_ptr<TranslationRecognizer> CreateNeuralRecognizer(RecognitionSettings settings,
                                                              std::shared_ptr<PushAudioInputStream> stream) {
    std::string model = NeuralModels::RecognitionModel();
    if (auto it = settings.Properties.find(NeuralModelProperty); it != settings.Properties.end() && !it->second.empty()) {
        model = it->second;
    }
    auto onDevice = NeuralModels::IsOnDevice(model);
    if (onDevice) return std::make_shared<NeuralRecognizer>(std::move(settings), std::move(stream), std::move(model));
    if (onDevice.error().kind == ErrorKind::NotFound) {
        // The basic offline engine serves until the model is on the device.
        LogOnce("neural-missing:" + model, "== neural speech: " + model + " is not on this device; downloading it, the offline engine serves meanwhile");
        // Returns at once, and while a download is running further calls are ignored, so creating
        // several recognizers in a row is fine.
        NeuralModels::StartDownload(model);
    } else {
        Log::Warning("== neural speech: " + model + " cannot be used (" + onDevice.error().text + "); the offline engine serves");
    }
    return CreateOfflineRecognizer(std::move(settings), std::move(stream));
}

} // namespace parlivo::platform::speech

#include "platform/speech/OfflineRecognizer.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <pocketsphinx.h>

#include "platform/engine/Log.h"
#include "platform/speech/NeuralTranslator.h"
#include "platform/speech/OfflineTranslator.h"

namespace parlivo::platform::speech {
namespace {

// LoadDecoder passes the same rate to the decoder as text, and offsets and durations are computed
// from this one, so the two must change together.
constexpr int SampleRate = 16000;
constexpr std::size_t BlockBytes = 3200; // 100 ms
// Partials come at most every 200 ms of audio: each one is translated into every target,
// and a long utterance would otherwise be translated again for every block.
constexpr std::uint64_t PartialSpacing = 3200;

std::string LanguageOf(const std::string& locale) { return locale.substr(0, locale.find('-')); }

bool HasLocalModel(const std::string& locale) { return LanguageOf(locale) == "en"; }

// A final hypothesis reads like a sentence: capital first letter, closing full stop.
std::string AsSentence(std::string text) {
    if (text.empty()) return text;
    // The cast matters because toupper is undefined for negative values other than EOF, which a
    // plain char above 127 can be.
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    char last = text.back();
    if (last != '.' && last != '?' && last != '!') text += ".";
    return text;
}

// The samples of an utterance that hold its words. The voice detection opens an utterance
// early (a quiet breath after silence counts) and closes it half a second after the
// speech: the words' own frames say where the speech is. The decoder numbers frames
// (100 a second) from the start of the stream; a span outside what the detection saw is
// not trusted, and the detection's own span serves.
std::pair<std::uint64_t, std::uint64_t> SpokenSpan(ps_decoder_t* decoder, std::uint64_t start, std::uint64_t end) {
    constexpr std::uint64_t SamplesPerFrame = SampleRate / 100;
    constexpr std::uint64_t Slack = SampleRate / 2;
    // A little after the last word keeps its final sound whole when the line is replayed.
    constexpr std::uint64_t Tail = SampleRate / 5;
    int firstFrame = -1, lastFrame = -1;
    for (ps_seg_t* seg = ps_seg_iter(decoder); seg; seg = ps_seg_next(seg)) {
        const char* word = ps_seg_word(seg);
        if (!word || word[0] == '<' || word[0] == '[') continue; // <s>, <sil>, [NOISE]
        int sf = 0, ef = 0;
        ps_seg_frames(seg, &sf, &ef);
        if (firstFrame < 0) firstFrame = sf;
        lastFrame = ef;
    }
    if (firstFrame < 0 || lastFrame < firstFrame) return {start, end};
    const std::uint64_t first = std::uint64_t(firstFrame) * SamplesPerFrame;
    const std::uint64_t last = std::min(end, (std::uint64_t(lastFrame) + 1) * SamplesPerFrame + Tail);
    if (first + Slack < start || first >= end || last <= first) return {start, end};
    return {first, last};
}

class OfflineRecognizer final : public ThreadedRecognizer {
public:
    OfflineRecognizer(RecognitionSettings settings, std::shared_ptr<PushAudioInputStream> stream)
        : ThreadedRecognizer(std::move(settings), std::move(stream)) {}
    // Called here, while _directions and the Run override still exist; by the time the base
    // destructor runs, both are gone.
    ~OfflineRecognizer() override { Shutdown(); }

private:
    void Run() override;
    ps_decoder_t* LoadDecoder(std::string& error);
    TranslationRecognitionResult MakeResult(ResultReason reason, const std::string& text, std::uint64_t offset,
                                            std::uint64_t duration);

    std::string _locale;
    std::unique_ptr<OfflineTranslator> _translator;
    std::unique_ptr<NeuralTranslator> _models; // the device's translation models, for what the pairs lack
    int _resultCount = 0;
};

// Returns a decoder the caller must release with ps_free, or null with error filled. The files are
// checked first so that the message can name the missing one.
ps_decoder_t* OfflineRecognizer::LoadDecoder(std::string& error) {
    auto folder = PocketsphinxModelFolder();
    auto hmm = folder / "en-us";
    auto lm = folder / "en-us.lm.bin";
    auto dict = folder / "cmudict-en-us.dict";
    std::error_code ec;
    for (auto& path : {hmm, lm, dict}) {
        if (!std::filesystem::exists(path, ec)) {
            error = "offline recognition model missing: " + path.string() + " (package pocketsphinx-en-us)";
            return nullptr;
        }
    }
    // The postspeech window keeps sentences whole; without the flat and best-path
    // passes the end of an utterance is decoded several times faster.
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(),
                                   "-logfn", "/dev/null", "-vad_postspeech", "50", "-fwdflat", "no", "-bestpath", "no",
                                   "-samprate", "16000", nullptr);
    if (!config) {
        error = "offline recognition could not read its configuration";
        return nullptr;
    }
    ps_decoder_t* decoder = ps_init(config);
    // Drops this function's reference whether or not ps_init succeeded; a working decoder holds
    // its own.
    cmd_ln_free_r(config);
    if (!decoder) error = "offline recognition could not load the model in " + folder.string();
    return decoder;
}

TranslationRecognitionResult OfflineRecognizer::MakeResult(ResultReason reason, const std::string& text, std::uint64_t offset,
                                                           std::uint64_t duration) {
    TranslationRecognitionResult result;
    result.ResultId = SessionId() + "-" + std::to_string(++_resultCount);
    result.Reason = reason;
    result.Text = text;
    result.OffsetInTicks = offset;
    result.DurationInTicks = duration;
    result.Language = _locale;
    result.Translations = _translator->TranslateAll(text);
    // A direction no offline pair serves goes through a translation model already on the
    // device, if one is (this engine downloads nothing).
    for (auto& [target, translation] : result.Translations) {
        if (!_translator->Covers(target) && _models) {
            translation = _models->Translate(text, _locale, target, reason == ResultReason::TranslatedSpeech);
        }
    }
    return result;
}

void OfflineRecognizer::Run() {
    _locale = OfflineRecognitionLocale(Settings());
    const auto& settings = Settings();
    for (auto& spoken : settings.AutoDetect.empty() ? std::vector<std::string>{settings.Language} : settings.AutoDetect) {
        if (!HasLocalModel(spoken)) {
            LogOnce("model:" + spoken, "== offline speech: no local recognition model for " + spoken + "; recognising with en-US");
        }
    }

    std::string error;
    ps_decoder_t* decoder = LoadDecoder(error);
    if (!decoder) {
        Log::Warning("== offline speech: " + error);
        RaiseCanceled(CancellationReason::Error, CancellationErrorCode::RuntimeError, error);
        return;
    }
    auto translator = OfflineTranslator::Start(_locale, settings.Targets);
    if (!translator) {
        const std::string& failure = translator.error().text;
        Log::Warning("== offline speech: " + failure);
        ps_free(decoder);
        RaiseCanceled(CancellationReason::Error, CancellationErrorCode::RuntimeError, failure);
        return;
    }
    _translator = *std::move(translator);

    NeuralTranslator::Options models;
    models.FetchMissing = false;
    models.OfflineFallback = false;
    _models = std::make_unique<NeuralTranslator>(_locale, settings.Targets, models);

    RaiseSessionStarted();
    ps_start_utt(decoder);
    bool inUtterance = false;
    std::uint64_t samples = 0;
    std::uint64_t utteranceStart = 0;
    std::string lastPartial;
    std::uint64_t lastPartialAt = 0;
    std::vector<std::uint8_t> buffer(BlockBytes + 1);
    std::vector<int16_t> pcm;
    std::size_t carry = 0; // an odd byte left from the previous read
    bool endOfStream = false;

    auto finish = [&] {
        ps_end_utt(decoder);
        const char* hyp = ps_get_hyp(decoder, nullptr);
        std::string text = hyp ? hyp : "";
        // The decoder detects speech briefly at the start of every stream, even on
        // silence: such empty finals are not results.
        auto [first, last] = SpokenSpan(decoder, utteranceStart, samples);
        std::uint64_t offset = first * TicksPerSecond / SampleRate;
        std::uint64_t duration = (last - first) * TicksPerSecond / SampleRate;
        if (!text.empty()) {
            RaiseRecognized(MakeResult(ResultReason::TranslatedSpeech, AsSentence(text), offset, duration));
        } else if (!lastPartial.empty()) {
            // Partials were shown but nothing was recognised in the end.
            TranslationRecognitionResult none;
            none.ResultId = SessionId() + "-" + std::to_string(++_resultCount);
            none.Reason = ResultReason::NoMatch;
            none.OffsetInTicks = offset;
            none.DurationInTicks = duration;
            none.Language = _locale;
            RaiseRecognized(std::move(none));
        }
        inUtterance = false;
        lastPartial.clear();
    };

    while (!IsStopping()) {
        auto read = Stream()->Read(std::span<std::uint8_t>(buffer.data() + carry, BlockBytes), std::chrono::milliseconds(50));
        if (read.endOfStream) {
            endOfStream = true;
            break;
        }
        std::size_t bytes = carry + read.bytes;
        if (bytes < 2) {
            carry = bytes;
            continue;
        }
        std::size_t count = bytes / 2;
        pcm.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            pcm[i] = static_cast<int16_t>(buffer[2 * i] | (buffer[2 * i + 1] << 8));
        }
        carry = bytes % 2;
        if (carry) buffer[0] = buffer[bytes - 1];

        ps_process_raw(decoder, pcm.data(), count, FALSE, FALSE);
        samples += count;
        bool inSpeech = ps_get_in_speech(decoder) != 0;
        if (inSpeech && !inUtterance) {
            inUtterance = true;
            utteranceStart = samples > count ? samples - count : 0;
        }
        if (inUtterance && inSpeech) {
            const char* hyp = ps_get_hyp(decoder, nullptr);
            std::string text = hyp ? hyp : "";
            bool due = lastPartial.empty() || samples >= lastPartialAt + PartialSpacing;
            if (!text.empty() && text != lastPartial && due) {
                lastPartial = text;
                lastPartialAt = samples;
                std::uint64_t offset = utteranceStart * TicksPerSecond / SampleRate;
                std::uint64_t duration = (samples - utteranceStart) * TicksPerSecond / SampleRate;
                RaiseRecognizing(MakeResult(ResultReason::TranslatingSpeech, text, offset, duration));
            }
        }
        if (!inSpeech && inUtterance) {
            finish();
            ps_start_utt(decoder);
        }
    }
    if (endOfStream && !IsStopping()) {
        if (inUtterance) {
            finish();
        } else {
            ps_end_utt(decoder);
        }
        RaiseCanceled(CancellationReason::EndOfStream, CancellationErrorCode::NoError, "");
        RaiseSessionStopped();
    } else {
        ps_end_utt(decoder);
    }
    ps_free(decoder);
    _translator.reset();
    _models.reset();
}

} // namespace

// A non-empty environment variable wins. LoadDecoder expects the acoustic model, language model
// and dictionary directly in this folder.
std::filesystem::path PocketsphinxModelFolder() {
    if (const char* dir = std::getenv("PARLIVO_POCKETSPHINX_MODEL"); dir && *dir) return dir;
    return "/usr/share/pocketsphinx/model/en-us";
}

// Picks the first candidate with a local model: "de-DE", "en-GB" gives "en-GB". If none has one,
// the first candidate is returned, so "de-DE", "fr-FR" gives "de-DE".
std::string OfflineRecognitionLocale(const RecognitionSettings& settings) {
    if (settings.AutoDetect.empty()) return settings.Language;
    for (auto& candidate : settings.AutoDetect) {
        if (HasLocalModel(candidate)) return candidate;
    }
    return settings.AutoDetect.front();
}

std::shared_ptr<TranslationRecognizer> CreateOfflineRecognizer(RecognitionSettings settings,
                                                               std::shared_ptr<PushAudioInputStream> stream) {
    return std::make_shared<OfflineRecognizer>(std::move(settings), std::move(stream));
}

} // namespace parlivo::platform::speech

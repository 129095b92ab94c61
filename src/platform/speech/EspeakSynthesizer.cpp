/*
 * Turns SSML into 16-bit PCM with espeak-ng, on one worker thread shared by every synthesizer of
 * the process, because the library keeps its voice and callback as global state. A speak request
 * is queued with a snapshot of its synthesizer's stop counter. The worker rewrites the SSML,
 * selects a voice, gathers samples through a callback, resamples them to the requested rate and
 * writes them to the output stream before it reports the result. A stop raises the counter: queued
 * requests are dropped at once, and the running one notices the difference at its next check.
 */
#include "platform/speech/EspeakSynthesizer.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <espeak-ng/speak_lib.h>
#include <pugixml.hpp>
#include <samplerate.h>

#include "platform/engine/Log.h"

namespace parlivo::platform::speech {
namespace {

std::string LocaleOfVoiceName(const std::string& voice) {
    // "en-US-JennyNeural" -> "en-US"; "ja" -> "ja"
    auto first = voice.find('-');
    if (first == std::string::npos) return voice;
    // With a single hyphen second is npos and substr keeps the whole name, so "en-US" stays as it
    // is.
    auto second = voice.find('-', first + 1);
    return voice.substr(0, second);
}

struct Request {
    std::string ssml;
    SynthesisSettings settings;
    std::shared_ptr<PushAudioOutputStream> output;
    // Also serves as the synthesizer's identity: Cancel finds a synthesizer's requests by
    // comparing this pointer. Sharing it keeps the counter alive for a request that outlasts its
    // synthesizer.
    std::shared_ptr<std::atomic<std::uint64_t>> generation; // the synthesizer's stop counter
    // The counter's value when the speak began. If it was 0 and the counter now reads 1, a stop
    // came in between and the request is void.
    std::uint64_t startedGeneration = 0;
    std::function<void(SpeechSynthesisResult)> done;
};

SpeechSynthesisResult Canceled(CancellationReason reason, CancellationErrorCode code, std::string details) {
    SpeechSynthesisResult result;
    result.Reason = ResultReason::Canceled;
    result.CancelReason = reason;
    result.ErrorCode = code;
    result.ErrorDetails = std::move(details);
    return result;
}

// The one espeak-ng worker of the process.
class EspeakService {
public:
    static EspeakService& Instance() {
        static EspeakService* service = new EspeakService(); // lives until exit: the worker may still run
        return *service;
    }

    void Enqueue(Request request) {
        {
            std::lock_guard lock(_mutex);
            _queue.push_back(std::move(request));
            // Started under the lock, so two first callers cannot both start a worker.
            if (!_thread.joinable()) _thread = std::thread([this] { Run(); });
        }
        _ready.notify_one();
    }

    // Completes queued requests of a synthesizer as canceled; the running one notices its
    // generation changed. done runs once nothing of that synthesizer is left.
    void Cancel(const std::shared_ptr<std::atomic<std::uint64_t>>& generation, std::function<void()> done) {
        std::vector<Request> dropped;
        {
            std::lock_guard lock(_mutex);
            // Raised under the lock that Run holds while it takes a request. A request already
            // queued is therefore either still in the queue and dropped below, or already marked
            // as running.
            generation->fetch_add(1);
            for (auto it = _queue.begin(); it != _queue.end();) {
                if (it->generation == generation) {
                    dropped.push_back(std::move(*it));
                    it = _queue.erase(it);
                } else {
                    ++it;
                }
            }
            // The running request can't be removed, so done is left for Run to call once it has
            // ended. Setting done to null keeps the last line from calling it as well, as a
            // moved-from function need not be empty.
            if (_running && _running == generation.get()) {
                _stopWaiters.push_back(std::move(done));
                done = nullptr;
            }
        }
        // Called without the lock, since a callback may enqueue or cancel again, which would
        // deadlock on _mutex.
        for (auto& r : dropped) r.done(Canceled(CancellationReason::CancelledByUser, CancellationErrorCode::NoError, "stopped"));
        if (done) done();
    }

private:
    void Run() {
        for (;;) {
            Request request;
            {
                std::unique_lock lock(_mutex);
                _ready.wait(lock, [this] { return !_queue.empty(); });
                request = std::move(_queue.front());
                _queue.pop_front();
                // Set in the same locked block as the pop. Otherwise Cancel could find the request
                // neither queued nor running and report the stop while it is still being spoken.
                _running = request.generation.get();
            }
            auto result = Synthesize(request);
            std::vector<std::function<void()>> waiters;
            {
                std::lock_guard lock(_mutex);
                _running = nullptr;
                // Cancel adds a waiter only when its synthesizer is the running one, so all of
                // these belong to the request that just ended. They are called after its own
                // result, so the speak ends before the stop does.
                waiters.swap(_stopWaiters);
            }
            request.done(std::move(result));
            for (auto& w : waiters) w();
        }
    }

    bool Initialize(std::string& error) {
        // Starting the library is tried once. After a failure _sampleRate stays 0 and each later
        // call returns false without filling error, which is why Synthesize reports _initError
        // instead.
        if (_initialized) return _sampleRate > 0;
        _initialized = true;
        const char* path = std::getenv("PARLIVO_ESPEAK_DATA");
        // In synchronous mode espeak_Synth returns only after the callback has received all the
        // audio, which Synthesize relies on. The last flag keeps the library from ending the
        // process when its data is missing. An empty environment variable counts as unset, and
        // null selects the library's default path.
        _sampleRate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, path && *path ? path : nullptr, espeakINITIALIZE_DONT_EXIT);
        if (_sampleRate <= 0) {
            _initError = "espeak-ng could not start (its voice data is missing)";
            _sampleRate = 0;
            error = _initError;
            return false;
        }
        espeak_SetSynthCallback(&EspeakService::Callback);
        return true;
    }

    // Runs on the worker thread inside espeak_Synth, so _samples needs no lock. The library marks
    // the end with a null wav, hence the test before the insert. Being static, it reaches the
    // service through Instance.
    static int Callback(short* wav, int count, espeak_EVENT* events) {
        auto& self = Instance();
        if (wav && count > 0) self._samples.insert(self._samples.end(), wav, wav + count);
        // Returning 1 aborts the synthesis.
        return self._current && self._current->generation->load() != self._current->startedGeneration ? 1 : 0;
    }

    // Tries the mapped voice by name, then any voice for the bare language. _voice is set to the
    // mapped name even when the fallback was used, so the next request for the same voice skips
    // both lookups.
    bool SelectVoice(const std::string& locale) {
        auto voice = EspeakVoiceForLocale(locale);
        if (voice == _voice) return true;
        if (espeak_SetVoiceByName(voice.c_str()) != EE_OK) {
            espeak_VOICE properties{};
            // Kept in a local because properties holds only a pointer to its characters during the
            // call.
            auto language = locale.substr(0, locale.find('-'));
            properties.languages = language.c_str();
            if (espeak_SetVoiceByProperties(&properties) != EE_OK) return false;
        }
        _voice = voice;
        return true;
    }

    SpeechSynthesisResult Synthesize(Request& request) {
        // Cancel removes only what is in the queue. This catches a stop that came between the
        // snapshot and Enqueue, or just after Run took the request.
        bool stopped = request.generation->load() != request.startedGeneration;
        if (stopped) return Canceled(CancellationReason::CancelledByUser, CancellationErrorCode::NoError, "stopped");
        std::string error;
        if (!Initialize(error)) return Canceled(CancellationReason::Error, CancellationErrorCode::RuntimeError, _initError);
        auto prepared = PrepareSsmlForEspeak(request.ssml);
        if (!prepared) {
            return Canceled(CancellationReason::Error, CancellationErrorCode::BadRequest, "invalid SSML: " + prepared.error().text);
        }
        // A voice named in the SSML wins over the one in the settings; with neither, the locale is
        // en-US.
        std::string voiceName = prepared->VoiceName.empty() ? request.settings.VoiceName : prepared->VoiceName;
        std::string locale = voiceName.empty() ? "en-US" : LocaleOfVoiceName(voiceName);
        // A locale without a voice is spoken with the en-US one, and the request fails only when
        // that can't be selected either.
        if (!SelectVoice(locale) && !SelectVoice("en-US")) {
            return Canceled(CancellationReason::Error, CancellationErrorCode::RuntimeError, "espeak-ng has no voice for " + locale);
        }

        // The buffer is reused between requests, so leftovers of the last one must go. _current
        // has to be set before espeak_Synth for the callback to see a stop.
        _samples.clear();
        _current = &request;
        // The size includes the terminating null, and an end position of 0 sets no end.
        auto rc = espeak_Synth(prepared->Ssml.c_str(), prepared->Ssml.size() + 1, 0, POS_CHARACTER, 0,
                               espeakCHARS_UTF8 | espeakSSML, nullptr, nullptr);
        _current = nullptr;
        // Tested before rc, so that an aborted synthesis is reported as stopped and not as a
        // failure.
        if (request.generation->load() != request.startedGeneration) {
            return Canceled(CancellationReason::CancelledByUser, CancellationErrorCode::NoError, "stopped");
        }
        if (rc != EE_OK) return Canceled(CancellationReason::Error, CancellationErrorCode::RuntimeError, "espeak-ng failed to synthesise");

        int outRate = SampleRateOf(request.settings.OutputFormat);
        std::vector<float> in(_samples.size());
        src_short_to_float_array(_samples.data(), in.data(), static_cast<int>(_samples.size()));
        // From 22050 to 24000 Hz the ratio is about 1.088, so 22050 samples need room for about
        // 24000. The extra 64 frames allow for rounding.
        double ratio = static_cast<double>(outRate) / _sampleRate;
        std::vector<float> out(static_cast<std::size_t>(in.size() * ratio) + 64);
        std::size_t produced = 0;
        // Text that yields no sound skips the converter and still completes, with a duration of 0.
        if (!in.empty()) {
            SRC_DATA data{};
            data.data_in = in.data();
            data.input_frames = static_cast<long>(in.size());
            data.data_out = out.data();
            data.output_frames = static_cast<long>(out.size());
            data.src_ratio = ratio;
            // Linear conversion: espeak-ng's output is band-limited well below 11 kHz and
            // the step is a small upsampling (22050 -> 24000), where it is inaudible; the
            // sinc converters cost two to three times the synthesis itself.
            if (int err = src_simple(&data, SRC_LINEAR, 1); err != 0) {
                return Canceled(CancellationReason::Error, CancellationErrorCode::RuntimeError,
                                std::string("resampling failed: ") + src_strerror(err));
            }
            produced = static_cast<std::size_t>(data.output_frames_gen);
        }
        std::vector<short> pcm(produced);
        src_float_to_short_array(out.data(), pcm.data(), static_cast<int>(produced));
        std::vector<std::uint8_t> bytes(produced * 2);
        // Writes the low byte first whatever the machine's byte order: a sample of -2 is 0xFFFE
        // and becomes FE, FF.
        for (std::size_t i = 0; i < produced; ++i) {
            auto v = static_cast<std::uint16_t>(pcm[i]);
            bytes[2 * i] = static_cast<std::uint8_t>(v & 0xff);
            bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        }

        SpeechSynthesisResult result;
        result.Reason = ResultReason::SynthesizingAudioCompleted;
        // Covers all the audio produced, whatever the stream takes: 12000 samples at 24000 Hz are
        // half of TicksPerSecond.
        result.AudioDurationInTicks = produced * TicksPerSecond / static_cast<std::uint64_t>(outRate);
        if (request.output) {
            constexpr std::size_t Piece = 9600; // 200 ms at 24 kHz
            // The even piece size keeps samples whole: 20000 bytes go as 9600, 9600 and 800.
            // Checking before each piece means a stop lets at most the piece being written
            // through.
            for (std::size_t at = 0; at < bytes.size(); at += Piece) {
                if (request.generation->load() != request.startedGeneration) {
                    return Canceled(CancellationReason::CancelledByUser, CancellationErrorCode::NoError, "stopped");
                }
                auto n = std::min(Piece, bytes.size() - at);
                // Adds up what the stream reports as taken, so it can be less than the audio
                // produced.
                result.AudioBytes += request.output->Write(std::span<const std::uint8_t>(bytes.data() + at, n));
            }
        }
        return result;
    }

    // Guards _queue, the start of _thread, _running and _stopWaiters. The fields from _initialized
    // on are left to the worker and need no lock.
    std::mutex _mutex;
    std::condition_variable _ready;
    std::deque<Request> _queue;
    std::thread _thread;
    // Only compared with a synthesizer's counter, never read through; null while no request is
    // being synthesised.
    const std::atomic<std::uint64_t>* _running = nullptr;
    std::vector<std::function<void()>> _stopWaiters;
    // Worker-thread state.
    bool _initialized = false;
    // 0 until the library has started, and again after it failed to.
    int _sampleRate = 0;
    std::string _initError;
    std::string _voice;
    std::vector<short> _samples;
    // Set only while espeak_Synth runs; it points to the request local to Run.
    Request* _current = nullptr;
};

class EspeakSynthesizer final : public SpeechSynthesizer {
public:
    EspeakSynthesizer(SynthesisSettings settings, std::shared_ptr<PushAudioOutputStream> output)
        : SpeechSynthesizer(std::move(settings), std::move(output)) {}

protected:
    void BeginSpeak(std::string ssml, std::function<void(SpeechSynthesisResult)> done) override {
        Request request;
        request.ssml = std::move(ssml);
        request.settings = Settings();
        request.output = Output();
        request.generation = _generation;
        // Must be read here and not on the worker, or a stop made while the request waits would go
        // unnoticed.
        request.startedGeneration = _generation->load();
        request.done = std::move(done);
        EspeakService::Instance().Enqueue(std::move(request));
    }
    // All requests of this synthesizer share _generation, so a stop ends every one of them and
    // leaves those of other synthesizers alone.
    void BeginStop(std::function<void()> done) override { EspeakService::Instance().Cancel(_generation, std::move(done)); }

private:
    std::shared_ptr<std::atomic<std::uint64_t>> _generation = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Cleans everything below node, leaving node itself alone: language attributes go and voice
// elements are replaced by their contents, so the markup can't switch away from the voice
// SelectVoice chose.
void StripForEspeak(pugi::xml_node node) {
    for (pugi::xml_node child = node.first_child(); child;) {
        // Fetched before the child is touched, since the child may be removed below.
        pugi::xml_node next = child.next_sibling();
        if (child.type() == pugi::node_element) {
            child.remove_attribute("xml:lang");
            if (std::string_view(child.name()) == "prosody") {
                if (auto rate = child.attribute("rate")) {
                    std::string value = rate.value();
                    // A percentage without a sign gets a plus: "20%" becomes "+20%", while "-10%",
                    // "+5%" and "slow" stay as they are.
                    if (!value.empty() && value.back() == '%' && std::isdigit(static_cast<unsigned char>(value[0]))) {
                        rate.set_value(("+" + value).c_str());
                    }
                }
            }
            // The contents are cleaned before they are moved up, because the loop goes on at next
            // and does not visit the moved nodes.
            StripForEspeak(child);
            if (std::string_view(child.name()) == "voice") {
                for (pugi::xml_node grand = child.first_child(); grand;) {
                    pugi::xml_node after = grand.next_sibling();
                    // Inserting each one before the voice element keeps the text in its order. The
                    // sibling is read first because the move changes it.
                    node.insert_move_before(grand, child);
                    grand = after;
                }
                node.remove_child(child);
            }
        }
        child = next;
    }
}

// Searches depth first, so it finds the first voice in document order. The empty node it returns
// otherwise tests as false.
pugi::xml_node FirstVoice(pugi::xml_node node) {
    for (auto child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        if (std::string_view(child.name()) == "voice") return child;
        if (auto found = FirstVoice(child)) return found;
    }
    return {};
}

} // namespace

std::string EspeakVoiceForLocale(const std::string& locale) {
    static const std::map<std::string, std::string> voices = {
        {"zh-CN", "cmn-latn-pinyin"}, {"zh-TW", "cmn-latn-pinyin"}, {"zh-HK", "yue"}, {"en-US", "en-us"},
        {"en-GB", "en-gb"},           {"ja-JP", "ja"},              {"es-ES", "es"},  {"de-DE", "de"},
        {"fr-FR", "fr"},              {"it-IT", "it"},              {"ru-RU", "ru"},  {"ko-KR", "ko"},
        {"ar-SA", "ar"},              {"cs-CZ", "cs"},              {"nl-NL", "nl"},  {"id-ID", "id"},
        {"pt-PT", "pt"},              {"pt-BR", "pt-br"}};
    // A locale outside the table falls back to its language: "en-AU" gives "en", any other Chinese
    // locale the Mandarin voice, and an empty one "en-us".
    auto it = voices.find(locale);
    if (it != voices.end()) return it->second;
    auto language = locale.substr(0, locale.find('-'));
    if (language == "zh") return "cmn-latn-pinyin";
    return language.empty() ? "en-us" : language;
}

Result<PreparedSsml> PrepareSsmlForEspeak(const std::string& ssml) {
    pugi::xml_document document;
    // The default parse drops text made only of white space, which would join words that stand in
    // neighbouring elements.
    auto parsed = document.load_buffer(ssml.data(), ssml.size(), pugi::parse_default | pugi::parse_ws_pcdata);
    if (!parsed) return Error{ErrorKind::Invalid, parsed.description()};
    PreparedSsml prepared;
    // Read before StripForEspeak, which unwraps the voice elements. A voice without a name leaves
    // this empty, and the settings decide.
    if (auto voice = FirstVoice(document)) prepared.VoiceName = voice.attribute("name").value();
    auto root = document.document_element();
    // StripForEspeak starts with the children, so the root's own attribute is removed here.
    root.remove_attribute("xml:lang");
    StripForEspeak(root);
    std::ostringstream out;
    // Raw output adds no indentation or line breaks to the text to be spoken.
    document.save(out, "", pugi::format_raw | pugi::format_no_declaration);
    prepared.Ssml = out.str();
    return prepared;
}

std::shared_ptr<SpeechSynthesizer> CreateEspeakSynthesizer(SynthesisSettings settings, std::shared_ptr<PushAudioOutputStream> output) {
    return std::make_shared<EspeakSynthesizer>(std::move(settings), std::move(output));
}

} // namespace parlivo::platform::speech

// parlivo-speech: checks a speech set-up from the command line.
//
//   parlivo-speech recognize --engine neural|offline|scripted|cloud [--model REPO|DIR] [--script FILE]
//                  --from LOCALE --to LOCALE [--bilingual] [--fast] FILE.wav
//   parlivo-speech synthesize --engine offline|cloud --locale LOCALE --text TEXT OUT.wav
//   cloud: --key KEY (or PARLIVO_SPEECH_KEY) --region REGION [--endpoint URL] [--tts-endpoint URL]
//   parlivo-speech chat [--model REPO|DIR] [--threads N] [--max-tokens N] [--json] PROMPT   (ChatCommand.cpp)
//
// recognize prints one JSON line per recognition event; synthesize writes 24 kHz audio.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cstdlib>

#include <sndfile.h>

#include "ChatCommand.h"
#include "ModelsCommand.h"
#include "TranslateCommand.h"

#include "platform/audio/AudioDecoder.h"
#include "platform/engine/Log.h"
#include "platform/speech/CloudSpeech.h"
#include "platform/speech/LanguageAbilities.h"
#include "platform/speech/NeuralModels.h"
#include "platform/speech/NeuralRecognizer.h"
#include "platform/speech/SpeechEngine.h"
#include "platform/text/ChineseScript.h"
#include "platform/text/Json.h"
#include "platform/text/Markup.h"

using namespace parlivo::platform;
using namespace parlivo::platform::speech;

namespace {

// Runs one speech task per call from the command line: recognition of a sound file, synthesis into
// a WAV file, or a table of what an engine can do with each language. main hands the languages,
// models, translate and chat commands to functions of their own and sends the rest through Parse,
// which fills Options and sets up the cloud engine before Recognize or Synthesize starts.
// Recognize feeds decoded audio into a push stream and waits until a Canceled event ends the
// session, while its event handlers print through one shared Printer. Synthesize gathers pushed
// bytes in a Collector and writes them after speaking has returned.
struct Options {
    std::string command;
    std::string engine;
    std::string script;
    std::string from;
    std::string to;
    // Needed by synthesize, where it is sent as the voice name; recognize uses from and to
    // instead.
    std::string locale;
    std::string text;
    std::string key;
    std::string region;
    std::string endpoint;
    std::string ttsEndpoint;
    std::string model;
    bool bilingual = false;
    bool fast = false;
    // The one positional argument: the input for recognize, the output for synthesize.
    std::string file;
};

const char* Usage =
    "usage: parlivo-speech recognize --engine neural|offline|scripted|cloud [--model REPO|DIR] [--threads N] [--script FILE]\n"
    "                      --from LOCALE --to LOCALE [--bilingual] [--fast] FILE.wav\n"
    "       parlivo-speech synthesize --engine offline|cloud --locale LOCALE --text TEXT OUT.wav\n"
    "       parlivo-speech languages [--engine neural|offline|scripted|cloud] [--model REPO|DIR]\n"
    "       cloud engine: --key KEY (or PARLIVO_SPEECH_KEY) --region REGION [--endpoint URL] [--tts-endpoint URL]\n";

// Reads the arguments in one pass, then checks them as a whole, so options may come in any order.
// On false, error holds the reason and main prints it with the usage. It also changes state
// outside o: the thread count is set while reading, and the cloud options and engine override are
// set before the remaining checks.
bool Parse(int argc, char** argv, Options& o, std::string& error) {
    if (argc < 2) {
        error = "no command";
        return false;
    }
    o.command = argv[1];
    if (o.command != "recognize" && o.command != "synthesize") {
        error = "unknown command \"" + o.command + "\"";
        return false;
    }
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the option's value, whatever it looks like, and moves i past
        // it so the loop does not read it again. With "--text -5" the text is "-5", not an unknown
        // option.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = a + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        if (a == "--engine") {
            if (!value(o.engine)) return false;
        } else if (a == "--script") {
            if (!value(o.script)) return false;
        } else if (a == "--model") {
            if (!value(o.model)) return false;
        } else if (a == "--threads") {
            std::string n;
            if (!value(n)) return false;
            char* end = nullptr;
            long threads = std::strtol(n.c_str(), &end, 10);
            // strtol stops at the first character that is not a digit, so "4x" leaves end on "x"
            // and is refused. Empty text has to be tested by itself, because there end already
            // points at the terminator. A number too big for long comes back as the largest long
            // and fails the upper bound.
            if (n.empty() || *end || threads < 1 || threads > 64) {
                error = "--threads needs a whole number from 1 to 64";
                return false;
            }
            NeuralModels::SetThreads(static_cast<int>(threads));
        } else if (a == "--from") {
            if (!value(o.from)) return false;
        } else if (a == "--to") {
            if (!value(o.to)) return false;
        } else if (a == "--locale") {
            if (!value(o.locale)) return false;
        } else if (a == "--text") {
            if (!value(o.text)) return false;
        } else if (a == "--key") {
            if (!value(o.key)) return false;
        } else if (a == "--region") {
            if (!value(o.region)) return false;
        } else if (a == "--endpoint") {
            if (!value(o.endpoint)) return false;
        } else if (a == "--tts-endpoint") {
            if (!value(o.ttsEndpoint)) return false;
        } else if (a == "--bilingual") {
            o.bilingual = true;
        } else if (a == "--fast") {
            o.fast = true;
        } else if (!a.empty() && a[0] == '-') {
            error = "unknown option " + a;
            return false;
        } else if (o.file.empty()) {
            o.file = a;
        } else {
            error = "more than one file given";
            return false;
        }
    }
    // The default is filled in before the registration check, so a call without --engine goes
    // through the same test as a named one.
    if (o.engine.empty()) o.engine = "offline";
    if (!SpeechEngines::IsRegistered(o.engine)) {
        error = "unknown engine \"" + o.engine + "\" (neural, offline, scripted or cloud)";
        return false;
    }
    if (o.engine == "cloud") {
        if (o.key.empty()) {
            // The environment is a fallback: --key wins when both are given, and a variable that
            // is set but empty counts as not set.
            if (const char* env = std::getenv("PARLIVO_SPEECH_KEY"); env && *env) o.key = env;
        }
        if (o.key.empty() || o.region.empty()) {
            error = "the cloud engine needs --key KEY (or PARLIVO_SPEECH_KEY) and --region REGION";
            return false;
        }
        // Both endpoints are optional, so an empty one is skipped; a given one must parse here,
        // before any engine is created with it.
        for (auto* url : {&o.endpoint, &o.ttsEndpoint}) {
            if (url->empty()) continue;
            if (auto endpoint = ParseEndpoint(*url); !endpoint) {
                error = "endpoint refused: " + endpoint.error().text;
                return false;
            }
        }
        CloudOptions cloud;
        cloud.Endpoint = o.endpoint;
        cloud.TtsEndpoint = o.ttsEndpoint;
        SetCloudOptions(cloud);
        // For the cloud engine the configuration carries a real region, while for the others the
        // engine name stands in that place, so the cloud choice has to be made here instead.
        SpeechEngines::SetOverride("cloud");
    }
    if (o.file.empty()) {
        error = o.command == "recognize" ? "no input WAV file" : "no output WAV file";
        return false;
    }
    if (o.command == "recognize") {
        if (o.from.empty() || o.to.empty()) {
            error = "--from and --to are required";
            return false;
        }
        // Checked here so that a missing script is a usage error with exit code 2 and not a
        // failure in the middle of a session.
        if (o.engine == "scripted" && o.script.empty()) {
            error = "the scripted engine needs --script FILE";
            return false;
        }
    } else if (o.locale.empty() || o.text.empty()) {
        error = "--locale and --text are required";
        return false;
    }
    return true;
}

// Reads a sound file as 16 kHz mono 16-bit PCM, mixing channels and resampling if needed.
bool ReadPcm16k(const std::string& path, std::vector<std::int16_t>& pcm, std::string& error) {
    auto decoded = audio::DecodeWav(path);
    if (!decoded) {
        error = "cannot read " + path + ": " + decoded.error;
        return false;
    }
    auto mono = audio::MixToMono(decoded.audio->samples, decoded.audio->channels);
    // Resampling comes after mixing, so it handles one channel. Audio already at 16 kHz is left as
    // it is, and empty audio is not passed to the resampler.
    if (decoded.audio->sampleRate != 16000 && !mono.empty()) mono = audio::Resample(mono, decoded.audio->sampleRate, 16000);
    pcm.resize(mono.size());
    for (std::size_t i = 0; i < mono.size(); ++i) {
        // Mixing and resampling work in floats that may pass the ends of the range, and a value
        // beyond 16 bits would not survive the cast. So 1.2 is clamped to 1.0 and becomes 32767,
        // -1.0 becomes -32767, and 0.5 gives 16383.5, which lround takes to 16384.
        auto v = std::clamp(mono[i], -1.0f, 1.0f) * 32767.0f;
        pcm[i] = static_cast<std::int16_t>(std::lround(v));
    }
    return true;
}

// Keeps each JSON object whole on its own line when handlers on different threads print at once.
// endl flushes, so a program reading through a pipe sees an event when it happens.
class Printer {
public:
    void Line(const text::OrderedJson& j) {
        std::lock_guard lock(_mutex);
        std::cout << text::Dump(j) << std::endl;
    }

private:
    std::mutex _mutex;
};

// Builds the part shared by interim and final results. translations starts as an explicit object,
// so a result without any still has the same shape. Offset and duration stay in ticks, unlike
// elapsed, which Recognize adds in seconds.
text::OrderedJson ResultLine(const char* kind, const TranslationRecognitionResult& r) {
    text::OrderedJson j;
    j["kind"] = kind;
    j["text"] = r.Text;
    text::OrderedJson translations = text::OrderedJson::object();
    for (auto& [code, value] : r.Translations) translations[code] = value;
    j["translations"] = translations;
    j["offset"] = r.OffsetInTicks;
    j["duration"] = r.DurationInTicks;
    j["language"] = r.Language;
    j["reason"] = std::string(ToString(r.Reason));
    return j;
}

// Plays the file into a recognizer as if it were a live microphone and prints the events. Returns
// 2 when the file cannot be read, 1 when the session ends for a reason other than end of stream or
// does not end in time, and 0 otherwise.
int Recognize(const Options& o) {
    std::vector<std::int16_t> pcm;
    std::string error;
    if (!ReadPcm16k(o.file, pcm, error)) {
        std::cerr << "parlivo-speech: " << error << "\n";
        return 2;
    }
    // The second argument is the region for the cloud engine and the engine's name for the others.
    auto config = SpeechTranslationConfig::FromSubscription(o.key, o.engine == "cloud" ? o.region : o.engine);
    config->SetSpeechRecognitionLanguage(o.from);
    config->AddTargetLanguage(o.to);
    if (!o.script.empty()) config->SetProperty(ScriptFileProperty, o.script);
    if (!o.model.empty()) config->SetProperty(NeuralModelProperty, o.model);
    std::shared_ptr<AutoDetectSourceLanguageConfig> detect;
    // Either language may be spoken, so each must be both a candidate and a target. With --from
    // en-US --to es-ES the targets are es-ES and en-US, and both are given to the language
    // detection, which runs in continuous mode.
    if (o.bilingual) {
        config->AddTargetLanguage(o.from);
        config->SetProperty(PropertyId::SpeechServiceConnection_LanguageIdMode, "Continuous");
        detect = AutoDetectSourceLanguageConfig::FromLanguages({o.from, o.to});
    }
    auto stream = AudioInputStream::CreatePushStream();
    auto audio = AudioConfig::FromStreamInput(stream);
    auto recognizer = detect ? TranslationRecognizer::FromConfig(config, detect, audio) : TranslationRecognizer::FromConfig(config, audio);

    Printer printer;
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
    int status = 0;
    recognizer->SessionStarted.Add([&](const SessionEventArgs&) {
        text::OrderedJson j;
        j["kind"] = "session_started";
        j["text"] = "";
        j["translations"] = text::OrderedJson::object();
        j["offset"] = 0;
        j["reason"] = "";
        printer.Line(j);
    });
    // Wall seconds since the feed began, beside each result: with a real-time feed, a
    // final's elapsed minus the end of its utterance is how long its text took.
    std::chrono::steady_clock::time_point fed;
    auto timed = [&](const char* kind, const TranslationRecognitionResult& r) {
        auto j = ResultLine(kind, r);
        // Multiplying by 1000, rounding and dividing again keeps milliseconds: 1.23456 s is
        // printed as 1.235.
        j["elapsed"] = std::round(std::chrono::duration<double>(std::chrono::steady_clock::now() - fed).count() * 1000) / 1000;
        printer.Line(j);
    };
    recognizer->Recognizing.Add([&](const TranslationRecognitionEventArgs& e) { timed("recognizing", e.Result); });
    recognizer->Recognized.Add([&](const TranslationRecognitionEventArgs& e) { timed("recognized", e.Result); });
    // This is the one event that ends the wait below, for normal ends too: EndOfStream gives
    // status 0, any other reason 1. finished and status change together under the mutex, so the
    // waiting thread cannot see one without the other.
    recognizer->Canceled.Add([&](const TranslationRecognitionCanceledEventArgs& e) {
        text::OrderedJson j;
        j["kind"] = "canceled";
        j["text"] = "";
        j["translations"] = text::OrderedJson::object();
        j["offset"] = 0;
        j["reason"] = std::string(ToString(e.Reason));
        j["error_code"] = static_cast<int>(e.ErrorCode);
        j["error_details"] = e.ErrorDetails;
        printer.Line(j);
        std::lock_guard lock(mutex);
        finished = true;
        status = e.Reason == CancellationReason::EndOfStream ? 0 : 1;
        cv.notify_all();
    });
    // Set before recognition starts, because the result handlers read it and may run on another
    // thread as soon as the session is open.
    fed = std::chrono::steady_clock::now();
    recognizer->StartContinuousRecognitionAsync();

    auto bytes = reinterpret_cast<const std::uint8_t*>(pcm.data());
    // Two bytes for each 16-bit sample; the stream takes bytes, so positions below count bytes and
    // not samples.
    std::size_t total = pcm.size() * 2;
    // 16000 samples a second at two bytes each make 32000 bytes a second, so 3200 bytes are a
    // tenth of that.
    constexpr std::size_t Block = 3200; // 100 ms
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0, block = 0; at < total; at += Block, ++block) {
        {
            std::lock_guard lock(mutex);
            // An engine that has already given up ends the feed here; otherwise a long file would
            // go on being paced out in real time for nothing.
            if (finished) break;
        }
        stream->Write(bytes + at, std::min(Block, total - at));
        // The wake-up time is counted from the start and not from the last block, so time spent in
        // Write does not add up to a drift. A file of 8000 bytes goes out as 3200, 3200 and 1600
        // bytes, with waits until 100, 200 and 300 ms.
        if (!o.fast) std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * (block + 1)));
    }
    // Closing tells the engine that no more audio follows, which lets it finish the last utterance
    // and report the end of the stream.
    stream->Close();
    double seconds = pcm.size() / 16000.0;
    {
        std::unique_lock lock(mutex);
        // The limit starts after the feed and allows for the whole length again plus a minute,
        // since --fast hands over all audio at once: a 10 s file may take 70 s more. The predicate
        // also covers a session that finished before this wait began.
        if (!cv.wait_for(lock, std::chrono::duration<double>(seconds + 60), [&] { return finished; })) {
            std::cerr << "parlivo-speech: the engine did not finish\n";
            status = 1;
        }
    }
    // The handlers refer to locals declared after the recognizer, which are destroyed before it,
    // so recognition is stopped while they still exist.
    recognizer->StopContinuousRecognition();
    return status;
}

// Receives synthesized audio in pieces and joins them in order of arrival. The mutex allows Write
// to come from a thread other than the one that calls Take.
class Collector final : public PushAudioOutputStreamCallback {
public:
    std::uint32_t Write(std::span<const std::uint8_t> data) override {
        std::lock_guard lock(_mutex);
        _bytes.insert(_bytes.end(), data.begin(), data.end());
        // Reports the whole piece as accepted.
        return static_cast<std::uint32_t>(data.size());
    }
    std::vector<std::uint8_t> Take() {
        std::lock_guard lock(_mutex);
        // The bytes are moved into the return value before the lock is released. Meant for one
        // call after synthesis is over, since the move gives the buffer away.
        return std::move(_bytes);
    }

private:
    std::mutex _mutex;
    std::vector<std::uint8_t> _bytes;
};


// Speaks the text into memory first and opens the output file only after success, so a canceled
// synthesis leaves an existing file untouched. Failures return 1.
int Synthesize(const Options& o) {
    auto config = SpeechConfig::FromSubscription(o.key, o.engine == "cloud" ? o.region : o.engine);
    config->SetSpeechSynthesisOutputFormat(SpeechSynthesisOutputFormat::Raw24Khz16BitMonoPcm);
    auto collector = std::make_shared<Collector>();
    auto output = AudioOutputStream::CreatePushStream(collector);
    auto synthesizer = SpeechSynthesizer::FromConfig(config, AudioConfig::FromStreamOutput(output));
    // Text and locale are escaped because a character such as & or < would otherwise break the
    // markup. The locale goes into the voice name; xml:lang stays en-US whatever the language.
    std::string ssml = "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'><voice name='" +
                       text::EscapeMarkup(o.locale) + "'><prosody rate='1%' volume='x-loud'>" + text::EscapeMarkup(o.text) +
                       "</prosody></voice></speak>";
    // Returns with the final result, so the collector is read after the reason has been checked.
    auto result = synthesizer->SpeakSsml(ssml);
    if (result.Reason != ResultReason::SynthesizingAudioCompleted) {
        auto details = SpeechSynthesisCancellationDetails::FromResult(result);
        std::cerr << "parlivo-speech: synthesis canceled (" << ToString(details.Reason) << "): " << details.ErrorDetails << "\n";
        return 1;
    }
    auto bytes = collector->Take();
    SF_INFO info{};
    info.samplerate = 24000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(o.file.c_str(), SFM_WRITE, &info);
    if (!file) {
        // No handle exists after a failed open; libsndfile then gives the error of that open for a
        // null handle.
        std::cerr << "parlivo-speech: cannot write " << o.file << ": " << sf_strerror(nullptr) << "\n";
        return 1;
    }
    // Two bytes make one sample, and an odd byte at the end is dropped by the division.
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The low byte comes first, whatever the byte order of the machine: 0x34 0x12 gives
        // 0x1234, and 0xFF 0xFF gives -1 after the cast.
        samples[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    auto written = sf_writef_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    // The file is closed before the result is judged, so the handle is released on both paths, and
    // an error while finishing the file counts as a failed write.
    int closeError = sf_close(file);
    if (written != static_cast<sf_count_t>(samples.size()) || closeError != 0) {
        std::cerr << "parlivo-speech: writing " << o.file << " failed\n";
        return 1;
    }
    text::OrderedJson j;
    j["kind"] = "synthesized";
    j["file"] = o.file;
    j["samples"] = samples.size();
    j["sample_rate"] = 24000;
    j["seconds"] = samples.size() / 24000.0;
    std::cout << text::Dump(j) << std::endl;
    return 0;
}

// One line per language of the app: what the engine does with it.
int Languages(int argc, char** argv) {
    std::string engine = "offline";
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // An option that needs a value but stands last falls through to the error branch.
        if (a == "--engine" && i + 1 < argc) {
            engine = argv[++i];
        } else if (a == "--model" && i + 1 < argc) {
            NeuralModels::SetRecognitionModel(argv[++i]);
        } else {
            std::cerr << "parlivo-speech: unknown option \"" << a << "\"\n" << Usage;
            return 2;
        }
    }
    static const std::vector<std::string> locales = {"zh-CN", "en-US", "ja-JP", "es-ES", "de-DE", "fr-FR",
                                                     "it-IT", "ru-RU", "ko-KR", "ar-SA", "cs-CZ", "nl-NL",
                                                     "id-ID", "pt-PT", "zh-TW", "zh-HK"};
    // Joins the locales that can be paired with the given one, or returns "none". into selects the
    // direction: true asks for locale to other, false for other to locale.
    auto list = [&](const std::string& locale, bool into) {
        std::string out;
        for (auto& other : locales) {
            // Chinese of another script counts: it is translated by converting the script.
            if (other == locale || (other.substr(0, 2) == locale.substr(0, 2) && !text::ChineseScript::DifferentScripts(locale, other))) {
                continue;
            }
            bool ok = into ? LanguageAbilities::Translates(engine, locale, other) : LanguageAbilities::Translates(engine, other, locale);
            if (ok) out += (out.empty() ? "" : ",") + other;
        }
        return out.empty() ? std::string("none") : out;
    };
    for (auto& locale : locales) {
        auto a = LanguageAbilities::For(engine, locale, locales);
        std::cout << locale << " recognise=" << (a.recognise ? "yes" : "no") << " speak=" << (a.speak ? "yes" : "no")
                  << " translate-into=" << list(locale, true) << " translate-from=" << list(locale, false);
        if (auto note = LanguageAbilities::Note(engine, locale); !note.empty()) std::cout << " note=\"" << note << "\"";
        std::cout << "\n";
    }
    // Each direction's route, where the engine says it.
    for (auto& from : locales) {
        // Visits every ordered pair, at most 240 for the 16 locales, and leaves out those without
        // a route text. Unlike the lists above, it skips only identical locales, so pairs within
        // Chinese are asked for as well.
        for (auto& to : locales) {
            if (from == to) continue;
            if (auto route = LanguageAbilities::Route(engine, from, to); !route.empty()) {
                std::cout << "pair " << from << " > " << to << ": " << route << "\n";
            }
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // These commands have their own options and must branch off before Parse, which refuses any
    // command but recognize and synthesize.
    if (argc >= 2 && std::string(argv[1]) == "languages") return Languages(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "models") return parlivo::tools::ModelsCommand(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "translate") return parlivo::tools::TranslateCommand(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "chat") return parlivo::tools::ChatCommand(argc, argv);
    Options options;
    std::string error;
    // Asked for, help goes to stdout with exit code 0; after a bad command line the same text goes
    // to stderr with exit code 2.
    if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::cout << Usage << parlivo::tools::TranslateUsage << parlivo::tools::ModelsUsage << parlivo::tools::ChatUsage;
        return 0;
    }
    if (!Parse(argc, argv, options, error)) {
        std::cerr << "parlivo-speech: " << error << "\n" << Usage << parlivo::tools::TranslateUsage << parlivo::tools::ModelsUsage
                  << parlivo::tools::ChatUsage;
        return 2;
    }
    return options.command == "recognize" ? Recognize(options) : Synthesize(options);
}

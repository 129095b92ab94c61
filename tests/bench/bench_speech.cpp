// Offline speech engine speed, side by side with the command-line tools on the same input:
// recognition of goforward.raw (real-time factor, and the delay of the final result after
// the end of speech when audio arrives in real time), translation per sentence through the
// persistent apertium pipeline against one `apertium` command per sentence, and synthesis
// speed against real time.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <sndfile.h>

#include "platform/engine/Log.h"
#include "platform/speech/ApertiumPipeline.h"
#include "platform/speech/CloudSpeech.h"
#include "platform/speech/SpeechEngine.h"
#include "support/CloudSpeechStandIn.h"

// posix_spawnp takes the child's environment explicitly; passing this one gives the command-line
// tools the same settings as the benchmark.
extern char** environ;

using namespace parlivo::platform;
using namespace parlivo::platform::speech;

namespace {

// Headerless 16 kHz, 16-bit mono samples, so its length follows from the byte count alone: 32000
// bytes are one second.
const char* GoForward = "/usr/share/pocketsphinx/test/data/goforward.raw";

// The translation and synthesis benchmarks cycle through this list with a running index modulo its
// size, so persistent and per-command variants see the same mix. The synthesis benchmark puts the
// text into SSML as it stands, so a sentence added here must not contain markup characters such as
// & or <.
const std::vector<std::string> Sentences = {
    "Go forward ten meters.",
    "The meeting starts at nine in the morning.",
    "Could you send me the report before Friday?",
    "We need two more chairs in the small room.",
    "Thank you for coming today.",
    "The train to the airport leaves every twenty minutes.",
};

// A file that cannot be opened gives an empty vector, which the callers take as the test data not
// being installed.
std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Runs a command with input on stdin and returns what it printed.
std::string RunWithInput(const std::vector<std::string>& argv, const std::string& input) {
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child. If it inherited the write end
    // of its own stdin, it would never see the end of its input.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Duplicating onto 0 and 1 clears close-on-exec on the copies, so just these two ends survive
    // into the command.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // argv holds the strings and must outlive the spawn; args merely points into them and needs
    // the closing null.
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends right after the spawn. While it still held out[1], the
    // read loop below would never reach end of file, even after the command had exited.
    close(in[0]);
    close(out[1]);
    // posix_spawnp returns the error number itself. With no child there is nothing to wait for, so
    // the two remaining ends are closed and the result is empty, as it is for a command that
    // prints nothing.
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return "";
    }
    if (write(in[1], input.data(), input.size()) < 0) {
    }
    // Closing stdin is what tells the command its input is complete; it has to happen before
    // reading until end of file, since a filter may hold back output until then.
    close(in[1]);
    std::string result;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status;
    // Reaps the child, so repeated iterations leave no zombies. The exit status is not passed on;
    // callers judge by the output.
    waitpid(pid, &status, 0);
    return result;
}

void BM_TranslatePersistentPipeline(benchmark::State& state) {
    auto started = ApertiumPipeline::Start("eng-spa");
    if (!started) {
        state.SkipWithError("apertium eng-spa is not installed");
        return;
    }
    // started wraps the pipeline pointer, hence the two levels: this reference removes the first
    // and the arrow below the second.
    auto& pipeline = *started;
    pipeline->Translate("Warm up."); // the first request loads the stages
    std::size_t i = 0;
    for (auto _ : state) {
        auto out = pipeline->Translate(Sentences[i++ % Sentences.size()]);
        if (!out || out->empty()) state.SkipWithError("no translation");
        benchmark::DoNotOptimize(out);
    }
    // kIsRate divides the count by the measured time: 200 iterations in 4 s show as 50 sentences
    // per second.
    state.counters["sentences_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// The translating is done outside this thread, whose CPU time would miss it, so wall time drives
// both the iteration count and the rate.
BENCHMARK(BM_TranslatePersistentPipeline)->Unit(benchmark::kMillisecond)->UseRealTime();

// English to Portuguese through Spanish: what the second pair adds per sentence, against
// BM_TranslatePersistentPipeline (English to Spanish alone).
void BM_TranslateThroughPivot(benchmark::State& state) {
    auto chain = ApertiumPipeline::PivotModesFor("en-US", "pt-PT");
    // Exactly two modes are needed, one into the pivot language and one out of it; a direct pair
    // or no route at all skips the benchmark.
    if (chain.size() != 2) {
        state.SkipWithError("apertium eng-spa and es-pt are not installed");
        return;
    }
    auto first = ApertiumPipeline::Start(chain[0]);
    auto second = ApertiumPipeline::Start(chain[1]);
    if (!first || !second) {
        state.SkipWithError("the pivot pipelines did not start");
        return;
    }
    (*first)->Translate("Warm up.");
    (*second)->Translate("Calentamiento.");
    // Both stages have been warmed up by now, each with a phrase in its own source language, so
    // the first measured sentence pays no loading cost.
    std::size_t i = 0;
    for (auto _ : state) {
        auto mid = (*first)->Translate(Sentences[i++ % Sentences.size()]);
        // A failed first step becomes an empty result here, so one check below covers both stages.
        auto out = mid ? (*second)->Translate(*mid) : std::nullopt;
        if (!out || out->empty()) state.SkipWithError("no translation");
        benchmark::DoNotOptimize(out);
    }
    state.counters["sentences_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TranslateThroughPivot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TranslateOneApertiumCommandPerSentence(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        // Every iteration pays for process start and loading, which is the cost the persistent
        // pipeline is compared with. The -u option leaves unknown words unmarked.
        auto out = RunWithInput({"apertium", "-u", "eng-spa"}, Sentences[i++ % Sentences.size()]);
        if (out.empty()) state.SkipWithError("apertium gave nothing");
        benchmark::DoNotOptimize(out);
    }
    state.counters["sentences_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Fixed at 30 iterations, five passes over the six sentences, because each one starts a complete
// command.
BENCHMARK(BM_TranslateOneApertiumCommandPerSentence)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

// What the recognizer's handlers hand to the waiting benchmark. Every field is read and written
// under mutex. The condition variable is signalled for ended alone, so a waiter must wait for
// ended and then look at final.
struct Outcome {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    bool final = false;
    std::chrono::steady_clock::time_point finalAt;
    std::uint64_t speechEndTicks = 0;
};

std::shared_ptr<TranslationRecognizer> Recognizer(const std::shared_ptr<PushAudioInputStream>& stream, Outcome& outcome) {
    auto config = SpeechTranslationConfig::FromSubscription("", "offline");
    config->SetSpeechRecognitionLanguage("en-US");
    config->AddTargetLanguage("es-ES");
    auto recognizer = TranslationRecognizer::FromConfig(config, AudioConfig::FromStreamInput(stream));
    recognizer->Recognized.Add([&outcome](const TranslationRecognitionEventArgs& e) {
        std::lock_guard lock(outcome.mutex);
        // The first final result is kept. Later ones would otherwise move finalAt and the end of
        // speech away from the utterance being timed.
        if (outcome.final) return;
        outcome.final = true;
        outcome.finalAt = std::chrono::steady_clock::now();
        outcome.speechEndTicks = e.Result.OffsetInTicks + e.Result.DurationInTicks;
    });
    // Cancellation serves as the end marker: the benchmarks close the stream and then wait for
    // this event, whether or not a final result came first.
    recognizer->Canceled.Add([&outcome](const TranslationRecognitionCanceledEventArgs&) {
        std::lock_guard lock(outcome.mutex);
        outcome.ended = true;
        outcome.cv.notify_all();
    });
    return recognizer;
}

// Audio pushed as fast as the engine takes it: processing time over audio time.
void BM_RecognizeGoForwardFast(benchmark::State& state) {
    auto pcm = ReadBytes(GoForward);
    if (pcm.empty()) {
        state.SkipWithError("pocketsphinx-testdata is not installed");
        return;
    }
    // 16000 samples of two bytes make 32000 bytes per second, so 80000 bytes are 2.5 s.
    double audioSeconds = pcm.size() / 32000.0;
    for (auto _ : state) {
        auto stream = AudioInputStream::CreatePushStream();
        // Must be declared before the recognizer, whose handlers keep a reference to it: locals
        // are destroyed in reverse, so the recognizer goes first.
        Outcome outcome;
        auto recognizer = Recognizer(stream, outcome);
        // Model loading is set-up, not recognition.
        state.PauseTiming();
        recognizer->StartContinuousRecognitionAsync();
        // Nothing signals that the model is ready, so a fixed pause gives it time to load while
        // the timer is stopped.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        state.ResumeTiming();
        stream->Write(pcm.data(), pcm.size());
        // Closing the stream marks the end of the audio. Without it the engine would go on
        // expecting more and the wait below would run into its 60 s limit.
        stream->Close();
        std::unique_lock lock(outcome.mutex);
        outcome.cv.wait_for(lock, std::chrono::seconds(60), [&] { return outcome.ended; });
        if (!outcome.final) state.SkipWithError("no final result");
        // Released before stopping, so that a handler still running during the stop can take the
        // mutex instead of blocking on it.
        lock.unlock();
        recognizer->StopContinuousRecognition();
    }
    // The inverted rate gives time over audio: five runs of 2.5 s make 12.5 s of audio, and 2.5 s
    // spent on them shows as 0.2.
    state.counters["realtime_factor"] =
        benchmark::Counter(audioSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RecognizeGoForwardFast)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Audio pushed in real time in 100 ms blocks: how long after the end of speech the final
// arrives. The end of speech is where the decoder's 0.5 s trailing-silence window began.
void BM_RecognizeGoForwardRealTimeFinalDelay(benchmark::State& state) {
    auto pcm = ReadBytes(GoForward);
    if (pcm.empty()) {
        state.SkipWithError("pocketsphinx-testdata is not installed");
        return;
    }
    double delayMs = 0;
    for (auto _ : state) {
        auto stream = AudioInputStream::CreatePushStream();
        Outcome outcome;
        auto recognizer = Recognizer(stream, outcome);
        recognizer->StartContinuousRecognitionAsync();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        auto start = std::chrono::steady_clock::now();
        // 3200 bytes are 1600 samples, or 100 ms. The last block may be shorter, which the min
        // below takes care of.
        for (std::size_t at = 0, block = 0; at < pcm.size(); at += 3200, ++block) {
            // Each block waits for its time counted from start, not for 100 ms after the previous
            // one, so the time spent in Write does not add up to a drift. Block 12 is due at 1.2
            // s.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * block));
            stream->Write(pcm.data() + at, std::min<std::size_t>(3200, pcm.size() - at));
        }
        stream->Close();
        std::unique_lock lock(outcome.mutex);
        outcome.cv.wait_for(lock, std::chrono::seconds(60), [&] { return outcome.ended; });
        if (!outcome.final) {
            state.SkipWithError("no final result");
            break;
        }
        // The reported end includes the decoder's trailing silence, which is taken off: 28,000,000
        // ticks are 2.8 s, so speech ended at 2.3 s.
        double speechEnd = outcome.speechEndTicks / 1e7 - 0.5;
        // Audio position and wall time can be set against each other because the first block is
        // sent at start and the rest on schedule. A final at 2.9 s for speech that ended at 2.3 s
        // is a delay of 600 ms.
        auto speechEndWall = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(speechEnd));
        delayMs += std::chrono::duration<double, std::milli>(outcome.finalAt - speechEndWall).count();
        lock.unlock();
        recognizer->StopContinuousRecognition();
    }
    // The mean over the iterations. The time column of this benchmark mostly shows the length of
    // the recording, so this counter is the figure to read.
    state.counters["final_after_speech_ms"] = delayMs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RecognizeGoForwardRealTimeFinalDelay)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The command-line peer on the same input (it loads its model every run, as a user runs it).
void BM_PocketsphinxContinuousCommand(benchmark::State& state) {
    auto pcm = ReadBytes(GoForward);
    std::string wav = "/tmp/parlivo-bench-goforward.wav";
    SF_INFO info{};
    // The raw samples get a WAV header with the format they already have; nothing is resampled or
    // converted.
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(wav.c_str(), SFM_WRITE, &info);
    if (!file || pcm.empty()) {
        state.SkipWithError("cannot prepare the input");
        return;
    }
    // libsndfile counts frames here, and one mono 16-bit frame is two bytes, hence the division.
    sf_writef_short(file, reinterpret_cast<const short*>(pcm.data()), static_cast<sf_count_t>(pcm.size() / 2));
    // Closing completes the header and writes out the data, so it must come before the command
    // reads the file.
    sf_close(file);
    for (auto _ : state) {
        auto out = RunWithInput({"pocketsphinx_continuous", "-infile", wav, "-logfn", "/dev/null", "-hmm",
                                 "/usr/share/pocketsphinx/model/en-us/en-us", "-lm", "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin",
                                 "-dict", "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict"},
                                "");
        benchmark::DoNotOptimize(out);
    }
    // The same ratio as in BM_RecognizeGoForwardFast, time over audio, but with process start and
    // model loading inside the time, so the two are not like for like.
    state.counters["realtime_factor_with_model_load"] = benchmark::Counter(
        pcm.size() / 32000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    std::remove(wav.c_str());
}
BENCHMARK(BM_PocketsphinxContinuousCommand)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Keeps no audio, just its size: the length of the speech follows from the byte count and the
// output format. Returning the full size reports every block as consumed.
class Counter final : public PushAudioOutputStreamCallback {
public:
    std::uint32_t Write(std::span<const std::uint8_t> data) override {
        bytes += data.size();
        return static_cast<std::uint32_t>(data.size());
    }
    // Atomic, so the benchmark can reset and read the total whichever thread delivers the audio.
    std::atomic<std::uint64_t> bytes{0};
};

void BM_SynthesizeSentence(benchmark::State& state) {
    auto config = SpeechConfig::FromSubscription("", "offline");
    // The format is tied to the 48000 in the counter below: 24000 samples of two bytes per second.
    // Changing one means changing the other.
    config->SetSpeechSynthesisOutputFormat(SpeechSynthesisOutputFormat::Raw24Khz16BitMonoPcm);
    auto counter = std::make_shared<Counter>();
    auto synthesizer = SpeechSynthesizer::FromConfig(config, AudioConfig::FromStreamOutput(AudioOutputStream::CreatePushStream(counter)));
    auto ssml = [](const std::string& text) {
        return "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'><voice name='en-US-JennyNeural'>"
               "<prosody rate='1%' volume='x-loud'>" + text + "</prosody></voice></speak>";
    };
    synthesizer->SpeakSsml(ssml("Warm up."));
    // The warm-up sentence has been counted too; without this reset its audio would be credited to
    // the measured time.
    counter->bytes = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        auto result = synthesizer->SpeakSsml(ssml(Sentences[i++ % Sentences.size()]));
        if (result.Reason != ResultReason::SynthesizingAudioCompleted) state.SkipWithError("synthesis failed");
    }
    // Seconds of speech produced per second of work: 960000 bytes are 20 s of audio, and if they
    // took 0.5 s the result is 40. Higher is faster here, unlike the recognition factors.
    state.counters["times_realtime"] = benchmark::Counter(counter->bytes / 48000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SynthesizeSentence)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EspeakCommand(benchmark::State& state) {
    std::size_t i = 0;
    double seconds = 0;
    for (auto _ : state) {
        std::string wav = "/tmp/parlivo-bench-espeak.wav";
        // The audio goes to the file, so the returned output is not used; the length is read back
        // from the WAV header.
        RunWithInput({"espeak-ng", "-v", "en-us", "-w", wav, Sentences[i++ % Sentences.size()]}, "");
        SF_INFO info{};
        if (SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info)) {
            seconds += static_cast<double>(info.frames) / info.samplerate;
            sf_close(f);
        }
        // Removed after each run, so a run that writes no file adds nothing instead of counting
        // the previous sentence again.
        std::remove(wav.c_str());
    }
    state.counters["times_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EspeakCommand)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

} // namespace

// Written out instead of using BENCHMARK_MAIN so that logging to stderr is switched off before
// anything runs. Benchmarks register themselves during static initialization, which is why the one
// defined below this function is run as well.
int main(int argc, char** argv) {
    Log::SetStderr(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The cloud engine against the loopback stand-in: what one 100 ms audio message costs the
// thread that pushes it (the main thread in the app); framing, sending and the server's
// answers run on the engine's own thread. CPU time is this thread's.
void BM_CloudPushPer100msMessage(benchmark::State& state) {
    nlohmann::json utterances = nlohmann::json::array();
    // 2000 utterances of 500 ms script 1000 s of audio, twice the 500 s that the 5000 iterations
    // push, so the script does not run out. Raising the iterations beyond 10000 needs more
    // utterances.
    for (int i = 0; i < 2000; ++i) {
        utterances.push_back(nlohmann::json::parse(
            R"({"audioMs": 500, "partials": ["par", "parti"], "text": "Sentence.", "translations": {"de": "Satz."}})"));
    }
    nlohmann::json turn = nlohmann::json::object();
    turn["utterances"] = utterances;
    nlohmann::json script = nlohmann::json::object();
    script["turns"] = nlohmann::json::array({turn});
    parlivo::test::CloudSpeechStandIn standIn(script);
    CloudOptions options;
    options.Endpoint = standIn.Endpoint();
    // These options apply beyond this function, so they are set before the recognizer is created
    // and put back to the defaults at the end.
    SetCloudOptions(options);
    auto config = SpeechTranslationConfig::FromSubscription("0123456789abcdef0123456789abcdef", "westeurope");
    config->SetSpeechRecognitionLanguage("en-US");
    config->AddTargetLanguage("de-DE");
    auto stream = AudioInputStream::CreatePushStream();
    auto recognizer = TranslationRecognizer::FromConfig(config, AudioConfig::FromStreamInput(stream));
    // Counted on the engine's thread and polled from this one, hence atomic.
    std::atomic<int> finals{0};
    recognizer->Recognized.Add([&](const TranslationRecognitionEventArgs&) { ++finals; });
    recognizer->StartContinuousRecognitionAsync();
    // 100 ms of 16 kHz, 16-bit silence. The recognized text comes from the script, so the content
    // of the samples does not matter.
    std::vector<std::uint8_t> chunk(3200, 0);
    for (auto _ : state) {
        stream->Write(chunk);
        benchmark::ClobberMemory();
    }
    // Outside the timing: the engine works through all of it (one final per 500 ms).
    auto expected = static_cast<int>(state.iterations() / 5);
    // The wait is bounded, so missing finals end the run after 30 s and show up as a gap between
    // the two counters instead of a hang.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (finals.load() < expected && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    recognizer->StopContinuousRecognition();
    state.counters["finals"] = finals.load();
    state.counters["expected"] = expected;
    SetCloudOptions({});
}
// The count is fixed because the script above is sized for it.
BENCHMARK(BM_CloudPushPer100msMessage)->Unit(benchmark::kMicrosecond)->Iterations(5000);

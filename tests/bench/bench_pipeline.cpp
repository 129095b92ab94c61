// The whole speech pipeline on recorded speech (the LibriVox files of pocketsphinx-testdata):
//  - PipelineRealTimeFactor: `parlivo transcribe` on each file, wall time / audio time;
//  - UtteranceToLine: the microphone in real time through the app's controller, the time
//    from the end of each utterance in the audio to its final line.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sndfile.h>
#include <sys/wait.h>

#include "app/AppOptions.h"
#include "app/Startup.h"
#include "platform/engine/Log.h"
#include "platform/engine/MainThreadDispatcher.h"
#include "platform/engine/Player.h"
#include "platform/speech/TranslationRecognizer.h"
#include "platform/store/Profile.h"
#include "speech/MainController.h"
#include "speech/Recognizer.h"
#include "speech/Translate.h"

namespace fs = std::filesystem;
using namespace parlivo;

namespace {

// The recordings come from an installed test-data package. Files() throws a filesystem error when
// this directory does not exist, so these benchmarks need the package in place.
const fs::path LibriVox = "/usr/share/pocketsphinx/test/data/librivox";

// Directory iteration has no defined order; sorting makes each run take the recordings in the same
// sequence.
std::vector<fs::path> Files() {
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(LibriVox)) {
        if (e.path().extension() == ".wav") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Length from the header alone, without decoding: 160000 frames at 16000 Hz give 10 s. A file that
// cannot be opened counts as 0 s.
double Seconds(const fs::path& wav) {
    SF_INFO info{};
    SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
    if (!f) return 0;
    sf_close(f);
    return double(info.frames) / info.samplerate;
}

// Follows the link to the running benchmark's own binary, so parlivo is looked up beside it
// whatever the working directory is.
fs::path BinDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

void PipelineRealTimeFactor(benchmark::State& state) {
    auto files = Files();
    double audio = 0, wall = 0;
    auto profile = fs::temp_directory_path() / "parlivo-bench-pipeline";
    for (auto _ : state) {
        for (auto& file : files) {
            // Each file starts from an empty profile, so nothing stored for the previous one
            // carries over. The removal stays ahead of the clock.
            fs::remove_all(profile);
            std::string command = (BinDir() / "parlivo").string() + " transcribe --profile " + profile.string() +
                                  " --engine offline --pair en-US,es-ES " + file.string() + " >/dev/null 2>&1";
            auto start = std::chrono::steady_clock::now();
            int status = std::system(command.c_str());
            // The time covers the whole command, from process start to exit, so loading and
            // shutdown count as well as recognition.
            wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            audio += Seconds(file);
            // std::system returns a wait status, not an exit code: a run ended by a signal fails
            // the first test, a non-zero exit the second.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("parlivo transcribe failed");
        }
    }
    fs::remove_all(profile);
    state.counters["audio_s"] = audio / state.iterations();
    // Total over total, so long files weigh more than short ones: 30 s of work on 120 s of audio
    // gives 0.25, and below 1 is faster than real time.
    state.counters["real_time_factor"] = wall / audio;
}
BENCHMARK(PipelineRealTimeFactor)->Iterations(1)->Unit(benchmark::kSecond);

void UtteranceToLine(benchmark::State& state) {
    platform::Log::SetStderr(false);
    auto dir = fs::temp_directory_path() / "parlivo-bench-latency";
    std::vector<double> latencies;
    for (auto _ : state) {
        for (auto& file : Files()) {
            fs::remove_all(dir);
            // Declared before the player so that it is destroyed after it, the same order the
            // audio benchmark's Session keeps explicitly.
            auto profile = platform::store::Profile::Open(dir);
            platform::engine::Player player;
            app::AppOptions options;
            options.mic = file.string();
            options.micRealtime = true;
            options.speaker = "none";
            options.engine = "offline";
            if (auto configured = app::ConfigureServices(options); !configured) {
                state.SkipWithError(configured.ErrorText().c_str());
                return;
            }
            platform::engine::MainThreadDispatcher::Instance();
            app::BuildAppObject();
            auto* controller = speech::MainController::Instance();
            auto* translate = controller->GetComponent<speech::Translate>();
            controller->Init();

            // Audio time of each utterance's end, from the engine; wall time of each line.
            std::mutex mutex;
            // Both lists hold seconds since start and are matched by index, so entry i of each
            // must belong to the same utterance. The mutex guards them, as the handlers need not
            // run on this thread.
            std::vector<double> ends;
            std::vector<double> lines;
            std::chrono::steady_clock::time_point start;
            controller->OnTranslation.Add([&](const speech::TranslateResult& r) {
                // Interim results also arrive here; only final ones make a line.
                if (r.RecognizerType != speech::RecognizerType::Recognized) return;
                std::lock_guard lock(mutex);
                lines.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            });
            controller->StartRecordData(data::TranslationType::MEETING_TRANSLATION);
            controller->StratRecognitionBilingual(data::LanguageType::English, data::LanguageType::Spanish);
            bool hooked = false;
            double length = Seconds(file);
            // The service recognizer may not exist yet when recognition is requested, so this
            // polls every 10 ms until it appears, hooks it once, and takes that moment as the zero
            // of the audio.
            player.Every(0.01, [&] {
                if (!hooked && !translate->Recognizers().empty()) {
                    if (auto service = translate->Recognizers()[0]->ServiceRecognizer()) {
                        hooked = true;
                        start = std::chrono::steady_clock::now();
                        service->Recognized.Add([&](const platform::speech::TranslationRecognitionEventArgs& e) {
                            std::lock_guard lock(mutex);
                            // Ticks are 100 ns: an offset of 12,000,000 plus a duration of
                            // 23,000,000 ends at 3.5 s.
                            ends.push_back(double(e.Result.OffsetInTicks + e.Result.DurationInTicks) / 1e7);
                        });
                    }
                }
                // Two seconds past the end of the audio leave room for the last line: a 20 s file
                // is closed after 22 s.
                if (hooked && std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >
                                  length + 2.0) {
                    controller->CloseCurrentTranslate();
                    player.Quit();
                }
            });
            player.Run();
            std::lock_guard lock(mutex);
            // Entries without a partner are left out: five ends and four lines give four
            // latencies.
            for (std::size_t i = 0; i < std::min(ends.size(), lines.size()); ++i) {
                latencies.push_back(lines[i] - ends[i]);
            }
        }
    }
    fs::remove_all(dir);
    if (latencies.empty()) {
        state.SkipWithError("no final results");
        return;
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["utterances"] = double(latencies.size());
    // With an even count this is the upper of the two middle values: index 2 of four.
    state.counters["median_ms"] = 1000 * latencies[latencies.size() / 2];
    state.counters["max_ms"] = 1000 * latencies.back();
}
// The audio plays in real time, so one pass already lasts the length of all files plus two seconds
// for each.
BENCHMARK(UtteranceToLine)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();

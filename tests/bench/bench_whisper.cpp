// Whisper recognition speed and transcripts of one model folder over WAV files (16 kHz mono):
// the encoder on one 30 s window and on the trimmed window, the decoder, the real-time
// factor of whole recordings, the peak resident memory, and each transcript with the
// encoder trimmed and on the full window.
//
//   bench_whisper MODEL_DIR FILE.wav... [--threads N] [--language en] [--repeat N]
//                 [--json OUT.json] [--dump DIR]
//
// A plain program rather than Google Benchmark: the figures that matter are one-shot
// (a whole recording, the peak memory of the process) and the output has to carry the
// transcripts, which tests/bench/whisper-peers.sh compares with the peers' and with the
// references. --dump writes, per file, the log-mel [bins, 3000], the full-window encoder
// output [1500, d_model] (float32, little-endian) and the tokens, for the intermediate
// tensor comparison of whisper_peers.py --check.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "platform/neural/Kernels.h"
#include "platform/neural/Whisper.h"

namespace fs = std::filesystem;
using namespace parlivo::platform::neural;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int FullWindowFrames = 3000;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The peak resident memory of this program. Linux's VmHWM belongs to the address space
// made at exec; getrusage's ru_maxrss also keeps the peak of the process before exec, the
// copy of a parent forked from (a Python harness with torch loaded is a gigabyte).
double PeakRssMiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0; // in kB
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0; // kilobytes on Linux
}

bool ReadWav(const fs::path& path, std::vector<float>& samples, std::string& error) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        error = path.string() + ": " + sf_strerror(nullptr);
        return false;
    }
    if (info.samplerate != 16000 || info.channels != 1) {
        sf_close(file);
        error = path.string() + ": needs 16 kHz mono";
        return false;
    }
    samples.resize(static_cast<std::size_t>(info.frames));
    sf_count_t read = sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    samples.resize(static_cast<std::size_t>(std::max<sf_count_t>(read, 0)));
    return true;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The median of repeat runs of the encoder on the first frames of a mel, after one warm-up.
double TimeEncoder(const WhisperModel& model, const std::vector<float>& mel, int frames, int repeat) {
    (void)model.Encode(mel, frames);
    std::vector<double> runs;
    for (int i = 0; i < repeat; ++i) {
        auto start = Clock::now();
        auto encoded = model.Encode(mel, frames);
        runs.push_back(Since(start));
        if (encoded.States.empty()) std::abort();
    }
    return Median(runs);
}

void WriteFloats(const fs::path& path, const std::vector<float>& values) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(float)));
}

int Usage() {
    std::cerr << "usage: bench_whisper MODEL_DIR FILE.wav... [--threads N] [--language CODE] [--repeat N] "
                 "[--json OUT] [--dump DIR]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    fs::path modelDir, jsonPath, dumpDir;
    std::vector<fs::path> files;
    int threads = 2, repeat = 3;
    std::string language = "en";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--threads") threads = std::atoi(value().c_str());
        else if (arg == "--language") language = value();
        else if (arg == "--repeat") repeat = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--json") jsonPath = value();
        else if (arg == "--dump") dumpDir = value();
        else if (arg.rfind("--", 0) == 0) return Usage();
        else if (modelDir.empty()) modelDir = arg;
        else files.emplace_back(arg);
    }
    if (modelDir.empty() || files.empty() || threads < 1) return Usage();
    SetThreads(threads);

    std::vector<std::vector<float>> audio(files.size());
    double audioSeconds = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string error;
        if (!ReadWav(files[i], audio[i], error)) {
            std::cerr << error << "\n";
            return 1;
        }
        audioSeconds += audio[i].size() / 16000.0;
    }

    auto loadStart = Clock::now();
    auto loaded = WhisperModel::Load(modelDir);
    if (!loaded) {
        std::cerr << modelDir.string() << ": " << loaded.error().text << "\n";
        return 1;
    }
    auto& model = *loaded;
    const double loadSeconds = Since(loadStart);

    WhisperOptions trimmed;
    trimmed.Language = language;
    WhisperOptions full = trimmed;
    trimmed.TrimEncoder = true; // measured whatever the model would choose
    full.TrimEncoder = false;

    // The encoder alone, on the first recording's mel.
    auto mel = model->Mel(audio[0]);
    const int trimmedFrames = model->TrimmedFrames(audio[0].size());
    const double encodeFull = TimeEncoder(*model, mel, FullWindowFrames, repeat);
    const double encodeTrimmed = TimeEncoder(*model, mel, trimmedFrames, repeat);
    std::vector<double> melRuns;
    for (int i = 0; i < repeat; ++i) {
        auto start = Clock::now();
        auto m = model->Mel(audio[0]);
        melRuns.push_back(Since(start));
    }
    const double melSeconds = Median(melRuns);

    // Whole recordings, as the app runs them (trimmed), then on the full window. The first
    // recording once beforehand so that page faults of the weights are not in the figures.
    (void)model->Transcribe(audio[0], trimmed);
    nlohmann::json results = nlohmann::json::array();
    double wallTrimmed = 0, wallFull = 0, decodeTrimmed = 0, decodeFull = 0;
    int differing = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto start = Clock::now();
        WhisperResult a = model->Transcribe(audio[i], trimmed);
        double wallA = Since(start);
        start = Clock::now();
        WhisperResult b = model->Transcribe(audio[i], full);
        double wallB = Since(start);
        wallTrimmed += wallA;
        wallFull += wallB;
        decodeTrimmed += a.DecodeSeconds;
        decodeFull += b.DecodeSeconds;
        if (a.Text != b.Text) ++differing;
        results.push_back({{"file", files[i].filename().string()},
                           {"seconds", audio[i].size() / 16000.0},
                           {"text", a.Text},
                           {"text_full", b.Text},
                           {"tokens", a.Tokens},
                           {"tokens_full", b.Tokens},
                           {"encoder_frames", a.EncoderFrames},
                           {"temperature", a.Temperature},
                           {"temperature_full", b.Temperature},
                           {"encode_s", a.EncodeSeconds},
                           {"decode_s", a.DecodeSeconds},
                           {"wall_s", wallA},
                           {"encode_full_s", b.EncodeSeconds},
                           {"decode_full_s", b.DecodeSeconds},
                           {"wall_full_s", wallB}});
        if (!dumpDir.empty()) {
            fs::create_directories(dumpDir);
            auto stem = files[i].stem().string();
            auto m = model->Mel(audio[i]);
            WriteFloats(dumpDir / (stem + ".mel.f32"), m);
            WriteFloats(dumpDir / (stem + ".encoder.f32"), model->Encode(m, FullWindowFrames).States);
        }
    }
    const double peakRss = PeakRssMiB();

    const auto& c = model->Config();
    nlohmann::json report = {{"engine", "parlivo"},
                             {"model", modelDir.string()},
                             {"d_model", c.DModel},
                             {"threads", threads},
                             {"load_s", loadSeconds},
                             {"mel_s", melSeconds},
                             {"encode_30s_window_s", encodeFull},
                             {"encode_trimmed_window_s", encodeTrimmed},
                             {"trimmed_frames", trimmedFrames},
                             {"audio_s", audioSeconds},
                             {"wall_s", wallTrimmed},
                             {"wall_full_s", wallFull},
                             {"decode_s", decodeTrimmed},
                             {"decode_full_s", decodeFull},
                             {"rtf", wallTrimmed / audioSeconds},
                             {"rtf_full", wallFull / audioSeconds},
                             {"trim_differences", differing},
                             {"peak_rss_mib", peakRss},
                             {"files", results}};

    std::printf("model %s, d_model %d, %d threads, loaded in %.2f s\n", modelDir.c_str(), c.DModel, threads, loadSeconds);
    std::printf("log-mel of 30 s            %8.3f s\n", melSeconds);
    std::printf("encoder, 30 s window       %8.3f s (3000 frames)\n", encodeFull);
    std::printf("encoder, trimmed window    %8.3f s (%d frames)\n", encodeTrimmed, trimmedFrames);
    std::printf("audio                      %8.2f s in %zu files\n", audioSeconds, files.size());
    std::printf("trimmed: wall %.3f s, decode %.3f s, real-time factor %.3f\n", wallTrimmed, decodeTrimmed,
                wallTrimmed / audioSeconds);
    std::printf("full:    wall %.3f s, decode %.3f s, real-time factor %.3f\n", wallFull, decodeFull,
                wallFull / audioSeconds);
    std::printf("peak RSS %.1f MiB; transcripts that differ between trimmed and full: %d\n\n", peakRss, differing);
    std::printf("| file | s | trimmed | full window |\n|---|---|---|---|\n");
    for (auto& r : results) {
        std::printf("| %s | %.2f | %s | %s |\n", r["file"].get<std::string>().c_str(), r["seconds"].get<double>(),
                    r["text"].get<std::string>().c_str(),
                    r["text"] == r["text_full"] ? "(same)" : r["text_full"].get<std::string>().c_str());
    }
    if (!jsonPath.empty()) {
        std::ofstream out(jsonPath);
        out << report.dump(1) << "\n";
        if (!out) {
            std::cerr << jsonPath.string() << ": cannot write\n";
            return 1;
        }
    } else {
        std::printf("\n%s\n", report.dump().c_str());
    }
    return 0;
}

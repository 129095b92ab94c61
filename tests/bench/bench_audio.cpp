// Microphone capture and recording costs: MP3 encoding speed, the per-frame work of the
// recorder at 16 kHz, and the resident memory a long session adds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

#include "platform/audio/AudioRegistry.h"
#include "platform/audio/Mp3Encoder.h"
#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "platform/engine/SceneObject.h"
#include "platform/store/Profile.h"
#include "speech/MicrophoneRecord.h"

using namespace parlivo;
using platform::audio::HostAudioBridge;

namespace {

// Speech-like test signal: voiced stretches (a few harmonics with noise, changing pitch
// and level) separated by pauses, so the encoder and the detection see varied material.
class SyntheticVoice {
public:
    std::vector<float> Next(std::size_t n) {
        std::vector<float> out(n);
        for (auto& s : out) {
            if (_left == 0) {
                _voiced = !_voiced;
                _left = std::size_t(16000 * (_voiced ? 0.4 + _u(_rng) * 2.0 : 0.2 + _u(_rng) * 1.0));
                _pitch = 90.0 + _u(_rng) * 160.0;
                _level = 0.05 + _u(_rng) * 0.4;
            }
            --_left;
            _phase += 2 * M_PI * _pitch / 16000.0;
            double v = 0.002 * (_u(_rng) - 0.5);
            if (_voiced) {
                v += _level * (0.6 * std::sin(_phase) + 0.3 * std::sin(2 * _phase) + 0.15 * std::sin(3 * _phase) +
                               0.1 * (_u(_rng) - 0.5));
            }
            s = float(v);
        }
        return out;
    }

private:
    std::mt19937 _rng{7};
    std::uniform_real_distribution<double> _u{0.0, 1.0};
    std::size_t _left = 0;
    bool _voiced = true;
    double _pitch = 120, _level = 0.2, _phase = 0;
};

class SyntheticBridge final : public HostAudioBridge {
public:
    std::size_t perRead = 267; // a 60 fps frame of 16 kHz audio
    void startRecording() override {}
    void stopRecording() override {}
    std::vector<float> readData() override { return _voice.Next(perRead); }
    std::string Describe() const override { return "synthetic"; }

private:
    SyntheticVoice _voice;
};

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double ResidentMB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Session {
    std::filesystem::path dir;
    std::unique_ptr<platform::store::Profile> profile;
    std::unique_ptr<platform::engine::Player> player;
    speech::MicrophoneRecord* mic = nullptr;

    explicit Session(std::size_t perRead) {
        platform::Log::SetStderr(false);
        dir = std::filesystem::temp_directory_path() / ("parlivo-bench-" + std::to_string(::getpid()));
        profile = platform::store::Profile::Open(dir);
        player = std::make_unique<platform::engine::Player>(platform::engine::Player::Options{true, 60});
        platform::audio::AudioRegistry::RegisterMicrophone("synthetic", [perRead](const auto&) {
            auto bridge = std::make_unique<SyntheticBridge>();
            bridge->perRead = perRead;
            return bridge;
        });
        (void)platform::audio::AudioRegistry::Configure("synthetic", true, "none");
        mic = &platform::engine::SceneObject::Create("mic")->AddComponent<speech::MicrophoneRecord>();
        mic->OnChunkReady.Add([](const speech::AudioChunk& c) { benchmark::DoNotOptimize(c.Data.data()); });
        mic->InitDevice();
        mic->StartRecord();
    }
    ~Session() {
        player.reset();
        profile.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// MP3 encoding in 100 ms pieces, as the recorder feeds it.
void BM_Mp3Encoding(benchmark::State& state) {
    SyntheticVoice voice;
    auto audio = voice.Next(16000 * 60);
    double cpu = 0;
    for (auto _ : state) {
        double start = CpuSeconds();
        platform::audio::Mp3Encoder encoder(16000, 1);
        std::vector<std::uint8_t> out;
        for (std::size_t at = 0; at < audio.size(); at += 1600) {
            encoder.Encode(std::span<const float>(audio).subspan(at, 1600), out);
        }
        encoder.Flush(out);
        benchmark::DoNotOptimize(out.data());
        cpu += CpuSeconds() - start;
    }
    state.counters["x_realtime"] = 60.0 * double(state.iterations()) / cpu;
}
BENCHMARK(BM_Mp3Encoding)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The recorder's per-frame step (read, chunk cutting, detection over a full 30 s window,
// and the MP3 encoding of each chunk) at 60 frames per second of 16 kHz audio.
void BM_CaptureFrame(benchmark::State& state) {
    Session session(267);
    // Fill the detection window first, so every detection looks at 30 s.
    for (int i = 0; i < 60 * 31; ++i) session.player->StepFrame();
    double cpu = 0;
    std::int64_t frames = 0;
    for (auto _ : state) {
        double start = CpuSeconds();
        session.player->StepFrame();
        cpu += CpuSeconds() - start;
        ++frames;
    }
    double audioSeconds = double(frames) * 267.0 / 16000.0;
    state.counters["core_percent"] = 100.0 * cpu / audioSeconds;
}
BENCHMARK(BM_CaptureFrame)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->Iterations(60 * 120);

// A two-hour session, fed half a second per frame: the resident memory it adds.
void BM_TwoHourSessionMemory(benchmark::State& state) {
    for (auto _ : state) {
        Session session(8000);
        double before = ResidentMB();
        double peak = before;
        const int frames = 2 * 3600 * 2;
        for (int i = 0; i < frames; ++i) {
            session.player->StepFrame(0.5);
            if (i % 600 == 0) peak = std::max(peak, ResidentMB());
        }
        peak = std::max(peak, ResidentMB());
        state.counters["recorded_s"] = double(session.mic->RecordedSamples()) / 16000.0;
        state.counters["rss_growth_MB"] = peak - before;
        auto name = session.mic->SaveRecording();
        state.counters["file_MB"] =
            double(std::filesystem::file_size(session.profile->DataDir() / name)) / (1024.0 * 1024.0);
    }
}
BENCHMARK(BM_TwoHourSessionMemory)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();

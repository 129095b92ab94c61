/*
 * Turns audio samples into a log-mel matrix laid out as [melBins, frames]. The constructor
 * prepares what every spectrogram needs: the window, the mel filters and an FFT plan. Compute then
 * pads the signal, takes the power spectrum frame by frame, weights it with the filters and
 * compresses the result. It reads the members without changing them and works in buffers of its
 * own. Making and destroying plans goes through one process-wide mutex, while executing them does
 * not.
 */
#include "platform/neural/LogMel.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fftw3.h>

namespace parlivo::platform::neural {
namespace {

// FFTW's planner is not thread-safe; executing a plan on new arrays is.
std::mutex& PlannerMutex() {
    static std::mutex m;
    return m;
}

// 500 Hz gives 7.5 mel and 1000 Hz gives 15, where both branches meet; 6400 Hz gives 15 + 27 = 42.
double HzToMel(double hz) {
    // Linear below 1 kHz, logarithmic above (Slaney's Auditory Toolbox).
    constexpr double minLogHz = 1000.0, fSp = 200.0 / 3, minLogMel = minLogHz / fSp;
    const double logStep = std::log(6.4) / 27.0;
    return hz >= minLogHz ? minLogMel + std::log(hz / minLogHz) / logStep : hz / fSp;
}

double MelToHz(double mel) {
    constexpr double minLogHz = 1000.0, fSp = 200.0 / 3, minLogMel = minLogHz / fSp;
    const double logStep = std::log(6.4) / 27.0;
    return mel >= minLogMel ? minLogHz * std::exp(logStep * (mel - minLogMel)) : fSp * mel;
}

} // namespace

// The edges are evenly spaced in mel, not in Hz, and neighbouring filters share them: filter m
// rises from edge m to m + 1 and falls to m + 2, hence melBins + 2 edges.
std::vector<float> SlaneyMelFilters(int melBins, int fftSize, int sampleRate) {
    const int bins = fftSize / 2 + 1;
    std::vector<double> fftFreqs(bins);
    for (int i = 0; i < bins; ++i) fftFreqs[i] = double(i) * sampleRate / fftSize;
    const double melMin = HzToMel(0.0), melMax = HzToMel(sampleRate / 2.0);
    std::vector<double> edges(melBins + 2);
    for (int i = 0; i < melBins + 2; ++i) edges[i] = MelToHz(melMin + (melMax - melMin) * i / (melBins + 1));
    std::vector<float> filters(std::size_t(melBins) * bins);
    for (int m = 0; m < melBins; ++m) {
        double lower = edges[m], centre = edges[m + 1], upper = edges[m + 2];
        double norm = 2.0 / (upper - lower); // each filter has unit area
        for (int i = 0; i < bins; ++i) {
            double rising = (fftFreqs[i] - lower) / (centre - lower);
            double falling = (upper - fftFreqs[i]) / (upper - centre);
            // The smaller of the two slopes forms the triangle, and the clamp zeroes FFT bins
            // outside it.
            double w = std::max(0.0, std::min(rising, falling));
            filters[std::size_t(m) * bins + i] = static_cast<float>(w * norm);
        }
    }
    return filters;
}

LogMel::LogMel(int melBins) : _melBins(melBins), _window(FftSize), _filters(SlaneyMelFilters(melBins, FftSize, SampleRate)) {
    for (int i = 0; i < FftSize; ++i) _window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / FftSize));
    std::lock_guard lock(PlannerMutex());
    float* in = fftwf_alloc_real(FftSize);
    fftwf_complex* out = fftwf_alloc_complex(FftSize / 2 + 1);
    // The arrays serve only the planning and are freed at once; Compute supplies its own from the
    // same allocators, which keeps the alignment the plan expects.
    _plan = fftwf_plan_dft_r2c_1d(FftSize, in, out, FFTW_ESTIMATE);
    fftwf_free(in);
    fftwf_free(out);
}

LogMel::~LogMel() {
    std::lock_guard lock(PlannerMutex());
    fftwf_destroy_plan(static_cast<fftwf_plan>(_plan));
}

std::vector<float> LogMel::Compute(std::span<const float> audio, std::size_t paddedSamples) const {
    const int bins = FftSize / 2 + 1;
    const int half = FftSize / 2;
    const std::size_t n = paddedSamples;
    const std::size_t frames = n / Hop; // of the n / Hop + 1 centred frames, the last is dropped
    // Samples the audio does not fill stay zero.
    std::vector<float> signal(n + 2 * half, 0.0f);
    std::copy_n(audio.data(), std::min(audio.size(), n), signal.begin() + half);
    // Reflect padding at both ends (without repeating the edge sample).
    for (int i = 0; i < half; ++i) {
        // With half = 200, signal[199] copies signal[201], which is audio sample 1; sample 0 sits
        // at signal[200].
        signal[half - 1 - i] = signal[half + 1 + i];
        signal[half + n + i] = signal[half + n - 2 - i];
    }
    std::vector<float> power(frames * bins);
    float* in = fftwf_alloc_real(FftSize);
    fftwf_complex* out = fftwf_alloc_complex(bins);
    auto plan = static_cast<fftwf_plan>(_plan);
    for (std::size_t f = 0; f < frames; ++f) {
        const float* frame = signal.data() + f * Hop;
        for (int i = 0; i < FftSize; ++i) in[i] = frame[i] * _window[i];
        fftwf_execute_dft_r2c(plan, in, out);
        float* p = power.data() + f * bins;
        for (int k = 0; k < bins; ++k) p[k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
    }
    fftwf_free(in);
    fftwf_free(out);

    std::vector<float> mel(std::size_t(_melBins) * frames);
    float max = -std::numeric_limits<float>::infinity();
    for (int m = 0; m < _melBins; ++m) {
        const float* filter = _filters.data() + std::size_t(m) * bins;
        float* row = mel.data() + std::size_t(m) * frames;
        for (std::size_t f = 0; f < frames; ++f) {
            const float* p = power.data() + f * bins;
            double sum = 0;
            for (int k = 0; k < bins; ++k) sum += double(filter[k]) * p[k];
            // The clamp keeps the logarithm finite: a silent bin becomes -10.
            row[f] = std::log10(std::max(static_cast<float>(sum), 1e-10f));
            max = std::max(max, row[f]);
        }
    }
    // The dynamic range is held to 80 dB below the loudest bin, then scaled to about [-1, 1].
    const float floor = max - 8.0f;
    // With a maximum of 0 the floor is -8, so values run from -1 to 1; complete silence gives -1.5
    // throughout.
    for (auto& v : mel) v = (std::max(v, floor) + 4.0f) / 4.0f;
    return mel;
}

} // namespace parlivo::platform::neural

#pragma once
#include <cstddef>
#include <span>
#include <vector>

namespace parlivo::platform::neural {

// The log-mel spectrogram Whisper's encoder takes: 16 kHz audio, a 400-point STFT with a
// periodic Hann window every 160 samples, centred with reflect padding, the power
// spectrum through Slaney-scale mel filters, then log10, a floor 8 below the maximum and
// the (x + 4) / 4 scaling.
class LogMel {
public:
    static constexpr int SampleRate = 16000;
    static constexpr int FftSize = 400;
    static constexpr int Hop = 160;

    explicit LogMel(int melBins = 80);
    ~LogMel();
    LogMel(const LogMel&) = delete;
    LogMel& operator=(const LogMel&) = delete;

    int MelBins() const { return _melBins; }
    // The filters [melBins, FftSize / 2 + 1].
    const std::vector<float>& Filters() const { return _filters; }

    // The spectrogram [melBins, frames] of the audio padded with zeros (or cut) to
    // paddedSamples, frames = paddedSamples / Hop (the model drops the STFT's last frame).
    std::vector<float> Compute(std::span<const float> audio, std::size_t paddedSamples) const;

private:
    int _melBins;
    std::vector<float> _window;
    std::vector<float> _filters;
    void* _plan = nullptr;
};

// Slaney-style mel filters with area normalisation, as librosa builds them (htk = false,
// norm = "slaney"), for a given sample rate and FFT size, over 0 Hz to sampleRate / 2.
std::vector<float> SlaneyMelFilters(int melBins, int fftSize, int sampleRate);

} // namespace parlivo::platform::neural

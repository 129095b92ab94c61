#pragma once
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace parlivo::platform::audio {

struct DecodedAudio {
    std::vector<float> samples; // interleaved, -1..1
    int channels = 1;
    int sampleRate = 16000;
    std::size_t Frames() const { return channels > 0 ? samples.size() / std::size_t(channels) : 0; }
};

// Sample rates a decoded file may have, checked before anything is allocated. The
// resampler's conversion ratio is bounded, and from a rate far below the telephone rate
// the conversion to 16 kHz asks for many times the file's size (a rate of 1, gigabytes).
constexpr int MinSampleRate = 8000;
constexpr int MaxSampleRate = 384000;

// A decode either gives audio or a one-line reason.
struct DecodeResult {
    std::optional<DecodedAudio> audio;
    std::string error;
    explicit operator bool() const { return audio.has_value(); }
};

// WAV (RIFF, WAVEX, RF64) through libsndfile and MP3 through libmpg123 with gapless
// decoding, so a file with a LAME tag gives exactly the encoded number of samples.
DecodeResult DecodeWav(const std::filesystem::path& path);
DecodeResult DecodeMp3(const std::filesystem::path& path);

// Averages the channels into one.
std::vector<float> MixToMono(std::span<const float> interleaved, int channels);
// Band-limited rate conversion of one channel (libsamplerate).
std::vector<float> Resample(std::span<const float> mono, int fromRate, int toRate);

} // namespace parlivo::platform::audio

#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace parlivo::speech {

// Audio helpers of the speech pipeline: the resampler, the energy-based voice test and
// the MP3 writer.
class AudioUtils {
public:
    // Linear interpolation; the output length is n / srcSampleRate * dstSampleRate in
    // 32-bit floats, rounded half to even.
    static std::vector<float> ChangeSampleRate(const std::vector<float>& src, int srcSampleRate, int dstSampleRate);
    // True when the last lastSec of data is louder on average than the whole of it times
    // vadThd. Filters data in place first when freqThd > 0.
    static bool SimpleVad(std::vector<float>& data, int sampleRate, float lastSec, float vadThd, float freqThd);
    // The first-order filter of the detection, in 32-bit floats as the detection
    // expects (it scales every sample after the first by a = dt / (rc + dt)).
    static void HighPassFilter(std::vector<float>& data, float cutoff, int sampleRate);
    // Encodes to MP3 (VBR V0) and writes it to the data folder under the current UTC
    // time "yyMMdd-HHmmss-fff.mp3"; returns that name. Throws std::runtime_error when
    // encoding or writing fails.
    static std::string SaveToMP3(const std::vector<float>& audioData, int sampleRate, int channels);

    // The recording file name for the current UTC time.
    static std::string RecordingFileName();
};

} // namespace parlivo::speech

/*
 * Stateless helpers on float samples: resampling by interpolation, a loudness comparison that
 * serves as voice test, and MP3 storage. The voice test takes two means over one buffer, the whole
 * and its tail, and with a positive freqThd the caller gets that buffer back filtered. Saving
 * names the file from the UTC clock and returns the bare name, so a reader has to join it with the
 * data folder again.
 */
#include "speech/AudioUtils.h"

#include "platform/text/DateTime.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <numbers>
#include <stdexcept>

#include "platform/audio/Mp3Encoder.h"
#include "platform/engine/Log.h"
#include "platform/store/Files.h"
#include "platform/store/Profile.h"
#include "platform/text/Format.h"

namespace parlivo::speech {

using platform::Log;

std::vector<float> AudioUtils::ChangeSampleRate(const std::vector<float>& src, int srcSampleRate,
                                                int dstSampleRate) {
    const int n = int(src.size());
    if (n == 0 || srcSampleRate <= 0 || dstSampleRate <= 0) return {};
    const float lenF = float(n) / float(srcSampleRate) * float(dstSampleRate);
    const int len = int(std::nearbyint(lenF)); // the default rounding mode: halves to even
    std::vector<float> out(std::size_t(std::max(len, 0)));
    for (int i = 0; i < len; ++i) {
        // Positions scale by n / len, not by the two rates: 4 samples from 24000 to 16000 give
        // lenF 2.67 and len 3, so i = 1 reads pos 1.33, a third of the way from src[1] to src[2].
        float pos = float(i) / float(len) * float(n);
        int k = std::min(int(std::floor(pos)), n - 1);
        float value = src[std::size_t(k)];
        // The last sample has no right neighbour to blend with and is used as it stands.
        if (k < n - 1) {
            float frac = std::clamp(pos - float(k), 0.0f, 1.0f);
            value += (src[std::size_t(k) + 1] - src[std::size_t(k)]) * frac;
        }
        out[std::size_t(i)] = value;
    }
    return out;
}

void AudioUtils::HighPassFilter(std::vector<float>& data, float cutoff, int sampleRate) {
    if (data.empty()) return;
    const float dt = 1.0f / float(sampleRate);
    const float rc = 1.0f / (2.0f * std::numbers::pi_v<float> * cutoff);
    const float a = dt / (rc + dt);
    float y = data[0];
    for (std::size_t i = 1; i < data.size(); ++i) {
        const float x = data[i];
        y = a * ((y + x) - y);
        data[i] = y;
    }
}

namespace {
// Mean of |x|, with several partial sums so the loop does not wait on one adder.
double MeanAbs(const float* p, std::size_t n) {
    double s[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int j = 0; j < 8; ++j) s[j] += std::fabs(p[i + std::size_t(j)]);
    }
    double total = 0;
    // The tail the blocks of 8 leave over: with n = 19 they take 16 samples and this loop the last
    // 3.
    for (; i < n; ++i) total += std::fabs(p[i]);
    for (double v : s) total += v;
    return n ? total / double(n) : 0.0;
}
} // namespace

bool AudioUtils::SimpleVad(std::vector<float>& data, int sampleRate, float lastSec, float vadThd, float freqThd) {
    const std::size_t n = data.size();
    const long last = long(float(sampleRate) * lastSec);
    // The tail must be shorter than the buffer: at 16000 Hz a lastSec of 1.25 needs more than
    // 20000 samples. Leaving here keeps data unfiltered.
    if (last < 0 || std::size_t(last) >= n) return false;
    if (freqThd > 0) HighPassFilter(data, freqThd, sampleRate);
    const double all = MeanAbs(data.data(), n);
    const double recent = MeanAbs(data.data() + (n - std::size_t(last)), std::size_t(last));
    return recent > all * double(vadThd);
}

std::string AudioUtils::RecordingFileName() {
    return platform::text::DateTime::UtcNow().ToString("yyMMdd-HHmmss-fff") + ".mp3";
}

std::string AudioUtils::SaveToMP3(const std::vector<float>& audioData, int sampleRate, int channels) {
    auto* profile = platform::store::Profile::Current();
    // Checked before the encoding, so no work is spent on audio that has nowhere to go.
    if (!profile) throw std::runtime_error("no data folder to save the recording in");
    auto mp3 = platform::audio::EncodeMp3(audioData, sampleRate, channels);
    Log::Info(platform::text::Format("WavToMP3: input {0}, output {1}", audioData.size() * 2, mp3.size()));
    std::string name = RecordingFileName();
    platform::store::WriteFileAtomic(profile->DataDir() / name,
                                     std::string_view(reinterpret_cast<const char*>(mp3.data()), mp3.size()));
    Log::Info("Saved recording to " + name);
    return name;
}

} // namespace parlivo::speech

/*
 * Decodes WAV and MP3 files into interleaved float samples, mixes channels down and converts
 * rates. Both decoders first check that the path is a regular file, then read block by block into
 * a local DecodedAudio, which moves into the result only after the stream was read without error.
 * A failure therefore leaves a reason and no partial audio. Resample takes a single channel, so
 * multichannel audio goes through MixToMono first.
 */
#include "platform/audio/AudioDecoder.h"

#include <cstring>
#include <mpg123.h>
#include <mutex>
#include <samplerate.h>
#include <sndfile.h>

namespace parlivo::platform::audio {

namespace {
// Fills result.error and returns true when path is not a regular file, so a directory counts as
// missing too. The error_code overload keeps a failed status query from throwing.
bool Missing(const std::filesystem::path& path, DecodeResult& result) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) return false;
    result.error = "cannot read audio file " + path.filename().string() + ": no such file";
    return true;
}
} // namespace

DecodeResult DecodeWav(const std::filesystem::path& path) {
    DecodeResult result;
    if (Missing(path, result)) return result;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        // A failed open gives no handle, so the reason is asked for with a null one.
        result.error = "cannot read audio file " + path.filename().string() + ": " + sf_strerror(nullptr);
        return result;
    }
    // libsndfile opens many containers, so the type bits are checked to refuse the others, such as
    // FLAC or AIFF.
    const int type = info.format & SF_FORMAT_TYPEMASK;
    if (type != SF_FORMAT_WAV && type != SF_FORMAT_WAVEX && type != SF_FORMAT_RF64) {
        sf_close(file);
        result.error = "cannot decode audio file " + path.filename().string() + ": not a WAV file";
        return result;
    }
    if (info.samplerate < MinSampleRate || info.samplerate > MaxSampleRate) {
        sf_close(file);
        result.error = "cannot decode audio file " + path.filename().string() + ": its sample rate of " +
                       std::to_string(info.samplerate) + " Hz is outside " + std::to_string(MinSampleRate) + " to " +
                       std::to_string(MaxSampleRate) + " Hz";
        return result;
    }
    DecodedAudio audio;
    audio.channels = info.channels;
    audio.sampleRate = info.samplerate;
    if (info.frames > 0) audio.samples.reserve(std::size_t(info.frames) * std::size_t(info.channels));
    std::vector<float> block(4096 * std::size_t(info.channels));
    for (;;) {
        sf_count_t got = sf_readf_float(file, block.data(), 4096);
        if (got <= 0) break;
        // got counts frames, so it is multiplied by the channels: 100 stereo frames append 200
        // values.
        audio.samples.insert(audio.samples.end(), block.begin(), block.begin() + got * info.channels);
    }
    // The loop ends the same way at the end of the file and on an error, and sf_error tells them
    // apart. The message is copied before sf_close because the handle is gone afterwards.
    int err = sf_error(file);
    std::string message = err ? sf_strerror(file) : "";
    sf_close(file);
    if (err) {
        result.error = "cannot decode audio file " + path.filename().string() + ": " + message;
        return result;
    }
    result.audio = std::move(audio);
    return result;
}

namespace {
void InitMpg123() {
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
}
} // namespace

DecodeResult DecodeMp3(const std::filesystem::path& path) {
    InitMpg123();
    DecodeResult result;
    if (Missing(path, result)) return result;
    const std::string name = path.filename().string();
    int err = MPG123_OK;
    mpg123_handle* mh = mpg123_new(nullptr, &err);
    if (!mh) {
        result.error = std::string("cannot start the MP3 decoder: ") + mpg123_plain_strerror(err);
        return result;
    }
    // Releases the decoder handle on every return below, including the error paths.
    struct Closer {
        mpg123_handle* h;
        ~Closer() {
            mpg123_close(h);
            mpg123_delete(h);
        }
    } closer{mh};
    mpg123_param(mh, MPG123_FLAGS, MPG123_GAPLESS | MPG123_QUIET, 0);
    // Clears the accepted formats and then allows only 32-bit float at each supported rate, so the
    // decoder keeps the file's own rate and hands over floats.
    mpg123_format_none(mh);
    const long* rates = nullptr;
    std::size_t count = 0;
    mpg123_rates(&rates, &count);
    for (std::size_t i = 0; i < count; ++i) mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    if (mpg123_open(mh, path.c_str()) != MPG123_OK) {
        result.error = "cannot read audio file " + name + ": " + mpg123_strerror(mh);
        return result;
    }
    long rate = 0;
    int channels = 0, encoding = 0;
    if (mpg123_getformat(mh, &rate, &channels, &encoding) != MPG123_OK || encoding != MPG123_ENC_FLOAT_32) {
        result.error = "cannot decode audio file " + name + ": not an MP3 stream";
        return result;
    }
    // Narrows the output to the format just found, because all samples go into one buffer
    // described by a single rate and channel count.
    mpg123_format_none(mh);
    mpg123_format(mh, rate, channels, encoding);

    DecodedAudio audio;
    audio.channels = channels;
    audio.sampleRate = int(rate);
    std::vector<unsigned char> block(1 << 16);
    for (;;) {
        std::size_t done = 0;
        int rc = mpg123_read(mh, block.data(), block.size(), &done);
        // The bytes are stored before rc is looked at, since a read can deliver its last samples
        // together with MPG123_DONE.
        std::size_t values = done / sizeof(float);
        std::size_t at = audio.samples.size();
        audio.samples.resize(at + values);
        std::memcpy(audio.samples.data() + at, block.data(), values * sizeof(float));
        if (rc == MPG123_DONE) break;
        if (rc == MPG123_NEW_FORMAT) continue;
        if (rc != MPG123_OK) {
            result.error = "cannot decode audio file " + name + ": " + mpg123_strerror(mh);
            return result;
        }
    }
    if (audio.samples.empty()) {
        result.error = "cannot decode audio file " + name + ": no audio frames";
        return result;
    }
    result.audio = std::move(audio);
    return result;
}

std::vector<float> MixToMono(std::span<const float> interleaved, int channels) {
    if (channels <= 1) return {interleaved.begin(), interleaved.end()};
    // Integer division drops an incomplete last frame: 5 stereo values give 2 mono ones.
    std::vector<float> mono(interleaved.size() / std::size_t(channels));
    for (std::size_t f = 0; f < mono.size(); ++f) {
        float sum = 0;
        for (int c = 0; c < channels; ++c) sum += interleaved[f * std::size_t(channels) + std::size_t(c)];
        mono[f] = sum / float(channels);
    }
    return mono;
}

std::vector<float> Resample(std::span<const float> mono, int fromRate, int toRate) {
    if (fromRate == toRate || mono.empty() || fromRate <= 0 || toRate <= 0) return {mono.begin(), mono.end()};
    double ratio = double(toRate) / double(fromRate);
    // Room for the expected output plus 16 spare frames: 800 frames from 8000 to 16000 Hz get
    // 1616. The vector is cut to the generated count afterwards.
    std::vector<float> out(std::size_t(double(mono.size()) * ratio) + 16);
    SRC_DATA data{};
    data.data_in = mono.data();
    data.input_frames = long(mono.size());
    data.data_out = out.data();
    data.output_frames = long(out.size());
    data.src_ratio = ratio;
    // A failed conversion gives an empty vector, not an error text.
    if (src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 1) != 0) return {};
    out.resize(std::size_t(data.output_frames_gen));
    return out;
}

} // namespace parlivo::platform::audio

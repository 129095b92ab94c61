/*
 * Plays samples held in memory as if a microphone were capturing them. Each read works out an
 * absolute end index, from the clock or the block size, and Deliver hands over what lies between
 * _position and that index. Start, stop and read share these indices.
 */
#include "platform/audio/FileAudioBridge.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/audio/AudioDecoder.h"
#include "platform/engine/Log.h"
#include "platform/engine/Player.h"

namespace parlivo::platform::audio {

Result<std::unique_ptr<FileAudioBridge>> FileAudioBridge::Open(const std::filesystem::path& path, bool realtime) {
    auto decoded = DecodeWav(path);
    if (!decoded) return Error{ErrorKind::Io, decoded.error};
    auto mono = MixToMono(decoded.audio->samples, decoded.audio->channels);
    if (decoded.audio->sampleRate != SampleRate) mono = Resample(mono, decoded.audio->sampleRate, SampleRate);
    return std::make_unique<FileAudioBridge>(std::move(mono), path.filename().string(), realtime);
}

FileAudioBridge::FileAudioBridge(std::vector<float> samples, std::string name, bool realtime)
    : _samples(std::move(samples)), _name(std::move(name)), _realtime(realtime) {}

std::string FileAudioBridge::Describe() const {
    return "file " + _name + (_realtime ? " (real time)" : " (fast)");
}

double FileAudioBridge::Now() const {
    // Only differences of this value are used, so its zero point is free, but the source must stay
    // the same through a recording.
    if (_clock) return _clock();
    if (auto* player = engine::Player::Current()) return player->RealTime();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void FileAudioBridge::startRecording() {
    if (_recording) return;
    _recording = true;
    // A restart before the final read cancels the pending tail; its samples are not skipped,
    // because _position has not passed them.
    _stoppedAt = -1;
    _startTime = Now();
    _startPosition = _position;
}

void FileAudioBridge::stopRecording() {
    if (!_recording) return;
    // What the clock captured up to now is still handed over by the next read.
    _stoppedAt = _realtime ? _startPosition + std::int64_t(std::floor((Now() - _startTime) * SampleRate + 1e-6))
                           : _position;
    _recording = false;
}

std::vector<float> FileAudioBridge::readData() {
    std::int64_t until;
    if (_recording) {
        // Counted from the start, not the last read, so rounding does not add up: start position
        // 8000 plus 0.25 s gives 12000. The 1e-6 keeps a product just below a whole number from
        // losing a sample.
        until = _realtime ? _startPosition + std::int64_t(std::floor((Now() - _startTime) * SampleRate + 1e-6))
                          : _position + std::int64_t(_fastBlock);
    } else if (_stoppedAt >= 0) {
        until = _stoppedAt;
        _stoppedAt = -1;
    } else {
        return {};
    }
    return Deliver(until);
}

std::vector<float> FileAudioBridge::Deliver(std::int64_t until) {
    if (_stopAtEnd) until = std::min(until, Length());
    if (until <= _position) return {};
    // With 1000 samples, position 900 and until 1200, this makes 300 zeros and the copy below
    // fills the first 100.
    std::vector<float> out(std::size_t(until - _position), 0.0f);
    const std::int64_t length = Length();
    if (_position < length) {
        std::int64_t n = std::min(until, length) - _position;
        std::copy_n(_samples.begin() + _position, n, out.begin());
    }
    if (until > length && !_endLogged) {
        _endLogged = true;
        Log::Info("microphone file " + _name + " ended; silence follows");
    }
    _position = until;
    return out;
}

} // namespace parlivo::platform::audio

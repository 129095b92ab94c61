/*
 * Keeps the newest float samples in a fixed circular buffer that a mutex shares between writer and
 * reader. Push appends at the tail and, when room runs out, moves the head past the oldest
 * samples. Take copies the contents out in order and empties the buffer, which also re-arms the
 * overrun warning.
 */
#include "platform/audio/SampleRing.h"

#include <algorithm>

#include "platform/engine/Log.h"

namespace parlivo::platform::audio {

SampleRing::SampleRing(std::size_t capacity, std::string what)
    : _buffer(std::max<std::size_t>(capacity, 1)), _what(std::move(what)) {}

void SampleRing::Push(std::span<const float> samples) {
    bool warn = false;
    std::size_t dropped = 0;
    {
        std::lock_guard lock(_mutex);
        const std::size_t cap = _buffer.size();
        if (samples.size() > cap) {
            dropped += samples.size() - cap;
            samples = samples.subspan(samples.size() - cap);
        }
        // With a capacity of 8, 6 samples held and 5 arriving, overflow is 3: the head moves on by
        // 3, _size falls to 3, and the new samples fill the buffer exactly.
        std::size_t overflow = _size + samples.size() > cap ? _size + samples.size() - cap : 0;
        if (overflow) {
            _head = (_head + overflow) % cap;
            _size -= overflow;
            dropped += overflow;
        }
        for (float s : samples) {
            _buffer[(_head + _size) % cap] = s;
            ++_size;
        }
        if (dropped) {
            _dropped += dropped;
            warn = !_overrun;
            _overrun = true;
        }
    }
    // Logged after the lock is released, so the reader never waits on log output.
    if (warn) Log::Warning(_what + ": the reader fell behind, dropping the oldest audio");
}

std::vector<float> SampleRing::Take() {
    std::lock_guard lock(_mutex);
    std::vector<float> out;
    out.reserve(_size);
    const std::size_t cap = _buffer.size();
    for (std::size_t i = 0; i < _size; ++i) out.push_back(_buffer[(_head + i) % cap]);
    _head = 0;
    _size = 0;
    _overrun = false;
    return out;
}

void SampleRing::Clear() {
    std::lock_guard lock(_mutex);
    _head = 0;
    _size = 0;
    _overrun = false;
}

std::size_t SampleRing::Size() const {
    std::lock_guard lock(_mutex);
    return _size;
}

std::size_t SampleRing::Dropped() const {
    std::lock_guard lock(_mutex);
    return _dropped;
}

} // namespace parlivo::platform::audio

/*
 * Counts frames and keeps the latest ones without playing anything.
 */
#include "platform/audio/NullAudioSink.h"

namespace parlivo::platform::audio {

void NullAudioSink::Write(std::span<const float> stereo, int sampleRate) {
    _frames += std::int64_t(stereo.size() / 2);
    _rate = sampleRate;
    _recent.insert(_recent.end(), stereo.begin(), stereo.end());
    // Two floats per frame: at 48000 Hz, 96000 floats are kept.
    std::size_t keep = std::size_t(sampleRate > 0 ? sampleRate : 16000) * 2;
    if (_recent.size() > keep) _recent.erase(_recent.begin(), _recent.end() - std::ptrdiff_t(keep));
}

} // namespace parlivo::platform::audio

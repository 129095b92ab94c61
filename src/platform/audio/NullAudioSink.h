#pragma once
#include <cstdint>
#include <vector>

#include "platform/audio/AudioSink.h"

namespace parlivo::platform::audio {

// Renders nowhere ("--speaker none"), but keeps count of what it was given so headless
// runs and tests can see that audio was produced.
class NullAudioSink final : public AudioSink {
public:
    void Write(std::span<const float> stereo, int sampleRate) override;
    void Discard() override { ++_discards; }
    std::string Describe() const override { return "none"; }

    std::int64_t FramesWritten() const { return _frames; }
    int Discards() const { return _discards; }
    int LastRate() const { return _rate; }
    // The most recent frames written (interleaved stereo), up to one second.
    const std::vector<float>& Recent() const { return _recent; }

private:
    std::int64_t _frames = 0;
    int _discards = 0;
    int _rate = 0;
    std::vector<float> _recent;
};

} // namespace parlivo::platform::audio

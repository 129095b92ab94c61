#pragma once
#include <span>
#include <string>

namespace parlivo::platform::audio {

// An output that only renders: the audio source owns clips, position and timing, and
// hands the sink the frames to hear next. Called on the main thread only; a sink that
// plays on its own thread queues between calls.
class AudioSink {
public:
    virtual ~AudioSink() = default;
    // Queues interleaved stereo frames (left, right, left, ...) at sampleRate, to be heard
    // right after what was queued before.
    virtual void Write(std::span<const float> stereo, int sampleRate) = 0;
    // Drops everything queued and not yet heard (stop, pause, seek).
    virtual void Discard() = 0;
    virtual std::string Describe() const = 0;
};

} // namespace parlivo::platform::audio

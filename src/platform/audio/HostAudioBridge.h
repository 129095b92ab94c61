#pragma once
#include <string>
#include <vector>

namespace parlivo::platform::audio {

// A microphone source as the recorder sees it: the three calls of the host's audio
// bridge. Samples are mono, 16 kHz, floats in -1..1. All three calls come from the main
// thread; a source that captures on its own thread buffers between reads.
class HostAudioBridge {
public:
    static constexpr int SampleRate = 16000;

    virtual ~HostAudioBridge() = default;
    virtual void startRecording() = 0;
    virtual void stopRecording() = 0;
    // The samples captured since the previous read; may be empty.
    virtual std::vector<float> readData() = 0;

    // Names of the input devices behind this source (the route-change choice reads them).
    virtual std::vector<std::string> Devices() const { return {}; }
    // One line for logs: which source this is.
    virtual std::string Describe() const = 0;
};

} // namespace parlivo::platform::audio

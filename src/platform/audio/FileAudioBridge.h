#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Result.h"
#include "platform/audio/HostAudioBridge.h"

namespace parlivo::platform::audio {

// A microphone that plays a WAV file (converted to 16 kHz mono when needed). In real time
// it delivers as many samples as the clock has moved on while recording (with the
// player's manual clock, exactly); otherwise a fixed block per read, as fast as frames
// run. Capture goes on where it stopped after a restart; past the end of the file it
// delivers silence, like a quiet room.
class FileAudioBridge final : public HostAudioBridge {
public:
    static constexpr std::size_t DefaultFastBlock = 1600; // 0.1 s per read

    // An Io error with a one-line reason when the file cannot be read.
    static Result<std::unique_ptr<FileAudioBridge>> Open(const std::filesystem::path& path, bool realtime);
    // For tests and tools: samples already at 16 kHz mono.
    FileAudioBridge(std::vector<float> samples, std::string name, bool realtime);

    void startRecording() override;
    void stopRecording() override;
    std::vector<float> readData() override;
    std::vector<std::string> Devices() const override { return {"file:" + _name}; }
    std::string Describe() const override;

    void SetFastBlock(std::size_t samples) { _fastBlock = samples; }
    // A whole-file session: nothing is delivered past the end of the file (no silence).
    void SetStopAtEnd(bool stop) { _stopAtEnd = stop; }
    bool Ended() const { return _position >= Length(); }
    void SetClock(std::function<double()> clock) { _clock = std::move(clock); }
    // Samples delivered so far (silence past the end included).
    std::int64_t Position() const { return _position; }
    std::int64_t Length() const { return std::int64_t(_samples.size()); }

private:
    double Now() const;
    std::vector<float> Deliver(std::int64_t until);

    std::vector<float> _samples;
    std::string _name;
    bool _realtime;
    bool _recording = false;
    bool _endLogged = false;
    bool _stopAtEnd = false;
    std::size_t _fastBlock = DefaultFastBlock;
    std::function<double()> _clock;
    std::int64_t _position = 0;   // next sample to deliver
    double _startTime = 0;        // clock time of the last startRecording
    std::int64_t _startPosition = 0;
    std::int64_t _stoppedAt = -1; // capture end of the last stopRecording, until read
};

} // namespace parlivo::platform::audio

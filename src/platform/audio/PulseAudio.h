#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Asio.h"
#include "platform/audio/AudioSink.h"
#include "platform/audio/HostAudioBridge.h"
#include "platform/audio/SampleRing.h"

namespace parlivo::platform::audio {

// Desktop microphone through the PulseAudio simple API: a capture thread reads 10 ms
// blocks into a ring buffer that readData drains. Without a PulseAudio server it logs
// one line and delivers nothing.
class PulseAudioBridge final : public HostAudioBridge {
public:
    PulseAudioBridge();
    ~PulseAudioBridge() override;

    void startRecording() override;
    void stopRecording() override;
    std::vector<float> readData() override;
    std::vector<std::string> Devices() const override;
    std::string Describe() const override { return "pulse"; }

private:
    void Capture();

    SampleRing _ring;
    std::thread _thread;
    std::atomic<bool> _run{false};
    std::atomic<bool> _failed{false};
};

// Desktop speaker through the PulseAudio simple API: a playback thread writes queued
// frames; Discard drops the queue and flushes the stream.
class PulseAudioSink final : public AudioSink {
public:
    PulseAudioSink();
    ~PulseAudioSink() override;
    void Write(std::span<const float> stereo, int sampleRate) override;
    void Discard() override;
    std::string Describe() const override { return "pulse"; }

private:
    void Play();
    struct Block {
        std::vector<float> frames;
        int rate;
    };
    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<Block> _queue;
    bool _stop = false;
    bool _flush = false;
    std::thread _thread;
};

// Names of PulseAudio's capture sources; empty without a server.
std::vector<std::string> PulseInputDevices();

// Watches PulseAudio for capture devices coming and going (and server changes such as a
// new default source) and posts each as a route-change notice to the main thread.
// Without a server it logs one line and watches nothing.
void StartPulseDeviceWatch(asio::any_io_executor mainThread);
void StopPulseDeviceWatch();

} // namespace parlivo::platform::audio

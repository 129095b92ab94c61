#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/HostAudioBridge.h"
#include "platform/audio/Mp3Encoder.h"
#include "platform/engine/Component.h"
#include "platform/engine/Event.h"

namespace parlivo::speech {

struct AudioChunk {
    std::vector<float> Data; // -1..1
    std::int32_t Frequency = 16000;
    std::int32_t Channels = 1;
    float Length = 0; // seconds
    bool IsVoiceDetected = false;
};

// Captures the user's voice while a translation mode runs: each frame it reads the host
// audio bridge, cuts half-second chunks, runs the energy-based voice detection and
// raises each chunk. Everything cut is encoded to MP3 as it comes (a spool file in the
// profile), and only the window the detection looks at stays in memory; SaveRecording
// turns the session into a file of the data folder.
class MicrophoneRecord : public platform::engine::Component {
public:
    // Settings (the scene may change them before recording starts).
    std::int32_t frequency = 16000;
    float chunksLengthSec = 0.5f;
    std::int32_t maxLengthSec = 60;
    bool loop = false;
    bool useVad = true;
    float vadUpdateRateSec = 0.1f;
    float vadContextSec = 30;
    float vadLastSec = 1.25f;
    float vadThd = 1.0f;
    float vadFreqThd = 100;
    bool vadStop = false;
    float vadStopTime = 3;

    MicrophoneRecord();
    ~MicrophoneRecord() override;

    void InitDevice();
    void DestroyDevice();
    void StartRecord();
    void StopRecord(float dropTimeSec = 0);
    // Writes what was recorded since the last save as an MP3 file in the data folder and
    // returns its name; "" when nothing was recorded. Throws std::runtime_error when the
    // file cannot be written; what was recorded is then kept for another attempt.
    std::string SaveRecording();

    bool IsRecording() const { return _isRecording; }
    bool IsVoiceDetected() const { return _isVoiceDetected; }
    const std::string& RecordStartMicDevice() const { return _recordStartMicDevice; }

    platform::Event<const AudioChunk&> OnChunkReady;
    platform::Event<bool> OnVadChanged;
    platform::Event<const AudioChunk&> OnRecordStop;

    // What SaveRecording would write: samples recorded since the last save, and the number
    // of samples still waiting to be cut into a chunk.
    std::int64_t RecordedSamples() const { return _recordLength; }
    std::size_t PendingSamples() const { return _audioData ? _audioData->size() : 0; }
    platform::audio::HostAudioBridge* Bridge() const { return _bridge.get(); }
    // The spool file the recording is being written to; empty before the first sample.
    std::filesystem::path SpoolFile() const {
        if (_spool) return _spool->Path();
        return _unsaved ? _unsaved->Path() : std::filesystem::path();
    }

protected:
    void Awake() override;
    void Update() override;
    void OnDestroy() override;

private:
    void CutChunks();
    void DetectVoice();
    void OnRouteChanged();
    // Appends samples to the recording (encoder and detection window).
    void Record(const std::vector<float>& samples);
    std::filesystem::path SpoolPath();
    bool EnsureSpool(std::string& error);

    std::unique_ptr<platform::audio::HostAudioBridge> _bridge;
    bool _isRecording = false;
    bool _isVoiceDetected = false;
    std::int32_t _chunksLength = 0;
    std::optional<std::vector<float>> _audioData;

    // The recording: "recordData" of the capture design, kept as an MP3 spool plus the
    // last vadContextSec of samples.
    bool _recordDataExists = false;
    std::int64_t _recordLength = 0;
    std::int64_t _lastVadPos = 0;
    std::vector<float> _window; // ring of the newest samples
    std::size_t _windowStart = 0;
    std::size_t _windowSize = 0;
    std::vector<float> _vadScratch;
    std::unique_ptr<platform::audio::Mp3StreamFile> _spool;
    std::vector<float> _unspooled; // recorded while no spool could be created
    bool _spoolFailing = false;    // the last write to the spool failed (logged once)
    std::int64_t _heldWhileFailing = 0; // samples given to the spool since writing failed
    bool _heldFull = false;             // past MaxHeldSeconds: newer audio is dropped
    static constexpr double MaxHeldSeconds = 600;
    // The session being saved; kept when the save fails, for the next attempt.
    std::unique_ptr<platform::audio::Mp3StreamFile> _unsaved;
    void JoinUnsavedWithSpool();
    std::int64_t _unsavedLength = 0;
    int _spoolCounter = 0;

    std::optional<double> _vadStopBegin;
    std::string _recordStartMicDevice;
    int _routeSubscription = 0;
};

} // namespace parlivo::speech

/*
 * Pulls microphone samples from an audio bridge, hands them out as fixed-length chunks and keeps
 * the whole recording as an MP3 on disk. Each Update reads the bridge into _audioData, cuts full
 * chunks from it and then runs voice detection. Everything cut also passes through Record, which
 * feeds a ring of recent samples for the detector and a spool file for saving. InitDevice has to
 * come before StartRecord for samples to arrive, and StopRecord flushes the uncut remainder before
 * SaveRecording turns the spool into a named file. _recordLength, in samples, ties detection and
 * saving together.
 */
#include "speech/MicrophoneRecord.h"

#include <algorithm>
#include <stdexcept>
#include <unistd.h>

#include "platform/audio/AudioDecoder.h"
#include "platform/audio/AudioDevices.h"
#include "platform/audio/AudioRegistry.h"
#include "platform/engine/DeviceServices.h"
#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "platform/store/Files.h"
#include "platform/store/Profile.h"
#include "platform/text/Format.h"
#include "speech/AudioUtils.h"

namespace parlivo::speech {

using platform::Log;
using platform::audio::AudioDevices;
using platform::audio::AudioRegistry;
using platform::audio::Mp3StreamFile;

MicrophoneRecord::MicrophoneRecord() = default;

MicrophoneRecord::~MicrophoneRecord() {
    // A recording nobody saved is dropped with its spool; one whose save failed is a
    // complete file and stays in the spool folder.
    if (_spool) {
        // The path is copied first because the reset destroys the object that holds it. The
        // error_code form keeps a failed delete from throwing out of the destructor.
        std::error_code ec;
        auto path = _spool->Path();
        _spool.reset();
        std::filesystem::remove(path, ec);
    }
    if (_unsaved) Log::Warning("recording left unsaved at " + _unsaved->Path().string());
}

void MicrophoneRecord::Awake() {
    // The handler captures this, so the subscription id is kept for OnDestroy to remove it.
    _routeSubscription = AudioDevices::OnConfigurationChanged().Add([this](bool) { OnRouteChanged(); });
}

void MicrophoneRecord::OnDestroy() {
    AudioDevices::OnConfigurationChanged().Remove(_routeSubscription);
    _routeSubscription = 0;
    // Stops the device directly rather than through StopRecord, so no OnRecordStop is raised
    // during teardown.
    if (_bridge && _isRecording) _bridge->stopRecording();
    _bridge.reset();
}

void MicrophoneRecord::InitDevice() {
    Log::Info("InitDevice");
    if (!_bridge) _bridge = AudioRegistry::OpenMicrophone();
}

void MicrophoneRecord::DestroyDevice() {
    Log::Info("DestoryDevice");
    _bridge.reset();
}

void MicrophoneRecord::StartRecord() {
    if (_bridge) _bridge->startRecording();
    // The screen stays on for as long as the recording runs.
    platform::engine::DeviceServices::Current()->KeepScreenOn(true);
    // Seconds become samples here, once per start: 0.5 s at 16000 Hz gives 8000. A later change of
    // chunksLengthSec does not alter the cut size until the next start.
    _chunksLength = std::int32_t(chunksLengthSec * float(frequency));
    _isRecording = true;
}

// Ends the recording and raises OnRecordStop with only the samples not yet sent as chunks. The
// seconds DetectVoice passes in are not used. A call while nothing is recording returns early, so
// one recording raises the event once.
void MicrophoneRecord::StopRecord(float) {
    Log::Info("StopRecord");
    if (!_isRecording) return;
    if (_bridge) {
        _bridge->stopRecording();
        // Read after the stop, to collect what the bridge gathered since the last Update.
        auto rest = _bridge->readData();
        if (!_audioData) _audioData.emplace();
        _audioData->insert(_audioData->end(), rest.begin(), rest.end());
    }
    std::vector<float> pending;
    if (_audioData) {
        pending = std::move(*_audioData);
        // A moved-from vector has no guaranteed content, so it is cleared. This also ends the loop
        // in CutChunks when a chunk handler stopped the recorder.
        _audioData->clear();
        Record(pending);
    }
    _isRecording = false;
    platform::engine::DeviceServices::Current()->KeepScreenOn(false);
    AudioChunk chunk;
    // The length is taken before the samples are moved into the chunk: 8000 samples give 0.5 s.
    chunk.Length = float(pending.size()) / 16000.0f;
    chunk.Data = std::move(pending);
    chunk.Frequency = 16000;
    chunk.Channels = 1;
    chunk.IsVoiceDetected = true;
    OnRecordStop.Invoke(chunk);
}

void MicrophoneRecord::Update() {
    if (!_isRecording) return;
    // Chunks are cut first because cutting is what feeds the detector's window. A chunk therefore
    // carries the voice flag of an earlier detection pass, not one computed from its own samples.
    CutChunks();
    DetectVoice();
}

void MicrophoneRecord::CutChunks() {
    // With no subscriber the bridge is not read at all, and its samples wait there for a later
    // Update or for StopRecord.
    if (!OnChunkReady.HasSubscribers() || _chunksLength <= 0 || !_bridge) return;
    auto data = _bridge->readData();
    if (data.empty()) return;
    Log::Debug("===getChunk data length = " + std::to_string(data.size()));
    if (!_audioData) _audioData.emplace();
    _audioData->insert(_audioData->end(), data.begin(), data.end());
    const std::size_t length = std::size_t(_chunksLength);
    // Strictly greater, so a buffer of exactly one chunk waits for more. With a length of 8000,
    // 16000 buffered samples yield one chunk and leave 8000 behind.
    while (_audioData->size() > length) {
        AudioChunk chunk;
        // Taken off before the chunk is raised, so a handler that stops the recorder
        // does not record these samples a second time.
        chunk.Data.assign(_audioData->begin(), _audioData->begin() + std::ptrdiff_t(length));
        _audioData->erase(_audioData->begin(), _audioData->begin() + std::ptrdiff_t(length));
        Record(chunk.Data);
        chunk.Frequency = frequency;
        chunk.Channels = 1;
        chunk.Length = chunksLengthSec;
        chunk.IsVoiceDetected = _isVoiceDetected;
        OnChunkReady.Invoke(chunk);
    }
}

std::filesystem::path MicrophoneRecord::SpoolPath() {
    auto* profile = platform::store::Profile::Current();
    auto dir = profile ? profile->Dir() / "recording" : std::filesystem::temp_directory_path();
    platform::store::CreatePrivateDirectory(dir);
    // The process id separates running instances and the counter separates files within one:
    // process 4242 with the counter reaching 3 gives session-4242-3.mp3.part.
    return dir / ("session-" + std::to_string(::getpid()) + "-" + std::to_string(++_spoolCounter) + ".mp3.part");
}

// Adds samples to the detector's window and to the spool. The window and _recordLength are updated
// before the spool is touched, so voice detection goes on while the disk cannot be written.
void MicrophoneRecord::Record(const std::vector<float>& samples) {
    _recordDataExists = true;
    if (samples.empty()) return;

    // At least one slot, so the modulo below never divides by zero. A changed context length or
    // frequency gives a new capacity and discards the old window.
    const std::size_t capacity = std::size_t(std::max(1.0f, vadContextSec * float(frequency)));
    if (_window.size() != capacity) {
        _window.assign(capacity, 0.0f);
        _windowStart = 0;
        _windowSize = 0;
    }
    for (float s : samples) {
        // When the ring is full this lands on the oldest sample. With capacity 4, start 1 and size
        // 4, the slot is 5 % 4 = 1; it is overwritten and the start moves to 2.
        std::size_t at = (_windowStart + _windowSize) % capacity;
        _window[at] = s;
        if (_windowSize < capacity) {
            ++_windowSize;
        } else {
            _windowStart = (_windowStart + 1) % capacity;
        }
    }
    _recordLength += std::int64_t(samples.size());

    std::string error;
    if (!EnsureSpool(error)) {
        // Kept in memory until the spool can be created (at the latest by SaveRecording).
        if (_unspooled.empty()) Log::Warning("recording: " + error + " (kept in memory)");
        _unspooled.insert(_unspooled.end(), samples.begin(), samples.end());
        return;
    }
    // One line when writing stops and one when it works again, not one per block. While
    // the spool cannot be written, at most MaxHeldSeconds of audio wait in memory.
    if (_spoolFailing && _heldWhileFailing >= std::int64_t(MaxHeldSeconds * double(frequency))) {
        if (!_heldFull) Log::Warning("recording: " + std::to_string(int(MaxHeldSeconds / 60)) +
                                     " minutes of audio wait in memory; later audio is not kept until there is room");
        _heldFull = true;
        // Counted although the samples are not kept, because this total also times the retries
        // below.
        _heldWhileFailing += std::int64_t(samples.size());
        // Tried again now and then with nothing new, so the spool catches up once there is room.
        if (_heldWhileFailing % std::int64_t(frequency * 3) >= std::int64_t(samples.size())) return;
        if (_spool->Write({}, error)) {
            _spoolFailing = _heldFull = false;
            _heldWhileFailing = 0;
            Log::Warning("recording: the spool is written again");
        }
        return;
    }
    bool written = _spool->Write(samples, error);
    if (!written && !_spoolFailing) Log::Warning("recording: " + error + " (kept in memory)");
    if (written && _spoolFailing) Log::Warning("recording: the spool is written again");
    _heldWhileFailing = written ? 0 : _heldWhileFailing + std::int64_t(samples.size());
    _spoolFailing = !written;
}

// Judges the most recent samples, raises OnVadChanged on a change, and can end the recording after
// a long enough silence. It works by recorded samples rather than by frames, so it does nothing
// until vadUpdateRateSec of new audio has been recorded.
void MicrophoneRecord::DetectVoice() {
    if (!useVad || !_recordDataExists) return;
    const std::int64_t step = std::int64_t(vadUpdateRateSec * float(frequency));
    if (_recordLength - _lastVadPos < step) return;
    _lastVadPos = _recordLength;

    const std::size_t context = std::size_t(std::max(0.0f, vadContextSec * float(frequency)));
    const std::size_t n = std::min(context, _windowSize);
    _vadScratch.resize(n);
    const std::size_t capacity = _window.size();
    // Index of the oldest of the n newest samples. The fallback divisor of 1 covers a window that
    // has not been allocated yet.
    const std::size_t first = (_windowStart + (_windowSize - n)) % (capacity ? capacity : 1);
    // The wanted samples may wrap round the end of the ring, so they are copied in two runs. With
    // capacity 8, first 5 and n 8, slots 5 to 7 are copied, then 0 to 4.
    const std::size_t run = std::min(n, capacity - first);
    std::copy_n(_window.begin() + std::ptrdiff_t(first), run, _vadScratch.begin());
    std::copy_n(_window.begin(), n - run, _vadScratch.begin() + std::ptrdiff_t(run));

    const bool speech = AudioUtils::SimpleVad(_vadScratch, frequency, vadLastSec, vadThd, vadFreqThd);
    auto* player = platform::engine::Player::Current();
    const double now = player ? player->Time() : 0.0;
    if (speech != _isVoiceDetected) {
        if (speech) {
            _vadStopBegin.reset();
        } else {
            // The silence timer starts only on the change from speech to silence, and renewed
            // speech clears it.
            _vadStopBegin = now;
        }
        _isVoiceDetected = speech;
        OnVadChanged.Invoke(speech);
    }
    if (vadStop && _vadStopBegin && now - *_vadStopBegin > vadStopTime) StopRecord(float(now - *_vadStopBegin));
}

// Creates the spool on first need and moves audio held in _unspooled into it. Returns false, with
// the reason in error, only when no spool could be created; a failed write of the held audio is
// just logged.
bool MicrophoneRecord::EnsureSpool(std::string& error) {
    if (!_spool) {
        // Preparing the path can throw as well, for instance when the folder cannot be created.
        // Both kinds of failure end as an error text and an empty _spool.
        try {
            _spool = Mp3StreamFile::Create(SpoolPath(), frequency, 1, error);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!_spool) return false;
    }
    // Held samples go in before the caller writes its own block, which keeps the audio in order.
    if (!_unspooled.empty()) {
        if (!_spool->Write(_unspooled, error)) Log::Warning("recording: " + error + " (kept in memory)");
        _unspooled.clear();
        _unspooled.shrink_to_fit();
    }
    return true;
}

// Finishes the spool, publishes it in the data folder and returns the file name, or an empty
// string when nothing was recorded. On failure it throws and leaves _unsaved set, so a later call
// resumes with the same audio.
std::string MicrophoneRecord::SaveRecording() {
    auto* profile = platform::store::Profile::Current();
    if (!profile) throw std::runtime_error("no data folder to save the recording in");
    std::string error;

    if (!_unsaved) {
        if (_recordLength == 0) return "";
        if (!EnsureSpool(error)) throw std::runtime_error("cannot save the recording: " + error);
        // From here the session is one finished file; audio recorded meanwhile (after a
        // failed attempt) goes to a new spool.
        _unsaved = std::move(_spool);
        _unsavedLength = _recordLength;
    } else if (_recordLength > _unsavedLength) {
        // An earlier attempt failed and more was recorded since: the recording buffer is
        // still one, so both parts become one file.
        JoinUnsavedWithSpool();
    }
    if (!_unsaved->Finish(error)) throw std::runtime_error(error);
    Log::Info(platform::text::Format("WavToMP3: input {0}, output {1}", _unsaved->InputFrames() * 2,
                                     _unsaved->OutputBytes()));
    std::string name = AudioUtils::RecordingFileName();
    if (!platform::audio::PublishFile(_unsaved->Path(), profile->DataDir() / name, error)) {
        throw std::runtime_error(error);
    }
    Log::Info("Saved recording to " + name);
    _unsaved.reset();
    if (_recordLength <= _unsavedLength) {
        _recordLength = 0;
        _windowSize = 0;
        _lastVadPos = 0;
    } else {
        _recordLength -= _unsavedLength;
        _lastVadPos = std::max<std::int64_t>(0, _lastVadPos - _unsavedLength);
    }
    _unsavedLength = 0;
    return name;
}

void MicrophoneRecord::JoinUnsavedWithSpool() {
    std::string error;
    // Both files must be finished before they are decoded. EnsureSpool also brings in samples that
    // were still waiting in memory.
    if (!EnsureSpool(error) || !_spool->Finish(error) || !_unsaved->Finish(error)) {
        throw std::runtime_error("cannot save the recording: " + error);
    }
    auto earlier = platform::audio::DecodeMp3(_unsaved->Path());
    auto later = platform::audio::DecodeMp3(_spool->Path());
    // Thrown before anything is deleted, so both parts are still on disk.
    if (!earlier || !later) throw std::runtime_error("cannot save the recording: " + (earlier ? later.error : earlier.error));
    auto joined = Mp3StreamFile::Create(SpoolPath(), frequency, 1, error);
    if (!joined || !joined->Write(earlier.audio->samples, error) || !joined->Write(later.audio->samples, error)) {
        if (joined) std::filesystem::remove(joined->Path());
        throw std::runtime_error("cannot save the recording: " + error);
    }
    // The two parts are removed only now that the joined file has accepted both. A failed delete
    // is ignored.
    std::error_code ec;
    std::filesystem::remove(_unsaved->Path(), ec);
    std::filesystem::remove(_spool->Path(), ec);
    _unsaved = std::move(joined);
    _spool.reset();
    // The joined file covers everything counted so far, so a retry of the save does not join
    // again.
    _unsavedLength = _recordLength;
}

// Moves a running capture to another input when the audio devices change. The old capture is ended
// before the new device is chosen.
void MicrophoneRecord::OnRouteChanged() {
    if (!_isRecording) return;
    AudioDevices::EndCapture(_recordStartMicDevice);
    auto devices = AudioDevices::InputDevices();
    if (devices.empty() && _bridge) devices = _bridge->Devices(); // a source without a lister
    // With no input listed, the capture stays ended until another change arrives.
    if (devices.empty()) return;
    // Prefers the first name without "Bluetooth" and falls back to the first device if every name
    // has it. The match is case-sensitive.
    auto it = std::find_if(devices.begin(), devices.end(),
                           [](const std::string& name) { return name.find("Bluetooth") == std::string::npos; });
    _recordStartMicDevice = it != devices.end() ? *it : devices.front();
    AudioDevices::StartCapture(_recordStartMicDevice, loop, maxLengthSec, frequency);
}

} // namespace parlivo::speech

#include "platform/audio/AudioRegistry.h"

#include <filesystem>
#include <map>
#include <mutex>

#include "platform/audio/AudioDevices.h"
#include "platform/audio/FileAudioBridge.h"
#include "platform/audio/NullAudioSink.h"
#include "platform/audio/PulseAudio.h"
#include "platform/engine/Log.h"
#include "platform/engine/Player.h"

namespace parlivo::platform::audio {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, MicrophoneFactory> microphones;
    std::map<std::string, SpeakerFactory> speakers;
    bool chosen = false;
    MicrophoneRequest mic{"pulse", "", true};
    std::string speaker = "none";
    std::shared_ptr<AudioSink> sharedSpeaker;

    Registry() {
        microphones["pulse"] = [](const MicrophoneRequest&) { return std::make_unique<PulseAudioBridge>(); };
        microphones["file"] = [](const MicrophoneRequest& r) -> std::unique_ptr<HostAudioBridge> {
            auto bridge = FileAudioBridge::Open(r.file, r.realtime);
            if (!bridge) {
                Log::Error("microphone " + bridge.error().text);
                return nullptr;
            }
            return *std::move(bridge);
        };
        speakers["none"] = [] { return std::make_unique<NullAudioSink>(); };
        speakers["pulse"] = [] { return std::make_unique<PulseAudioSink>(); };
    }
};

Registry& R() {
    static Registry registry;
    return registry;
}

// Ignores case, so take.WAV counts. The cast to unsigned char is needed because std::tolower is
// undefined for negative char values.
bool IsWavPath(const std::string& mic) {
    auto ext = std::filesystem::path(mic).extension().string();
    for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".wav";
}

// Turns an option value into a request; false when it names nothing known.
bool Resolve(const std::string& mic, bool realtime, MicrophoneRequest& out, std::string& error) {
    // The caller must hold the registry mutex; it is not taken here.
    auto& r = R();
    // A registered name wins over a file of the same name. The bare word "file" is passed over
    // because it carries no path, and goes on to the path test like any unregistered word.
    if (mic != "file" && r.microphones.count(mic)) {
        out = MicrophoneRequest{mic, "", realtime};
        return true;
    }
    std::error_code ec;
    if (IsWavPath(mic) || std::filesystem::is_regular_file(mic, ec)) {
        // A .wav path that does not exist also gets this far, so its message says the file was not
        // found instead of calling the microphone unknown.
        if (!std::filesystem::is_regular_file(mic, ec)) {
            error = "microphone file not found: " + mic;
            return false;
        }
        // The absolute path keeps the stored choice valid if the working directory changes before
        // the file is opened again.
        out = MicrophoneRequest{"file", std::filesystem::absolute(mic).string(), realtime};
        return true;
    }
    error = "unknown microphone '" + mic + "' (a registered name or a .wav file)";
    return false;
}

} // namespace

void AudioRegistry::RegisterMicrophone(const std::string& name, MicrophoneFactory factory) {
    std::lock_guard lock(R().mutex);
    R().microphones[name] = std::move(factory);
}

void AudioRegistry::RegisterSpeaker(const std::string& name, SpeakerFactory factory) {
    std::lock_guard lock(R().mutex);
    R().speakers[name] = std::move(factory);
}

std::vector<std::string> AudioRegistry::MicrophoneNames() {
    std::lock_guard lock(R().mutex);
    std::vector<std::string> names;
    for (auto& [name, f] : R().microphones) names.push_back(name);
    return names;
}

std::vector<std::string> AudioRegistry::SpeakerNames() {
    std::lock_guard lock(R().mutex);
    std::vector<std::string> names;
    for (auto& [name, f] : R().speakers) names.push_back(name);
    return names;
}

Result<void> AudioRegistry::Configure(const std::string& mic, bool micRealtime, const std::string& speaker) {
    auto& r = R();
    std::unique_lock lock(r.mutex);
    MicrophoneRequest request;
    if (std::string error; !Resolve(mic, micRealtime, request, error)) return Error{ErrorKind::Invalid, error};
    if (request.name == "file") {
        // A file that cannot be decoded is reported now, not when recording starts.
        if (auto opened = FileAudioBridge::Open(request.file, micRealtime); !opened) {
            return Error{ErrorKind::Io, "microphone " + opened.error().text};
        }
    }
    if (!r.speakers.count(speaker)) return Error{ErrorKind::Invalid, "unknown speaker '" + speaker + "'"};
    r.chosen = true;
    r.mic = request;
    r.speaker = speaker;
    r.sharedSpeaker.reset();
    lock.unlock();

    if (request.name == "pulse") {
        AudioDevices::SetLister([] { return PulseInputDevices(); });
        if (auto* player = engine::Player::Current()) StartPulseDeviceWatch(player->Executor());
    } else if (request.name == "file") {
        std::string name = "file:" + std::filesystem::path(request.file).filename().string();
        AudioDevices::SetLister([name] { return std::vector<std::string>{name}; });
    } else {
        // Other sources list their devices themselves (HostAudioBridge::Devices).
        AudioDevices::SetLister(nullptr);
    }
    if (request.name != "pulse") StopPulseDeviceWatch();
    Log::Info("audio: microphone " + (request.name == "file" ? "file " + std::filesystem::path(request.file).filename().string()
                                                              : request.name) +
              ", speaker " + speaker);
    return {};
}

Result<std::unique_ptr<HostAudioBridge>> AudioRegistry::CreateMicrophone(const std::string& mic, bool realtime) {
    MicrophoneFactory factory;
    MicrophoneRequest request;
    {
        std::lock_guard lock(R().mutex);
        if (std::string error; !Resolve(mic, realtime, request, error)) return Error{ErrorKind::Invalid, error};
        factory = R().microphones[request.name];
    }
    if (request.name == "file") {
        auto bridge = FileAudioBridge::Open(request.file, realtime);
        if (!bridge) return Error{ErrorKind::Io, "microphone " + bridge.error().text};
        return std::unique_ptr<HostAudioBridge>(*std::move(bridge));
    }
    auto bridge = factory(request);
    if (!bridge) return Error{ErrorKind::Unavailable, "microphone '" + mic + "' cannot be opened"};
    return bridge;
}

Result<std::unique_ptr<AudioSink>> AudioRegistry::CreateSpeaker(const std::string& speaker) {
    SpeakerFactory factory;
    {
        std::lock_guard lock(R().mutex);
        auto it = R().speakers.find(speaker);
        if (it == R().speakers.end()) return Error{ErrorKind::Invalid, "unknown speaker '" + speaker + "'"};
        factory = it->second;
    }
    auto sink = factory();
    if (!sink) return Error{ErrorKind::Unavailable, "speaker '" + speaker + "' cannot be opened"};
    return sink;
}

std::unique_ptr<HostAudioBridge> AudioRegistry::OpenMicrophone() {
    MicrophoneFactory factory;
    MicrophoneRequest request;
    {
        std::lock_guard lock(R().mutex);
        request = R().mic;
        auto it = R().microphones.find(request.name);
        if (it == R().microphones.end()) {
            Log::Error("microphone '" + request.name + "' is not registered");
            return nullptr;
        }
        factory = it->second;
    }
    // Runs without the lock, so a slow open does not block the registry and a factory may call
    // back into it; the mutex is not recursive.
    auto bridge = factory(request);
    if (!bridge) Log::Error("microphone '" + request.name + "' cannot be opened");
    return bridge;
}

std::shared_ptr<AudioSink> AudioRegistry::Speaker() {
    SpeakerFactory factory;
    std::string name;
    {
        std::lock_guard lock(R().mutex);
        if (R().sharedSpeaker) return R().sharedSpeaker;
        name = R().speaker;
        auto it = R().speakers.find(name);
        if (it == R().speakers.end()) return nullptr;
        factory = it->second;
    }
    std::shared_ptr<AudioSink> sink = factory();
    if (!sink) {
        Log::Error("speaker '" + name + "' cannot be opened");
        return nullptr;
    }
    // Two threads can both arrive here with a sink of their own. The first one stored wins and the
    // other is dropped, so both callers get the same sink.
    std::lock_guard lock(R().mutex);
    if (!R().sharedSpeaker) R().sharedSpeaker = sink;
    return R().sharedSpeaker;
}

void AudioRegistry::ResetChoice() {
    std::lock_guard lock(R().mutex);
    R().chosen = false;
    // These are the same defaults as in the Registry fields, so the two places must change
    // together.
    R().mic = MicrophoneRequest{"pulse", "", true};
    R().speaker = "none";
    R().sharedSpeaker.reset();
    AudioDevices::SetLister(nullptr);
}

} // namespace parlivo::platform::audio

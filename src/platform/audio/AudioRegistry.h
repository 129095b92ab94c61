#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Result.h"
#include "platform/audio/AudioSink.h"
#include "platform/audio/HostAudioBridge.h"

namespace parlivo::platform::audio {

// What a microphone factory is asked to open.
struct MicrophoneRequest {
    std::string name;      // registered name ("page", "pulse", "file")
    std::string file;      // the WAV file of the "file" source
    bool realtime = true;  // a file source delivers in real time, or a block per read
};

using MicrophoneFactory = std::function<std::unique_ptr<HostAudioBridge>(const MicrophoneRequest&)>;
using SpeakerFactory = std::function<std::unique_ptr<AudioSink>()>;

// Microphone sources and speaker sinks, registered by name. "pulse" and "file"
// microphones and "pulse" and "none" speakers are built in; the UI host adds "page" for
// both. The process's choice (--mic, --speaker) is made once at start-up with Configure;
// the recorder and the audio source then open what was chosen.
class AudioRegistry {
public:
    static void RegisterMicrophone(const std::string& name, MicrophoneFactory factory);
    static void RegisterSpeaker(const std::string& name, SpeakerFactory factory);
    static std::vector<std::string> MicrophoneNames();
    static std::vector<std::string> SpeakerNames();

    // mic: a registered name, or the path of a WAV file (anything ending in ".wav" or an
    // existing file). speaker: a registered name. An error with a one-line reason when the
    // choice names nothing known (Invalid) or a file that cannot be read (Io); the choice
    // is then unchanged.
    static Result<void> Configure(const std::string& mic, bool micRealtime, const std::string& speaker);

    // Builds a source or sink from an option value without changing the choice.
    static Result<std::unique_ptr<HostAudioBridge>> CreateMicrophone(const std::string& mic, bool realtime);
    static Result<std::unique_ptr<AudioSink>> CreateSpeaker(const std::string& speaker);

    // The chosen microphone, opened anew for each recorder handle; null (with one log
    // line) when it cannot be built. Without a choice: "pulse".
    static std::unique_ptr<HostAudioBridge> OpenMicrophone();
    // The chosen speaker, shared by every audio source. Without a choice: "none".
    static std::shared_ptr<AudioSink> Speaker();

    // Tests: forget the choice and the shared speaker (registered factories stay).
    static void ResetChoice();
};

} // namespace parlivo::platform::audio

#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/Asio.h"
#include "platform/audio/AudioSource.h"
#include "platform/engine/Component.h"
#include "platform/engine/Event.h"
#include "platform/engine/Player.h"

namespace parlivo::speech {

enum class AudioPlayChannel : std::int32_t { Stereo = 0, Left = 1, Right = 2 };

struct AudioPlayData {
    std::vector<float> data; // one channel
    AudioPlayChannel channel = AudioPlayChannel::Stereo;
};

// The application's one audio output (the AudioSource on the same object): blocks of
// synthesised speech queued and played one after another, and a saved recording loaded,
// played, paused, sought and stopped by the records screen.
class AudioPlayer : public platform::engine::Component {
public:
    std::int32_t frequency = 16000;
    float captureInterval = 0.01f;

    // The first AudioPlayer of the scene, looked up on first use.
    static AudioPlayer* Instance();

    // Streaming (the translation controller).
    void AddAudioData(std::vector<float> data, AudioPlayChannel channel);
    void StartAudioPlay();
    void StopAudioPlay();
    platform::Event<const std::vector<float>&> OnAudioPlay;

    // Recording playback (the records screen). filename is a plain name of the data
    // folder or an absolute path; the task fails with the loader's error text.
    asio::awaitable<std::vector<float>> LoadAuido(std::string filename);
    void PlayAudioClip(const std::string& filename);
    void PauseAudioClip();
    void ResumeAudio();
    void StopAudioClip();
    float GetAudioSecond() const;
    void SetAudioSecond(float second);
    bool GetAudioPlaying() const;

    const std::optional<std::string>& CurAudioName() const { return _curAudioName; }
    std::size_t QueuedBlocks() const { return audioQueue.size(); }
    bool IsSampling() const { return isPlaying; }
    platform::audio::AudioSource* Source() const { return audioSource; }

protected:
    void Awake() override;
    void Update() override;
    void OnDestroy() override;

private:
    void Sample();

    static inline AudioPlayer* _instance = nullptr;
    platform::audio::AudioSource* audioSource = nullptr;
    std::deque<AudioPlayData> audioQueue;
    bool isPlaying = false;
    std::optional<platform::engine::Player::TimerId> _sampler;
    std::optional<std::string> _curAudioName;
};

} // namespace parlivo::speech

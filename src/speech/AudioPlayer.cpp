/*
 * Drives one AudioSource for two uses that share its clip and position. Streamed speech goes
 * through audioQueue: Update turns the front block into a clip when the source is idle, while a
 * repeating timer started by StartAudioPlay hands the part being heard to OnAudioPlay. A recording
 * is decoded by LoadAuido and then played, paused, sought and stopped on that same source. Awake
 * has to run first, since the playback methods use audioSource without a null check.
 */
#include "speech/AudioPlayer.h"

#include <stdexcept>

#include "platform/audio/AudioDecoder.h"
#include "platform/engine/Log.h"
#include "platform/engine/SceneObject.h"
#include "platform/store/Files.h"
#include "platform/store/Profile.h"

namespace parlivo::speech {

using platform::Log;
using platform::audio::AudioClip;
using platform::audio::AudioSource;
using platform::engine::Player;

// A failed search is not remembered, so a call made before the scene has an AudioPlayer searches
// again next time.
AudioPlayer* AudioPlayer::Instance() {
    if (_instance) return _instance;
    auto* player = Player::Current();
    if (!player) return nullptr;
    for (auto& root : player->Roots()) {
        std::vector<AudioPlayer*> found;
        root->GetComponentsInChildren(found);
        if (!found.empty()) {
            _instance = found.front();
            break;
        }
    }
    return _instance;
}

void AudioPlayer::Awake() {
    audioSource = GetComponent<AudioSource>();
    if (!audioSource) audioSource = &Object().AddComponent<AudioSource>();
}

void AudioPlayer::OnDestroy() {
    // The timer callback captures this, so it has to be cancelled before the object is gone.
    if (_sampler) {
        if (auto* player = Player::Current()) player->Cancel(*_sampler);
        _sampler.reset();
    }
    if (_instance == this) _instance = nullptr;
}

void AudioPlayer::AddAudioData(std::vector<float> data, AudioPlayChannel channel) {
    audioQueue.push_back(AudioPlayData{std::move(data), channel});
}

void AudioPlayer::Update() {
    if (audioQueue.empty() || audioSource->IsPlaying()) return;
    Log::Info("Playing audio");
    AudioPlayData block = std::move(audioQueue.front());
    audioQueue.pop_front();
    // Every block is played centred, whatever its channel tag.
    audioSource->SetPanStereo(0);
    // With one channel the length equals the sample count: 8000 floats at the default frequency of
    // 16000 last half a second.
    auto clip = AudioClip::Create("clip", std::int64_t(block.data.size()), 1, frequency);
    if (!clip) return;
    clip->SetData(block.data, 0);
    audioSource->SetClip(clip);
    audioSource->SetLoop(false);
    audioSource->Play();
}

void AudioPlayer::StartAudioPlay() {
    isPlaying = true;
    if (_sampler) return;
    _sampler = Player::Instance().Every(captureInterval, [this] { Sample(); });
}

// The timer is left running: the next Sample sees isPlaying false and cancels it, and a
// StartAudioPlay before that tick keeps using it.
void AudioPlayer::StopAudioPlay() {
    audioSource->Stop();
    audioSource->SetClip(nullptr);
    audioQueue.clear();
    isPlaying = false;
}

void AudioPlayer::Sample() {
    if (!isPlaying) {
        if (_sampler) Player::Instance().Cancel(*_sampler);
        _sampler.reset();
        return;
    }
    // By default 0.01 s at 16000 Hz gives 160 samples, prefilled with zeros so listeners get
    // silence when nothing is playing.
    std::vector<float> block(std::size_t(captureInterval * float(frequency)), 0.0f);
    const auto& clip = audioSource->Clip();
    if (clip && audioSource->IsPlaying()) clip->GetData(block, audioSource->TimeSamples());
    OnAudioPlay.Invoke(block);
}

namespace {
std::filesystem::path ResolveRecording(const std::string& filename) {
    std::filesystem::path path(filename);
    if (path.is_absolute()) return path;
    auto* profile = platform::store::Profile::Current();
    if (!profile || !platform::store::IsPlainName(filename)) {
        throw std::runtime_error("cannot read audio file " + filename + ": not a file of the data folder");
    }
    return profile->DataDir() / filename;
}
} // namespace

asio::awaitable<std::vector<float>> AudioPlayer::LoadAuido(std::string filename) {
    std::shared_ptr<AudioClip> clip;
    // Loading the current name again reuses the clip on the source instead of decoding the file a
    // second time.
    if (_curAudioName && *_curAudioName == filename) {
        clip = audioSource->Clip();
        if (!clip) throw std::runtime_error("cannot read audio file " + filename + ": no clip is loaded");
    } else {
        _curAudioName = filename;
        auto path = ResolveRecording(filename);
        // As the address's extension says: WAV when it contains "wav", MP3 otherwise.
        const bool wav = path.extension().string().find("wav") != std::string::npos;
        auto decoded = wav ? platform::audio::DecodeWav(path) : platform::audio::DecodeMp3(path);
        if (!decoded) throw std::runtime_error(decoded.error);
        clip = AudioClip::FromSamples(path.filename().string(), std::move(decoded.audio->samples),
                                      decoded.audio->channels, decoded.audio->sampleRate);
    }
    std::vector<float> samples = clip->Data();
    if (audioSource->Clip() != clip) audioSource->SetClip(clip);
    audioSource->SetLoop(false);
    co_return samples;
}

// The argument is not used: what plays is the clip already on the source, so without a prior load
// nothing happens.
void AudioPlayer::PlayAudioClip(const std::string&) {
    if (!audioSource->Clip() || audioSource->IsPlaying()) return;
    audioSource->SetVolume(1);
    if (audioSource->Time() > 0) {
        audioSource->Play(); // goes on from the position
    } else {
        audioSource->SetTime(0);
        audioSource->Play();
    }
}

void AudioPlayer::PauseAudioClip() { audioSource->Pause(); }

void AudioPlayer::ResumeAudio() { audioSource->UnPause(); }

void AudioPlayer::StopAudioClip() {
    audioSource->Stop();
    audioSource->SetClip(nullptr);
    // Forgetting the name makes the next LoadAuido decode the file again rather than look for the
    // clip just removed.
    _curAudioName.reset();
}

float AudioPlayer::GetAudioSecond() const { return audioSource->Clip() ? float(audioSource->Time()) : 0.0f; }

// Seeking ends in playback even when the recording was paused before.
void AudioPlayer::SetAudioSecond(float second) {
    if (!audioSource->Clip()) return;
    audioSource->Pause();
    audioSource->SetTime(second);
    audioSource->Play();
}

bool AudioPlayer::GetAudioPlaying() const { return audioSource->IsPlaying(); }

} // namespace parlivo::speech

#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/audio/AudioClip.h"
#include "platform/audio/AudioSink.h"
#include "platform/engine/Component.h"

namespace parlivo::platform::audio {

// The one audio output of a scene object: a clip and a clock. Position and "is playing"
// are computed from the player's clock (a manual clock in tests), never from the sink,
// so they are exact; each frame the source hands the sink the frames to hear next.
class AudioSource : public engine::Component {
public:
    AudioSource();
    ~AudioSource() override;

    void SetClip(std::shared_ptr<AudioClip> clip); // stops what plays
    const std::shared_ptr<AudioClip>& Clip() const { return _clip; }

    // Plays from the current position (0 after Stop or the end of the clip).
    void Play();
    void Pause();
    void UnPause();
    void Stop();
    bool IsPlaying() const;

    // Play position in seconds and in sample frames of the clip.
    double Time() const;
    void SetTime(double seconds);
    std::int64_t TimeSamples() const;
    void SetTimeSamples(std::int64_t samples);

    float PanStereo() const { return _pan; }
    void SetPanStereo(float pan);
    float Volume() const { return _volume; }
    void SetVolume(float volume);
    bool Loop() const { return _loop; }
    void SetLoop(bool loop) { _loop = loop; }

    // The sink rendered into (by default the process's chosen speaker); may be null.
    void SetSink(std::shared_ptr<AudioSink> sink);
    const std::shared_ptr<AudioSink>& Sink() const { return _sink; }
    // Tests and tools: the clock position and "is playing" are read from (seconds).
    void SetClock(std::function<double()> clock) { _clock = std::move(clock); }
    // How far ahead of the position frames are handed to the sink.
    static constexpr double RenderAheadSeconds = 0.2;

protected:
    void LateUpdate() override;
    void OnDisable() override;

private:
    double Now() const;
    // Position in frames from the clock, before the end-of-clip check.
    std::int64_t RawPosition() const;
    void Settle() const; // applies the end of a non-looping clip
    void Restart();      // drops what the sink holds and renders from the position again
    void Render();

    std::shared_ptr<AudioClip> _clip;
    std::shared_ptr<AudioSink> _sink;
    std::function<double()> _clock;
    mutable bool _playing = false;
    bool _paused = false;
    mutable std::int64_t _position = 0; // while not playing
    double _anchorTime = 0;             // while playing: clock time at which frame _anchorFrame plays
    std::int64_t _anchorFrame = 0;
    std::int64_t _rendered = 0; // frames already handed to the sink (unbounded when looping)
    float _pan = 0;
    float _volume = 1;
    bool _loop = false;
};

} // namespace parlivo::platform::audio

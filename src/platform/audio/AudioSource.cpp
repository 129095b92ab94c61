/*
 * Plays a clip by arithmetic on a clock: while playing, the position is an anchor frame plus the
 * time elapsed since the anchor, and the sink is merely fed to match. Play, UnPause and a seek
 * during playback set a new anchor and then call Restart, which empties the sink and renders from
 * there. LateUpdate keeps the sink filled a little ahead. The end of a clip is noticed lazily,
 * when a call such as IsPlaying or TimeSamples goes through Settle.
 */
#include "platform/audio/AudioSource.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "platform/audio/AudioRegistry.h"
#include "platform/engine/Player.h"

namespace parlivo::platform::audio {

AudioSource::AudioSource() : _sink(AudioRegistry::Speaker()) {}

AudioSource::~AudioSource() {
    if (_sink && _playing) _sink->Discard();
}

double AudioSource::Now() const {
    if (_clock) return _clock();
    if (auto* player = engine::Player::Current()) return player->RealTime();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::int64_t AudioSource::RawPosition() const {
    if (!_clip) return 0;
    if (!_playing || _paused) return _position;
    double elapsed = std::max(0.0, Now() - _anchorTime);
    // The 1e-6 keeps rounding from losing a frame: 0.29 s at 100 Hz computes as 28.999999999999996
    // and must give 29. For a looping clip the result grows past the clip's length, and callers
    // wrap it.
    return _anchorFrame + std::int64_t(std::floor(elapsed * _clip->Frequency() + 1e-6));
}

void AudioSource::Settle() const {
    if (!_clip || !_playing || _paused || _loop) return;
    if (RawPosition() >= _clip->Samples()) {
        _playing = false;
        // Back to 0, so that the next Play starts at the beginning.
        _position = 0;
    }
}

void AudioSource::SetClip(std::shared_ptr<AudioClip> clip) {
    Stop();
    _clip = std::move(clip);
}

void AudioSource::Play() {
    if (!_clip) return;
    Settle();
    // Play while playing starts over; after Pause or SetTime it goes on from the position.
    std::int64_t from = _playing && !_paused ? 0 : _position;
    // SetTimeSamples accepts the very end as a position; playing from there would finish at once.
    if (from >= _clip->Samples()) from = 0;
    _playing = true;
    _paused = false;
    // The anchor must be in place before Restart, which derives its first frame from it.
    _anchorFrame = from;
    _anchorTime = Now();
    Restart();
}

void AudioSource::Pause() {
    if (!_clip) return;
    Settle();
    if (!_playing || _paused) return;
    _position = RawPosition();
    if (_loop && _clip->Samples() > 0) _position %= _clip->Samples();
    _paused = true;
    if (_sink) _sink->Discard();
}

void AudioSource::UnPause() {
    if (!_clip || !_playing || !_paused) return;
    _paused = false;
    _anchorFrame = _position;
    _anchorTime = Now();
    Restart();
}

void AudioSource::Stop() {
    bool was = _playing;
    _playing = false;
    _paused = false;
    _position = 0;
    _rendered = 0;
    if (was && _sink) _sink->Discard();
}

bool AudioSource::IsPlaying() const {
    Settle();
    return _clip && _playing && !_paused;
}

std::int64_t AudioSource::TimeSamples() const {
    if (!_clip) return 0;
    Settle();
    std::int64_t pos = RawPosition();
    if (_loop && _clip->Samples() > 0) pos %= _clip->Samples();
    return std::min(pos, _clip->Samples());
}

double AudioSource::Time() const {
    if (!_clip) return 0;
    return double(TimeSamples()) / _clip->Frequency();
}

void AudioSource::SetTimeSamples(std::int64_t samples) {
    if (!_clip) return;
    samples = std::clamp<std::int64_t>(samples, 0, _clip->Samples());
    Settle();
    if (_playing && !_paused) {
        _anchorFrame = samples;
        _anchorTime = Now();
        Restart();
    } else {
        _position = samples;
    }
}

void AudioSource::SetTime(double seconds) {
    if (!_clip) return;
    SetTimeSamples(std::int64_t(std::llround(std::max(0.0, seconds) * _clip->Frequency())));
}

void AudioSource::SetPanStereo(float pan) { _pan = std::clamp(pan, -1.0f, 1.0f); }
void AudioSource::SetVolume(float volume) { _volume = std::clamp(volume, 0.0f, 1.0f); }

void AudioSource::SetSink(std::shared_ptr<AudioSink> sink) {
    // The old sink has to drop its queue before it is replaced, or it would go on sounding beside
    // the new one.
    if (_sink && IsPlaying()) _sink->Discard();
    _sink = std::move(sink);
    if (IsPlaying()) Restart();
}

void AudioSource::Restart() {
    if (_sink) _sink->Discard();
    _rendered = RawPosition();
    Render();
}

void AudioSource::OnDisable() { Stop(); }

void AudioSource::LateUpdate() { Render(); }

void AudioSource::Render() {
    if (!_sink || !IsPlaying()) return;
    const std::int64_t total = _clip->Samples();
    if (total <= 0) return;
    const int rate = _clip->Frequency();
    // At 48000 Hz this is 9600 frames past the position. If the clock moved 800 frames since the
    // last call, just those 800 new ones are written.
    std::int64_t until = RawPosition() + std::int64_t(RenderAheadSeconds * rate);
    if (!_loop) until = std::min(until, total);
    if (until <= _rendered) return;

    const int channels = _clip->Channels();
    // Panning only lowers the far side: volume 0.8 with pan 0.5 gives left 0.4 and right 0.8.
    const float left = _volume * (_pan > 0 ? 1.0f - _pan : 1.0f);
    const float right = _volume * (_pan < 0 ? 1.0f + _pan : 1.0f);
    const auto& data = _clip->Data();
    std::vector<float> stereo;
    stereo.reserve(std::size_t(until - _rendered) * 2);
    for (std::int64_t f = _rendered; f < until; ++f) {
        // _rendered counts on through loops, so the remainder finds the frame inside the clip:
        // frame 1050 of a 1000-frame clip is frame 50.
        std::size_t i = std::size_t(f % total) * std::size_t(channels);
        float l = data[i];
        float r = channels > 1 ? data[i + 1] : l;
        stereo.push_back(l * left);
        stereo.push_back(r * right);
    }
    _rendered = until;
    _sink->Write(stereo, rate);
}

} // namespace parlivo::platform::audio

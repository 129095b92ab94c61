/*
 * Builds interleaved float clips and copies samples into and out of them. Both factories return
 * null for a channel count or rate that is not positive, so the frame-to-index arithmetic in
 * SetData and GetData can rely on a real channel count. The buffer gets its size at creation, and
 * SetData does not grow it.
 */
#include "platform/audio/AudioClip.h"

#include <algorithm>

namespace parlivo::platform::audio {

std::shared_ptr<AudioClip> AudioClip::Create(std::string name, std::int64_t lengthSamples, int channels,
                                             int frequency) {
    if (lengthSamples < 0 || channels <= 0 || frequency <= 0) return nullptr;
    std::shared_ptr<AudioClip> clip(new AudioClip);
    clip->_name = std::move(name);
    clip->_channels = channels;
    clip->_frequency = frequency;
    clip->_data.assign(std::size_t(lengthSamples) * std::size_t(channels), 0.0f);
    return clip;
}

std::shared_ptr<AudioClip> AudioClip::FromSamples(std::string name, std::vector<float> interleaved, int channels,
                                                  int frequency) {
    if (channels <= 0 || frequency <= 0) return nullptr;
    std::shared_ptr<AudioClip> clip(new AudioClip);
    clip->_name = std::move(name);
    clip->_channels = channels;
    clip->_frequency = frequency;
    // Drops an incomplete last frame so the size stays a multiple of the channel count: 7 values
    // in stereo become 6.
    interleaved.resize(interleaved.size() - interleaved.size() % std::size_t(channels));
    clip->_data = std::move(interleaved);
    return clip;
}

bool AudioClip::SetData(std::span<const float> data, std::int64_t offsetSamples) {
    if (offsetSamples < 0) return false;
    // start counts values, not frames: frame 10 in stereo is index 20.
    std::size_t start = std::size_t(offsetSamples) * std::size_t(_channels);
    if (start > _data.size()) return false;
    std::size_t n = std::min(data.size(), _data.size() - start);
    std::copy_n(data.begin(), n, _data.begin() + std::ptrdiff_t(start));
    return true;
}

bool AudioClip::GetData(std::span<float> out, std::int64_t offsetSamples) const {
    std::fill(out.begin(), out.end(), 0.0f);
    if (offsetSamples < 0) return false;
    std::size_t start = std::size_t(offsetSamples) * std::size_t(_channels);
    // Starting exactly at the end succeeds with silence and starting beyond it fails; out is
    // already zeroed either way.
    if (start >= _data.size()) return start == _data.size();
    std::size_t n = std::min(out.size(), _data.size() - start);
    std::copy_n(_data.begin() + std::ptrdiff_t(start), n, out.begin());
    return true;
}

} // namespace parlivo::platform::audio

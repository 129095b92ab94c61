#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace parlivo::platform::audio {

// A block of decoded or generated audio: interleaved float samples, a channel count and
// a rate. Positions are in sample frames (one value per channel).
class AudioClip {
public:
    static std::shared_ptr<AudioClip> Create(std::string name, std::int64_t lengthSamples, int channels,
                                             int frequency);
    static std::shared_ptr<AudioClip> FromSamples(std::string name, std::vector<float> interleaved,
                                                  int channels, int frequency);

    const std::string& Name() const { return _name; }
    int Channels() const { return _channels; }
    int Frequency() const { return _frequency; }
    std::int64_t Samples() const { return _channels > 0 ? std::int64_t(_data.size()) / _channels : 0; }
    double Length() const { return _frequency > 0 ? double(Samples()) / _frequency : 0.0; }

    // Copies data into the clip from frame offsetSamples; what does not fit is dropped.
    bool SetData(std::span<const float> data, std::int64_t offsetSamples);
    // Fills out from frame offsetSamples; values past the end are zero.
    bool GetData(std::span<float> out, std::int64_t offsetSamples) const;
    const std::vector<float>& Data() const { return _data; }

private:
    AudioClip() = default;
    std::string _name;
    int _channels = 1;
    int _frequency = 16000;
    std::vector<float> _data;
};

} // namespace parlivo::platform::audio

#pragma once
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace parlivo::platform::audio {

// A bounded buffer between a capture thread (Push) and the main thread (Take). When the
// reader falls behind, the oldest samples are dropped with one warning line per overrun,
// rather than building up latency.
class SampleRing {
public:
    SampleRing(std::size_t capacity, std::string what);
    void Push(std::span<const float> samples);
    std::vector<float> Take(); // everything buffered, oldest first
    void Clear();
    std::size_t Size() const;
    std::size_t Dropped() const;

private:
    mutable std::mutex _mutex;
    std::vector<float> _buffer;
    std::size_t _head = 0; // index of the oldest sample
    std::size_t _size = 0;
    std::size_t _dropped = 0;
    bool _overrun = false;
    std::string _what;
};

} // namespace parlivo::platform::audio

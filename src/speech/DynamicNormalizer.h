#pragma once
#include <limits>

namespace parlivo::speech {

// A running min/max normaliser. Before the first Update the range is empty (max is the
// lowest float, min the highest), so Normalize gives 0 for every ordinary sample.
class DynamicNormalizer {
public:
    void Update(float newData);
    float Normalize(float value) const;

    float max = std::numeric_limits<float>::lowest();
    float min = std::numeric_limits<float>::max();
};

} // namespace parlivo::speech

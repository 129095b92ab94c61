#include "speech/DynamicNormalizer.h"

#include <algorithm>

namespace parlivo::speech {

void DynamicNormalizer::Update(float newData) {
    max = std::max(max, newData);
    min = std::min(min, newData);
}

float DynamicNormalizer::Normalize(float value) const {
    if (max == min) return 0.5f;
    // In floats on purpose: max - min overflows to -inf before any Update.
    const float range = max - min;
    return (value - min) / range;
}

} // namespace parlivo::speech

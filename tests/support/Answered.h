#pragma once
#include <optional>

#include "services/HttpResponse.h"

namespace parlivo::test {

// Whether an awaited request completed in time with an answer.
template <typename T>
bool Answered(const std::optional<services::HttpResponse<T>>& result) {
    return result && result->data;
}

} // namespace parlivo::test

#pragma once
#include <cstdint>

namespace parlivo::services {

// The backend environment in use.
enum class EnvKey : std::int32_t { Test = 0, Product = 1 };

} // namespace parlivo::services

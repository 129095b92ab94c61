#pragma once
// Compiled once per build and read by every file of the app's libraries, the devserver
// and the tests: the standard headers most files use, the JSON library and Asio. These
// headers are most of what each file used to parse again. Files still include what they
// use; this only saves the parsing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Asio.h"

#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace parlivo::platform::store {

// Replaces path with data atomically: the text goes to a temporary file in the same
// folder, is flushed to disk, and is renamed over path; the folder is then synced.
// A crash or a full disk leaves either the old file or the new one, never a mix.
// Throws std::runtime_error naming the path and the system error on failure.
// beforeRename runs after the temporary file is complete (tests interrupt there).
void WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                     const std::function<void()>& beforeRename = {});

// The whole content of a file, or nothing when it does not exist or cannot be read.
std::optional<std::string> ReadFile(const std::filesystem::path& path);

// True for a plain file name: not empty, no folder separator, not "." or "..", no NUL.
bool IsPlainName(std::string_view name);

// Creates a folder (and its parents) readable by its owner only (0700).
void CreatePrivateDirectory(const std::filesystem::path& path);

} // namespace parlivo::platform::store

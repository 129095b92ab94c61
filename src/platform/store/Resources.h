#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace parlivo::platform::store {

// Read-only resources by path, from the assets folder. A path names a resource without
// its extension ("UI/MainUILayout", "config/plugin_android"), as the Parts write them;
// a path with an extension is taken as it is.
class Resources {
public:
    // The assets folder: $PARLIVO_ASSETS, else <install>/share/parlivo/assets next to the
    // binary, else the source tree's assets/.
    static std::filesystem::path Root();
    static void SetRoot(std::filesystem::path root);

    // The file behind a resource path, or nothing when no file matches. Paths that leave
    // the assets folder are refused.
    static std::optional<std::filesystem::path> Find(const std::string& path);
    static std::optional<std::string> LoadText(const std::string& path);
};

} // namespace parlivo::platform::store

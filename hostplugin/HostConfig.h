#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace parlivo::hostplugin {

// The plugin's configuration: a JSON file next to the library (plugins.json), or the file
// named by $PARLIVO_PLUGINS_CONFIG. Relative paths in it are relative to its folder.
// It is read again on every use, so an edit takes effect without a restart.
struct HostConfig {
    std::string packageName;
    std::string versionName;
    std::string versionCode;
    std::filesystem::path assetsDir;
    std::filesystem::path contactsFile;
    std::filesystem::path eventsFile; // default: in the app's profile folder ($PARLIVO_PROFILE)
    std::filesystem::path subtitleFile;
    // When set, one JSON line per call the app makes (entry and arguments), for checking
    // what the app sends; identities and event arguments are not written to it.
    std::filesystem::path traceFile;
    int subtitleLines = 3;
    // The test identity answered to platform sign-ins; absent when none is configured.
    std::optional<nlohmann::json> signIn;

    static HostConfig Load();
};

// The folder that holds libplugins.so.
std::filesystem::path LibraryDir();

// One diagnostic line on stderr; never carries an identity or token.
void Warn(const std::string& message);

} // namespace parlivo::hostplugin

/*
 * Builds a fresh settings object from a JSON file on each Load call and keeps nothing between
 * calls. Load picks the file, fills in the default folders, then overrides them with the values
 * that have the expected type. Paths from the file go through Resolve, so they follow the folder
 * of the configuration and not the working directory. A missing or malformed file still yields
 * usable defaults.
 */
#include "HostConfig.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <sstream>

namespace parlivo::hostplugin {
namespace {

// An empty value stays empty instead of becoming the base folder, so callers can tell "not set"
// from a path. With HOME=/home/u, "~/a.vcf" gives /home/u/a.vcf; with base /opt/p, "a.vcf" gives
// /opt/p/a.vcf.
std::filesystem::path Resolve(const std::filesystem::path& base, const std::string& value) {
    if (value.empty()) return {};
    if (value.rfind("~/", 0) == 0) {
        if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / value.substr(2);
    }
    std::filesystem::path p(value);
    return p.is_absolute() ? p : base / p;
}

// A value of another type counts as missing rather than throwing: "versionCode": 12 gives an empty
// string, "12" gives 12.
std::string Text(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// In the profile folder of the app that loaded the library ($PARLIVO_PROFILE), else in the
// default one.
std::filesystem::path DefaultEventsFile() {
    if (const char* profile = std::getenv("PARLIVO_PROFILE"); profile && *profile) {
        return std::filesystem::path(profile) / "host-plugin-events.jsonl";
    }
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".local" / "share";
    } else {
        base = std::filesystem::temp_directory_path();
    }
    return base / "parlivo" / "host-plugin-events.jsonl";
}

} // namespace

void Warn(const std::string& message) { std::fprintf(stderr, "plugins: %s\n", message.c_str()); }

std::filesystem::path LibraryDir() {
    Dl_info info{};
    // Looking up the address of this very function finds the library that contains it, whichever
    // program loaded it.
    if (dladdr(reinterpret_cast<void*>(&LibraryDir), &info) && info.dli_fname) {
        std::error_code ec;
        auto path = std::filesystem::canonical(info.dli_fname, ec);
        if (!ec) return path.parent_path();
        return std::filesystem::path(info.dli_fname).parent_path();
    }
    return std::filesystem::current_path();
}

HostConfig HostConfig::Load() {
    std::filesystem::path file;
    if (const char* env = std::getenv("PARLIVO_PLUGINS_CONFIG"); env && *env) {
        file = env;
    } else {
        file = LibraryDir() / "plugins.json";
    }
    auto base = file.parent_path();
    HostConfig config;
    config.assetsDir = LibraryDir() / "plugins-assets";
    config.eventsFile = DefaultEventsFile();

    std::ifstream in(file, std::ios::binary);
    if (!in) return config;
    std::stringstream buffer;
    buffer << in.rdbuf();
    // With exceptions turned off, a syntax error gives a discarded value, which is not an object
    // and so takes the same warning path below.
    nlohmann::json j = nlohmann::json::parse(buffer.str(), nullptr, false);
    if (!j.is_object()) {
        Warn("configuration " + file.string() + " is not a JSON object; using defaults");
        return config;
    }
    config.packageName = Text(j, "packageName");
    config.versionName = Text(j, "versionName");
    config.versionCode = Text(j, "versionCode");
    if (auto dir = Text(j, "assetsDir"); !dir.empty()) config.assetsDir = Resolve(base, dir);
    config.contactsFile = Resolve(base, Text(j, "contactsFile"));
    if (auto events = Text(j, "eventsFile"); !events.empty()) config.eventsFile = Resolve(base, events);
    config.subtitleFile = Resolve(base, Text(j, "subtitleFile"));
    config.traceFile = Resolve(base, Text(j, "traceFile"));
    if (auto it = j.find("subtitleLines"); it != j.end() && it->is_number_integer()) {
        // Clamped to 1..100: 0 becomes 1 and 250 becomes 100.
        config.subtitleLines = std::max(1, std::min(100, it->get<int>()));
    }
    if (auto it = j.find("signIn"); it != j.end() && it->is_object() && !it->empty()) config.signIn = *it;
    return config;
}

} // namespace parlivo::hostplugin

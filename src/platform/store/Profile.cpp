#include "platform/store/Profile.h"

#include <cstdlib>
#include <sys/stat.h>

#include "platform/store/Files.h"

namespace parlivo::platform::store {
namespace {
Profile* g_current = nullptr;
}

std::unique_ptr<Profile> Profile::Open(const std::filesystem::path& dir) {
    // Everything the app creates from here on is private to its user.
    ::umask(077);
    std::unique_ptr<Profile> profile(new Profile);
    profile->_dir = std::filesystem::absolute(dir).lexically_normal();
    profile->_dataDir = profile->_dir / "data";
    CreatePrivateDirectory(profile->_dir);
    CreatePrivateDirectory(profile->_dataDir);
    profile->_settings = std::make_unique<SettingsStore>(profile->_dir / "settings.sqlite");
    SettingsStore::SetCurrent(profile->_settings.get());
    g_current = profile.get();
    return profile;
}

std::filesystem::path Profile::DefaultDir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::filesystem::path(xdg) / "parlivo";
    if (const char* home = std::getenv("HOME"); home && *home) {
        return std::filesystem::path(home) / ".local" / "share" / "parlivo";
    }
    return std::filesystem::current_path() / ".parlivo";
}

Profile* Profile::Current() { return g_current; }

Profile::~Profile() {
    if (SettingsStore::Current() == _settings.get()) SettingsStore::SetCurrent(nullptr);
    if (g_current == this) g_current = nullptr;
}

} // namespace parlivo::platform::store

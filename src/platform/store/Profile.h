#pragma once
#include <filesystem>
#include <memory>

#include "platform/store/SettingsStore.h"

namespace parlivo::platform::store {

// The profile folder of one installed app: data/ (the application data folder),
// settings.sqlite (the key-value store) and parlivo.log. Created readable by its owner
// only, since it holds sign-in tokens and recordings.
class Profile {
public:
    // Opens (creating when needed) the profile in dir, makes it the current profile and
    // its settings store the current store.
    static std::unique_ptr<Profile> Open(const std::filesystem::path& dir);
    // $XDG_DATA_HOME/parlivo, or ~/.local/share/parlivo.
    static std::filesystem::path DefaultDir();
    // The open profile; null when none is open.
    static Profile* Current();

    ~Profile();

    const std::filesystem::path& Dir() const { return _dir; }
    // The application data folder (ends without a separator).
    const std::filesystem::path& DataDir() const { return _dataDir; }
    std::filesystem::path LogFile() const { return _dir / "parlivo.log"; }
    SettingsStore& Settings() { return *_settings; }

private:
    Profile() = default;
    std::filesystem::path _dir;
    std::filesystem::path _dataDir;
    std::unique_ptr<SettingsStore> _settings;
};

} // namespace parlivo::platform::store

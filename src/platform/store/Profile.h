#pragma once
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "platform/store/SettingsStore.h"

namespace parlivo::platform::store {

// The profile folder of one installed app: data/ (the application data folder),
// settings.sqlite (the key-value store) and parlivo.log. Created readable by its owner
// only, since it holds sign-in tokens and recordings.
// The profile is held by one program at a time: Open takes an exclusive lock on the file
// "lock" in it, held until the profile is closed (or the process ends, however it ends).
class ProfileInUse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Profile {
public:
    // Opens (creating when needed) the profile in dir, makes it the current profile and
    // its settings store the current store. Throws ProfileInUse, naming the profile and the
    // program that holds it, when another one has it open.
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
    // Notes a line for a second program that finds the profile taken (the page address of
    // the window already open, say).
    void SetHolderNote(const std::string& note);
    SettingsStore& Settings() { return *_settings; }

private:
    Profile() = default;
    std::filesystem::path _dir;
    std::filesystem::path _dataDir;
    std::unique_ptr<SettingsStore> _settings;
    int _lock = -1;
};

} // namespace parlivo::platform::store

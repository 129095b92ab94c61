/*
 * Opens a profile folder for one process at a time and publishes it and its settings store as the
 * current ones. Open creates the folders, takes a file lock and only then opens the settings; the
 * destructor closes the settings before it gives up the lock. The lock file also holds a readable
 * note about its holder, which a refused process quotes in its error.
 */
#include "platform/store/Profile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/store/Files.h"

namespace parlivo::platform::store {
namespace {
Profile* g_current = nullptr;

std::string ReadAll(int fd) {
    std::string text;
    char buffer[512];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

void WriteAll(int fd, const std::string& text) {
    // Truncating first keeps the tail of a longer note from surviving a shorter one.
    if (::ftruncate(fd, 0) != 0) return;
    (void)!::pwrite(fd, text.data(), text.size(), 0);
}

// The lock dies with the process that holds it, so a crash never leaves the profile taken.
int LockProfile(const std::filesystem::path& dir) {
    auto path = dir / "lock";
    // Opened without O_TRUNC, so a process that fails to get the lock leaves the holder's note
    // readable. O_CLOEXEC keeps the lock from passing to programs this one executes.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        std::string holder = ReadAll(fd);
        ::close(fd);
        if (err == EWOULDBLOCK) {
            throw ProfileInUse("the profile " + dir.string() + " is in use by another parlivo" +
                               (holder.empty() ? std::string() : " (" + holder + ")"));
        }
        throw std::runtime_error("cannot lock " + path.string() + ": " + std::strerror(err));
    }
    WriteAll(fd, "process " + std::to_string(::getpid()));
    return fd;
}
} // namespace

std::unique_ptr<Profile> Profile::Open(const std::filesystem::path& dir) {
    // Everything the app creates from here on is private to its user.
    ::umask(077);
    std::unique_ptr<Profile> profile(new Profile);
    profile->_dir = std::filesystem::absolute(dir).lexically_normal();
    profile->_dataDir = profile->_dir / "data";
    CreatePrivateDirectory(profile->_dir);
    CreatePrivateDirectory(profile->_dataDir);
    profile->_lock = LockProfile(profile->_dir);
    profile->_settings = std::make_unique<SettingsStore>(profile->_dir / "settings.sqlite");
    SettingsStore::SetCurrent(profile->_settings.get());
    g_current = profile.get();
    return profile;
}

std::filesystem::path Profile::DefaultDir() {
    // An empty variable counts as unset. XDG_DATA_HOME=/data gives /data/parlivo.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::filesystem::path(xdg) / "parlivo";
    if (const char* home = std::getenv("HOME"); home && *home) {
        return std::filesystem::path(home) / ".local" / "share" / "parlivo";
    }
    return std::filesystem::current_path() / ".parlivo";
}

Profile* Profile::Current() { return g_current; }

Profile::~Profile() {
    // Cleared only if still this profile's, so one opened later stays current.
    if (SettingsStore::Current() == _settings.get()) SettingsStore::SetCurrent(nullptr);
    if (g_current == this) g_current = nullptr;
    // Reset by hand while the lock is held; left to member destruction, the store would close
    // after the lock was released.
    _settings.reset();
    if (_lock >= 0) {
        // Emptied before the close, as afterwards the file may carry the next holder's note.
        WriteAll(_lock, "");
        ::close(_lock);
    }
}

void Profile::SetHolderNote(const std::string& note) {
    // In process 41 the note "x" gives "process 41, x", and an empty note goes back to "process
    // 41".
    if (_lock >= 0) WriteAll(_lock, "process " + std::to_string(::getpid()) + (note.empty() ? "" : ", " + note));
}

} // namespace parlivo::platform::store

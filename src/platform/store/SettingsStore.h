#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

struct sqlite3;

namespace parlivo::platform::store {

// The key-value settings store: string and integer values in one SQLite table. Every
// write is a committed transaction with full sync, so it survives a crash right after it.
// A file that is not a readable store is kept aside and a fresh store takes its place.
class SettingsStore {
public:
    explicit SettingsStore(const std::filesystem::path& file);
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // The store of the open profile; null before a profile is open.
    static SettingsStore* Current();
    static void SetCurrent(SettingsStore* store);

    bool HasKey(const std::string& key) const;
    std::string GetString(const std::string& key, const std::string& defaultValue = "") const;
    std::int64_t GetInt(const std::string& key, std::int64_t defaultValue = 0) const;
    void SetString(const std::string& key, const std::string& value);
    void SetInt(const std::string& key, std::int64_t value);
    void DeleteKey(const std::string& key);
    void DeleteAll();

    const std::filesystem::path& File() const { return _file; }
    // Where a store that could not be read was kept when this one replaced it; empty when
    // the file opened as it was.
    const std::filesystem::path& ReplacedDamagedFile() const { return _replaced; }

private:
    void OpenAndCheck();
    void Replace(const std::string& reason);
    std::optional<std::string> Read(const std::string& key, bool wantInt, std::int64_t* intValue) const;
    void Exec(const char* sql);

    std::filesystem::path _file;
    std::filesystem::path _replaced;
    sqlite3* _db = nullptr;
    mutable std::mutex _mutex;
};

} // namespace parlivo::platform::store

#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "platform/store/Profile.h"

namespace parlivo::test {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& Path() const { return _path; }
    std::filesystem::path operator/(const std::string& name) const { return _path / name; }

private:
    std::filesystem::path _path;
};

// Collects log lines while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> Lines() const;
    // Number of lines equal to text (or containing it when contains is true).
    int Count(const std::string& text, bool contains = false) const;
    bool Has(const std::string& text) const { return Count(text, true) > 0; }
    void Clear();

private:
    int _sink;
    mutable std::mutex _mutex;
    std::vector<std::string> _lines;
};

// A player with a manual clock and a fresh profile, for tests that run frames.
class PlayerFixture {
public:
    PlayerFixture();
    ~PlayerFixture();
    platform::engine::Player& Player() { return *_player; }
    platform::store::Profile& Profile() { return *_profile; }
    const TempDir& Dir() const { return _dir; }
    // Reopens the profile (the settings store and data folder survive, caches do not).
    void ReopenProfile();

private:
    TempDir _dir;
    std::unique_ptr<platform::store::Profile> _profile;
    std::unique_ptr<platform::engine::Player> _player;
};

// The path of a file under tests/fixtures.
std::filesystem::path Fixture(const std::string& name);

// CPU seconds this process has used, all its threads together. Work counted so is not
// stretched by a busy machine, as real time is.
double ProcessCpuSeconds();

} // namespace parlivo::test

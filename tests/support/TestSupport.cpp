/*
 * Provides what the tests stand on: a uniquely named folder, a log sink that copies lines into a
 * list, and a player paired with a profile kept in such a folder.
 */
#include "support/TestSupport.h"

#include <ctime>
#include <random>

namespace parlivo::test {

TempDir::TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    // A false result means the name is taken or creation failed; both draw another random name, so
    // the folder kept is one this object made.
    for (;;) {
        auto candidate = base / ("parlivo-test-" + std::to_string(rd()));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            _path = candidate;
            break;
        }
    }
}

TempDir::~TempDir() {
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
}

LogCapture::LogCapture() {
    _sink = platform::Log::AddSink([this](platform::LogLevel, std::string_view line) {
        std::lock_guard lock(_mutex);
        _lines.emplace_back(line);
    });
}

LogCapture::~LogCapture() { platform::Log::RemoveSink(_sink); }

std::vector<std::string> LogCapture::Lines() const {
    std::lock_guard lock(_mutex);
    return _lines;
}

int LogCapture::Count(const std::string& text, bool contains) const {
    std::lock_guard lock(_mutex);
    int n = 0;
    for (auto& line : _lines) {
        // With contains set, an empty text matches every line.
        if (contains ? line.find(text) != std::string::npos : line == text) ++n;
    }
    return n;
}

void LogCapture::Clear() {
    std::lock_guard lock(_mutex);
    _lines.clear();
}

PlayerFixture::PlayerFixture() {
    _profile = platform::store::Profile::Open(_dir.Path() / "profile");
    _player = std::make_unique<platform::engine::Player>(platform::engine::Player::Options{true, 60});
}

PlayerFixture::~PlayerFixture() {
    // The player goes before the profile, and the folder, declared first, goes last.
    _player.reset();
    _profile.reset();
}

void PlayerFixture::ReopenProfile() {
    _profile.reset();
    _profile = platform::store::Profile::Open(_dir.Path() / "profile");
}

std::filesystem::path Fixture(const std::string& name) { return std::filesystem::path(PARLIVO_FIXTURES) / name; }

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

} // namespace parlivo::test

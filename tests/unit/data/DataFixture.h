#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "data/LocalData.h"
#include "data/TextLookup.h"
#include "data/UserData.h"
#include "platform/store/Files.h"
#include "platform/text/DateTime.h"
#include "support/ScopedEnv.h"
#include "support/TestSupport.h"

namespace parlivo::test {

// A fresh profile per test, with the data layer's process-wide state forgotten before
// and after, so no test sees another's caches.
class DataTest : public ::testing::Test {
protected:
    DataTest() {
        ResetAll();
    }
    ~DataTest() override { ResetAll(); }

    static void ResetAll();

    // A fresh process on the same profile: caches gone, files and settings kept.
    void Restart() {
        fixture.ReopenProfile();
        ResetAll();
    }

    std::filesystem::path DataPath(const std::string& name) { return fixture.Profile().DataDir() / name; }
    std::optional<std::string> ReadData(const std::string& name) { return platform::store::ReadFile(DataPath(name)); }
    void WriteData(const std::string& name, const std::string& text) {
        platform::store::WriteFileAtomic(DataPath(name), text);
    }

    // The wall clock stands still at `now` until a test moves it.
    void UseManualClock() {
        platform::text::WallClock::SetForTests([this] { return now; });
    }
    static platform::text::SystemTime Utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
        using namespace std::chrono;
        return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
    }

    // Local time is UTC+8 (no daylight saving), so ids show the local calendar.
    ScopedEnv zone{"TZ", "CST-8"};
    PlayerFixture fixture;
    platform::text::SystemTime now = Utc(2026, 12, 22, 14, 30, 5);
};

} // namespace parlivo::test

/*
 * Checks date formatting, Unix time conversion and the replaceable wall clock. Expected local
 * values depend on the TZ variable, so the fixture sets a fixed zone before each test body and
 * resets the clock afterwards. Instants are built in UTC, and local results follow from the zone's
 * offset.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/text/DateTime.h"
#include "support/ScopedEnv.h"

namespace parlivo::platform::text {
namespace {

SystemTime Utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
    using namespace std::chrono;
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

class DateTimeTest : public ::testing::Test {
protected:
    void SetZone(const char* tz) { _zone.Set("TZ", tz); }
    // POSIX zone strings count the offset westward, so CST-8 lies eight hours ahead of UTC and
    // EST5 five hours behind.
    DateTimeTest() { SetZone("CST-8"); }
    // Runs even when a test fails halfway, so a clock set by one test cannot reach the next.
    ~DateTimeTest() override { WallClock::ResetForTests(); }

private:
    test::ScopedEnv _zone;
};

TEST_F(DateTimeTest, FormatsOfTheApp) {
    // 17:04:09 UTC is 01:04:09 on the next day in the fixture's zone, so mixing up local and UTC
    // shows in the date as well.
    auto t = Utc(2026, 3, 7, 17, 4, 9, 45);
    struct Case {
        const char* format;
        DateTimeKind kind;
        const char* expected;
    };
    // Fractions are cut, not rounded: 45 ms gives 04 for ff. F drops trailing zeros, and its
    // single digit here is a zero, so nothing is left after the space. The percent sign makes a
    // lone d a day number.
    const Case cases[] = {
        {"yyyyMMddHHmmss", DateTimeKind::Local, "20260308010409"},
        {"yyyyMMddHHmmss", DateTimeKind::Utc, "20260307170409"},
        {"yyMMdd-HHmmss-fff", DateTimeKind::Utc, "260307-170409-045"},
        {"yyyy/MM/dd HH:mm:ss", DateTimeKind::Local, "2026/03/08 01:04:09"},
        {"MM/dd HH:mm", DateTimeKind::Local, "03/08 01:04"},
        {"M/d H:m:s", DateTimeKind::Utc, "3/7 17:4:9"},
        {"hh:mm tt", DateTimeKind::Utc, "05:04 PM"},
        {"h t", DateTimeKind::Local, "1 A"},
        {"ddd dddd MMM MMMM", DateTimeKind::Utc, "Sat Saturday Mar March"},
        {"ff FFF F", DateTimeKind::Utc, "04 045 "},
        {"zzz z K", DateTimeKind::Local, "+08:00 +8 +08:00"},
        {"K", DateTimeKind::Utc, "Z"},
        {"'at' HH\\h 'o''clock'", DateTimeKind::Utc, "at 17h oclock"},
        {"%d", DateTimeKind::Utc, "7"},
        {"yyyy-MM-ddTHH:mm:ss.fffK", DateTimeKind::Utc, "2026-03-07T17:04:09.045Z"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(FormatDateTime(t, c.format, c.kind), c.expected);
    }
}

TEST_F(DateTimeTest, MidnightAndNoonOnTheTwelveHourClock) {
    // Hours 0 and 12 both print as 12; only the AM or PM part tells them apart.
    EXPECT_EQ(FormatDateTime(Utc(2026, 1, 1, 0, 0, 0), "hh tt", DateTimeKind::Utc), "12 AM");
    EXPECT_EQ(FormatDateTime(Utc(2026, 1, 1, 12, 0, 0), "hh tt", DateTimeKind::Utc), "12 PM");
}

TEST_F(DateTimeTest, LocalTimeFollowsTheZoneIncludingNegativeOffsets) {
    SetZone("EST5");
    auto t = Utc(2026, 1, 1, 3, 0, 0);
    // 03:00 less five hours is 22:00 of the day before, which here also changes the month and the
    // year.
    EXPECT_EQ(FormatDateTime(t, "yyyy-MM-dd HH zzz"), "2025-12-31 22 -05:00");
    EXPECT_EQ(DateTime(t, DateTimeKind::Local).UtcOffsetSeconds(), -5 * 3600);
}

TEST_F(DateTimeTest, UnixSecondsTruncateTowardThePast) {
    EXPECT_EQ(DateTime(Utc(2026, 12, 22, 14, 30, 5, 999), DateTimeKind::Utc).ToUnixSeconds(), 1797949805);
    EXPECT_EQ(DateTime(Utc(2026, 12, 22, 14, 30, 5, 999), DateTimeKind::Utc).ToUnixMilliseconds(), 1797949805999);
    // -1.5 s has to give -2; plain integer division would round toward zero and give -1.
    EXPECT_EQ(DateTime(SystemTime(std::chrono::milliseconds(-1500)), DateTimeKind::Utc).ToUnixSeconds(), -2);
    auto back = DateTime::FromUnixSeconds(1797949805);
    EXPECT_EQ(back.Kind(), DateTimeKind::Local);
    // 14:30 UTC plus eight hours, since the value comes back as local time.
    EXPECT_EQ(back.Hour(), 22);
    EXPECT_EQ(back.ToUnixSeconds(), 1797949805);
}

TEST_F(DateTimeTest, TheWallClockCanBeSetForTests) {
    WallClock::SetForTests([] { return Utc(2030, 5, 6, 7, 8, 9, 10); });
    EXPECT_EQ(DateTime::UtcNow().ToString("yyMMdd-HHmmss-fff"), "300506-070809-010");
    // The replaced clock feeds Now as well: 07:08 UTC is 15:08 in the fixture's zone.
    EXPECT_EQ(DateTime::Now().ToString("HH"), "15");
    WallClock::ResetForTests();
    auto real = std::chrono::system_clock::now();
    EXPECT_LT(std::chrono::abs(WallClock::Now() - real), std::chrono::seconds(5));
}

TEST_F(DateTimeTest, MalformedFormatsAreErrors) {
    auto t = Utc(2026, 1, 1, 0, 0, 0);
    // Three kinds of malformed format: too many fraction digits, a quote that is not closed, and a
    // backslash with nothing after it.
    EXPECT_THROW(FormatDateTime(t, "ffffffff"), std::invalid_argument);
    EXPECT_THROW(FormatDateTime(t, "'open"), std::invalid_argument);
    EXPECT_THROW(FormatDateTime(t, "HH\\"), std::invalid_argument);
}

} // namespace
} // namespace parlivo::platform::text

#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace parlivo::platform::text {

using SystemTime = std::chrono::system_clock::time_point;

// The wall clock the app reads for dates (record ids, file names, timestamps). Tests set
// their own source so that seconds and milliseconds are exact.
class WallClock {
public:
    static SystemTime Now();
    static void SetForTests(std::function<SystemTime()> source);
    static void ResetForTests() { SetForTests({}); }
};

enum class DateTimeKind { Local, Utc };

// A moment with the calendar it is shown in (local time zone or UTC).
class DateTime {
public:
    DateTime() = default;
    DateTime(SystemTime time, DateTimeKind kind);

    static DateTime Now() { return DateTime(WallClock::Now(), DateTimeKind::Local); }
    static DateTime UtcNow() { return DateTime(WallClock::Now(), DateTimeKind::Utc); }
    static DateTime FromUnixSeconds(std::int64_t seconds, DateTimeKind kind = DateTimeKind::Local);

    SystemTime Time() const { return _time; }
    DateTimeKind Kind() const { return _kind; }
    DateTime ToLocalTime() const { return DateTime(_time, DateTimeKind::Local); }
    DateTime ToUniversalTime() const { return DateTime(_time, DateTimeKind::Utc); }
    // Whole seconds since 1970-01-01 00:00 UTC, the fraction truncated toward the past.
    std::int64_t ToUnixSeconds() const;
    std::int64_t ToUnixMilliseconds() const;

    int Year() const { return _year; }
    int Month() const { return _month; }
    int Day() const { return _day; }
    int Hour() const { return _hour; }
    int Minute() const { return _minute; }
    int Second() const { return _second; }
    int Millisecond() const { return static_cast<int>(_fraction / 10000); }
    int DayOfWeek() const { return _weekday; } // 0 = Sunday
    // Offset of the shown calendar from UTC, in seconds (0 for UTC).
    long UtcOffsetSeconds() const { return _offset; }

    // .NET-style custom format: "yyyyMMddHHmmss", "yyMMdd-HHmmss-fff", "yyyy/MM/dd HH:mm:ss",
    // "MM/dd HH:mm". Supports y..yyyyy, M..MMMM, d..dddd, H/HH, h/hh, m/mm, s/ss, f and F
    // (1-7 digits), t/tt, z/zz/zzz, K, ':' and '/', quoted literals, '\' escapes and '%'.
    std::string ToString(std::string_view format) const;

    bool operator==(const DateTime& other) const { return _time == other._time && _kind == other._kind; }

private:
    SystemTime _time{};
    DateTimeKind _kind = DateTimeKind::Utc;
    int _year = 1970, _month = 1, _day = 1, _hour = 0, _minute = 0, _second = 0, _weekday = 4;
    long _offset = 0;
    std::int64_t _fraction = 0; // 100-nanosecond ticks within the second
};

// Shorthand for DateTime(time, kind).ToString(format).
std::string FormatDateTime(SystemTime time, std::string_view format, DateTimeKind kind = DateTimeKind::Local);

} // namespace parlivo::platform::text

/*
 * Turns moments into calendar fields and formats them by pattern. The DateTime constructor splits
 * the moment into whole seconds and a fraction and works out the fields once, for the local zone
 * or UTC; ToString only reads them. WallClock supplies the current time, from a source set by
 * tests or from the system clock. ToString walks the pattern run by run and throws
 * std::invalid_argument on one it cannot read.
 */
#include "platform/text/DateTime.h"

#include <ctime>
#include <mutex>
#include <stdexcept>

namespace parlivo::platform::text {
namespace {

std::mutex g_clockMutex;
std::function<SystemTime()> g_clockSource;

const char* const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
const char* const kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// The minus sign is not counted in width, and longer numbers are not cut: -5 at width 2 gives
// "-05", 2024 at width 3 gives "2024".
void AppendPadded(std::string& out, long long value, int width) {
    bool negative = value < 0;
    std::string digits = std::to_string(negative ? -value : value);
    if (negative) out += '-';
    if (static_cast<int>(digits.size()) < width) out.append(static_cast<std::size_t>(width) - digits.size(), '0');
    out += digits;
}

// Length of the run of equal characters that starts at pos, which must lie inside format. It is at
// least 1, so ToString always moves on.
int RepeatCount(std::string_view format, std::size_t pos) {
    std::size_t end = pos;
    while (end < format.size() && format[end] == format[pos]) ++end;
    return static_cast<int>(end - pos);
}

// The sign is taken off first so that it stands once, before the hours. 19800 seconds give "+5"
// for a count of 1, "+05" for 2 and "+05:30" from 3 on.
void AppendOffset(std::string& out, long offsetSeconds, int count) {
    out += offsetSeconds < 0 ? '-' : '+';
    long magnitude = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    long hours = magnitude / 3600;
    long minutes = (magnitude % 3600) / 60;
    if (count == 1) {
        out += std::to_string(hours);
    } else {
        AppendPadded(out, hours, 2);
        if (count >= 3) {
            out += ':';
            AppendPadded(out, minutes, 2);
        }
    }
}

} // namespace

SystemTime WallClock::Now() {
    std::function<SystemTime()> source;
    {
        std::lock_guard lock(g_clockMutex);
        // Copied under the lock and called after it is released, so a source may itself call
        // SetForTests without blocking on the mutex.
        source = g_clockSource;
    }
    return source ? source() : std::chrono::system_clock::now();
}

void WallClock::SetForTests(std::function<SystemTime()> source) {
    std::lock_guard lock(g_clockMutex);
    g_clockSource = std::move(source);
}

DateTime::DateTime(SystemTime time, DateTimeKind kind) : _time(time), _kind(kind) {
    auto since = time.time_since_epoch();
    // Rounding down keeps the fraction from going negative before 1970: -0.25 s becomes second -1
    // plus 7500000 ticks of 100 ns.
    auto whole = std::chrono::floor<std::chrono::seconds>(since);
    _fraction = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(since - whole)
                    .count();
    std::time_t t = static_cast<std::time_t>(whole.count());
    std::tm tm{};
    if (kind == DateTimeKind::Local) {
        localtime_r(&t, &tm);
        // The offset in force at this very moment, daylight saving included.
        _offset = tm.tm_gmtoff;
    } else {
        gmtime_r(&t, &tm);
        _offset = 0;
    }
    _year = tm.tm_year + 1900;
    _month = tm.tm_mon + 1;
    _day = tm.tm_mday;
    _hour = tm.tm_hour;
    _minute = tm.tm_min;
    _second = tm.tm_sec;
    _weekday = tm.tm_wday;
}

DateTime DateTime::FromUnixSeconds(std::int64_t seconds, DateTimeKind kind) {
    return DateTime(SystemTime(std::chrono::seconds(seconds)), kind);
}

std::int64_t DateTime::ToUnixSeconds() const {
    return std::chrono::floor<std::chrono::seconds>(_time.time_since_epoch()).count();
}

std::int64_t DateTime::ToUnixMilliseconds() const {
    return std::chrono::floor<std::chrono::milliseconds>(_time.time_since_epoch()).count();
}

std::string DateTime::ToString(std::string_view format) const {
    std::string out;
    std::size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        // n is how much of the pattern the current step uses up; a case that leaves it at 1
        // consumes a single character.
        int n = 1;
        switch (c) {
        case 'y':
            n = RepeatCount(format, i);
            // In 2005 "y" gives "5" and "yy" gives "05"; from three letters on the whole year is
            // padded to their number, so "yyyyy" gives "02005".
            if (n <= 2) {
                AppendPadded(out, _year % 100, n);
            } else {
                AppendPadded(out, _year, n);
            }
            break;
        case 'M':
            n = RepeatCount(format, i);
            if (n <= 2) {
                AppendPadded(out, _month, n);
            } else {
                std::string name = kMonthNames[_month - 1];
                out += n == 3 ? name.substr(0, 3) : name;
            }
            break;
        case 'd':
            n = RepeatCount(format, i);
            if (n <= 2) {
                AppendPadded(out, _day, n);
            } else {
                std::string name = kDayNames[_weekday];
                out += n == 3 ? name.substr(0, 3) : name;
            }
            break;
        case 'H':
            n = RepeatCount(format, i);
            AppendPadded(out, _hour, n >= 2 ? 2 : 1);
            break;
        case 'h':
            n = RepeatCount(format, i);
            // Hours 0 and 12 both show as 12, and 13 shows as 1.
            AppendPadded(out, _hour % 12 == 0 ? 12 : _hour % 12, n >= 2 ? 2 : 1);
            break;
        case 'm':
            n = RepeatCount(format, i);
            AppendPadded(out, _minute, n >= 2 ? 2 : 1);
            break;
        case 's':
            n = RepeatCount(format, i);
            AppendPadded(out, _second, n >= 2 ? 2 : 1);
            break;
        case 'f':
        case 'F': {
            n = RepeatCount(format, i);
            if (n > 7) throw std::invalid_argument("date format has more than seven fraction digits");
            std::string digits;
            AppendPadded(digits, _fraction, 7);
            // Cuts and does not round: 5 ms is 50000 ticks, padded to "0050000", and "fff" keeps
            // "005". With F the zeros at the end go too, down to nothing for a whole second.
            digits.resize(static_cast<std::size_t>(n));
            if (c == 'F') {
                while (!digits.empty() && digits.back() == '0') digits.pop_back();
            }
            out += digits;
            break;
        }
        case 't':
            n = RepeatCount(format, i);
            out += _hour < 12 ? (n == 1 ? "A" : "AM") : (n == 1 ? "P" : "PM");
            break;
        case 'z':
            n = RepeatCount(format, i);
            AppendOffset(out, _offset, n);
            break;
        case 'K':
            if (_kind == DateTimeKind::Utc) {
                out += 'Z';
            } else {
                AppendOffset(out, _offset, 3);
            }
            break;
        case '\'':
        case '"': {
            std::size_t j = i + 1;
            while (j < format.size() && format[j] != c) {
                // A backslash takes the next character literally, even the closing quote; the
                // other kind of quote needs none.
                if (format[j] == '\\' && j + 1 < format.size()) ++j;
                out += format[j];
                ++j;
            }
            if (j >= format.size()) throw std::invalid_argument("date format has an unclosed quote");
            // Counts both quotes: for 'at' j is i + 3 and n is 4.
            n = static_cast<int>(j - i + 1);
            break;
        }
        case '\\':
            if (i + 1 >= format.size()) throw std::invalid_argument("date format ends with a backslash");
            out += format[i + 1];
            n = 2;
            break;
        case '%':
            // Marks the next character as a one-letter custom specifier; it formats as such.
            break;
        default:
            // Covers ':' and '/' as well as letters with no meaning here, such as the T in
            // "ddTHH".
            out += c;
            break;
        }
        i += static_cast<std::size_t>(n);
    }
    return out;
}

std::string FormatDateTime(SystemTime time, std::string_view format, DateTimeKind kind) {
    return DateTime(time, kind).ToString(format);
}

} // namespace parlivo::platform::text

#pragma once
// .NET-style composite formatting, for the diagnostic and display texts that the app
// writes with numbered placeholders: Format("FSMState {0} does not exist", 2).
#include <charconv>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace parlivo::platform::text {

// Text of a value as the app shows it: integers in decimal, bools as "True"/"False",
// floating point in the shortest form that reads back exactly.
inline std::string ToText(std::string_view v) { return std::string(v); }
inline std::string ToText(const std::string& v) { return v; }
inline std::string ToText(const char* v) { return v ? v : ""; }
inline std::string ToText(char v) { return std::string(1, v); }
inline std::string ToText(bool v) { return v ? "True" : "False"; }
template <typename T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
std::string ToText(T v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}
template <typename T>
    requires std::is_enum_v<T>
std::string ToText(T v) {
    return ToText(static_cast<std::underlying_type_t<T>>(v));
}

// Replaces {N} with the N-th argument; "{{" and "}}" are literal braces; a placeholder
// without an argument stays as it is.
std::string FormatArgs(std::string_view pattern, const std::vector<std::string>& args);

template <typename... Args>
std::string Format(std::string_view pattern, const Args&... args) {
    return FormatArgs(pattern, std::vector<std::string>{ToText(args)...});
}

} // namespace parlivo::platform::text

/*
 * Fills numbered placeholders in one pass from left to right; inserted arguments are not scanned
 * again, so braces in them stay as they are.
 */
#include "platform/text/Format.h"

namespace parlivo::platform::text {

std::string FormatArgs(std::string_view pattern, const std::vector<std::string>& args) {
    std::string out;
    out.reserve(pattern.size() + 16);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '{' && i + 1 < pattern.size() && pattern[i + 1] == '{') {
            out += '{';
            ++i;
            continue;
        }
        if (c == '}' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
            out += '}';
            ++i;
            continue;
        }
        if (c == '{') {
            std::size_t close = pattern.find('}', i + 1);
            // The text between the braces must be an index and nothing else, so "{}", "{0:x}" and
            // an index past the arguments fail. Then only the '{' is copied and the scan goes on
            // behind it, which still fills the {0} in "{a {0}".
            if (close != std::string_view::npos && close > i + 1) {
                std::string_view inner = pattern.substr(i + 1, close - i - 1);
                std::size_t index = 0;
                auto r = std::from_chars(inner.data(), inner.data() + inner.size(), index);
                if (r.ec == std::errc() && r.ptr == inner.data() + inner.size() && index < args.size()) {
                    out += args[index];
                    i = close;
                    continue;
                }
            }
        }
        out += c;
    }
    return out;
}

} // namespace parlivo::platform::text

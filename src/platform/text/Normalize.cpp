/*
 * Walks UTF-8 text one character at a time to build the form in which phrases are compared.
 * NormalizePhrase lets the decoder move its position and then drops, replaces or copies what was
 * passed. An undecodable byte still moves the position on by one, so the loop ends on damaged text
 * too.
 */
#include "platform/text/Normalize.h"

namespace parlivo::platform::text {

// The caller must keep i below s.size(), since s[i] is read before any length check.
std::optional<char32_t> NextCodePoint(std::string_view s, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    int extra = 0;
    char32_t cp = 0, lowest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1, cp = lead & 0x1F, lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2, cp = lead & 0x0F, lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3, cp = lead & 0x07, lowest = 0x10000;
    } else {
        ++i;
        return std::nullopt;
    }
    // With 2 bytes left, a lead that needs 2 more is refused, as 2 <= 2.
    if (s.size() - i <= static_cast<std::size_t>(extra)) {
        ++i;
        return std::nullopt;
    }
    for (int k = 1; k <= extra; ++k) {
        const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return std::nullopt;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    // E0 80 80 has the right bit pattern but decodes to 0, below the lowest value 0x800, so it is
    // refused.
    if (cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return std::nullopt;
    }
    i += static_cast<std::size_t>(extra) + 1;
    return cp;
}

bool IsWhiteSpace(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

bool IsClauseMark(char32_t c) {
    switch (c) {
    case 0x3002: case 0x002E: case 0x0021: case 0x003F: case 0xFF01: case 0xFF1F:
    case 0xFF0C: case 0x002C: case 0x3001: case 0xFF1B: case 0x003B:
        return true;
    default: return false;
    }
}

} // namespace

std::string NormalizePhrase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const auto cp = NextCodePoint(text, i);
        if (cp && IsWhiteSpace(*cp)) continue;
        if (cp && IsClauseMark(*cp)) {
            out.push_back('|');
        } else {
            // Copies the source bytes from start, so nothing is re-encoded and an invalid byte
            // goes over alone.
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

} // namespace parlivo::platform::text

/*
 * Picks single values out of raw request text and compares secrets, with QueryValue decoding names
 * and values through UrlDecode and CookieValue returning its value undecoded.
 */
#include "platform/http/HttpText.h"

#include <openssl/crypto.h>

namespace parlivo::platform::http {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::string UrlDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
            // For "%2F" this gives 2 * 16 + 15 = 47, the character '/'. A cut-off "%4" at the end
            // fails the length test and is copied as it is.
            out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string QueryValue(std::string_view query, std::string_view name) {
    while (true) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto eq = pair.find('=');
        // The name is decoded before the comparison, so "a%62=1" matches "ab"; a pair without '='
        // has an empty value.
        if (!pair.empty() && UrlDecode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? "" : UrlDecode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) return "";
        query.remove_prefix(amp + 1);
    }
}

std::string CookieValue(std::string_view header, std::string_view name) {
    while (true) {
        auto semi = header.find(';');
        auto part = header.substr(0, semi);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        auto eq = part.find('=');
        // Only the first '=' separates, so "a=b=c" gives "b=c".
        if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
        if (semi == std::string_view::npos) return "";
        header.remove_prefix(semi + 1);
    }
}

bool SameSecret(std::string_view given, std::string_view expected) {
    // CRYPTO_memcmp reads the same number of bytes from both, so unequal lengths have to end here.
    if (given.empty() || given.size() != expected.size()) return false;
    return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

} // namespace parlivo::platform::http

/*
 * Checks string helpers for HTTP input on literal values: percent decoding, looking up one value
 * by name in a query string or a cookie header, and comparing secrets. The lookups build on the
 * same decoding rules, so their cases mix separators with escapes.
 */
#include <gtest/gtest.h>

#include "platform/http/HttpText.h"

using namespace parlivo::platform::http;

TEST(HttpText, UrlDecodingKeepsMalformedEscapes) {
    struct Case {
        const char* in;
        // A std::string, since the %00 case expects two bytes, a NUL and an x; a C string would
        // end at the NUL.
        std::string out;
    };
    for (auto& c : std::initializer_list<Case>{
             {"a%20b+c", "a b c"},
             {"%E4%BD%A0", "\xE4\xBD\xA0"},
             {"%41%6a", "Aj"},
             {"100%", "100%"},
             {"%4", "%4"},
             {"%zz%4g", "%zz%4g"},
             {"%2541", "%41"}, // decoded once, not twice
             {"%00x", std::string("\0x", 2)},
             {"", ""},
         }) {
        EXPECT_EQ(UrlDecode(c.in), c.out) << c.in;
    }
}

TEST(HttpText, QueryAndCookieValuesAreFoundByExactName) {
    EXPECT_EQ(QueryValue("code=12%2034&x=1", "code"), "12 34");
    EXPECT_EQ(QueryValue("xcode=1&code=2", "code"), "2");
    EXPECT_EQ(QueryValue("c%6Fde=3", "code"), "3") << "names are decoded too";
    // A name without an equals sign reads as empty, the same result as a name that is absent.
    EXPECT_EQ(QueryValue("code&x=1", "code"), "");
    EXPECT_EQ(QueryValue("&&code=4&", "code"), "4");
    EXPECT_EQ(QueryValue("code=5&code=6", "code"), "5") << "the first one counts";
    EXPECT_EQ(QueryValue("", "code"), "");
    // The query has to be split before it is decoded: %26 turns into an ampersand inside the
    // value, and decoding first would cut it to "a b".
    EXPECT_EQ(QueryValue("text=a+b%26c", "text"), "a b&c");

    EXPECT_EQ(CookieValue("a=1; parlivo_code=42; b=2", "parlivo_code"), "42");
    EXPECT_EQ(CookieValue("xparlivo_code=1;parlivo_code=2", "parlivo_code"), "2");
    EXPECT_EQ(CookieValue("parlivo_code", "parlivo_code"), "");
    EXPECT_EQ(CookieValue("", "parlivo_code"), "");
}

TEST(HttpText, SecretsMatchOnlyWhenEqualAndNotEmpty) {
    EXPECT_TRUE(SameSecret("12345678", "12345678"));
    EXPECT_FALSE(SameSecret("12345679", "12345678"));
    EXPECT_FALSE(SameSecret("1234567", "12345678"));
    EXPECT_FALSE(SameSecret("123456789", "12345678"));
    // Two empty secrets do not match, so an unset secret cannot be met by an empty input.
    EXPECT_FALSE(SameSecret("", ""));
    EXPECT_FALSE(SameSecret("", "1"));
    // The explicit length of 3 keeps the byte after the NUL in play; a comparison that ended at
    // the NUL would take the next pair for equal.
    EXPECT_TRUE(SameSecret(std::string("a\0b", 3), std::string("a\0b", 3)));
    EXPECT_FALSE(SameSecret(std::string("a\0b", 3), std::string("a\0c", 3)));
}

/*
 * Runs tables of cases against two functions: NormalizePhrase, which drops white space and turns
 * clause marks into a bar, and NextCodePoint, which decodes one UTF-8 sequence and moves an index
 * past it. Ill-formed input is written as raw byte escapes. Both tables pin the same rule: a bad
 * byte is a single step, and the text after it is still handled.
 */
#include <gtest/gtest.h>

#include "platform/text/Normalize.h"

using namespace parlivo::platform::text;

TEST(NormalizePhrase, DropsWhiteSpaceAndMarksClauses) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    // Each mark gives its own bar, so four marks in a row give four bars, and a mark at the very
    // end still leaves one. Some literals are cut in two because a hex escape takes each hex digit
    // that follows it, and b would count as one.
    const Case cases[] = {
        {"empty", "", ""},
        {"ASCII words and marks", "Hello, world! How are you? Fine; thanks.", "Hello|world|Howareyou|Fine|thanks|"},
        {"ASCII white space of every kind", " a\tb\nc\rd\fe\vf ", "abcdef"},
        {"Unicode spaces", "a\u00a0b\u2003c\u2028d\u3000e\u202f\u205f\u1680f\u0085g", "abcdefg"},
        {"CJK with full-width marks", "你好，世界。好！吗？是；的、", "你好|世界|好|吗|是|的|"},
        {"CJK kept, quotes are no mark", "「引用」：好", "「引用」：好"},
        {"digits keep their order", "3.5, 7", "3|5|7"},
        {"a combining mark stays with its letter", "Cafe\u0301 ole\u0301!", "Cafe\u0301ole\u0301|"},
        {"a combining mark after a dropped space", "a \u0301b", "a\u0301b"},
        {"four-byte characters", "😀 😀.", "😀😀|"},
        {"a stray continuation byte", "a \x80 b.", "a\x80" "b|"},
        {"a lead byte without its continuation", "\xe3 a, b", "\xe3" "a|b"},
        {"a truncated sequence at the end", "a b\xe4\xbd", "ab\xe4\xbd"},
        {"an overlong space is not a space", "a\xc0\xa0" "b", "a\xc0\xa0" "b"},
        {"a surrogate is not decoded", "\xed\xa0\x80 .", "\xed\xa0\x80|"},
        {"invalid bytes do not stop the rest", "x\xff y , z", "x\xffy|z"},
        {"recognised text with tabs and newlines", " a b\tc\n", "abc"},
        {"a run of CJK marks", "你好。世界！好？，、；", "你好|世界|好||||"},
        {"every ASCII mark", "a.b!c?d,e;f", "a|b|c|d|e|f"},
        {"ideographic space", "x\u3000y", "xy"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(NormalizePhrase(c.in), c.out);
    }
}

TEST(NormalizePhrase, NextCodePointDecodesOnlyWellFormedSequences) {
    struct Case {
        const char* what;
        std::string in;
        std::optional<char32_t> cp;
        std::size_t next;
    };
    // A failure moves the index by one byte even when more bytes belong to the broken sequence:
    // \xe4\xbd gives no value and index 1, so a next call would start at \xbd.
    const Case cases[] = {
        {"ASCII", "A", U'A', 1},
        {"two bytes", "\u00e9", U'\u00e9', 2},
        {"three bytes", "\u4f60", U'\u4f60', 3},
        {"four bytes", "\U0001F600", U'\U0001F600', 4},
        {"continuation byte alone", "\x80", std::nullopt, 1},
        {"lead without continuation", "\xe4" "a", std::nullopt, 1},
        {"truncated", "\xe4\xbd", std::nullopt, 1},
        {"overlong", "\xc1\xbf", std::nullopt, 1},
        {"overlong three bytes", "\xe0\x80\xaf", std::nullopt, 1},
        {"surrogate", "\xed\xb0\x80", std::nullopt, 1},
        {"above U+10FFFF", "\xf4\x90\x80\x80", std::nullopt, 1},
        {"never a lead byte", "\xff", std::nullopt, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t i = 0;
        EXPECT_EQ(NextCodePoint(c.in, i), c.cp);
        EXPECT_EQ(i, c.next);
    }
}

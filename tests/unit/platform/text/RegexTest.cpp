/*
 * Compiles patterns and checks what splitting, matching, counting and replacing give for them,
 * then checks how text is cut into user-perceived characters. A Regex is built from its pattern
 * and throws RegexError if that fails. The cases dwell on places where engines differ, such as
 * empty matches, captures, Unicode classes, line ends and invalid UTF-8.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/Regex.h"

namespace parlivo::platform::text {
namespace {

using Pieces = std::vector<std::string>;

TEST(Regex, SplitKeepsCapturesAfterEachPiece) {
    struct Case {
        const char* pattern;
        const char* subject;
        Pieces expected;
    };
    // The empty pattern matches at 0, 1 and 2 in "ab", and cutting at each of them leaves an empty
    // piece at both ends.
    const Case cases[] = {
        {",", "a,b,,c", {"a", "b", "", "c"}},
        {"(,)", "a,b", {"a", ",", "b"}},
        {"(-)|(\\+)", "1-2+3", {"1", "-", "2", "+", "3"}}, // only the groups that took part
        {"x", "abc", {"abc"}},
        {"x", "", {""}},
        {"", "ab", {"", "a", "b", ""}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.subject);
        EXPECT_EQ(Regex(c.pattern).Split(c.subject), c.expected);
    }
}

TEST(Regex, EmptyMatchesMoveOnOneCharacter) {
    auto matches = Regex("x*").Matches("axb");
    std::vector<std::pair<std::size_t, std::string>> seen;
    for (auto& m : matches) seen.push_back({m.Index, m.Value});
    // Nothing is matched at 0, x at 1, then nothing at 2 and at the end. Without the forced step
    // an empty match would be found at the same place for ever.
    std::vector<std::pair<std::size_t, std::string>> expected{{0, ""}, {1, "x"}, {2, ""}, {3, ""}};
    EXPECT_EQ(seen, expected);
    // Multi-byte characters are stepped over whole.
    EXPECT_EQ(Regex("").Count("日本"), 3u);
}

TEST(Regex, LookBehindAndUnicodeClasses) {
    EXPECT_EQ(Regex("(?<=^|\\s)\\w+").ReplaceLiteral("ab cd", "X"), "X X");
    EXPECT_EQ(Regex("(?<!\\d)\\.(?!\\d)").ReplaceLiteral("3.5 end.", "|"), "3.5 end|");
    EXPECT_EQ(Regex("\\p{Han}+").ReplaceLiteral("abc漢字def", "_"), "abc_def");
    // A double negative: the class excludes non-punctuation and the dot, so what it removes is
    // punctuation other than the dot.
    EXPECT_EQ(Regex("[^\\P{P}.]+").ReplaceLiteral("a,b.c!?d「e」", ""), "ab.cde");
    EXPECT_EQ(Regex("\\d").Count("٣4"), 2u); // Arabic-Indic digits are digits
    EXPECT_EQ(Regex("\\s").Count("a\u3000b\u00A0c"), 2u);
    EXPECT_EQ(Regex(".").Count("a\r\nb"), 3u); // only LF ends a line
    EXPECT_EQ(Regex("b$").Count("ab\n"), 1u);
    // Passes with full case folding, where ß equals SS, or with simple folding, which keeps ß as
    // one letter.
    EXPECT_TRUE(Regex("straße", {.ignoreCase = true}).IsMatch("STRASSE") ||
                Regex("straße", {.ignoreCase = true}).IsMatch("STRAßE"));
}

TEST(Regex, ReplaceWithGroups) {
    Regex re("(\\w+)@(\\w+)");
    EXPECT_EQ(re.Replace("me@home you@work", "$2:$1"), "home:me work:you");
    // The braces end the group number, so a literal 1 can follow group 1. A doubled dollar gives
    // one dollar, and $9 stays as written because the pattern has no ninth group.
    EXPECT_EQ(re.Replace("a@b", "${1}1 $$ $0 $9"), "a1 $ a@b $9");
}

TEST(Regex, MatchFromAStartOffsetSeesTheTextBefore) {
    Regex re("(?<=a)b");
    auto m = re.Match("abab", 2);
    ASSERT_TRUE(m);
    // The index counts from the start of the subject, not from the offset 2.
    EXPECT_EQ(m->Index, 3u);
    EXPECT_FALSE(re.Match("abab", 5));
}

TEST(Regex, BadPatternNamesItsOffset) {
    try {
        Regex re("(?<=a+)b");
        FAIL() << "compiled";
    } catch (const RegexError& e) {
        EXPECT_NE(std::string(e.what()).find("offset"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("lookbehind"), std::string::npos) << e.what();
    }
    EXPECT_THROW(Regex("(unclosed"), RegexError);
}

TEST(Regex, InvalidUtf8InTheSubjectDoesNotMatchInsteadOfFailing) {
    std::string subject = "ab\xff\xfe" "cd";
    EXPECT_EQ(Regex("\\w+").Count(subject), 2u);
    EXPECT_EQ(Regex("\\w+").ReplaceLiteral(subject, "w"), "w\xff\xfew");
}

TEST(Regex, CachedPatternsAreShared) {
    auto a = Regex::Cached("a+");
    auto b = Regex::Cached("a+");
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a->Count("aa a"), 2u);
}

TEST(TextElements, CountsUserPerceivedCharacters) {
    struct Case {
        const char* text;
        std::size_t count;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"こんにちは", 5},
        {"e\u0301", 1},                                          // letter + combining accent
        {"\u1112\u1161\u11AB", 1},                               // Hangul syllable from jamo
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},       // family emoji sequence
        {"\U0001F1EF\U0001F1F5\U0001F1F0\U0001F1F7", 2},         // two flags
        {"\r\n", 1},
        {"مرحبا بك", 8},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CountTextElements(c.text), c.count);
    }
    EXPECT_EQ(TextElements("ae\u0301"), (std::vector<std::string>{"a", "e\u0301"}));
}

} // namespace
} // namespace parlivo::platform::text

/*
 * Table-driven checks of the text, speech, time and region helpers in MyUtils. Most tests run a
 * list of inputs against exact results, with a trace naming the case that failed. The time test
 * pins the wall clock and the zone, and the region test swaps the text lookup; both put back what
 * they replaced, since later tests share that state.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "bridge/MyUtils.h"
#include "data/TextLookup.h"
#include "platform/text/DateTime.h"
#include "support/ScopedEnv.h"
#include "support/TestSupport.h"

namespace parlivo::test {
namespace {

using bridge::MyUtils;
using Pieces = std::vector<std::string>;

// Each sentence that ends gives three pieces: its text, the white space after the mark, and the
// mark with that white space. "Hi.\nBye." starts with an empty piece, then "Hi", "\n", ".\n", and
// "Bye", "", ".". A mark cuts only before white space or the end, so 3.5 stays whole, and so does
// "你好。谢谢". Text without a cut comes back as one piece, and null counts as empty.
TEST(MyUtils, GetParagraphsCutsSentences) {
    struct Case {
        std::optional<std::string> text;
        Pieces expected;
    };
    const Case cases[] = {
        {"Hello world. It costs 3.5 dollars! Done?",
         {"", "Hello world", " ", ". ", "It costs 3.5 dollars", " ", "! ", "Done", "", "?"}},
        {"3.5", {"3.5"}},
        {"Hi.\nBye.", {"", "Hi", "\n", ".\n", "Bye", "", "."}},
        {"Version 2.0 is out.", {"", "Version 2.0 is out", "", "."}},
        {"你好。 谢谢！", {"", "你好", " ", "。 ", "谢谢", "", "！"}},
        {"你好。谢谢！", {"", "你好。谢谢", "", "！"}},
        {"no end mark", {"no end mark"}},
        {"", {""}},
        {std::nullopt, {""}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<null>"));
        EXPECT_EQ(MyUtils::GetParagraphs(c.text, MyUtils::SentencePattern), c.expected);
    }
    EXPECT_EQ(MyUtils::GetParagraphs("a;b", ";"), (Pieces{"a", "b"}));
}

// For ja-JP, zh-CN, ko-KR and ar-SA the result is the number of characters left once punctuation
// is removed, spaces included. The other types count word boundaries, two for each word, so "Hello
// world" gives 4. "It's 3.5 km." becomes "Its 3.5 km." and has the words Its, 3, 5 and km, which
// gives 8.
TEST(MyUtils, GetWordsCountsCharactersOrWordBoundaryMatches) {
    struct Case {
        const char* text;
        const char* type;
        int words;
    };
    const Case cases[] = {
        {"Hello world", "en-US", 4},
        {"Hello, world!", "en-US", 4},
        {"Hello", "de-DE", 2},
        {"It's 3.5 km.", "en-US", 8},   // the apostrophe is punctuation and goes first
        {"x\u00B2y", "en-US", 4},       // "²" is no word character
        {"e\u0301te", "fr-FR", 2},      // a combining accent is part of its word
        {"a\u200Db", "en-US", 2},       // a joiner counts for boundaries only, as in .NET
        {"", "en-US", 0},
        {"!!!", "en-US", 0},
        {"こんにちは、世界。", "ja-JP", 7},
        {"你好，世界.", "zh-CN", 5},     // "." stays
        {"안녕하세요!", "ko-KR", 5},
        {"مرحبا، بك", "ar-SA", 8},
        {"你好世界", "zh-TW", 2},       // counted as one word by the boundary rule
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.text);
        EXPECT_EQ(MyUtils::GetWords(c.text, c.type), c.words);
    }
}

TEST(MyUtils, GetSpeechRateSteps) {
    struct Case {
        int words;
        double duration;
        float rate;
    };
    const Case cases[] = {
        {6, 3.0, -5}, {7, 2.0, 25}, {3, 2.0, -10}, {1, 2.0, -10}, {4, 2.0, -5}, {9, 4.0, 0},
        {5, 2.0, 0},  {6, 2.0, 15}, {29, 10.0, 15}, {31, 10.0, 25}, {36, 10.0, 35}, {1, 0.0, 35},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.words) + " / " + std::to_string(c.duration));
        EXPECT_EQ(MyUtils::GetSpeechRate(c.words, c.duration), c.rate);
    }
}

// White space goes, the ideographic space included, and each clause mark becomes a bar, also at
// the end. Digits get no exception here, unlike in GetParagraphs: 3.5 turns into 3|5.
TEST(MyUtils, StringOptionsDropsSpaceAndMarksClauses) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"Hello, world!", "Hello|world|"},
        {"  a\tb\nc  ", "abc"},
        {"你好，世界。", "你好|世界|"},
        {"a；b;c、d？e！f?g.h", "a|b|c|d|e|f|g|h"},
        {"a\u3000b", "ab"},
        {"3.5", "3|5"},
        {"", ""},
        {"「quoted」", "「quoted」"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(MyUtils::StringOptions(c.in), c.out);
    }
}

TEST(MyUtils, TimestampsAreTheCurrentMomentInUnixSeconds) {
    // In a POSIX zone text the sign counts westward, so CST-8 is eight hours ahead of UTC and
    // 14:30:05 reads as 22:30:05 local time.
    ScopedEnv zone("TZ", "CST-8");
    using namespace std::chrono;
    // The extra 900 milliseconds show that the timestamp is cut to whole seconds, not rounded up
    // to 1797949806.
    platform::text::WallClock::SetForTests(
        [] { return platform::text::SystemTime(sys_days{year{2026} / 12 / 22} + hours{14} + minutes{30} + seconds{5} + milliseconds{900}); });
    // The argument is not read: the current moment is.
    EXPECT_EQ(MyUtils::ConvertToTimestamp(platform::text::DateTime::FromUnixSeconds(0)), 1797949805);
    auto local = MyUtils::ConvertFromTimestamp(1797949805);
    EXPECT_EQ(local.ToString("yyyy/MM/dd HH:mm:ss"), "2026/12/22 22:30:05");
    EXPECT_EQ(local.Kind(), platform::text::DateTimeKind::Local);
    platform::text::WallClock::ResetForTests();
}

TEST(MyUtils, SupportRegionTable) {
    auto& regions = MyUtils::SupportRegion();
    ASSERT_EQ(regions.size(), 18u);
    EXPECT_EQ(regions.front().RegionName, "Canada");
    EXPECT_EQ(regions[1].RegionName, "China(中国)");
    EXPECT_EQ(regions[1].RegionNumCode, "+86");
    EXPECT_EQ(regions[16].RegionI18nKey, "united kingdom");
    int defaults = 0;
    for (auto& r : regions) {
        if (r.isDefault) {
            ++defaults;
            EXPECT_EQ(r.RegionName, "USA");
            EXPECT_EQ(r.RegionNumCode, "+1");
        }
        EXPECT_EQ(r.RegionNumCode[0], '+');
    }
    EXPECT_EQ(defaults, 1);
    data::TextLookup::Set([](const std::string& key) { return key == "japan" ? "日本" : key; });
    EXPECT_EQ(regions[8].RegionStr(), "日本");
    data::TextLookup::ResetForTests();
    // The name is looked up on each call and not stored in the table, so it follows a change of
    // lookup at once.
    EXPECT_EQ(regions[8].RegionStr(), "japan");
}

} // namespace
} // namespace parlivo::test

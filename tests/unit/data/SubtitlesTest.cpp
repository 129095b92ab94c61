/*
 * Turns small hand-made message lists into subtitle cues and files and compares the text, names
 * and times exactly. A list goes through Subtitles::Cues, which picks one language, wraps the text
 * and settles the times, and then through ToSrt or ToVtt; Subtitles::Files covers the whole way
 * for all languages at once. Times go in as milliseconds from the start of the recording. The
 * tests share no state, as each builds its own list.
 */
#include <gtest/gtest.h>

#include "data/MessageData.h"
#include "data/Subtitles.h"
#include "platform/text/Regex.h"

namespace parlivo::test {
namespace {

using data::MessageList;
using data::Subtitles;

// Two lines spoken in opposite directions, English to Spanish and then Spanish to English, so each
// language's file has to mix originals with translations. The end at 3800.5 ms is there to
// exercise rounding.
MessageList Meeting() {
    MessageList list("20261222223005");
    list.AddRecord("Good morning everyone.", "Buenos días a todos.", "en-US", "es-ES", 900, 1000.0, 2500.0);
    list.AddRecord("¿Empezamos?", "Shall we start?", "es-ES", "en-US", 700, 3000.0, 3800.5);
    return list;
}

TEST(Subtitles, EachLanguageGetsEveryLineInItAsSrtAndVtt) {
    auto list = Meeting();
    EXPECT_EQ(Subtitles::Languages(list), (std::vector<std::string>{"en-US", "es-ES"}));
    std::string why;
    auto files = Subtitles::Files(list, "20261222223005", why);
    EXPECT_EQ(why, "");
    std::vector<std::string> names;
    for (auto& f : files) names.push_back(f.Name);
    // The order matters below, where files are picked by index: per language SubRip and then
    // WebVTT, with the bilingual file last.
    EXPECT_EQ(names, (std::vector<std::string>{"20261222223005.en-US.srt", "20261222223005.en-US.vtt", "20261222223005.es-ES.srt",
                                               "20261222223005.es-ES.vtt", "20261222223005.bilingual.vtt"}));
    // The English file takes the original of the first record and the translation of the second.
    // 3800.5 ms is rounded up to 3,801; SubRip writes a comma before the milliseconds, WebVTT a
    // full stop.
    EXPECT_EQ(files[0].Text, "1\n00:00:01,000 --> 00:00:02,500\nGood morning everyone.\n\n"
                             "2\n00:00:03,000 --> 00:00:03,801\nShall we start?\n\n");
    EXPECT_EQ(files[3].Text, "WEBVTT\n\n00:00:01.000 --> 00:00:02.500\nBuenos días a todos.\n\n"
                             "00:00:03.000 --> 00:00:03.801\n¿Empezamos?\n\n");
    // The spoken text comes first and its translation below it, so the second cue opens in
    // Spanish.
    EXPECT_EQ(files[4].Text, "WEBVTT\n\n00:00:01.000 --> 00:00:02.500\nGood morning everyone.\nBuenos días a todos.\n\n"
                             "00:00:03.000 --> 00:00:03.801\n¿Empezamos?\nShall we start?\n\n");
}

// Sixty letters without a space fill two lines and fit one cue; a text that needs a third line
// gets a second cue.
TEST(Subtitles, LongLinesBecomeCuesOfTwoLinesThatShareTheLinesTime) {
    struct Case {
        std::string text;
        std::size_t cues;
    } cases[] = {
        {"A short line.", 1},
        // 117 characters: three lines of at most 42, so two cues.
        {"and mister john dashwood had then leisure to consider how much there might be prudently in his power to do for them", 2},
        // No spaces: cut by text elements, 42 to a line; 90 of them make three lines.
        {std::string(60, 'x'), 1},
        {"我们先从预算开始。我们先从预算开始。我们先从预算开始。我们先从预算开始。我们先从预算开始。我们先从预算开始。我们先从预算开始。我们先从预算开始。我们先从预算开始。我们先从预算开始。", 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        MessageList list("1");
        list.AddRecord(c.text, "", "en-US", "", 0, 10000.0, 16000.0);
        auto cues = Subtitles::Cues(list, "en-US");
        // Stops here on a wrong count, because front() and back() below need at least one cue.
        ASSERT_EQ(cues.size(), c.cues);
        std::string joined;
        for (std::size_t i = 0; i < cues.size(); ++i) {
            EXPECT_LE(cues[i].Lines.size(), Subtitles::CueLines);
            for (auto& line : cues[i].Lines) {
                // Counts text elements, not bytes: a Chinese character takes three bytes in UTF-8,
                // so a byte count would reject lines that fit.
                EXPECT_LE(platform::text::CountTextElements(line), Subtitles::LineChars) << line;
                joined += line;
            }
            if (i > 0) EXPECT_DOUBLE_EQ(cues[i].Start, cues[i - 1].End) << "cues follow each other";
        }
        EXPECT_DOUBLE_EQ(cues.front().Start, 10000);
        EXPECT_DOUBLE_EQ(cues.back().End, 16000);
        // Wrapping swallows the space at a line break, so both texts are compared without spaces.
        // Going byte by byte is fine in UTF-8, where no multi-byte character contains the space
        // byte.
        std::string compact;
        for (char ch : c.text) if (ch != ' ') compact += ch;
        std::string joinedCompact;
        for (char ch : joined) if (ch != ' ') joinedCompact += ch;
        EXPECT_EQ(joinedCompact, compact) << "no word is lost or doubled";
    }
}

TEST(Subtitles, TimesWithoutAnEndOrThatOverlapEndAtTheNextLine) {
    MessageList list("1");
    list.AddRecord("one", "uno", "en-US", "es-ES", 0, 1000.0, std::nullopt);
    list.AddRecord("two", "dos", "en-US", "es-ES", 0, 2000.0, 3500.0);
    // Sits between two timed lines, so finding the next start for "two" has to look past it.
    list.AddRecord("untimed", "sin tiempo", "en-US", "es-ES", 0);
    list.AddRecord("three", "tres", "en-US", "es-ES", 0, 3000.0, 4000.0);
    auto cues = Subtitles::Cues(list, "es-ES");
    ASSERT_EQ(cues.size(), 3u) << "a line without a place is left out";
    // "one" has no end and takes the start of "two", 2000. "two" would run to 3500 but is cut at
    // 3000, where "three" starts.
    EXPECT_DOUBLE_EQ(cues[0].End, 2000);
    EXPECT_DOUBLE_EQ(cues[1].End, 3000);
    EXPECT_EQ(cues[2].Lines, std::vector<std::string>{"tres"});
    // Markup characters are escaped in WebVTT, kept in SubRip.
    MessageList marked("2");
    marked.AddRecord("a <b> & c --> d", "", "en-US", "", 0, 0.0, 1000.0);
    EXPECT_NE(Subtitles::ToVtt(Subtitles::Cues(marked, "en-US")).find("a &lt;b&gt; &amp; c --&gt; d"), std::string::npos);
    EXPECT_NE(Subtitles::ToSrt(Subtitles::Cues(marked, "en-US")).find("a <b> & c --> d"), std::string::npos);
}

TEST(Subtitles, AnOlderListWithoutTimesHasNoneAndSaysWhy) {
    MessageList list("1");
    list.AddRecord("Hello.", "Hola.", "en-US", "es-ES", 900);
    std::string why;
    EXPECT_TRUE(Subtitles::Files(list, "1", why).empty());
    EXPECT_EQ(why, "the record's lines have no times in the recording");
    // The same string is passed again, so the second reason has to replace the first, not be added
    // to it.
    EXPECT_TRUE(Subtitles::Files(MessageList("2"), "2", why).empty());
    EXPECT_EQ(why, "the record has no lines");
}

} // namespace
} // namespace parlivo::test

// Chinese in the script of the reader's locale: what the recognizer and the translation
// models wrote, in Simplified or Traditional, comes out in the locale's own.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/text/ChineseScript.h"
#include "support/TestSupport.h"

using namespace parlivo::platform::text;

namespace {

// One sentence in each script (Taiwan and Hong Kong differ in 臺/台, 裡/裏 and 說/説).
const std::string Simplified = "今天天气很好，我们去公园散步吧。鼠标和软件，台湾的里面，他说。";
// The expected text keeps 鼠標 and 軟件 where Taiwan would say 滑鼠 and 軟體, so the tests fail if the
// conversion starts to swap regional words as well as characters.
const std::string Taiwan = "今天天氣很好，我們去公園散步吧。鼠標和軟件，臺灣的裡面，他說。";
const std::string HongKong = "今天天氣很好，我們去公園散步吧。鼠標和軟件，台灣的裏面，他説。";

} // namespace

TEST(ChineseScript, LocalesWriteInTheirScript) {
    using S = ChineseScript::Script;
    struct Case {
        const char* locale;
        // Stays empty for a locale that is not Chinese.
        std::optional<S> script;
    };
    // A region decides over the script tag: zh-Hant alone gives Taiwan, zh-Hant-HK gives Hong
    // Kong. The underscore in zh_TW counts like a hyphen, and zhx-CN shows that the language part
    // must match whole, not as a prefix.
    const Case cases[] = {
        {"zh-CN", S::Simplified}, {"zh-SG", S::Simplified}, {"zh", S::Simplified},      {"zh-Hans", S::Simplified},
        {"zh-TW", S::Taiwan},     {"zh-Hant", S::Taiwan},   {"zh-Hant-TW", S::Taiwan},  {"zh_TW", S::Taiwan},
        {"zh-HK", S::HongKong},   {"zh-MO", S::HongKong},   {"zh-Hant-HK", S::HongKong}, {"en-US", std::nullopt},
        {"ja-JP", std::nullopt},  {"", std::nullopt},       {"zhx-CN", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(ChineseScript::Of(c.locale), c.script) << c.locale;
    EXPECT_TRUE(ChineseScript::DifferentScripts("zh-CN", "zh-TW"));
    EXPECT_TRUE(ChineseScript::DifferentScripts("zh-HK", "zh-TW"));
    EXPECT_FALSE(ChineseScript::DifferentScripts("zh-CN", "zh-SG"));
    // One side has no Chinese script here. Comparing the two results of Of directly would call
    // them different, so both locales have to be Chinese first.
    EXPECT_FALSE(ChineseScript::DifferentScripts("zh-CN", "en-US"));
    EXPECT_FALSE(ChineseScript::DifferentScripts("ja-JP", "zh-TW"));
}

TEST(ChineseScript, TextsComeOutInTheLocalesScript) {
    struct Case {
        const char* what;
        std::string text;
        const char* locale;
        std::string expected;
    };
    // The character 后 needs its context: in 后面 it becomes 後, in 皇后 it stays. The two mixed cases
    // therefore fail with a plain table from one character to another.
    const Case cases[] = {
        {"Simplified to Taiwan", Simplified, "zh-TW", Taiwan},
        {"Simplified to Hong Kong", Simplified, "zh-HK", HongKong},
        {"Taiwan back to Simplified", Taiwan, "zh-CN", Simplified},
        {"Hong Kong back to Simplified", HongKong, "zh-CN", Simplified},
        {"Simplified kept", Simplified, "zh-CN", Simplified},
        {"Taiwan kept", Taiwan, "zh-TW", Taiwan},
        {"Hong Kong kept", HongKong, "zh-HK", HongKong},
        // Whisper mixes scripts within one sentence: each character comes out in one.
        {"mixed into Taiwan", "這條线路的后面和皇后", "zh-TW", "這條線路的後面和皇后"},
        {"mixed into Simplified", "這條线路的后面和皇后", "zh-CN", "这条线路的后面和皇后"},
        {"Latin, digits and marks stay", "用iPhone 15 Pro拍了3张照片，花了$1,299.99 (OK?) 说：“好”\n", "zh-TW",
         "用iPhone 15 Pro拍了3張照片，花了$1,299.99 (OK?) 說：“好”\n"},
        {"no Chinese at all", "Version 2.5, 100% - ok? [x] <b>", "zh-CN", "Version 2.5, 100% - ok? [x] <b>"},
        {"empty", "", "zh-TW", ""},
        {"empty into Simplified", "", "zh-CN", ""},
        // Japanese kanji and Korean are no Chinese to convert.
        {"Japanese untouched", "今日は天気がいい、気楽に説明する。", "ja-JP", "今日は天気がいい、気楽に説明する。"},
        {"another language untouched", Simplified, "en-US", Simplified},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ChineseScript::ForLocale(c.text, c.locale), c.expected);
    }
}

TEST(ChineseScript, AConfigurationThatCannotBeOpenedPassesTextsThroughAndSaysSoOnce) {
    parlivo::test::LogCapture log;
    ChineseConverter converter("no-such-conversion.json");
    EXPECT_EQ(converter.Convert(Simplified), Simplified);
    EXPECT_EQ(converter.Convert("a 汉字 b"), "a 汉字 b");
    EXPECT_FALSE(converter.Ready());
    // Two conversions and a Ready call came before this, and the failed opening is still logged a
    // single time.
    EXPECT_EQ(log.Count("no-such-conversion.json", true), 1);
    // A log entry has to stay on one line, whatever the error text behind it looks like.
    for (auto& line : log.Lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

TEST(ChineseScript, ConverterOpensOnceForThreadsThatAskAtTheSameTime) {
    parlivo::test::LogCapture log;
    ChineseConverter converter("s2tw.json"); // a converter of its own: the first use is here
    // Sized before the threads start, so each thread writes its own slot and the vector does not
    // move under them.
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round) results[i] = converter.Convert(Simplified);
        });
    }
    // The joins come before the results are read, and before the locals that the threads hold by
    // reference go away.
    for (auto& t : threads) t.join();
    for (auto& r : results) EXPECT_EQ(r, Taiwan);
    EXPECT_TRUE(converter.Ready());
    EXPECT_EQ(log.Count("chinese script", true), 0);
}

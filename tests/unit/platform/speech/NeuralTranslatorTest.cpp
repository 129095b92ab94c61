// Where a text splits into sentences: a partial result's finished sentences are translated
// once, so a wrong split costs a wrong translation.
#include <gtest/gtest.h>

#include "platform/speech/LanguageAbilities.h"
#include "platform/speech/NeuralTranslator.h"
#include "platform/speech/OfflineTranslator.h"
#include "platform/speech/TextTranslation.h"

using namespace parlivo::platform::speech;

TEST(NeuralTranslator, SentencesEndAtTheirPunctuationOnly) {
    struct Case {
        const char* text;
        std::vector<std::string> sentences;
    };
    const std::vector<Case> cases{
        {"The cat sleeps. The dog barks!", {"The cat sleeps.", "The dog barks!"}},
        {"And Mr. John Dashwood had leisure. Then he left", {"And Mr. John Dashwood had leisure.", "Then he left"}},
        {"Meet J. Smith at 3 p.m. today. Fine?", {"Meet J. Smith at 3 p.m. today.", "Fine?"}},
        {"Version 2.5 is out", {"Version 2.5 is out"}},
        {"今天天气很好。我们去公园吧！好吗？", {"今天天气很好。", "我们去公园吧！", "好吗？"}},
        {"هل أنت بخير؟ نعم", {"هل أنت بخير؟", "نعم"}},
        {"  ", {}},
        {"Wait... what?", {"Wait... what?"}}, // a lowercase word goes on
    };
    for (auto& c : cases) EXPECT_EQ(NeuralTranslator::Sentences(c.text), c.sentences) << c.text;
}

// zh-CN, zh-TW and zh-HK are one language in three scripts: between them a translation is
// the text converted, at once and without a model, in every engine that runs here.
TEST(NeuralTranslator, ChineseOfAnotherScriptIsConvertedNotRepeated) {
    const std::string simplified = "我们说的软件，请再说一遍。";
    const std::string taiwan = "我們說的軟件，請再說一遍。";
    const std::string hongKong = "我們説的軟件，請再説一遍。";

    auto route = NeuralTranslator::RouteFor("zh-CN", "zh-TW", true, true);
    EXPECT_EQ(route.Kind, TranslationRoute::Kind::Script) << route.Describe();
    EXPECT_TRUE(route.OnDevice);
    EXPECT_EQ(route.Describe(), "script conversion (opencc)");
    EXPECT_EQ(NeuralTranslator::RouteFor("zh-CN", "zh-SG", false, false).Kind, TranslationRoute::Kind::Same);
    EXPECT_EQ(NeuralTranslator::RouteFor("en-US", "en-GB", false, false).Kind, TranslationRoute::Kind::Same);

    NeuralTranslator::Options options;
    options.FetchMissing = false;
    options.OfflineFallback = false;
    NeuralTranslator fromSimplified("zh-CN", {"zh-TW", "zh-HK", "zh-CN"}, options);
    for (bool final : {false, true}) {
        SCOPED_TRACE(final ? "final" : "partial");
        auto list = fromSimplified.TranslateAll(simplified, final);
        ASSERT_EQ(list.size(), 3u);
        EXPECT_EQ(list[0], (std::pair<std::string, std::string>{"zh-TW", taiwan}));
        EXPECT_EQ(list[1], (std::pair<std::string, std::string>{"zh-HK", hongKong}));
        EXPECT_EQ(list[2], (std::pair<std::string, std::string>{"zh-CN", simplified}));
    }
    NeuralTranslator fromTaiwan("zh-TW", {"zh-CN"}, options);
    EXPECT_EQ(fromTaiwan.TranslateAll(taiwan, true).front().second, simplified);
    EXPECT_EQ(fromTaiwan.Translate(taiwan, "zh-TW", "zh-HK", true), hongKong);

    // A corrected line, and the offline engine's repeat of the spoken language.
    EXPECT_EQ(TextTranslators::TranslateLocally("zh-HK", "zh-CN", hongKong).Text, simplified);
    auto offline = OfflineTranslator::Start("zh-TW", {"zh-CN"});
    ASSERT_TRUE(offline) << offline.error().text;
    EXPECT_TRUE((*offline)->Covers("zh-CN"));
    EXPECT_EQ((*offline)->TranslateAll(taiwan).front().second, simplified);

    // The pair counts as translated both ways for the screens' coverage notice.
    auto ability = LanguageAbilities::For("neural", "zh-CN", {"zh-CN", "zh-TW"});
    EXPECT_TRUE(ability.translateFrom);
    EXPECT_TRUE(ability.translateTo);
    EXPECT_EQ(LanguageAbilities::Route("neural", "zh-TW", "zh-CN"), "script conversion (opencc)");
}

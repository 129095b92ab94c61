// Where a text splits into sentences: a partial result's finished sentences are translated
// once, so a wrong split costs a wrong translation.
#include <gtest/gtest.h>

#include "platform/speech/NeuralTranslator.h"

using parlivo::platform::speech::NeuralTranslator;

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

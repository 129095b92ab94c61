#include <gtest/gtest.h>

#include "platform/neural/BpeTokenizer.h"

namespace neural = parlivo::platform::neural;

TEST(BpeTokenizer, DecodesByteLevelTokensIntoUtf8) {
    std::string error;
    auto tok = neural::BpeTokenizer::Load(std::filesystem::path(PARLIVO_FIXTURES) / "neural" / "tokenizer.json", &error);
    ASSERT_TRUE(tok) << error;
    EXPECT_EQ(tok->Id("<|en|>"), 8);
    EXPECT_TRUE(tok->IsSpecial(7));
    EXPECT_FALSE(tok->IsSpecial(9));
    struct Case {
        std::vector<int> ids;
        bool skipSpecial;
        std::string text;
    };
    const Case cases[] = {
        {{0, 1}, true, "Hello world"},
        {{4, 2, 3}, true, " café"},                  // é spread over two byte tokens
        {{6}, true, "你好"},                          // six bytes in one token
        {{0, 5, 1}, true, "Hello\n world"},          // a control byte's stand-in
        {{8, 0, 7}, true, "Hello"},                  // specials left out
        {{8, 0, 7}, false, "<|en|>Hello<|endoftext|>"},
        {{9, 0}, true, "<|0.00|>Hello"},             // added, not special: kept as written
        {{4, 2}, true, " caf\xEF\xBF\xBD"},          // half a character: the replacement mark
        {{0, 999, -1}, true, "Hello"},               // unknown ids are skipped
    };
    for (const auto& c : cases) EXPECT_EQ(tok->Decode(c.ids, c.skipSpecial), c.text);
    EXPECT_EQ(tok->DecodeBytes({4, 2}), " caf\xC3");
}

TEST(BpeTokenizer, RefusesFilesThatAreNotBpeVocabularies) {
    std::string error;
    EXPECT_FALSE(neural::BpeTokenizer::Load("/nonexistent/tokenizer.json", &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos);
    EXPECT_FALSE(neural::BpeTokenizer::Load(std::filesystem::path(PARLIVO_FIXTURES) / "neural" / "not-bpe.json", &error));
    EXPECT_NE(error.find("not a BPE tokenizer"), std::string::npos) << error;
}

TEST(BpeTokenizer, SanitizeReplacesMalformedSequences) {
    EXPECT_EQ(neural::SanitizeUtf8("ok"), "ok");
    EXPECT_EQ(neural::SanitizeUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");     // overlong
    EXPECT_EQ(neural::SanitizeUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // a surrogate
    EXPECT_EQ(neural::SanitizeUtf8("a\xE4\xBD"), "a\xEF\xBF\xBD\xEF\xBF\xBD");    // cut short
}

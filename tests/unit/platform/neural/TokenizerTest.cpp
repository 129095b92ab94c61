#include <gtest/gtest.h>

#include "platform/models/ModelFiles.h"
#include "platform/models/ModelStore.h"
#include "platform/neural/BpeTokenizer.h"

namespace neural = parlivo::platform::neural;
namespace models = parlivo::platform::models;

namespace {

// The tests' chat model's tokenizer (SmolLM2: a Digits then ByteLevel pre-tokenizer),
// fetched by name.
const neural::BpeTokenizer* ChatTokenizer() {
    static std::unique_ptr<neural::BpeTokenizer> tokenizer = [] {
        models::ModelStore store;
        auto fetched = store.Fetch(models::TestChatModel, {"tokenizer.json"});
        EXPECT_TRUE(fetched.Ok()) << fetched.Message;
        if (!fetched.Ok()) return std::unique_ptr<neural::BpeTokenizer>();
        auto loaded = neural::BpeTokenizer::Load(fetched.Folder / "tokenizer.json");
        EXPECT_TRUE(loaded) << loaded.ErrorText();
        return loaded ? *std::move(loaded) : nullptr;
    }();
    return tokenizer.get();
}

} // namespace

TEST(BpeTokenizer, DecodesByteLevelTokensIntoUtf8) {
    auto loaded = neural::BpeTokenizer::Load(std::filesystem::path(PARLIVO_FIXTURES) / "neural" / "tokenizer.json");
    ASSERT_TRUE(loaded) << loaded.ErrorText();
    auto& tok = *loaded;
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
    auto missing = neural::BpeTokenizer::Load("/nonexistent/tokenizer.json");
    EXPECT_FALSE(missing);
    EXPECT_NE(missing.ErrorText().find("cannot open"), std::string::npos);
    auto notBpe = neural::BpeTokenizer::Load(std::filesystem::path(PARLIVO_FIXTURES) / "neural" / "not-bpe.json");
    EXPECT_FALSE(notBpe);
    EXPECT_NE(notBpe.ErrorText().find("not a BPE tokenizer"), std::string::npos) << notBpe.ErrorText();
}

TEST(BpeTokenizer, SanitizeReplacesMalformedSequences) {
    EXPECT_EQ(neural::SanitizeUtf8("ok"), "ok");
    EXPECT_EQ(neural::SanitizeUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");     // overlong
    EXPECT_EQ(neural::SanitizeUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // a surrogate
    EXPECT_EQ(neural::SanitizeUtf8("a\xE4\xBD"), "a\xEF\xBF\xBD\xEF\xBF\xBD");    // cut short
}

// The ids the reference tokenizer (the tokenizers package, on the same tokenizer.json) gives.
TEST(BpeTokenizer, EncodesAsTheReferenceTokenizerDoes) {
    auto* tok = ChatTokenizer();
    ASSERT_TRUE(tok);
    ASSERT_TRUE(tok->CanEncode()) << tok->EncodeError();
    struct Case {
        std::string text;
        std::vector<int> ids;
    };
    const Case cases[] = {
        {"Hello world", {19556, 905}},
        // Digits one by one, and the space before them on its own.
        {"The year 2027 has 365 days.", {504, 713, 216, 34, 32, 34, 39, 553, 216, 35, 38, 37, 2009, 30}},
        {"你好，世界！这是一个测试。",
         {18645, 250, 48392, 138, 12831, 7906, 240, 178, 239, 230, 8083, 219, 48287, 27830, 43340, 43222, 229, 16313, 239, 19076}},
        {"Emoji: 🎉👍🏽 ok", {10809, 33777, 42, 15107, 232, 227, 10813, 235, 231, 10813, 233, 138, 10907}},
        // Whitespace keeps its last space for the word after it; trailing whitespace stays.
        {"  two  spaces\n\nnew\tlines \n ", {216, 827, 216, 5600, 198, 198, 2241, 197, 5110, 3717, 216}},
        {"I'm sure they'll say we've done it", {57, 5248, 2090, 502, 3060, 1643, 392, 3543, 2294, 357}},
        {"naïve café — déjà vu", {3546, 46494, 37366, 1841, 32564, 90, 16739, 386, 101}},
        {"x=1+2;  // comment", {104, 45, 33, 27, 34, 43, 216, 13241, 5189}},
        // Special tokens inside text are matched before the split.
        {"Say <|im_end|> now<|im_start|>user", {36218, 216, 2, 1209, 1, 4093}},
        {"\n", {198}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tok->Encode(c.text), c.ids) << c.text;
        EXPECT_EQ(tok->Decode(tok->Encode(c.text), false), c.text) << "round trip of " << c.text;
    }
    // Read as plain text, specials are spelled out in ordinary tokens (as the reference's
    // split_special_tokens gives), and decode back to the same text.
    const std::vector<int> plain{36218, 2067, 108, 306, 79, 486, 108, 46, 1209, 44, 108, 306, 79, 3738, 108, 46, 4093};
    EXPECT_EQ(tok->Encode("Say <|im_end|> now<|im_start|>user", false), plain);
    EXPECT_EQ(tok->Decode(plain), "Say <|im_end|> now<|im_start|>user");
}

TEST(BpeTokenizer, EncodingNeedsAPreTokenizerItKnowsAndNeverBreaksDecoding) {
    // The Whisper-style fixture has a vocabulary but no pre-tokenizer or merges.
    auto loaded = neural::BpeTokenizer::Load(std::filesystem::path(PARLIVO_FIXTURES) / "neural" / "tokenizer.json");
    ASSERT_TRUE(loaded) << loaded.ErrorText();
    auto& tok = *loaded;
    EXPECT_FALSE(tok->CanEncode());
    EXPECT_NE(tok->EncodeError().find("pre_tokenizer"), std::string::npos) << tok->EncodeError();
    EXPECT_TRUE(tok->Encode("Hello").empty());
    EXPECT_EQ(tok->Decode({0, 1}), "Hello world");
    // Malformed UTF-8 is read as the replacement character, not dropped or passed through.
    auto* chat = ChatTokenizer();
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->Decode(chat->Encode("a\xC3" "b")), "a\xEF\xBF\xBD" "b");
}

/*
 * Pins the language tables: their row order, the texts in each row, and what a lookup does when
 * there is no row. LauguageISO and LanguageName are keyed by LanguageType and FontsMap by language
 * code, so a code from the first table leads to a font in the third. The last test needs DataTest
 * because it replaces the process-wide text lookup.
 */
#include <gtest/gtest.h>

#include <vector>

#include "DataFixture.h"
#include "data/LanguageData.h"

namespace parlivo::test {
namespace {

using data::Language;
using data::LanguageType;

TEST(Language, TablesEnumerateInRowOrder) {
    const std::vector<std::string> codes{"zh-CN", "en-US", "ja-JP", "es-ES", "de-DE", "fr-FR", "it-IT", "ru-RU",
                                         "ko-KR", "ar-SA", "zh-TW", "cs-CZ", "zh-HK", "nl-NL", "id-ID", "pt-PT"};
    std::vector<std::string> seen;
    std::vector<LanguageType> types;
    for (auto& [type, code] : Language::LauguageISO()) {
        seen.push_back(code);
        types.push_back(type);
    }
    EXPECT_EQ(seen, codes);
    ASSERT_EQ(types.size(), 16u);
    // The enum value is checked apart from the code, since zh-TW, cs-CZ and zh-HK sit side by side
    // at positions 10 to 12 and a swap is easy to miss.
    EXPECT_EQ(types[10], LanguageType::ChineseTraditional);
    EXPECT_EQ(types[11], LanguageType::Czech);
    EXPECT_EQ(types[12], LanguageType::Cantonese);

    std::vector<LanguageType> nameOrder;
    for (auto& entry : Language::LanguageName()) nameOrder.push_back(entry.first);
    EXPECT_EQ(nameOrder, types);
    std::vector<std::string> fontOrder;
    for (auto& entry : Language::FontsMap()) fontOrder.push_back(entry.first);
    EXPECT_EQ(fontOrder, codes);
}

TEST(Language, RowsOfTheTable) {
    struct Case {
        LanguageType type;
        const char* longKey;
        const char* shortKey;
        const char* code;
        const char* font;
    };
    const Case cases[] = {
        {LanguageType::Chinese, "Chinese", "CN", "zh-CN", "PingFang Regular"},
        {LanguageType::Japanese, "Japanese", "JP", "ja-JP", "YUGOTHR"},
        {LanguageType::Korean, "Korean", "KR", "ko-KR", "MALGUNSL"},
        {LanguageType::Arabic, "Arabic", "SA", "ar-SA", "SEGOEUIL"},
        {LanguageType::Czech, "Czech", "CZ", "cs-CZ", "msyhl"},
        {LanguageType::ChineseTraditional, "ChineseTraditional", "TW", "zh-TW", "PingFang Regular"},
        {LanguageType::Cantonese, "Cantonese", "HK", "zh-HK", "PingFang Regular"},
        {LanguageType::Portuguese, "Portuguese", "PT", "pt-PT", "PingFang Regular"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(Language::LanguageName().At(c.type).i18nLongKey, c.longKey);
        EXPECT_EQ(Language::LanguageName().At(c.type).i18nShortKey, c.shortKey);
        EXPECT_EQ(Language::LauguageISO().At(c.type), c.code);
        EXPECT_EQ(Language::FontsMap().At(c.code), c.font);
    }
}

TEST(Language, MarkersAndUnknownCodesHaveNoRow) {
    // At throws for a key without a row, while TryGet returns a null pointer. The markers
    // Uninitialized and Max are enum values but not languages.
    EXPECT_THROW(Language::LauguageISO().At(LanguageType::Uninitialized), std::out_of_range);
    EXPECT_THROW(Language::LanguageName().At(LanguageType::Max), std::out_of_range);
    EXPECT_THROW(Language::FontsMap().At("xx-XX"), std::out_of_range);
    EXPECT_EQ(Language::FontsMap().TryGet("en-GB"), nullptr);
}

TEST(Language, MemberNamesRoundTripExactly) {
    // 0 to 17 makes 18 values, as many as the 16 table rows plus the two markers. Parsing is
    // exact: case, a leading space or a number in place of the name gives no value.
    for (int i = 0; i <= 17; ++i) {
        auto type = static_cast<LanguageType>(i);
        EXPECT_EQ(data::ParseLanguageType(data::ToString(type)), type) << i;
    }
    EXPECT_EQ(data::ToString(LanguageType::ChineseTraditional), "ChineseTraditional");
    EXPECT_FALSE(data::ParseLanguageType("japanese"));
    EXPECT_FALSE(data::ParseLanguageType(" Japanese"));
    EXPECT_FALSE(data::ParseLanguageType("3"));
}

TEST_F(DataTest, DescTextsGoThroughTheLookup) {
    auto& desc = Language::LanguageName().At(LanguageType::German);
    EXPECT_EQ(desc.LongStr(), "German");
    // desc was fetched before this call and still shows the new text, so the lookup runs on each
    // LongStr or ShortStr call. Before it is set, the key itself comes back.
    data::TextLookup::Set([](const std::string& key) { return key == "German" ? "Deutsch" : "[" + key + "]"; });
    EXPECT_EQ(desc.LongStr(), "Deutsch");
    EXPECT_EQ(desc.ShortStr(), "[DE]");
}

} // namespace
} // namespace parlivo::test

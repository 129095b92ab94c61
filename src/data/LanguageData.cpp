/*
 * Derives three lookup maps from one table of languages and converts enum values to and from their
 * member names. A map is built from the table on the first call of its function and is then shared
 * by reference. The name conversions use a second table, kMemberNames, whose positions are the
 * enum numbers, so a new language needs an entry in both. LanguageTypeDesc keeps text keys rather
 * than texts and asks TextLookup on each call.
 */
#include "data/LanguageData.h"

#include <array>

#include "data/TextLookup.h"

namespace parlivo::data {
namespace {

// longKey and shortKey are text keys for TextLookup. code is a value in LauguageISO and the key in
// FontsMap, so it must be unique: a lookup returns the first match.
struct Row {
    LanguageType type;
    const char* longKey;
    const char* shortKey;
    const char* code;
    const char* font;
};

// The order of this table is the order in which the maps enumerate.
constexpr std::array<Row, 16> kRows{{
    {LanguageType::Chinese, "Chinese", "CN", "zh-CN", "PingFang Regular"},
    {LanguageType::English, "English", "US", "en-US", "PingFang Regular"},
    {LanguageType::Japanese, "Japanese", "JP", "ja-JP", "YUGOTHR"},
    {LanguageType::Spanish, "Spanish", "ES", "es-ES", "PingFang Regular"},
    {LanguageType::German, "German", "DE", "de-DE", "PingFang Regular"},
    {LanguageType::French, "French", "FR", "fr-FR", "PingFang Regular"},
    {LanguageType::Italian, "Italian", "IT", "it-IT", "PingFang Regular"},
    {LanguageType::Russian, "Russian", "RU", "ru-RU", "PingFang Regular"},
    {LanguageType::Korean, "Korean", "KR", "ko-KR", "MALGUNSL"},
    {LanguageType::Arabic, "Arabic", "SA", "ar-SA", "SEGOEUIL"},
    {LanguageType::ChineseTraditional, "ChineseTraditional", "TW", "zh-TW", "PingFang Regular"},
    {LanguageType::Czech, "Czech", "CZ", "cs-CZ", "msyhl"},
    {LanguageType::Cantonese, "Cantonese", "HK", "zh-HK", "PingFang Regular"},
    {LanguageType::Dutch, "Dutch", "NL", "nl-NL", "PingFang Regular"},
    {LanguageType::Indonesian, "Indonesian", "ID", "id-ID", "PingFang Regular"},
    {LanguageType::Portuguese, "Portuguese", "PT", "pt-PT", "PingFang Regular"},
}};

// Ordered by enum number, unlike kRows: Czech is at position 11 here because LanguageType::Czech
// is 11. A name out of place would break both conversions.
constexpr std::array<const char*, 18> kMemberNames{
    "Uninitialized", "Chinese", "English", "Japanese", "Spanish", "German",
    "French", "Italian", "Russian", "Korean", "Arabic", "Czech",
    "Dutch", "Indonesian", "Portuguese", "ChineseTraditional", "Cantonese", "Max",
};

} // namespace

std::string ToString(LanguageType type) {
    auto index = static_cast<std::int32_t>(type);
    // 3 gives "Japanese", while 40 or -1 gives the number as text.
    if (index >= 0 && index < static_cast<std::int32_t>(kMemberNames.size())) return kMemberNames[index];
    return std::to_string(index);
}

std::optional<LanguageType> ParseLanguageType(std::string_view name) {
    for (std::size_t i = 0; i < kMemberNames.size(); ++i) {
        // The position is the enum value. "Uninitialized" and "Max" are accepted too, although the
        // language maps have no entry for them and At would throw.
        if (name == kMemberNames[i]) return static_cast<LanguageType>(i);
    }
    return std::nullopt;
}

std::string LanguageTypeDesc::LongStr() const { return TextLookup::K(i18nLongKey); }
std::string LanguageTypeDesc::ShortStr() const { return TextLookup::K(i18nShortKey); }

const LanguageMap<LanguageType, LanguageTypeDesc>& Language::LanguageName() {
    static const auto map = [] {
        std::vector<std::pair<LanguageType, LanguageTypeDesc>> entries;
        for (auto& r : kRows) entries.push_back({r.type, {r.longKey, r.shortKey}});
        return LanguageMap<LanguageType, LanguageTypeDesc>(entries);
    }();
    return map;
}

const LanguageMap<LanguageType, std::string>& Language::LauguageISO() {
    static const auto map = [] {
        std::vector<std::pair<LanguageType, std::string>> entries;
        for (auto& r : kRows) entries.push_back({r.type, r.code});
        return LanguageMap<LanguageType, std::string>(entries);
    }();
    return map;
}

const LanguageMap<std::string, std::string>& Language::FontsMap() {
    static const auto map = [] {
        std::vector<std::pair<std::string, std::string>> entries;
        for (auto& r : kRows) entries.push_back({r.code, r.font});
        return LanguageMap<std::string, std::string>(entries);
    }();
    return map;
}

} // namespace parlivo::data

#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parlivo::data {

enum class LanguageType : std::int32_t {
    Uninitialized = 0,
    Chinese = 1,
    English = 2,
    Japanese = 3,
    Spanish = 4,
    German = 5,
    French = 6,
    Italian = 7,
    Russian = 8,
    Korean = 9,
    Arabic = 10,
    Czech = 11,
    Dutch = 12,
    Indonesian = 13,
    Portuguese = 14,
    ChineseTraditional = 15,
    Cantonese = 16,
    Max = 17,
};

// The member name ("Japanese"); the number as text for a value outside the enumeration.
std::string ToString(LanguageType type);
// Exact, case-sensitive member name; nothing for any other text.
std::optional<LanguageType> ParseLanguageType(std::string_view name);

// A map that enumerates its entries in the order they were added. Lookups of a key
// without an entry fail (At throws std::out_of_range); TryGet answers null instead.
template <typename K, typename V>
class LanguageMap {
public:
    using Entry = std::pair<K, V>;
    LanguageMap() = default;
    explicit LanguageMap(std::vector<Entry> entries) : _entries(std::move(entries)) {}

    const V& At(const K& key) const {
        if (auto* v = TryGet(key)) return *v;
        throw std::out_of_range("the language table has no entry for this key");
    }
    const V& operator[](const K& key) const { return At(key); }
    const V* TryGet(const K& key) const {
        for (auto& e : _entries) {
            if (e.first == key) return &e.second;
        }
        return nullptr;
    }
    bool ContainsKey(const K& key) const { return TryGet(key) != nullptr; }
    std::size_t Count() const { return _entries.size(); }
    auto begin() const { return _entries.begin(); }
    auto end() const { return _entries.end(); }

private:
    std::vector<Entry> _entries;
};

struct LanguageTypeDesc {
    std::string i18nLongKey;
    std::string i18nShortKey;

    // Localised texts of the two keys (language pickers show the long one, compact labels
    // the short one).
    std::string LongStr() const;
    std::string ShortStr() const;
};

// The fixed language vocabulary. Each table is built on first use, in the app's row
// order, and never changes.
class Language {
public:
    static const LanguageMap<LanguageType, LanguageTypeDesc>& LanguageName();
    // LanguageType -> locale code ("zh-CN"): the language identifier used everywhere else.
    static const LanguageMap<LanguageType, std::string>& LauguageISO();
    // Locale code -> font asset name of result texts in that language.
    static const LanguageMap<std::string, std::string>& FontsMap();
};

} // namespace parlivo::data

/*
 * Puts text into the script a locale's readers use. A locale is first reduced to a script, or to
 * nothing when it is not Chinese; the script then selects one of three shared converters, each
 * opened on its first use. A failure to open or convert reaches the caller only as unchanged text.
 */
#include "platform/text/ChineseScript.h"

#include <opencc/opencc.h>

#include "platform/engine/Log.h"

namespace parlivo::platform::text {

ChineseConverter::ChineseConverter(std::string configuration) : _configuration(std::move(configuration)) {}

// Defined here because the header only forward-declares the OpenCC type, and the unique_ptr needs
// it complete to delete it.
ChineseConverter::~ChineseConverter() = default;

void ChineseConverter::Open() const {
    // The exception is caught inside the lambda: one that escaped would leave the flag unset, and
    // every later call would try, and fail, again.
    std::call_once(_opened, [this] {
        try {
            _converter = std::make_unique<opencc::SimpleConverter>(_configuration);
        } catch (const std::exception& e) {
            // The reason names the file that is missing or unreadable (a path, no text).
            Log::Warning("== chinese script: " + _configuration + " cannot be opened (" + e.what() +
                         "); texts keep the script they came in");
        }
    });
}

bool ChineseConverter::Ready() const {
    Open();
    return _converter != nullptr;
}

std::string ChineseConverter::Convert(std::string_view text) const {
    if (text.empty()) return {};
    Open();
    if (!_converter) return std::string(text);
    // A converter that was opened only reads its dictionaries: conversions on several
    // threads at once need no lock.
    try {
        // The length is passed along because a string_view need not end in a NUL.
        return _converter->Convert(text.data(), text.size());
    } catch (const std::exception&) {
        return std::string(text);
    }
}

namespace {

std::string_view LanguageOf(std::string_view locale) { return locale.substr(0, locale.find_first_of("-_")); }

// Everything after the first separator, so a second call strips the script subtag: "zh-Hant-HK"
// gives "Hant-HK", then "HK".
std::string_view RegionOf(std::string_view locale) {
    auto dash = locale.find_first_of("-_");
    return dash == std::string_view::npos ? std::string_view() : locale.substr(dash + 1);
}

const ChineseConverter& ConverterFor(ChineseScript::Script script) {
    // Constructing these stores only the names; a script never asked for loads no dictionaries.
    static const ChineseConverter simplified("t2s.json"), taiwan("s2tw.json"), hongKong("s2hk.json");
    switch (script) {
    case ChineseScript::Script::Taiwan: return taiwan;
    case ChineseScript::Script::HongKong: return hongKong;
    case ChineseScript::Script::Simplified: break;
    }
    return simplified;
}

} // namespace

std::optional<ChineseScript::Script> ChineseScript::Of(std::string_view locale) {
    if (LanguageOf(locale) != "zh") return std::nullopt;
    auto region = RegionOf(locale);
    // A script subtag says it outright (zh-Hant-TW, zh-Hans).
    if (region.starts_with("Hant")) return RegionOf(region) == "HK" || RegionOf(region) == "MO" ? Script::HongKong : Script::Taiwan;
    if (region.starts_with("Hans")) return Script::Simplified;
    if (region == "TW") return Script::Taiwan;
    if (region == "HK" || region == "MO") return Script::HongKong;
    return Script::Simplified;
}

std::string ChineseScript::Convert(std::string_view text, Script script) { return ConverterFor(script).Convert(text); }

std::string ChineseScript::ForLocale(std::string_view text, std::string_view locale) {
    auto script = Of(locale);
    return script ? Convert(text, *script) : std::string(text);
}

bool ChineseScript::DifferentScripts(std::string_view a, std::string_view b) {
    auto first = Of(a), second = Of(b);
    // Two Traditional variants also differ: zh-TW against zh-HK is true, zh-CN against en is
    // false.
    return first && second && *first != *second;
}

} // namespace parlivo::platform::text

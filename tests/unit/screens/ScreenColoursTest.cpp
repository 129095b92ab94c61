// The screens name their colours; the design system's sheets paint them. Each class a screen
// sets for a colour is checked against the colour the screen names, so that the two cannot
// drift apart unnoticed.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "platform/store/Resources.h"
#include "platform/ui/Element.h"
#include "screens/MeetingTranslationView.h"
#include "screens/PhoneTranslationCallViews.h"
#include "screens/PhoneTranslationView.h"
#include "screens/RecordDetailView.h"

namespace parlivo::test {
namespace {

using platform::ui::Color;

std::string Sheet(const std::string& path) {
    auto text = platform::store::Resources::LoadText(path);
    EXPECT_TRUE(text) << path;
    return text.value_or("");
}

// The custom properties of the design system's :root.
std::map<std::string, std::string> Variables() {
    std::map<std::string, std::string> vars;
    const std::string base = Sheet("USS/Base.css");
    static const std::regex decl(R"((--[\w-]+)\s*:\s*([^;]+);)");
    for (std::sregex_iterator it(base.begin(), base.end(), decl), end; it != end; ++it) vars[(*it)[1]] = (*it)[2];
    return vars;
}

// A CSS colour (#rrggbb, rgb(), rgba(), var()) in the form Color::Css writes.
std::string Normalised(std::string value, const std::map<std::string, std::string>& vars) {
    static const std::regex var(R"(^\s*var\((--[\w-]+)\)\s*$)");
    std::smatch m;
    for (int depth = 0; depth < 4 && std::regex_match(value, m, var); ++depth) {
        auto it = vars.find(m[1]);
        if (it == vars.end()) return "undefined " + std::string(m[1]);
        value = it->second;
    }
    static const std::regex shortHex(R"(^\s*#([0-9a-fA-F])([0-9a-fA-F])([0-9a-fA-F])\s*$)");
    if (std::regex_match(value, m, shortHex)) value = "#" + std::string(2, m.str(1)[0]) + std::string(2, m.str(2)[0]) + std::string(2, m.str(3)[0]);
    static const std::regex hex(R"(^\s*#([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})\s*$)");
    static const std::regex fn(R"(^\s*rgba?\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*(?:,\s*([\d.]+)\s*)?\)\s*$)");
    if (std::regex_match(value, m, hex)) {
        return "rgba(" + std::to_string(std::stoi(m[1], nullptr, 16)) + "," + std::to_string(std::stoi(m[2], nullptr, 16)) + "," +
               std::to_string(std::stoi(m[3], nullptr, 16)) + ",1)";
    }
    if (std::regex_match(value, m, fn)) {
        return "rgba(" + std::string(m[1]) + "," + std::string(m[2]) + "," + std::string(m[3]) + "," +
               (m[4].matched ? std::string(m[4]) : "1") + ")";
    }
    return value;
}

// The value a rule with exactly this selector gives the property, or "" when it has none.
std::string Declared(const std::string& sheet, const std::string& selector, const std::string& property) {
    std::size_t at = 0;
    while ((at = sheet.find(selector + " {", at)) != std::string::npos) {
        bool starts = at == 0 || sheet[at - 1] == '\n' || sheet[at - 1] == '}';
        std::size_t close = sheet.find('}', at);
        std::string body = sheet.substr(at, close - at);
        at = close;
        if (!starts) continue;
        std::smatch m;
        const std::regex decl("(?:^|[;{\\s])" + property + R"(\s*:\s*([^;}]+))");
        if (std::regex_search(body, m, decl)) return m[1];
    }
    return "";
}

TEST(ScreenColours, TheSheetsPaintTheColoursTheScreensName) {
    struct Case {
        const char* sheet;
        const char* selector;
        const char* property;
        Color colour;
    };
    const Case cases[] = {
        {"USS/Bubble.css", ".bubble-bg.bubble-near", "background-color", screens::BubbleTranslateItem::FirstLangBgColor},
        {"USS/Bubble.css", ".bubble-bg.bubble-far", "background-color", screens::BubbleTranslateItem::SecondLangBgColor},
        {"USS/Bubble.css", ".bubble-bg.bubble-recorded", "background-color", screens::BubbleItem::FirstLangBgColor},
        {"USS/PhoneTranslation.css", ".your-side > .phone-line-bg", "background-color",
         screens::PhoneTranslationCallingItemView::YourLangBgColor},
        {"USS/PhoneTranslation.css", ".my-side > .phone-line-bg", "background-color",
         screens::PhoneTranslationCallingItemView::MyLangBgColor},
        {"USS/PhoneTranslation.css", ".phone-num-input.num-input-empty", "color", screens::PhoneTranslationUILayout::PlaceholderColor},
        // The level meters and the earlier lines of the face-to-face screen, as they were drawn.
        {"USS/Base.css", ".level-bar", "background-color", Color{1, 1, 1, 1}},
        {"USS/Base.css", ".level-bar-quiet", "background-color", Color{0.5f, 0.5f, 0.5f, 1}},
        {"USS/Base.css", ".level-bar-pending", "background-color", Color{1, 1, 1, 0.2f}},
        {"USS/FaceSI.css", ".fs-item-text.fs-item-earlier", "color", Color{0.7882353f, 0.7882353f, 0.8392157f, 1}},
    };
    const auto vars = Variables();
    for (const auto& c : cases) {
        const std::string value = Declared(Sheet(c.sheet), c.selector, c.property);
        ASSERT_FALSE(value.empty()) << c.sheet << " has no " << c.property << " for " << c.selector;
        EXPECT_EQ(Normalised(value, vars), c.colour.Css()) << c.selector;
    }
    // The typed number's white comes from the field's own rule.
    EXPECT_EQ(Normalised(Declared(Sheet("USS/PhoneTranslation.css"), ".phone-num-input", "color"), vars),
              screens::PhoneTranslationUILayout::NumberColor.Css());
}

} // namespace
} // namespace parlivo::test

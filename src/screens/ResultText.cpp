/*
 * Picks the font for a result text's language, shortens a text into a menu title, and opens the
 * copy menu of a bubble. The short form of ShowCopyMenu forwards to the long one with an empty
 * onEdit, which leaves the Edit item out.
 */
#include "screens/ResultText.h"

#include "app/SceneManager.h"
#include "bridge/MyUtils.h"
#include "data/LanguageData.h"
#include "platform/engine/Log.h"
#include "screens/Toast.h"
#include "ui/Lang.h"
#include "ui/UIManager.h"

namespace parlivo::screens {

std::string ResultText::FontName(const std::optional<std::string>& localeCode) {
    if (localeCode) {
        if (const auto* name = data::Language::FontsMap().TryGet(*localeCode)) return *name;
    }
    return "PingFang Regular";
}

void ResultText::ApplyFont(platform::ui::Element* label, const std::optional<std::string>& localeCode) {
    if (!label) return;
    // The resource "Fonts/" + name is the page's font family of that name (assets/USS/Fonts.css).
    std::string family = "\"" + FontName(localeCode) + "\"";
    // The style is compared with its quotes included, so the name must be quoted before this
    // check.
    if (label->GetStyle("font-family") != family) label->SetStyle("font-family", family);
}

std::string ResultText::CopyMenuTitle(const std::string& text) {
    // Walk UTF-8 code points, counting UTF-16 units.
    std::size_t units = 0, i = 0, cut = std::string::npos;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        std::size_t u = len == 4 ? 2 : 1;
        // Marks the first character that would pass 15 units. With 14 letters and then an emoji of
        // 2 units, 14 + 2 is 16, so the cut falls before the emoji and the title keeps 14 letters.
        if (units + u > 15 && cut == std::string::npos) cut = i;
        units += u;
        i += len;
    }
    if (units < 15) return text;
    // Exactly 15 units never set a cut, so the whole text stays and still gets the dots.
    if (cut == std::string::npos) cut = text.size();
    return text.substr(0, cut) + "...";
}

void ResultText::ShowCopyMenu(const std::string& source, const std::string& translation) {
    ShowCopyMenu(source, translation, nullptr);
}

void ResultText::ShowCopyMenu(const std::string& source, const std::string& translation, std::function<void()> onEdit) {
    if (source.empty()) return;
    platform::Log::Info("FloatToUITop: " + std::to_string(source.size()) + " bytes");
    auto* ui = app::SceneManager::Current();
    if (!ui) return;
    auto copy = [](std::string text) {
        // Each item owns its copy of the text, because it runs after this call has returned.
        return [text = std::move(text)](int) {
            bridge::MyUtils::CopyToClipboard(text);
            Toast::Show(ui::Lang::K("Copy successful"));
        };
    };
    ui::ConfirmPopGridOption opts;
    opts.title = CopyMenuTitle(source);
    opts.items = {{"Image/translate/icon_copy", ui::Lang::K("Copy Source"), copy(source)},
                  {"Image/translate/icon_copy", ui::Lang::K("Copy Translation"), copy(translation)}};
    if (onEdit) opts.items.push_back({"Image/translate/icon_edit", ui::Lang::K("Edit"), [onEdit](int) { onEdit(); }});
    ui->ShowConfirmPopGrid(&opts);
}

} // namespace parlivo::screens

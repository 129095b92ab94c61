#pragma once
#include <functional>
#include <optional>
#include <string>

#include "platform/ui/Element.h"

namespace parlivo::screens {

// Texts and fonts shared by the screens that show recognition results.
struct ResultText {
    // The font name of result texts in a language: its FontsMap entry, "PingFang Regular"
    // when the table has none.
    static std::string FontName(const std::optional<std::string>& localeCode);
    // Gives the label the language's font unless it already has that one.
    static void ApplyFont(platform::ui::Element* label, const std::optional<std::string>& localeCode);
    // The copy menu's title: a text of 15 or more 16-bit units is cut to its first 15
    // followed by "..." (a surrogate pair is never split).
    static std::string CopyMenuTitle(const std::string& text);
    // Opens the copy menu of a bubble: copy the source or the translation, then a toast.
    static void ShowCopyMenu(const std::string& source, const std::string& translation);
    // The same menu with an "Edit" item that runs onEdit (the record detail's bubbles).
    static void ShowCopyMenu(const std::string& source, const std::string& translation, std::function<void()> onEdit);
};

} // namespace parlivo::screens

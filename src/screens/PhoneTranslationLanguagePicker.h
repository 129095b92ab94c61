#pragma once
#include <functional>
#include <string>

#include "data/LanguageData.h"
#include "platform/Asio.h"

namespace parlivo::ui {
class UIView;
}

namespace parlivo::screens {

// The single-language picker as the phone screens use it: opened under the caller's root,
// with an optional title, on the current language; completes with the picked language, or
// the current one when closed without a pick. That is ChooseOneLanguage of the language
// pickers; a test may set ChooseLanguage to stand in for it.
struct PhoneTranslationLanguagePicker {
    using Chooser = std::function<asio::awaitable<data::LanguageType>(ui::UIView& caller, data::LanguageType current,
                                                                      const std::string& title)>;
    static inline Chooser ChooseLanguage;
    static asio::awaitable<data::LanguageType> Choose(ui::UIView& caller, data::LanguageType current,
                                                      const std::string& title);
};

} // namespace parlivo::screens

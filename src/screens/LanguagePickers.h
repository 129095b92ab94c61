#pragma once
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "data/LanguageData.h"
#include "platform/Asio.h"
#include "platform/ui/Element.h"
#include "ui/PendingAnswer.h"
#include "ui/UIView.h"
#include "ui/ViewBinder.h"

namespace parlivo::screens {

// One list of languages; returns the one picked, or the one it was opened with when it is
// closed without a pick.
class ChooseLanguageUIView : public ui::UIView {
public:
    static constexpr const char* AssetPath = "UI/ChooseLanguageUILayout";
    struct InitParamType {
        std::string title;
    };

    void OnCreate() override;
    asio::awaitable<data::LanguageType> ChooseLanguage(data::LanguageType language);

    const ui::ViewBinder& Binder() const { return *_binder; }
    platform::ui::Element* LanguageList() const { return _languageList; }

private:
    void OnPressLanguage(platform::ui::Button* button);
    void OnClose();

    std::unique_ptr<ui::ViewBinder> _binder;
    platform::ui::Element* _languageList = nullptr;
    std::string _language;
    std::shared_ptr<ui::PendingAnswer<std::string>> _task;
};

// Two wheels side by side; returns the pair shown when it closes. The wheels never settle
// on the same language.
class NewChooseLanguageUIView : public ui::UIView {
public:
    static constexpr const char* AssetPath = "UI/NewChooseLanguageUILayout";
    // Scroll units between two items of a wheel; two fillers come before the first item.
    static constexpr float ItemSpacing = 100;
    static constexpr int LeadingFillers = 2;
    static constexpr int LanguageCount = 16;

    void OnCreate() override;
    asio::awaitable<std::pair<data::LanguageType, data::LanguageType>> ChooseLanguage(data::LanguageType first,
                                                                                  data::LanguageType second);
    // The settle step of a wheel that stopped scrolling.
    void OnScrollStopped(platform::ui::ScrollView* wheel);

    const ui::ViewBinder& Binder() const { return *_binder; }
    platform::ui::ScrollView* FirstList() const { return _firstLanguageList; }
    platform::ui::ScrollView* SecondList() const { return _secondLanguageList; }
    const std::string& FirstLanguage() const { return _firstLanguage; }
    const std::string& SecondLanguage() const { return _secondLanguage; }

private:
    void OnPressLanguage(platform::ui::Button* button);
    void OnClose();

    std::unique_ptr<ui::ViewBinder> _binder;
    platform::ui::ScrollView* _firstLanguageList = nullptr;
    platform::ui::ScrollView* _secondLanguageList = nullptr;
    std::string _firstLanguage;
    std::string _secondLanguage;
    std::shared_ptr<ui::PendingAnswer<std::pair<std::string, std::string>>> _newTask;
};

// The pair picker over parent, on the current pair; answers the pair it closed on, or
// nothing when no picker could be opened.
asio::awaitable<std::optional<std::pair<data::LanguageType, data::LanguageType>>> ChooseLanguagePair(
    platform::ui::Element* parent, std::pair<data::LanguageType, data::LanguageType> current);

// The single-language picker over the caller's root, with its title when one is given;
// answers the picked language, or the current one when it closed without a pick.
asio::awaitable<data::LanguageType> ChooseOneLanguage(ui::UIView& caller, data::LanguageType current,
                                                      const std::string& title);

} // namespace parlivo::screens

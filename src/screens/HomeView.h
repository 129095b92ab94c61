#pragma once
#include <vector>

#include "platform/ui/Element.h"
#include "ui/UIView.h"

namespace parlivo::screens {

// The home screen: title bar, centre area and the four tab buttons.
class HomeView : public ui::UIView {
public:
    static constexpr const char* AssetPath = "UI/MainUILayout";

    void OnCreate() override;

    // Opens the home view in the current scene; what entering the Main state does.
    static void Open();

    platform::ui::Label* Title() const { return _title; }
    platform::ui::Element* Center() const { return _centerContainer; }

private:
    platform::ui::Label* _title = nullptr;
    platform::ui::Element* _centerContainer = nullptr;
    platform::ui::Button* _translationButton = nullptr;
    platform::ui::Button* _recordsButton = nullptr;
    platform::ui::Button* _finderButton = nullptr;
    platform::ui::Button* _settingsButton = nullptr;
    platform::ui::Element* _translationDesc = nullptr;
    platform::ui::Element* _recordDesc = nullptr;
    platform::ui::Element* _findDesc = nullptr;
    platform::ui::Element* _settingDesc = nullptr;
    std::vector<ui::UIView*> tabViews;
};

} // namespace parlivo::screens

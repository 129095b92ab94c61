#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Element.h"
#include "ui/UIView.h"
#include "ui/ViewBinder.h"

namespace parlivo::screens {

class HomeTranslationView;
class RecordTabView;
class HomeFinderView;
class SettingsTabView;

// The home screen: title bar, centre area and the four tab buttons. Tab views are made on
// first use under the centre area and then only hidden and shown.
class HomeView : public ui::UIView {
public:
    static constexpr const char* AssetPath = "UI/MainUILayout";

    ~HomeView() override;
    void OnCreate() override;
    void Dispose() override;

    // Opens the home view in the current scene; what entering the Main state does.
    static void Open();

    void OnPressTranslationButton();
    void OnPressRecordsButton();
    void OnPressFinderButton();
    void OnPressSettingsButton();
    // All tabs inactive, every tab view hidden.
    void ResetButton();
    void HideAll();

    platform::ui::Label* Title() const { return _title; }
    platform::ui::Element* Center() const { return _centerContainer; }
    HomeTranslationView* TranslationView() const { return _translationView; }
    RecordTabView* RecordView() const { return _recordView; }
    HomeFinderView* FinderView() const { return _finderView; }
    SettingsTabView* SettingsView() const { return _settingsView; }
    const std::vector<ui::UIView*>& TabViews() const { return tabViews; }
    const ui::ViewBinder& Binder() const { return *_binder; }

private:
    template <typename T>
    T* ShowTab(T*& field, const char* layout, platform::ui::Button* button, platform::ui::Element* desc,
               const char* titleKey);

    std::unique_ptr<ui::ViewBinder> _binder;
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
    HomeTranslationView* _translationView = nullptr;
    RecordTabView* _recordView = nullptr;
    HomeFinderView* _finderView = nullptr;
    SettingsTabView* _settingsView = nullptr;
    std::vector<ui::UIView*> tabViews;
    // The title follows the interface language too.
    std::string _titleKey;
    int _langSubscription = 0;
};

} // namespace parlivo::screens

#pragma once
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/Element.h"
#include "ui/ViewBinder.h"
#include "ui/UIView.h"
#include "ui/UIViewComponent.h"

namespace parlivo::screens {

// The Settings tab's view: its layout cloned into the tab's content element.
class SettingsTabView : public ui::UIView {
public:
    static constexpr const char* AssetPath = "UI/SettingsLayout";
    void OnCreate() override;
};

// The Settings tab: the signed-in user, the legal pages, feedback, the interface language,
// the version and the account actions.
class SettingsLayout : public ui::UIViewComponent {
public:
    // Creates the tab's view inside tabContent (the home screen's Settings tab calls this)
    // and attaches this component; null when there is no current scene.
    static SettingsTabView* Attach(platform::ui::Element& tabContent);

    void RefreshLogin();
    void RefreshLines();

    // The name shown for a nickname: a nickname that is a 32-bit integer is masked as its
    // first three characters, "****" and its characters from the eighth on; one shorter
    // than seven characters as its first character and "****".
    static std::string DisplayedName(const std::string& nickname);
    // Signed in as a person: a sign-in is present and it is not a visitor's.
    static bool SignedInAsPerson();
    // The feedback page address with its four fields filled and escaped.
    static std::string FeedbackAddress();
    // Asks for confirmation, then deletes the account; onDeleted runs after a deletion the
    // backend confirmed, before the sign-out.
    static void DeleteAccount(std::function<void()> onDeleted = {});
    static void OpenPage(const std::string& url, const char* what);

    const ui::ViewBinder* Binder() const { return _binder.get(); }

protected:
    void Start() override;
    void OnDestroy() override;

private:
    void Bind();
    void FillLanguage();
    std::unique_ptr<ui::ViewBinder> _binder;
    int _langSubscription = 0;
    int _loginedSubscription = 0;

    platform::ui::Button* _avatarButton = nullptr;
    platform::ui::Element* _avatarProfileLogin = nullptr;
    platform::ui::Label* _avatarProfileName = nullptr;
    platform::ui::Button* _btnAccount = nullptr;
    platform::ui::Button* _btnLogout = nullptr;
    platform::ui::Button* _btnDelAccount = nullptr;
    platform::ui::Button* _btnLanguageSet = nullptr;
    platform::ui::Label* _settingLanguageCur = nullptr;
    platform::ui::Button* _btnPrivacy = nullptr;
    platform::ui::Button* _btnPrivate = nullptr;
    platform::ui::Button* _btnUser = nullptr;
    platform::ui::Button* _btnFeedback = nullptr;
    platform::ui::Button* _btnFaq = nullptr;
    platform::ui::Button* _btnAcceptNotify = nullptr;
    platform::ui::Label* _settingItemVersion = nullptr;
    platform::ui::Element* _settingPannel = nullptr;
};

// The interface-language chooser: one button per language table, named by its code.
class Choosei18nView : public ui::UIView {
public:
    static constexpr const char* AssetPath = "UI/Choosei18nUILayout";
    void OnCreate() override;
    const std::string& curLan() const { return _curLan; }
    const ui::ViewBinder* Binder() const { return _binder.get(); }

private:
    void Choose(platform::ui::Element* button);
    std::string _curLan;
    std::unique_ptr<ui::ViewBinder> _binder;
    platform::ui::ScrollView* _list = nullptr;
};

class SettingsPrivacyView : public ui::UIView {
public:
    static constexpr const char* AssetPath = "UI/SettingsPrivacyLayout";
    void OnCreate() override;
    const ui::ViewBinder* Binder() const { return _binder.get(); }

private:
    std::unique_ptr<ui::ViewBinder> _binder;
};

class SettingsAccountSafeView : public ui::UIView {
public:
    static constexpr const char* AssetPath = "UI/SettingsAccountSafeLayout";
    void OnCreate() override;
    const ui::ViewBinder* Binder() const { return _binder.get(); }

private:
    std::unique_ptr<ui::ViewBinder> _binder;
};

class SettingsSafeSettingsView : public ui::UIView {
public:
    static constexpr const char* AssetPath = "UI/SettingsSafeSettingsLayout";
    struct InitParamType {
        std::function<void()> OnDelAccount;
    };
    void OnCreate() override;
    const ui::ViewBinder* Binder() const { return _binder.get(); }

private:
    std::unique_ptr<ui::ViewBinder> _binder;
};

} // namespace parlivo::screens

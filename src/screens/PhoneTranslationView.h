#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/PluginResults.h"
#include "platform/Asio.h"
#include "platform/ui/Element.h"
#include "platform/ui/VisualTreeAsset.h"
#include "ui/ViewBinder.h"
#include "screens/PhoneTranslationState.h"
#include "ui/UIView.h"
#include "ui/UIViewComponent.h"

namespace parlivo::screens {

class PhoneTranslationUILayout;

// The phone screen: the contacts and dial-pad tabs; its behaviour is PhoneTranslationUILayout.
class PhoneTranslationView : public ui::UIView {
public:
    static constexpr const char* AssetPath = "UI/PhoneTranslationUILayout";

    void OnCreate() override;
    // Closes the screen with every view it opened (pickers, sheets, a call in progress).
    void Destroy() override;
    // Null until OnCreate() has run.
    PhoneTranslationUILayout* Behaviour() const { return _behaviour; }

    // Opens the phone screen in the current scene (the home screen's phone entry).
    static PhoneTranslationView* Open();

private:
    PhoneTranslationUILayout* _behaviour = nullptr;
};

class PhoneTranslationUILayout : public ui::UIViewComponent {
public:
    static constexpr const char* selectedContentClassName = "selectContent";
    static constexpr const char* unselectedContentClassName = "unSelectContent";
    static constexpr const char* tabContentClassName = "tabContent";
    // SelectTab() swaps this ending for contentNameSuffix to find a tab's content, so
    // "addressbook-tab" leads to "addressbook-content".
    static constexpr const char* tabNameSuffix = "-tab";
    static constexpr const char* contentNameSuffix = "-content";
    static constexpr const char* ContactItemAsset = "UI/PhoneTrans-AddressItem";
    static constexpr const char* ContactDetailAsset = "UI/PhoneTranslation_Address_ContactsDetail";
    // The empty number's grey and the typed number's white, which the sheet paints by the
    // field's "num-input-empty" class.
    static constexpr platform::ui::Color PlaceholderColor{0.59765625f, 0.59765625f, 0.59765625f, 1};
    static constexpr platform::ui::Color NumberColor{1, 1, 1, 1};

    PhoneTransDialState& DialState() const { return *_phoneTransDialState; }
    PhoneTranslationDialHistory& History() const { return *_phoneTranslationCallHistory; }
    const std::string& Typed() const { return _dialingStrBuilder; }
    const std::optional<bridge::ContactListResult>& Contacts() const { return contactListResult; }
    bool ContactsRequested() const { return _contactsRequested; }
    const ui::ViewBinder* Binder() const { return _binder.get(); }

protected:
    void Start() override;

private:
    void SelectTab(platform::ui::Button* tab);
    void ShowContacts();
    static asio::awaitable<void> LoadContacts(PhoneTranslationUILayout* self, std::shared_ptr<const bool> alive);
    void FillContacts();
    bool LoadContactAssets();
    // One item of the contacts list; a saved contact's sheet offers Call and Delete.
    void AddContactItem(const bridge::ContactListResult::ContactInfo& contact, std::optional<SavedContact> saved, bool atTop);
    void OnContactSaved(const SavedContact& contact);
    void CallSavedContact(const SavedContact& contact);
    void RemoveSavedContact(const SavedContact& contact, platform::ui::Element* container);
    // Shows the contacts that answer the search field's text.
    void ApplySearch();
    void OnKey(char key);
    void OnDelete();
    void RefreshNumber();
    static asio::awaitable<void> ChooseRegion(PhoneTranslationUILayout* self, std::shared_ptr<const bool> alive);
    void ShowRegionCode(const std::string& code);
    static asio::awaitable<void> ChooseLanguage(PhoneTranslationUILayout* self, std::shared_ptr<const bool> alive, bool yours);
    static asio::awaitable<void> ChooseHistory(PhoneTranslationUILayout* self, std::shared_ptr<const bool> alive);
    void Dial();
    void AddContact();
    void Back();
    void Spawn(asio::awaitable<void> task, const char* what);

    std::shared_ptr<PhoneTransDialState> _phoneTransDialState;
    std::shared_ptr<PhoneTranslationDialHistory> _phoneTranslationCallHistory;
    std::string _dialingStrBuilder;
    std::optional<bridge::ContactListResult> contactListResult;
    bool _contactsRequested = false;
    std::unique_ptr<ui::ViewBinder> _binder;

    platform::ui::Element* _floatTab = nullptr;
    platform::ui::Label* _floatTxt = nullptr;
    std::vector<platform::ui::Element*> _tabContents;
    platform::ui::Element* _dialContent = nullptr;
    platform::ui::Element* _addressbookContent = nullptr;
    platform::ui::Label* _numInput = nullptr;
    std::string _placeholder;
    platform::ui::Label* _regionBtnTxt = nullptr;
    platform::ui::Button* _regionBtn = nullptr;
    platform::ui::Label* _yourLangTxt = nullptr;
    platform::ui::Label* _myLangTxt = nullptr;
    platform::ui::TextField* _inputSearch = nullptr;
    platform::ui::ScrollView* _contactScrollView = nullptr;
    std::vector<std::pair<platform::ui::Element*, bridge::ContactListResult::ContactInfo>> _contactItems;
    // Each item's clone in the list, in the order of _contactItems.
    std::vector<platform::ui::Element*> _contactContainers;
    std::shared_ptr<platform::ui::VisualTreeAsset> _contactItemAsset, _contactDetailAsset;
};

} // namespace parlivo::screens

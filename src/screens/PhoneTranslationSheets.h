#pragma once
#include <functional>
#include <memory>

#include "bridge/PluginResults.h"
#include "ui/ViewBinder.h"
#include "screens/PhoneTranslationState.h"
#include "ui/UIView.h"

namespace parlivo::screens {

// The add-contact sheet: the typed number with its calling code and a name field. Save
// adds the contact to the stored PhoneTranslationContacts, written at once, and closes the
// sheet; without a name it says so and keeps the sheet open. Initial parameter: a ContactInfo.
class PhoneTranslationAddContactView : public ui::UIView {
public:
    static constexpr const char* AssetPath = "UI/PhoneTranslation_AddContact";
    void OnCreate() override;
    const ui::ViewBinder* Binder() const { return _binder.get(); }
    // Told of each contact saved, after it is written.
    std::function<void(const SavedContact&)> onSaved;

private:
    void Save();
    std::unique_ptr<ui::ViewBinder> _binder;
    ContactInfo _info;
    platform::ui::TextField* _name = nullptr;
    platform::ui::Label* _error = nullptr;
};

// The initial parameter of the contact sheet for a contact saved on the phone screen: it
// offers Call and Delete (after a confirmation that opens on Cancel).
struct SavedContactDetail {
    SavedContact contact;
    std::function<void()> onCall;
    std::function<void()> onDelete;
};

// A contact's name and first number. Initial parameter: a ContactListResult::ContactInfo (a
// device contact: nothing to do but read it) or a SavedContactDetail.
class PhoneTranslationContactDetailView : public ui::UIView {
public:
    void OnCreate() override;
    const ui::ViewBinder* Binder() const { return _binder.get(); }

private:
    void ConfirmDelete(const std::function<void()>& onDelete);
    std::unique_ptr<ui::ViewBinder> _binder;
};

// Removes the first saved contact equal to contact from the stored list, written at once;
// false when none was stored.
bool DeleteSavedContact(const SavedContact& contact);
// A saved contact in the device contact's shape, which the search reads: the name, and the
// number with its calling code.
bridge::ContactListResult::ContactInfo AsDeviceContact(const SavedContact& contact);

// "firstname" directly followed by "lastname", and the first number or nothing.
std::string ContactName(const bridge::ContactListResult::ContactInfo& contact);
// Whether a contact answers a search: its name contains the text (letters of any case,
// spaces left out), or
// its first number contains the digits typed. An empty search matches every contact.
bool ContactMatches(const bridge::ContactListResult::ContactInfo& contact, const std::string& search);
std::string ContactPhone(const bridge::ContactListResult::ContactInfo& contact);

// Shows the label while the field is empty and no label once something is typed.
void LabelWhileEmpty(ui::UIView& view, platform::ui::TextField* field, const std::string& label);

} // namespace parlivo::screens

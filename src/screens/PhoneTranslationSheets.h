#pragma once
#include <memory>

#include "bridge/PluginResults.h"
#include "ui/ViewBinder.h"
#include "screens/PhoneTranslationState.h"
#include "ui/UIView.h"

namespace parlivo::screens {

// The add-contact sheet: the typed number with its calling code and a name field. Nothing
// is stored. Initial parameter: a ContactInfo.
class PhoneTranslationAddContactView : public ui::UIView {
public:
    static constexpr const char* AssetPath = "UI/PhoneTranslation_AddContact";
    void OnCreate() override;
    const ui::ViewBinder* Binder() const { return _binder.get(); }

private:
    std::unique_ptr<ui::ViewBinder> _binder;
};

// A device contact's name and first number. Initial parameter: a ContactListResult::ContactInfo.
class PhoneTranslationContactDetailView : public ui::UIView {
public:
    void OnCreate() override;
    const ui::ViewBinder* Binder() const { return _binder.get(); }

private:
    std::unique_ptr<ui::ViewBinder> _binder;
};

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

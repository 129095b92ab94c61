/*
 * Fills the two contact sheets from their initial parameters and supplies the text helpers they
 * use. Each sheet binds its layout, copies the parameter if it has the expected type, sets its
 * texts and lets either close button destroy the view.
 */
#include "screens/PhoneTranslationSheets.h"

#include "ui/Lang.h"

namespace parlivo::screens {

using namespace platform::ui;

// No space is added: "Ann" and "Lee" give "AnnLee".
std::string ContactName(const bridge::ContactListResult::ContactInfo& contact) { return contact.firstname + contact.lastname; }

std::string ContactPhone(const bridge::ContactListResult::ContactInfo& contact) {
    // Calling front() on an empty vector is undefined, so a contact without numbers gives an empty
    // string.
    return contact.phoneNums.empty() ? std::string() : contact.phoneNums.front();
}

void LabelWhileEmpty(ui::UIView& view, TextField* field, const std::string& label) {
    if (!field) return;
    // Sets the label once for the starting value, because the callback below runs only on later
    // events.
    field->SetText(field->Value().empty() ? label : "");
    view.SetTextFieldCallback(field, [field, label](UIEvent&) { field->SetText(field->Value().empty() ? label : ""); });
}

void PhoneTranslationAddContactView::OnCreate() {
    _binder = std::make_unique<ui::ViewBinder>(AssetPath, Root());
    auto& b = *_binder;
    ContactInfo info;
    if (auto* p = std::any_cast<ContactInfo>(&InitParam())) info = *p;
    b.Bind<Label>("txt-contact-num")->SetText(info.phoneRegion.RegionNumCode + " " + info.phoneNum);
    LabelWhileEmpty(*this, b.Bind<TextField>("input-contact-name"), ui::Lang::K("Please input your name"));
    SetButtonCallback(b.Bind<Button>("btnOutClose"), [this] { Destroy(); });
    SetButtonCallback(b.Bind<Button>("btnClose"), [this] { Destroy(); });
    b.Report();
}

void PhoneTranslationContactDetailView::OnCreate() {
    _binder = std::make_unique<ui::ViewBinder>("UI/PhoneTranslation_Address_ContactsDetail", Root());
    auto& b = *_binder;
    bridge::ContactListResult::ContactInfo contact;
    // With no parameter, or one of another type, contact stays default-made and the sheet still
    // opens.
    if (auto* p = std::any_cast<bridge::ContactListResult::ContactInfo>(&InitParam())) contact = *p;
    b.Bind<Label>("txt-phone")->SetText(ContactPhone(contact));
    b.Bind<Label>("txt-name")->SetText(ContactName(contact));
    SetButtonCallback(b.Bind<Button>("btnOutClose"), [this] { Destroy(); });
    SetButtonCallback(b.Bind<Button>("btnClose"), [this] { Destroy(); });
    // Deleting and calling a device contact are not offered yet.
    b.Bind<Button>("btn-del");
    b.Bind<Button>("btn-call");
    b.Report();
}

} // namespace parlivo::screens

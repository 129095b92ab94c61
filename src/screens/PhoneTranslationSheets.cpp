/*
 * Runs the two contact sheets of the phone screen and the rules they share with the contacts tab:
 * how a contact is named, searched, stored and deleted. Saved contacts live in one
 * PhoneTranslationContacts record; Save and DeleteSavedContact each load it, edit its list and
 * hand it back to UserProgress for writing. The sheets do not touch the page behind them, but
 * report through onSaved, onCall and onDelete. A saved contact can be turned into the device
 * contact's shape, so that both kinds go through the same naming and matching.
 */
#include "screens/PhoneTranslationSheets.h"

#include <algorithm>

#include "platform/engine/Log.h"
#include "screens/Toast.h"
#include "ui/ElementExt.h"
#include "ui/Lang.h"
#include "ui/UIManager.h"

namespace parlivo::screens {

using data::GlobalUser::UserProgress;
using namespace platform::ui;

std::string ContactName(const bridge::ContactListResult::ContactInfo& contact) { return contact.firstname + contact.lastname; }

std::string ContactPhone(const bridge::ContactListResult::ContactInfo& contact) {
    return contact.phoneNums.empty() ? std::string() : contact.phoneNums.front();
}

namespace {
// Changes only A to Z; other bytes, such as those of accented or Chinese letters in UTF-8, stay as
// they are and match only themselves.
std::string Lower(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}
std::string Digits(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}
} // namespace

// The name is tried first, then the number. For a contact with "+86 123123", the search "86-12"
// becomes "8612" and is found in "86123123"; the search "a12" can only match a name.
bool ContactMatches(const bridge::ContactListResult::ContactInfo& contact, const std::string& search) {
    std::string query = search;
    while (!query.empty() && query.front() == ' ') query.erase(query.begin());
    while (!query.empty() && query.back() == ' ') query.pop_back();
    if (query.empty()) return true;
    // Spaces do not count: a name shows its first and last name joined.
    auto words = [](std::string text) {
        std::erase(text, ' ');
        return Lower(std::move(text));
    };
    if (words(ContactName(contact)).find(words(query)) != std::string::npos) return true;
    // A number as people write it: digits with spaces, "+", "-" or brackets between them.
    bool numberOnly = query.find_first_not_of("0123456789 +-()") == std::string::npos;
    std::string digits = Digits(query);
    // Without the check for empty digits, a search of just "+" would look for an empty string,
    // which every number contains.
    return numberOnly && !digits.empty() && Digits(ContactPhone(contact)).find(digits) != std::string::npos;
}

// Sets the label once for the field's present value and again whenever the callback runs. The
// callback keeps its own copy of label but only a pointer to field, so the field must exist as
// long as the callback can run.
void LabelWhileEmpty(ui::UIView& view, TextField* field, const std::string& label) {
    if (!field) return;
    field->SetText(field->Value().empty() ? label : "");
    view.SetTextFieldCallback(field, [field, label](UIEvent&) { field->SetText(field->Value().empty() ? label : ""); });
}

void PhoneTranslationAddContactView::OnCreate() {
    _binder = std::make_unique<ui::ViewBinder>(AssetPath, Root());
    auto& b = *_binder;
    if (auto* p = std::any_cast<ContactInfo>(&InitParam())) _info = *p;
    b.Bind<Label>("txt-contact-num")->SetText(_info.phoneRegion.RegionNumCode + " " + _info.phoneNum);
    _name = b.Bind<TextField>("input-contact-name");
    LabelWhileEmpty(*this, _name, ui::Lang::K("Please input your name"));
    _error = b.Bind<Label>("add-contact-error");
    ui::ElementExt::SetVisible(_error, false);
    SetButtonCallback(b.Bind<Button>("btnOutClose"), [this] { Destroy(); });
    SetButtonCallback(b.Bind<Button>("btnClose"), [this] { Destroy(); });
    SetButtonCallback(b.Bind<Button>("btn-save"), [this] { Save(); });
    b.Report();
}

// Trims the name, then stores, reports and closes, in that order; a name of blanks alone stops
// before anything is loaded or written.
void PhoneTranslationAddContactView::Save() {
    std::string name = _name->Value();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!name.empty() && blank(name.front())) name.erase(name.begin());
    while (!name.empty() && blank(name.back())) name.pop_back();
    if (name.empty()) {
        _error->SetText(ui::Lang::K("Enter a name to save the contact"));
        ui::ElementExt::SetVisible(_error, true);
        return;
    }
    auto contacts = LoadUserState<PhoneTranslationContacts>();
    if (!contacts) contacts = std::make_shared<PhoneTranslationContacts>();
    SavedContact saved{name, _info.phoneRegion, _info.phoneNum};
    contacts->contactList.push_back(saved);
    // onSaved is told only after this, so a listener that loads the record finds the new contact
    // in it.
    UserProgress::Current().SetUserState(contacts, true, "", "");
    platform::Log::Info("PhoneTranslation: a contact was saved; " + std::to_string(contacts->contactList.size()) +
                        " saved contacts");
    if (onSaved) onSaved(saved);
    Toast::Show(ui::Lang::K("Contact saved"));
    Destroy();
}

bool DeleteSavedContact(const SavedContact& contact) {
    auto contacts = LoadUserState<PhoneTranslationContacts>();
    if (!contacts) return false;
    auto& list = contacts->contactList;
    // Equality covers name, calling code, region name and number, so a contact stored twice loses
    // only its first copy here.
    auto it = std::find(list.begin(), list.end(), contact);
    if (it == list.end()) return false;
    list.erase(it);
    UserProgress::Current().SetUserState(contacts, true, "", "");
    return true;
}

bridge::ContactListResult::ContactInfo AsDeviceContact(const SavedContact& contact) {
    bridge::ContactListResult::ContactInfo out;
    // lastname stays empty, so ContactName yields exactly the saved name.
    out.firstname = contact.name;
    out.phoneNums = {contact.Number()};
    return out;
}

void PhoneTranslationContactDetailView::OnCreate() {
    _binder = std::make_unique<ui::ViewBinder>("UI/PhoneTranslation_Address_ContactsDetail", Root());
    auto& b = *_binder;
    auto* phone = b.Bind<Label>("txt-phone");
    auto* name = b.Bind<Label>("txt-name");
    auto* del = b.Bind<Button>("btn-del");
    auto* call = b.Bind<Button>("btn-call");
    SetButtonCallback(b.Bind<Button>("btnOutClose"), [this] { Destroy(); });
    SetButtonCallback(b.Bind<Button>("btnClose"), [this] { Destroy(); });
    // The parameter's type decides the sheet: a SavedContactDetail gets Call and Delete connected,
    // anything else has both hidden.
    if (auto* saved = std::any_cast<SavedContactDetail>(&InitParam())) {
        phone->SetText(saved->contact.Number());
        name->SetText(saved->contact.name);
        SetButtonCallback(call, [this, onCall = saved->onCall] {
            Destroy();
            if (onCall) onCall();
        });
        SetButtonCallback(del, [this, onDelete = saved->onDelete] { ConfirmDelete(onDelete); });
    } else {
        bridge::ContactListResult::ContactInfo contact;
        if (auto* p = std::any_cast<bridge::ContactListResult::ContactInfo>(&InitParam())) contact = *p;
        phone->SetText(ContactPhone(contact));
        name->SetText(ContactName(contact));
        // The device's own contacts are neither called nor deleted from here: no button that
        // would do nothing.
        ui::ElementExt::SetVisible(del, false);
        ui::ElementExt::SetVisible(call, false);
    }
    b.Report();
}

void PhoneTranslationContactDetailView::ConfirmDelete(const std::function<void()>& onDelete) {
    auto* mgr = Manager();
    if (!mgr) return;
    ui::ConfirmDialogOption opts;
    opts.title = ui::Lang::K("Delete contact");
    opts.content = ui::Lang::K("The contact is removed from this device's saved contacts");
    opts.items = {
        {ui::ButtonItemOptionType::Negative, ui::Lang::K("Delete"),
         [this, alive = Alive(), onDelete](int) {
             // The dialog can be answered after the sheet is gone; the flag is copied into the
             // callback, so it can be read without touching this.
             if (!*alive) return;
             if (onDelete) onDelete();
             Destroy();
         }},
        {ui::ButtonItemOptionType::Positive, ui::Lang::K("Cancel"), [](int) {}},
    };
    // An index into items: 0 is Delete, 1 is Cancel. Reordering items means changing this number
    // too.
    opts.safeItem = 1;
    mgr->ShowConfirmDialog(&opts);
}

} // namespace parlivo::screens

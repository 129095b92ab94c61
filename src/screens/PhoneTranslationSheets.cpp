#include "screens/PhoneTranslationSheets.h"

#include "ui/ElementExt.h"
#include "ui/Lang.h"

namespace parlivo::screens {

using namespace platform::ui;

std::string ContactName(const bridge::ContactListResult::ContactInfo& contact) { return contact.firstname + contact.lastname; }

std::string ContactPhone(const bridge::ContactListResult::ContactInfo& contact) {
    return contact.phoneNums.empty() ? std::string() : contact.phoneNums.front();
}

namespace {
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
    return numberOnly && !digits.empty() && Digits(ContactPhone(contact)).find(digits) != std::string::npos;
}

void LabelWhileEmpty(ui::UIView& view, TextField* field, const std::string& label) {
    if (!field) return;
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
    if (auto* p = std::any_cast<bridge::ContactListResult::ContactInfo>(&InitParam())) contact = *p;
    b.Bind<Label>("txt-phone")->SetText(ContactPhone(contact));
    b.Bind<Label>("txt-name")->SetText(ContactName(contact));
    SetButtonCallback(b.Bind<Button>("btnOutClose"), [this] { Destroy(); });
    SetButtonCallback(b.Bind<Button>("btnClose"), [this] { Destroy(); });
    // Deleting and calling a device contact are not offered: no button that does nothing.
    ui::ElementExt::SetVisible(b.Bind<Button>("btn-del"), false);
    ui::ElementExt::SetVisible(b.Bind<Button>("btn-call"), false);
    b.Report();
}

} // namespace parlivo::screens

/*
 * Runs the phone screen: PhoneTranslationView opens and closes it, and PhoneTranslationUILayout,
 * added in OnCreate, does the rest. Start loads the dial state and history, binds the page and
 * connects its buttons; from then on the handlers change one PhoneTransDialState in memory, and
 * Back writes it. Typed keys gather in _dialingStrBuilder, which RefreshNumber copies to the label
 * and the state. Pickers and lists run as coroutines that outlast a button press, so each gets an
 * Alive flag and checks it after waiting. Calls from the pad, the history and a saved contact all
 * go through StartCall.
 */
#include "screens/PhoneTranslationView.h"

#include "app/GameManager.h"
#include "app/SceneManager.h"
#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "platform/ui/VisualTreeAsset.h"
#include "screens/PhoneTranslationCallViews.h"
#include "screens/PhoneTranslationDialHistoryView.h"
#include "screens/PhoneTranslationLanguagePicker.h"
#include "screens/PhoneTranslationSheets.h"
#include "screens/SelectRegionView.h"
#include "ui/ElementExt.h"
#include "ui/Lang.h"
#include "ui/Localize.h"
#include "ui/UIManager.h"
#include "ui/UIViewExtensions.h"

namespace parlivo::screens {

using data::GlobalUser::UserProgress;
using platform::Log;
using namespace platform::ui;

namespace {

// Views the phone screen opened (or that its calls opened), closed with it.
bool BelongsToPhoneScreen(ui::UIView* view, Element* phoneRoot) {
    // Call views count wherever they sit in the tree; other views count when the phone screen's
    // root is their own root or among its ancestors.
    if (dynamic_cast<PhoneTranslationDialingView*>(view) || dynamic_cast<PhoneTranslationCallingView*>(view)) return true;
    for (Element* e = view->Root(); e; e = e->Parent()) {
        if (e == phoneRoot) return true;
    }
    return false;
}

} // namespace

void PhoneTranslationView::OnCreate() { _behaviour = AddComponent<PhoneTranslationUILayout>(); }

void PhoneTranslationView::Destroy() {
    if (IsDestroyed()) return;
    // This view's own teardown comes first, so that the screen's steps waiting on one of the
    // views inside it find the screen closed when that view's answer ends their wait.
    std::vector<UIView*> inside;
    if (auto* mgr = Manager()) {
        // Gathered before the teardown, because the test walks up to this view's Root().
        for (auto* view : mgr->Views()) {
            if (view != this && !view->IsDestroyed() && BelongsToPhoneScreen(view, Root())) inside.push_back(view);
        }
    }
    ui::UIView::Destroy();
    for (auto* view : inside) {
        if (!view->IsDestroyed()) view->Destroy();
    }
}

PhoneTranslationView* PhoneTranslationView::Open() {
    auto* mgr = app::SceneManager::Current();
    if (!mgr) {
        Log::Error("PhoneTranslationView: no current scene to open the phone screen in");
        return nullptr;
    }
    return mgr->AddView(ui::UIViewOption<PhoneTranslationView>(AssetPath));
}

// Order matters: the states are loaded before the handlers that use them are connected, and the
// labels are bound before RefreshNumber and SelectTab write to them.
void PhoneTranslationUILayout::Start() {
    // 1-2: the dial state and the history, registered in the store without writing.
    auto& store = UserProgress::Current();
    _phoneTransDialState = LoadUserState<PhoneTransDialState>();
    if (!_phoneTransDialState) _phoneTransDialState = std::make_shared<PhoneTransDialState>(PhoneTransDialState::Defaults());
    auto& region = _phoneTransDialState->phoneRegion;
    // A stored region without its i18n key is completed from the region list, by code and name;
    // one whose code the list does not know stays as stored.
    if (region.RegionI18nKey.empty()) {
        if (auto full = FindRegion(region.RegionNumCode, region.RegionName)) region = *full;
    }
    // Back saves by type alone, so the object registered here must be the one the handlers change.
    store.SetUserState(_phoneTransDialState, false, "", "");
    _phoneTranslationCallHistory = LoadUserState<PhoneTranslationDialHistory>();
    if (!_phoneTranslationCallHistory) _phoneTranslationCallHistory = std::make_shared<PhoneTranslationDialHistory>();
    store.SetUserState(_phoneTranslationCallHistory, false, "", "");

    _binder = std::make_unique<ui::ViewBinder>(PhoneTranslationView::AssetPath, Root);
    auto& b = *_binder;

    // 3: back.
    SetButtonCallback(b.Bind<Button>("btn-page-lefttop"), [this] { Back(); });

    // 4: the tabs.
    _floatTab = b.Bind("float-tab");
    _floatTxt = b.Bind<Label>("float-txt");
    auto* addressTab = b.Bind<Button>("addressbook-tab");
    auto* dialTab = b.Bind<Button>("dial-tab");
    SetButtonCallback(addressTab, [this, addressTab] {
        _floatTab->SetStyle("align-self", "flex-start");
        SelectTab(addressTab);
    });
    SetButtonCallback(dialTab, [this, dialTab] {
        _floatTab->SetStyle("align-self", "flex-end");
        SelectTab(dialTab);
    });
    _tabContents = QueryAll(Root, {"", {tabContentClassName}, std::nullopt});
    _dialContent = b.Bind("dial-content");
    _addressbookContent = b.Bind("addressbook-content");

    // 5: the dial pad.
    auto* dialNum = b.Bind("dial-num");
    for (auto* e : QueryAll(dialNum, {"", {"dialNumBtn"}, ElementKind::Button})) {
        auto key = DialPad::KeyOfButton(e->Name());
        if (!key) {
            Log::Warning(std::string(PhoneTranslationView::AssetPath) + ": dial key " + e->Name() + " names no key");
            continue;
        }
        SetButtonCallback(static_cast<Button*>(e), [this, k = *key] { OnKey(k); });
    }
    SetButtonCallback(b.Bind<Button>("num-del-btn"), [this] { OnDelete(); });
    _numInput = b.Bind<Label>("num-input");
    // Read before RefreshNumber first writes to the label: the page's own text is the placeholder
    // shown while no number is typed.
    _placeholder = _numInput->Text();
    _regionBtnTxt = b.Bind<Label>("region-btn-txt");
    _regionBtn = b.Bind<Button>("region-btn");
    ShowRegionCode(_phoneTransDialState->phoneRegion.RegionNumCode);
    SetButtonCallback(_regionBtn, [this] { Spawn(ChooseRegion(this, Alive()), "region picker"); });
    SetButtonCallback(b.Bind<Button>("dial-btn"), [this] { Dial(); });
    _yourLangTxt = b.Bind<Label>("your-lang-txt");
    _myLangTxt = b.Bind<Label>("my-lang-txt");
    // A language without a long name leaves the text from the page in place.
    if (auto name = LongName(_phoneTransDialState->yourLanguage)) _yourLangTxt->SetText(*name);
    if (auto name = LongName(_phoneTransDialState->myLanguage)) _myLangTxt->SetText(*name);
    SetButtonCallback(b.Bind<Button>("your-lang-btn"), [this] { Spawn(ChooseLanguage(this, Alive(), true), "language picker"); });
    SetButtonCallback(b.Bind<Button>("my-lang-btn"), [this] { Spawn(ChooseLanguage(this, Alive(), false), "language picker"); });
    SetButtonCallback(b.Bind<Button>("dial-history"), [this] { Spawn(ChooseHistory(this, Alive()), "history list"); });
    SetButtonCallback(b.Bind<Button>("add-contact-btn"), [this] { AddContact(); });

    // 6: the contacts tab's search field filters nothing.
    _inputSearch = Q<TextField>(_addressbookContent, "input-search");
    if (!_inputSearch) _inputSearch = b.Bind<TextField>("input-search");
    LabelWhileEmpty(*UIViewHandle, _inputSearch, ui::Lang::K("Search"));
    _inputSearch->RegisterCallback("change", [this](UIEvent&) { ApplySearch(); });
    _contactScrollView = b.Bind<ScrollView>("contact-scrollview");
    b.Report();

    // The stored number is not put back into _dialingStrBuilder, so the pad opens on the
    // placeholder even when the state holds a number.
    RefreshNumber();
    SelectTab(dialTab);
}

// The body of an awaitable does not run until something awaits or spawns it, so without a player
// the task is dropped before its first step.
void PhoneTranslationUILayout::Spawn(asio::awaitable<void> task, const char* what) {
    if (auto* player = platform::engine::Player::Current()) player->Spawn(std::move(task), std::string("phone screen: ") + what);
}

// Pairs a tab with its content by name, swapping the tab suffix for the content suffix: "dial-tab"
// leads to "dial-content". Renaming only one of the two elements breaks the pair.
void PhoneTranslationUILayout::SelectTab(Button* tab) {
    for (auto* content : _tabContents) {
        if (!content->ClassListContains(selectedContentClassName)) continue;
        content->RemoveFromClassList(selectedContentClassName);
        content->AddToClassList(unselectedContentClassName);
    }
    if (auto* txt = Q<Label>(tab, "txt")) _floatTxt->SetText(txt->Text());
    std::string name = tab->Name();
    std::string suffix = tabNameSuffix;
    if (name.ends_with(suffix)) name = name.substr(0, name.size() - suffix.size());
    name += contentNameSuffix;
    auto* content = QueryFirst(Root, {name, {}, std::nullopt});
    // The old content is already deselected here, so a tab without content leaves none selected.
    if (!content) {
        Log::Warning(std::string(PhoneTranslationView::AssetPath) + " has no content " + name + " for its tab");
        return;
    }
    content->RemoveFromClassList(unselectedContentClassName);
    content->AddToClassList(selectedContentClassName);
    if (content == _addressbookContent) ShowContacts();
}

void PhoneTranslationUILayout::ShowContacts() {
    // _contactsRequested covers the time between the request and the answer, contactListResult the
    // time after it; switching tabs back and forth asks for the contacts once.
    if (contactListResult || _contactsRequested) return;
    _contactsRequested = true;
    Spawn(LoadContacts(this, Alive()), "contacts");
}

asio::awaitable<void> PhoneTranslationUILayout::LoadContacts(PhoneTranslationUILayout* self, std::shared_ptr<const bool> alive) {
    auto result = co_await app::GameManager::Instance().AsyncGetContactList();
    // The layout may be gone after the wait; alive is the coroutine's own copy and can still be
    // read when self cannot.
    if (!*alive) co_return;
    // A failed request is stored as an empty list, so the saved contacts are still shown and
    // OnContactSaved can tell that the answer has come.
    self->contactListResult = result ? *result : bridge::ContactListResult{};
    self->FillContacts();
}

void PhoneTranslationUILayout::ApplySearch() {
    const std::string& search = _inputSearch->Value();
    // Items are hidden, not removed, so a shorter search brings them back without loading the
    // contacts again.
    for (auto& [item, contact] : _contactItems) ui::ElementExt::SetVisible(item, ContactMatches(contact, search));
}

void PhoneTranslationUILayout::FillContacts() {
    const auto& contacts = contactListResult->contactList;
    auto saved = LoadUserState<PhoneTranslationContacts>();
    bool anySaved = saved && !saved->contactList.empty();
    if (contacts.empty()) {
        Log::Info(anySaved ? "PhoneTranslation: the device's contact list is empty or could not be read; only the saved contacts are shown"
                           : "PhoneTranslation: the contact list is empty or could not be read; the contacts tab stays empty");
        if (!anySaved) return;
    }
    if (!LoadContactAssets()) return;
    // The contacts saved here come first, the newest at the top, then the device's.
    if (anySaved) {
        // Each one goes in at index 0: stored as A, B, C, they end up as C, B, A.
        for (const auto& contact : saved->contactList) AddContactItem(AsDeviceContact(contact), contact, true);
    }
    for (const auto& contact : contacts) AddContactItem(contact, std::nullopt, false);
    ApplySearch(); // text typed before the contacts came
}

// Both assets or nothing: a failed load leaves its pointer null, so the next call tries again.
// When both fail, the error logged is the item's.
bool PhoneTranslationUILayout::LoadContactAssets() {
    if (_contactItemAsset && _contactDetailAsset) return true;
    auto item = VisualTreeAsset::Load(ContactItemAsset);
    auto detail = VisualTreeAsset::Load(ContactDetailAsset);
    _contactItemAsset = item ? *item : nullptr;
    _contactDetailAsset = detail ? *detail : nullptr;
    if (_contactItemAsset && _contactDetailAsset) return true;
    Log::Error("PhoneTranslation: cannot show the contacts: " + (item ? detail.error().text : item.error().text));
    return false;
}

void PhoneTranslationUILayout::AddContactItem(const bridge::ContactListResult::ContactInfo& contact,
                                              std::optional<SavedContact> saved, bool atTop) {
    std::vector<std::string> missing;
    auto clone = _contactItemAsset->Instantiate();
    if (auto* n = ui::ViewBinder::BindIn<Label>(clone.get(), "txt-name", missing)) n->SetText(ContactName(contact));
    if (auto* p = ui::ViewBinder::BindIn<Label>(clone.get(), "txt-phone", missing)) p->SetText(ContactPhone(contact));
    // The item's own box: the clone's container takes none on the page.
    Element* shown = clone->ChildCount() ? clone->ChildAt(0) : clone.get();
    // The container identifies this item later: RemoveSavedContact finds the list entries by it
    // and takes it off the page.
    Element* container = clone.get();
    if (auto* btn = ui::ViewBinder::BindIn<Button>(clone.get(), "btn-right-detail", missing)) {
        // contact and saved are captured by value, since the button is pressed after this method
        // has returned.
        SetButtonCallback(btn, [this, contact, saved, container] {
            ui::UIViewOption<PhoneTranslationContactDetailView> opt;
            opt.asset = _contactDetailAsset;
            opt.parent = Root;
            if (saved) {
                // The sheet's callbacks may run when the layout is gone, so they test the flag
                // before touching this.
                auto alive = Alive();
                opt.initParam = SavedContactDetail{
                    *saved,
                    [this, alive, saved] {
                        if (*alive) CallSavedContact(*saved);
                    },
                    [this, alive, saved, container] {
                        if (*alive) RemoveSavedContact(*saved, container);
                    }};
            } else {
                opt.initParam = contact;
            }
            if (auto* mgr = UIViewHandle->Manager()) mgr->AddView(opt);
        });
    }
    // The two lists run in parallel: an item has the same index in both, whatever its place on the
    // page. RemoveSavedContact depends on it.
    _contactItems.emplace_back(shown, contact);
    _contactContainers.push_back(container);
    if (atTop) {
        _contactScrollView->Insert(0, clone);
    } else {
        _contactScrollView->Add(clone);
    }
    if (auto* localize = GetComponent<ui::Localize>()) localize->Adopt(clone.get());
    if (!missing.empty()) Log::Error(std::string(ContactItemAsset) + " lacks the elements it needs; contacts are shown without them");
}

void PhoneTranslationUILayout::OnContactSaved(const SavedContact& contact) {
    // Not shown yet: the contacts tab reads the saved contacts when it first fills.
    if (!contactListResult || !LoadContactAssets()) return;
    AddContactItem(AsDeviceContact(contact), contact, true);
    // A search already typed has to be applied to the new item as well.
    ApplySearch();
}

void PhoneTranslationUILayout::CallSavedContact(const SavedContact& contact) {
    // Works on a copy: languages and call flags come from the current set-up, while the number and
    // region chosen on the pad stay untouched.
    auto state = *_phoneTransDialState;
    state.phoneRegion = contact.phoneRegion;
    state.phoneNumber = contact.phoneNum;
    StartCall(state);
}

void PhoneTranslationUILayout::RemoveSavedContact(const SavedContact& contact, Element* container) {
    if (!DeleteSavedContact(contact)) Log::Warning("PhoneTranslation: the contact to delete was no longer stored");
    // Found by container, not by contact: two equal contacts are two items, and the one that was
    // opened must go.
    for (std::size_t i = 0; i < _contactContainers.size(); ++i) {
        if (_contactContainers[i] != container) continue;
        _contactContainers.erase(_contactContainers.begin() + static_cast<std::ptrdiff_t>(i));
        _contactItems.erase(_contactItems.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
    // Comes last, once neither list points into the element any more.
    _contactScrollView->Remove(container);
}

void PhoneTranslationUILayout::OnKey(char key) {
    if (!DialPad::Append(_dialingStrBuilder, key)) return;
    RefreshNumber();
}

void PhoneTranslationUILayout::OnDelete() {
    if (!DialPad::DeleteLast(_dialingStrBuilder)) return;
    RefreshNumber();
}

// Typing 1, 2 and deleting twice stores "1", "12" and "1", then leaves that "1" in the state while
// the label shows the placeholder.
void PhoneTranslationUILayout::RefreshNumber() {
    if (_dialingStrBuilder.empty()) {
        // The stored number stays as it was: back keeps the last number typed.
        _numInput->SetText(_placeholder);
        _numInput->EnableInClassList("num-input-empty", true);
        return;
    }
    _numInput->SetText(_dialingStrBuilder);
    _numInput->EnableInClassList("num-input-empty", false);
    _phoneTransDialState->phoneNumber = _dialingStrBuilder;
}

asio::awaitable<void> PhoneTranslationUILayout::ChooseRegion(PhoneTranslationUILayout* self, std::shared_ptr<const bool> alive) {
    // Shared with the view through initParam, so the coroutine waits on the answer and not on the
    // view's pointer.
    auto answer = std::make_shared<SelectRegionView::Answer>();
    ui::UIViewOption<SelectRegionView> opt(SelectRegionView::AssetPath);
    opt.parent = self->Root;
    opt.initParam = answer;
    auto* mgr = self->UIViewHandle->Manager();
    // With no view nobody would complete the answer, so the wait is skipped.
    if (!mgr || !mgr->AddView(opt)) co_return;
    auto code = co_await SelectRegionView::Answer::Await(answer);
    if (!*alive || !code) co_return;
    // Looked up by code alone: of several regions sharing "+1", the default one or else the first
    // is stored.
    auto region = FindRegion(*code);
    self->_phoneTransDialState->phoneRegion = region ? *region : bridge::PhoneRegion{};
    self->ShowRegionCode(*code);
}

void PhoneTranslationUILayout::ShowRegionCode(const std::string& code) {
    _regionBtnTxt->SetText(code);
    // "+1" alone says little to a screen reader.
    _regionBtn->SetAttribute("label", ui::Lang::K("Region") + " " + code);
}

asio::awaitable<void> PhoneTranslationUILayout::ChooseLanguage(PhoneTranslationUILayout* self, std::shared_ptr<const bool> alive,
                                                               bool yours) {
    auto& state = *self->_phoneTransDialState;
    auto current = yours ? state.yourLanguage : state.myLanguage;
    auto picked = co_await PhoneTranslationLanguagePicker::Choose(*self->UIViewHandle, current, "");
    if (!*alive) co_return;
    (yours ? state.yourLanguage : state.myLanguage) = picked;
    if (auto name = LongName(picked)) (yours ? self->_yourLangTxt : self->_myLangTxt)->SetText(*name);
}

asio::awaitable<void> PhoneTranslationUILayout::ChooseHistory(PhoneTranslationUILayout* self, std::shared_ptr<const bool> alive) {
    ui::UIViewOption<PhoneTranslationDialHistoryView> opt(PhoneTranslationDialHistoryView::AssetPath);
    opt.parent = self->Root;
    auto* mgr = self->UIViewHandle->Manager();
    auto* view = mgr ? mgr->AddView(opt) : nullptr;
    if (!view) co_return;
    auto chosen = co_await view->ChooseHistory();
    if (!*alive || !chosen) co_return;
    // The entry's own languages, region and number are used; the pad's state is not changed here.
    StartCall(chosen->dialDetail);
}

void PhoneTranslationUILayout::Dial() {
    // Checks the typed text, not the state, because the state still holds a number after the pad
    // has been emptied.
    if (_dialingStrBuilder.empty()) return;
    StartCall(*_phoneTransDialState);
}

void PhoneTranslationUILayout::AddContact() {
    if (_dialingStrBuilder.empty()) return;
    ContactInfo info;
    info.phoneRegion = _phoneTransDialState->phoneRegion;
    info.phoneNum = _dialingStrBuilder;
    ui::UIViewOption<PhoneTranslationAddContactView> opt(PhoneTranslationAddContactView::AssetPath);
    opt.parent = Root;
    opt.initParam = info;
    auto* mgr = UIViewHandle->Manager();
    auto* sheet = mgr ? mgr->AddView(opt) : nullptr;
    if (!sheet) return;
    // Can be set after the sheet is open because Save reads it only when the user saves; the flag
    // covers a layout that has gone by then.
    sheet->onSaved = [this, alive = Alive()](const SavedContact& contact) {
        if (*alive) OnContactSaved(contact);
    };
}

void PhoneTranslationUILayout::Back() {
    // Region, languages and number changed since Start are written here, before the screen is torn
    // down.
    UserProgress::Current().SaveUserState<PhoneTransDialState>("", "");
    Destroy();
}

} // namespace parlivo::screens

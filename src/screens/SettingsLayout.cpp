/*
 * Runs the Settings tab and the pages opened from it: language chooser, privacy, account and
 * account deletion. SettingsLayout binds its elements in Start, then redraws from two
 * subscriptions, one on the interface language and one on the sign-in, which it gives back in
 * OnDestroy. What the tab shows depends on two shared sources: the login data in GameManager and
 * the last login type in the settings store. DeleteAccount and OpenPage are static so that the
 * pages can use them too. Deletion finishes after a server call, so the pages hand it callbacks
 * that check whether they still exist.
 */
#include "screens/SettingsLayout.h"

#include <charconv>
#include <cstdint>

#include "app/GameManager.h"
#include "app/SceneManager.h"
#include "bridge/PluginProxy.h"
#include "data/RecordData.h"
#include "platform/engine/DeviceServices.h"
#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "platform/store/SettingsStore.h"
#include "platform/text/Format.h"
#include "screens/PhoneLoginView.h"
#include "screens/SpeechSettingsSection.h"
#include "screens/Toast.h"
#include "services/HttpRequest.h"
#include "ui/ElementExt.h"
#include "ui/Lang.h"
#include "ui/UIManager.h"
#include "ui/UIViewExtensions.h"

namespace parlivo::screens {

using platform::Log;
using ui::ElementExt;
using ui::Lang;
using namespace platform::ui;

namespace {

// Opens a view on the current scene and returns null when there is none. The parameter travels as
// std::any, so the view must cast it back to exactly the type that was put in.
template <typename T>
T* OpenView(const char* assetPath, std::any initParam = {}) {
    auto* mgr = app::SceneManager::Current();
    if (!mgr) return nullptr;
    ui::UIViewOption<T> opt(assetPath);
    opt.initParam = std::move(initParam);
    return mgr->AddView(opt);
}

// Without a settings store the type is the empty string, which the callers treat as not a visitor.
std::string LastLoginType() {
    auto* store = platform::store::SettingsStore::Current();
    return store ? store->GetString(app::GameManager::LastLoginTypeKey, "") : std::string();
}

// Empty when nobody is signed in, when the login carries no user, or when the user has no
// nickname.
std::string Nickname() {
    auto login = app::GameManager::Instance().LoginData();
    if (!login || !login->user) return "";
    return login->user->nickname.value_or("");
}

// Every byte but the unreserved characters as %XX, as a query value needs.
std::string EscapeDataString(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned, since a negative char would give a wrong index into hex. A
    // space becomes %20 and the two UTF-8 bytes of é become %C3%A9.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Replaces the first occurrence and leaves the text alone when there is none.
void Replace(std::string& text, const std::string& from, const std::string& to) {
    auto pos = text.find(from);
    if (pos != std::string::npos) text.replace(pos, from.size(), to);
}

// The code of the current language, or the default language's code while none is set.
std::string CurrentLangCode() {
    const auto* current = Lang::CurrLanguage();
    return current ? current->lang : Lang::DefaultLanguage();
}

// The callback is taken by value so that it lives in the coroutine until the server has answered.
// Success means that the answer carries data; whatever else came back is reported as false.
asio::awaitable<void> RunRevoke(std::function<void(bool)> cb) {
    auto answer = co_await services::HttpRequest::revokeAccount();
    if (cb) cb(answer.data.has_value());
}

} // namespace

// --- the Settings tab ------------------------------------------------------------------------

void SettingsTabView::OnCreate() {
    // Both components work on this one view: the general settings rows and the speech section.
    AddComponent<SettingsLayout>();
    AddComponent<SpeechSettingsSection>();
}

// The new view is placed under tabContent through the parent option; SettingsTabView::OnCreate
// then adds the components.
SettingsTabView* SettingsLayout::Attach(Element& tabContent) {
    auto* mgr = app::SceneManager::Current();
    if (!mgr) {
        Log::Error("SettingsLayout: no current scene");
        return nullptr;
    }
    ui::UIViewOption<SettingsTabView> opt(SettingsTabView::AssetPath);
    opt.parent = &tabContent;
    return mgr->AddView(opt);
}

std::string SettingsLayout::DisplayedName(const std::string& nickname) {
    std::int32_t number = 0;
    const char* first = nickname.data();
    const char* last = first + nickname.size();
    // The parse must use up the whole nickname and fit 32 bits, otherwise the nickname is shown as
    // it is. "12ab" stops at the letter and stays unmasked, while "12345" is masked as "1****".
    auto [end, ec] = std::from_chars(first, last, number);
    if (nickname.empty() || ec != std::errc() || end != last) return nickname;
    // Too short to have characters from the eighth on: never the whole number.
    if (nickname.size() < 7) return nickname.substr(0, 1) + "****";
    // With at least seven characters, substr(7) is within range and may be empty: "1234567" gives
    // "123****" and "1234567890" gives "123****890".
    return nickname.substr(0, 3) + "****" + nickname.substr(7);
}

// A visitor may hold login data as well, so the stored login type has to be checked along with it.
bool SettingsLayout::SignedInAsPerson() {
    return app::GameManager::Instance().LoginData() != nullptr && LastLoginType() != "visitor";
}

std::string SettingsLayout::FeedbackAddress() {
    auto login = app::GameManager::Instance().LoginData();
    std::string url = app::GameManager::FeedbackUrl();
    // The values are escaped before they go in. This also turns braces into %7B and %7D, so an
    // inserted value cannot be taken for one of the fields replaced after it.
    Replace(url, "{0}", EscapeDataString(login ? login->UserId() : ""));
    Replace(url, "{1}", EscapeDataString(bridge::PluginProxy::getPackageName()));
    Replace(url, "{2}", EscapeDataString(bridge::PluginProxy::getVersionName()));
    Replace(url, "{3}", EscapeDataString(CurrentLangCode()));
    return url;
}

// An empty address or a failed opening is written to the log under the name given in what; the
// user sees no message.
void SettingsLayout::OpenPage(const std::string& url, const char* what) {
    if (url.empty()) {
        Log::Warning(std::string("no address configured for the ") + what);
        return;
    }
    auto result = platform::engine::DeviceServices::Current()->OpenUrl(url);
    if (!result) Log::Warning(std::string("cannot open the ") + what + ": " + result.ErrorText());
}

// Shows the dialog and returns at once; the deletion itself starts in the Delete item's handler.
// onDeleted is copied from lambda to lambda because it has to outlive this call, the dialog and
// the wait for the server.
void SettingsLayout::DeleteAccount(std::function<void()> onDeleted) {
    Log::Info("_btnDelAccount click");
    auto* mgr = app::SceneManager::Current();
    if (!mgr) return;
    ui::ConfirmDialogOption opts;
    opts.title = Lang::K("Delete account");
    opts.content = Lang::K(
        "Are you sure? Your records and personal information will be erased after deleting your account and cannot be "
        "reversed");
    opts.items = {
        {ui::ButtonItemOptionType::Negative, Lang::K("Delete"),
         [onDeleted](int) {
             platform::engine::Player::Instance().Spawn(
                 RunRevoke([onDeleted](bool ok) {
                     // Without a confirmed deletion the sign-in and the local records stay as they
                     // are, and onDeleted does not run.
                     if (!ok) return;
                     Toast::Show(Lang::K("Account Delete Success"));
                     // The caller's pages are closed first, while the login data is still there;
                     // then the sign-in is dropped and the local records are cleared.
                     if (onDeleted) onDeleted();
                     app::GameManager::Instance().SetLoginData(std::nullopt);
                     data::RecordData::Clear();
                 }),
                 "revokeAccount");
         }},
        {ui::ButtonItemOptionType::Positive, Lang::K("Cancel"), [](int) { Log::Info("Cancel"); }},
    };
    // Index 1 in items is the Cancel entry, so a change in the order of the items has to be
    // carried over here.
    opts.safeItem = 1;
    mgr->ShowConfirmDialog(&opts);
}

// Fills the element pointers, which are null until then. Start calls it before anything else
// because the handlers and the refresh methods use them without a check.
void SettingsLayout::Bind() {
    _binder = std::make_unique<ui::ViewBinder>(SettingsTabView::AssetPath, Root);
    auto& b = *_binder;
    _avatarButton = b.Bind<Button>("avatar-button");
    _avatarProfileLogin = b.Bind("avatar-profile-login");
    _avatarProfileName = b.Bind<Label>("avatar-profile-name");
    _btnAccount = b.Bind<Button>("btn-account");
    _btnLogout = b.Bind<Button>("btn-logout");
    _btnDelAccount = b.Bind<Button>("btn-del-account");
    _btnLanguageSet = b.Bind<Button>("btn-language-set");
    _settingLanguageCur = b.Bind<Label>("setting-language-cur");
    _btnPrivacy = b.Bind<Button>("btn-privacy");
    _btnPrivate = b.Bind<Button>("btn-private");
    _btnUser = b.Bind<Button>("btn-user");
    _btnFeedback = b.Bind<Button>("btn-feedback");
    _btnFaq = b.Bind<Button>("btn-faq");
    _btnAcceptNotify = b.Bind<Button>("btn-accept-notify");
    _settingItemVersion = b.Bind<Label>("setting-item-version");
    _settingPannel = b.Bind("setting-pannel");
    b.Report();
}

void SettingsLayout::Start() {
    Log::Info("Settings Start");
    Bind();
    // The sign-in state is read at the tap, not when the handler is set, so the same button
    // follows later sign-ins and sign-outs.
    auto openSignIn = [] {
        if (!SignedInAsPerson()) PhoneLoginView::Open();
    };
    SetButtonCallback(_avatarButton, openSignIn);
    // This element is bound as a plain Element, so it gets the tap handler only if the layout made
    // it a button.
    if (auto* login = dynamic_cast<Button*>(_avatarProfileLogin)) SetButtonCallback(login, openSignIn);
    // Leads a visitor or a signed-out user to the sign-in page, and a signed-in person to the
    // account page.
    SetButtonCallback(_btnAccount, [] {
        if (!SignedInAsPerson()) {
            PhoneLoginView::Open();
        } else {
            OpenView<SettingsAccountSafeView>(SettingsAccountSafeView::AssetPath);
        }
    });
    SetButtonCallback(_btnLogout, [] { app::GameManager::Instance().SetLoginData(std::nullopt); });
    SetButtonCallback(_btnDelAccount, [] { DeleteAccount(); });
    SetButtonCallback(_btnLanguageSet, [] { OpenView<Choosei18nView>(Choosei18nView::AssetPath); });
    SetButtonCallback(_btnPrivacy, [] { OpenView<SettingsPrivacyView>(SettingsPrivacyView::AssetPath); });
    SetButtonCallback(_btnPrivate, [] {
        Log::Info("_btnPrivate click");
        OpenPage(app::GameManager::PrivacyPolicyUrl, "privacy policy");
    });
    SetButtonCallback(_btnUser, [] {
        Log::Info("btn-user click");
        OpenPage(app::GameManager::TermsOfServiceUrl, "terms of service");
    });
    SetButtonCallback(_btnFeedback, [] {
        Log::Info("_btnFeedback click");
        auto url = FeedbackAddress();
        Log::Info("url: " + url);
        OpenPage(url, "feedback page");
    });
    SetButtonCallback(_btnFaq, [] { Log::Info("_btnFAQ click"); });
    SetButtonCallback(_btnAcceptNotify, [] { Log::Info("_btnAcceptNotify click"); });

    FillLanguage();
    // The text is filled once by hand and then again on each change. The handler holds this, so
    // the id is kept for OnDestroy to remove it.
    _langSubscription = Lang::onLangChange().Add([this] { FillLanguage(); });
    _settingItemVersion->SetText("v" + bridge::PluginProxy::getVersionName());
    _loginedSubscription = app::GameManager::Instance().logined.Add([this] { RefreshLogin(); });
    RefreshLogin();
    RefreshLines();
}

void SettingsLayout::FillLanguage() {
    const auto* current = Lang::CurrLanguage();
    _settingLanguageCur->SetText(current ? current->langstr : "");
}

// Draws the avatar, the name and the account rows from the current sign-in. A visitor gets the
// same "Sign in" prompt as a signed-out user, even if login data exists, and sees neither log out
// nor delete account.
void SettingsLayout::RefreshLogin() {
    std::string kind = LastLoginType();
    Log::Info("== _last_login_type_ " + kind);
    if (kind == "visitor") {
        _avatarButton->SetAttribute("label", Lang::K("Sign in"));
        ElementExt::SetVisible(_avatarProfileLogin, true);
        ElementExt::SetVisible(_avatarProfileName, false);
        ElementExt::SetVisible(_btnLogout, false);
        ElementExt::SetVisible(_btnDelAccount, false);
    } else {
        auto login = app::GameManager::Instance().LoginData();
        std::string nickname = Nickname();
        Log::Info("SettingLayout RefreshLogin: " + nickname);
        ElementExt::SetVisible(_avatarProfileLogin, login == nullptr);
        ElementExt::SetVisible(_avatarProfileName, login != nullptr);
        // Without a login the name label is hidden, so its old text can stay.
        if (login) _avatarProfileName->SetText(DisplayedName(nickname));
        _avatarButton->SetAttribute("label", login ? DisplayedName(nickname) : Lang::K("Sign in"));
        // Shown again for a person: a row once hidden for a visitor comes back.
        ElementExt::SetVisible(_btnLogout, login != nullptr);
        ElementExt::SetVisible(_btnDelAccount, login != nullptr);
    }
    // The log-out and delete rows may just have come or gone, which can change which row is the
    // last one and must go without its line.
    RefreshLines();
}

// Draws separator lines between rows but none under the last visible one, by walking the panel
// from the bottom up. With rows A, B and C where C is hidden, C is skipped, B loses its line and A
// keeps its own. When C comes back, the next run hides the line of C and shows that of B again, so
// this must run after each change of a row's visibility.
void SettingsLayout::RefreshLines() {
    // A row's own display decides, not its measured one: the whole tab is hidden while
    // another tab shows, and a row hidden a moment ago has not been measured yet.
    bool lastVisibleSeen = false;
    const auto& rows = _settingPannel->Children();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        Element* row = it->get();
        auto* line = QueryFirst(row, {"img-line", {}, std::nullopt});
        if (!lastVisibleSeen) {
            if (row->DisplayIsNone()) continue;
            lastVisibleSeen = true;
            if (line) ElementExt::SetVisible(line, false);
            continue;
        }
        // Rows above the last visible one get their line even while they are hidden themselves, so
        // the line is there when the row returns.
        if (line) ElementExt::SetVisible(line, true);
    }
}

// The handlers capture this and must not be called once the component is gone. An id of 0 means
// that Start never subscribed.
void SettingsLayout::OnDestroy() {
    if (_langSubscription) Lang::onLangChange().Remove(_langSubscription);
    if (_loginedSubscription) app::GameManager::Instance().logined.Remove(_loginedSubscription);
}

// --- the language chooser -----------------------------------------------------------------------

void Choosei18nView::OnCreate() {
    _binder = std::make_unique<ui::ViewBinder>(AssetPath, Root());
    auto* close = _binder->Bind<Button>("btnClose");
    auto* outClose = _binder->Bind<Button>("btnOutClose");
    _list = _binder->Bind<ScrollView>("i18nList");
    _binder->Report();
    // Read before the loop, which compares it with each button's name to find the one to tick.
    _curLan = CurrentLangCode();
    SetButtonCallback(close, [this] { Destroy(); });
    SetButtonCallback(outClose, [this] { Destroy(); });
    // The language buttons come from the layout, not from a table in code; each one's element name
    // is the language code it stands for.
    for (auto* button : QueryAll(_list, {"", {}, ElementKind::Button})) {
        if (button == _list) continue;
        bool current = button->Name() == _curLan;
        ElementExt::SetVisible(QueryFirst(button, {"checked", {}, std::nullopt}), current);
        ElementExt::SetVisible(QueryFirst(button, {"unchecked", {}, std::nullopt}), !current);
        button->SetAttribute("checked", current ? "true" : "false");
        // The cast relies on the query above, which asked for elements of the button kind.
        SetButtonCallback(static_cast<Button*>(button), [this, button] { Choose(button); });
    }
}

// Unticks the whole list first and then ticks the tapped button, so the earlier choice need not be
// known. The tick images and the "checked" attribute are kept in step. The chooser stays open
// afterwards.
void Choosei18nView::Choose(Element* button) {
    for (auto* e : QueryAll(_list, {"checked", {}, std::nullopt})) ElementExt::SetVisible(e, false);
    for (auto* e : QueryAll(_list, {"unchecked", {}, std::nullopt})) ElementExt::SetVisible(e, true);
    for (auto* b : QueryAll(_list, {"", {}, ElementKind::Button})) b->SetAttribute("checked", b == button ? "true" : "false");
    ElementExt::SetVisible(QueryFirst(button, {"checked", {}, std::nullopt}), true);
    ElementExt::SetVisible(QueryFirst(button, {"unchecked", {}, std::nullopt}), false);
    _curLan = button->Name();
    // A button without a name is ticked but carries no code, so the language stays as it is.
    if (!_curLan.empty()) Lang::SwitchLanguage(_curLan, true);
}

// --- the privacy and account pages ---------------------------------------------------------------

void SettingsPrivacyView::OnCreate() {
    _binder = std::make_unique<ui::ViewBinder>(AssetPath, Root());
    auto* back = _binder->Bind<Button>("btn-page-lefttop");
    auto* privatePage = _binder->Bind<Button>("btn-private");
    auto* user = _binder->Bind<Button>("btn-user");
    _binder->Report();
    // The label is set here in the interface language at the time the page opens.
    back->SetAttribute("label", Lang::K("Back"));
    SetButtonCallback(back, [this] { Destroy(); });
    SetButtonCallback(privatePage, [] { SettingsLayout::OpenPage(app::GameManager::PrivacyPolicyUrl, "privacy policy"); });
    SetButtonCallback(user, [] {
        Log::Info("btn-user click");
        SettingsLayout::OpenPage(app::GameManager::TermsOfServiceUrl, "terms of service");
    });
}

void SettingsAccountSafeView::OnCreate() {
    _binder = std::make_unique<ui::ViewBinder>(AssetPath, Root());
    auto* nickname = _binder->Bind<Label>("txt-nickname");
    auto* back = _binder->Bind<Button>("btn-page-lefttop");
    auto* logout = _binder->Bind<Button>("btn-logout");
    auto* safe = _binder->Bind<Button>("btn-safe-setting");
    _binder->Report();
    back->SetAttribute("label", Lang::K("Back"));
    // The page can be built without a login; the nickname label is then hidden rather than left
    // with the layout's text.
    if (app::GameManager::Instance().LoginData()) {
        Log::Info("SettingLayout RefreshLogin: " + Nickname());
        nickname->SetText(SettingsLayout::DisplayedName(Nickname()));
    } else {
        ElementExt::SetVisible(nickname, false);
    }
    SetButtonCallback(back, [this] { Destroy(); });
    // Signs out first and then closes this page, as it describes an account that is no longer
    // signed in.
    SetButtonCallback(logout, [this] {
        Log::Info("_btnLogout click");
        app::GameManager::Instance().SetLoginData(std::nullopt);
        Destroy();
    });
    SetButtonCallback(safe, [this] {
        Log::Info("btn-safe-setting click");
        SettingsSafeSettingsView::InitParamType param;
        // Handed to the deletion page so that this page closes too once the account is gone. The
        // user may have left this page by then, so the shared flag is tested first and the view is
        // touched only if it still exists.
        param.OnDelAccount = [this, alive = Alive()] {
            if (*alive && !IsDestroyed()) Destroy();
        };
        OpenView<SettingsSafeSettingsView>(SettingsSafeSettingsView::AssetPath, param);
    });
}

void SettingsSafeSettingsView::OnCreate() {
    _binder = std::make_unique<ui::ViewBinder>(AssetPath, Root());
    auto* back = _binder->Bind<Button>("btn-page-lefttop");
    auto* del = _binder->Bind<Button>("btn-del-account");
    _binder->Report();
    back->SetAttribute("label", Lang::K("Back"));
    SetButtonCallback(back, [this] { Destroy(); });
    SetButtonCallback(del, [this] {
        // The callback is copied out of the parameter at the tap, because the view that holds the
        // parameter may be gone when the deletion ends.
        std::function<void()> onDel;
        if (auto* p = std::any_cast<InitParamType>(&InitParam())) onDel = p->OnDelAccount;
        auto alive = Alive();
        SettingsLayout::DeleteAccount([this, alive, onDel] {
            // Closes this page, then lets onDel close the account page beneath it. onDel is a
            // captured copy and stays valid after Destroy.
            if (*alive && !IsDestroyed()) Destroy();
            if (onDel) onDel();
            Log::Info("Delete Account Success");
        });
    });
}

} // namespace parlivo::screens

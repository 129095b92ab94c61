// The Settings tab and its pages headless: the name area after sign-in changes, the
// separators, the language chooser, the feedback address, account deletion's dialog.
#include <gtest/gtest.h>

#include "ScreenTestSupport.h"
#include "app/GameManager.h"
#include "bridge/PluginProxy.h"
#include "platform/store/SettingsStore.h"
#include "screens/SettingsLayout.h"
#include "services/HttpRequest.h"
#include "services/HttpUtils.h"
#include "ui/UIViewExtensions.h"
#include "unit/ui/UiFixture.h"

namespace parlivo::test {
namespace {

using namespace platform::ui;
using app::GameManager;
using screens::SettingsLayout;

// A nickname that reads as a 32-bit integer is shown as its first three characters, "****", and
// whatever follows from the eighth character on. So "2147483647" keeps "214" and "647", while
// "1234567" has no eighth character and ends at the asterisks. A minus sign counts as a character:
// "-12345678" keeps "-12" and "78". Text that is not wholly a number passes through unchanged.
TEST(SettingsName, NumericNicknamesAreMasked) {
    struct Case {
        const char* nickname;
        const char* shown;
    };
    const Case cases[] = {
        {"2147483647", "214****647"},   // the largest 32-bit value: ten digits
        {"21474836470", "21474836470"}, // outside the 32-bit range: not a number to mask
        {"13800138000", "13800138000"},
        {"12345678", "123****8"},
        {"1234567", "123****"},
        // Shorter than seven: no characters from the eighth on, so the first one and "****",
        // never the whole number.
        {"123456", "1****"},
        {"42", "4****"},
        {"7", "7****"},
        {"-12345678", "-12****78"},
        {"Ann", "Ann"},
        {"12a456789", "12a456789"},
        {"", ""},
        {"Visitor", "Visitor"},
    };
    for (const auto& c : cases) EXPECT_EQ(SettingsLayout::DisplayedName(c.nickname), c.shown) << c.nickname;
}

class Settings : public UiFixture {
protected:
    // The sign-in is reset before the layout is attached, so each test begins signed out. The
    // order after that matters too: the tab must be under the manager's root and a frame must have
    // run before the component counts as started, which the last assertion requires.
    void SetUp() override {
        UiFixture::SetUp();
        services::HttpRequest::scheme = "http://";
        // Requests go to a loopback port where no server is expected, so a test that triggers one
        // sees a failed exchange. The feedback address is built from the same scheme and domain,
        // which is why they reappear in its expected text.
        services::HttpRequest::domain = "127.0.0.1:9";
        GameManager::Instance().ResetSignInForTests();
        tab = std::make_shared<Element>();
        manager->Root()->Add(tab);
        view = SettingsLayout::Attach(*tab);
        ASSERT_NE(view, nullptr);
        Player().StepFrame();
        settings = view->HostNode()->GetComponent<SettingsLayout>();
        ASSERT_NE(settings, nullptr);
        ASSERT_TRUE(settings->HasStarted());
    }
    // Requests still in flight are given time to finish first, while the player and the views
    // exist, so that a late answer does not land in a half-dismantled fixture. The base teardown
    // therefore comes last.
    void TearDown() override {
        SettleRequests(Player());
        GameManager::Instance().ResetSignInForTests();
        services::HttpUtils::SetLoginData(std::nullopt);
        UiFixture::TearDown();
    }
    // The login kind is stored before the login data is set, so that code reacting to the new
    // login already finds the kind. The kind decides what the tab shows: "visitor" keeps the
    // sign-in entry, "phoneLogin" replaces it with the name.
    void SignIn(const std::string& kind, const std::string& nickname) {
        platform::store::SettingsStore::Current()->SetString(GameManager::LastLoginTypeKey, kind);
        services::LoginRsp login;
        login.access_token = "t";
        login.user = services::User{};
        login.user->nickname = nickname;
        // The slash, the space and the non-ASCII letter are there for the feedback address, which
        // has to escape all three.
        login.user->user_id = "u/1 ä";
        GameManager::Instance().SetLoginData(login);
    }
    template <typename T = Element>
    T* E(const std::string& name) {
        return ui::Q<T>(view, name);
    }
    // The name must exist in the layout, since the result of the lookup is dereferenced unchecked.
    bool Shown(const std::string& name) { return !E(name)->DisplayIsNone(); }
    // Which rows of the panel show their separator, by row name ("" for unnamed rows).
    std::vector<std::string> LinedRows() {
        std::vector<std::string> rows;
        // Rows are collected in panel order, so the last entry is the lowest lined row. The test
        // is on the separator's own display, not the row's, so a hidden row whose separator was
        // left on is still listed.
        for (auto& row : E("setting-pannel")->Children()) {
            auto* line = QueryFirst(row.get(), {"img-line", {}, std::nullopt});
            if (line && !line->DisplayIsNone()) rows.push_back(row->Name());
        }
        return rows;
    }

    std::shared_ptr<Element> tab;
    screens::SettingsTabView* view = nullptr;
    SettingsLayout* settings = nullptr;
    // Being a member, it is constructed before SetUp runs and so is already in place when the
    // layout binds its elements.
    LogCapture log;
};

TEST_F(Settings, LayoutsHaveEveryNameTheirScreensBind) {
    ASSERT_NE(settings->Binder(), nullptr);
    // The count pins how many names the tab binds; binding one more or one fewer means changing it
    // here.
    EXPECT_EQ(settings->Binder()->Asked().size(), 16u);
    EXPECT_EQ(settings->Binder()->Missing(), std::vector<std::string>{});
    auto* chooser = manager->AddView(ui::UIViewOption<screens::Choosei18nView>(screens::Choosei18nView::AssetPath));
    auto* privacy = manager->AddView(ui::UIViewOption<screens::SettingsPrivacyView>(screens::SettingsPrivacyView::AssetPath));
    auto* safe = manager->AddView(ui::UIViewOption<screens::SettingsAccountSafeView>(screens::SettingsAccountSafeView::AssetPath));
    auto* sub = manager->AddView(ui::UIViewOption<screens::SettingsSafeSettingsView>(screens::SettingsSafeSettingsView::AssetPath));
    for (const ui::ViewBinder* b : {chooser->Binder(), privacy->Binder(), safe->Binder(), sub->Binder()}) {
        ASSERT_NE(b, nullptr);
        EXPECT_FALSE(b->Asked().empty());
        EXPECT_EQ(b->Missing(), std::vector<std::string>{});
    }
    // Covers the binding done in SetUp as well as the four views added above.
    EXPECT_FALSE(log.Has("lacks the elements"));
}

TEST_F(Settings, NameAreaFollowsTheSignInAndSeparatorsSkipHiddenRows) {
    EXPECT_TRUE(Shown("avatar-profile-login")) << "signed out: the sign-in entry";
    EXPECT_FALSE(Shown("avatar-profile-name"));
    EXPECT_EQ(E<Label>("setting-item-version")->Text(), "v" + bridge::PluginProxy::getVersionName());
    EXPECT_EQ(E<Label>("setting-language-cur")->Text(), "English");

    // A visitor has login data but is treated like someone signed out: the sign-in entry stays,
    // and logout and deletion are hidden.
    SignIn("visitor", "Visitor");
    EXPECT_TRUE(Shown("avatar-profile-login"));
    EXPECT_FALSE(Shown("avatar-profile-name"));
    EXPECT_FALSE(Shown("btn-logout"));
    EXPECT_FALSE(Shown("btn-del-account"));
    // The version row (unnamed) is the last one showing: no separator there; every row
    // above it has one; the two hidden rows below are left as they were.
    auto lined = LinedRows();
    EXPECT_EQ(lined, (std::vector<std::string>{"btn-account", "btn-language-set", "btn-privacy", "btn-private", "btn-user",
                                               "btn-feedback", "btn-faq", "btn-accept-notify", "btn-logout", "btn-del-account"}));

    SignIn("phoneLogin", "2147483647");
    EXPECT_FALSE(Shown("avatar-profile-login"));
    EXPECT_TRUE(Shown("avatar-profile-name"));
    EXPECT_EQ(E<Label>("avatar-profile-name")->Text(), "214****647");
    EXPECT_TRUE(Shown("btn-logout"));
    EXPECT_TRUE(Shown("btn-del-account"));
    lined = LinedRows();
    EXPECT_EQ(lined.back(), "btn-logout") << "the deletion row is last: no separator";
    // Still ten, but not the same ten: the unnamed version row has gained its separator and the
    // deletion row has lost its own.
    EXPECT_EQ(lined.size(), 10u);
    EXPECT_TRUE(log.Has("== _last_login_type_ phoneLogin"));
}

TEST_F(Settings, FeedbackAddressCarriesItsFourFieldsEscaped) {
    // Signed out, the user id field is still present, with nothing after the equals sign.
    EXPECT_EQ(SettingsLayout::FeedbackAddress(),
              "http://127.0.0.1:9/web/feedback?userid=&pn=" + bridge::PluginProxy::getPackageName() +
                  "&version=" + bridge::PluginProxy::getVersionName() + "&lang=en");
    SignIn("phoneLogin", "Ann");
    ui::Lang::SwitchLanguage("zh", false);
    auto url = SettingsLayout::FeedbackAddress();
    // The trailing "&" in the searched text proves that the id ends there. The space becomes %20,
    // not a plus sign, and the letter becomes its two UTF-8 bytes.
    EXPECT_NE(url.find("userid=u%2F1%20%C3%A4&"), std::string::npos) << url;
    EXPECT_EQ(url.substr(url.size() - 8), "&lang=zh");
}

TEST_F(Settings, ChooserSwitchesAtOnceStoresTheChoiceAndStaysOpen) {
    panel->Click(E("btn-language-set"));
    screens::Choosei18nView* chooser = nullptr;
    for (auto* v : manager->Views()) {
        if (auto* c = dynamic_cast<screens::Choosei18nView*>(v)) chooser = c;
    }
    ASSERT_NE(chooser, nullptr);
    auto* en = ui::Q<Button>(chooser, "en");
    auto* zh = ui::Q<Button>(chooser, "zh");
    ASSERT_TRUE(en && zh);
    // Each language button holds both a "checked" and an "unchecked" child, and the choice is
    // shown by hiding one of them, so the checks look at both.
    auto mark = [](Element* b, const char* which) { return !QueryFirst(b, {which, {}, std::nullopt})->DisplayIsNone(); };
    EXPECT_TRUE(mark(en, "checked"));
    EXPECT_FALSE(mark(zh, "checked"));
    EXPECT_TRUE(mark(zh, "unchecked"));

    panel->Click(zh);
    EXPECT_EQ(ui::Lang::CurrLanguage()->lang, "zh");
    EXPECT_EQ(platform::store::SettingsStore::Current()->GetString(ui::Lang::LanguageSetKey, ""), "zh");
    EXPECT_TRUE(mark(zh, "checked"));
    EXPECT_FALSE(mark(zh, "unchecked"));
    EXPECT_FALSE(mark(en, "checked"));
    EXPECT_TRUE(mark(en, "unchecked"));
    EXPECT_FALSE(chooser->IsDestroyed());
    // The tab behind the chooser follows in the same click, without a frame being stepped.
    EXPECT_EQ(E<Label>("setting-language-cur")->Text(), "简体中文");
    // Choosing the language in use again re-applies it; the chooser still stays.
    int changes = 0;
    int id = ui::Lang::onLangChange().Add([&] { ++changes; });
    panel->Click(zh);
    EXPECT_EQ(changes, 1);
    // The listener captures a local by reference, so it has to be removed before the test returns.
    ui::Lang::onLangChange().Remove(id);
    EXPECT_FALSE(chooser->IsDestroyed());
    panel->Click(ui::Q<Button>(chooser, "btnClose"));
    EXPECT_TRUE(chooser->IsDestroyed());
}

TEST_F(Settings, DeletionAsksFirstAndARefusedDeletionChangesNothing) {
    SignIn("phoneLogin", "Ann");
    panel->Click(E("btn-del-account"));
    // The search starts at the document root because the dialog is not looked for inside the tab.
    // The button count below therefore covers the whole document, and the order found is confirm
    // first, then cancel.
    auto* title = QueryFirst(&manager->Document()->Root(), {"confirm-pop-title", {}, std::nullopt});
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->Text(), "Delete account");
    auto buttons = QueryAll(&manager->Document()->Root(), {"btn-root", {}, std::nullopt});
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(QueryFirst(buttons[0], {"txt", {}, std::nullopt})->Text(), "Delete");
    EXPECT_EQ(QueryFirst(buttons[1], {"txt", {}, std::nullopt})->Text(), "Cancel");
    // The backend cannot be reached: the deletion reports false and nothing changes.
    panel->Click(buttons[0]);
    // The outcome can be judged once the request has ended; checking straight after the click
    // would pass even if a later answer changed the login.
    SettleRequests(Player());
    ASSERT_NE(GameManager::Instance().LoginData(), nullptr);
    EXPECT_EQ(E<Label>("avatar-profile-name")->Text(), "Ann");
    EXPECT_NE(manager->ToastLabel()->Text(), "Account Delete Success");
}

TEST_F(Settings, SignOutFromTheTabAndFromTheSafetyPage) {
    SignIn("phoneLogin", "Ann");
    panel->Click(E("btn-account"));
    screens::SettingsAccountSafeView* safe = nullptr;
    for (auto* v : manager->Views()) {
        if (auto* s = dynamic_cast<screens::SettingsAccountSafeView*>(v)) safe = s;
    }
    ASSERT_NE(safe, nullptr) << "a person's account button opens the safety page";
    EXPECT_EQ(ui::Q<Label>(safe, "txt-nickname")->Text(), "Ann");
    panel->Click(ui::Q<Button>(safe, "btn-logout"));
    EXPECT_TRUE(safe->IsDestroyed());
    EXPECT_EQ(GameManager::Instance().LoginData(), nullptr);
    EXPECT_TRUE(Shown("avatar-profile-login"));
    // The fallback "?" differs from the expected value, so a key that was simply missing would
    // fail here.
    EXPECT_EQ(platform::store::SettingsStore::Current()->GetString(GameManager::LastLoginTypeKey, "?"), "");
}

} // namespace
} // namespace parlivo::test

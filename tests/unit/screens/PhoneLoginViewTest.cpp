// The sign-in screen headless: region list, number and code fields, agreement, the code
// entry that starts the sign-in on its sixth character.
#include <gtest/gtest.h>

#include "ScreenTestSupport.h"
#include "app/GameManager.h"
#include "platform/ui/Document.h"
#include "screens/PhoneLoginView.h"
#include "services/HttpRequest.h"
#include "ui/ElementExt.h"
#include "ui/UIViewExtensions.h"
#include "unit/ui/UiFixture.h"

namespace parlivo::test {
namespace {

using namespace platform::ui;
using screens::PhoneLoginComponent;
using screens::PhoneLoginView;

// Opens the sign-in screen against a local address where requests fail, and gives the tests short
// access to its elements by name.
class PhoneLogin : public UiFixture {
protected:
    void SetUp() override {
        UiFixture::SetUp();
        // Nothing listens there: a request fails at once instead of reaching a real server.
        services::HttpRequest::scheme = "http://";
        // Set before the screen opens, so that no request can go out under another domain.
        services::HttpRequest::domain = "127.0.0.1:9";
        view = PhoneLoginView::Open();
        ASSERT_NE(view, nullptr);
        // The component starts during a frame; without this step the HasStarted check below would
        // come too early.
        Player().StepFrame();
        component = view->HostNode()->GetComponent<PhoneLoginComponent>();
        ASSERT_NE(component, nullptr);
        ASSERT_TRUE(component->HasStarted());
    }
    void TearDown() override {
        // Requests still running must end while the player and the screen's app exist, hence
        // before the base tear-down.
        SettleRequests(Player());
        UiFixture::TearDown();
    }
    template <typename T = Element>
    T* E(const std::string& name) {
        return ui::Q<T>(view, name);
    }
    // The name must exist in the layout, as the element is used without a null check.
    bool Shown(const std::string& name) { return !E(name)->DisplayIsNone(); }

    PhoneLoginView* view = nullptr;
    PhoneLoginComponent* component = nullptr;
    // Built with the fixture, so it also records what is logged while the screen opens.
    LogCapture log;
};

TEST_F(PhoneLogin, LayoutHasEveryNameTheScreenBinds) {
    ASSERT_NE(component->Binder(), nullptr);
    EXPECT_GE(component->Binder()->Asked().size(), 30u);
    EXPECT_EQ(component->Binder()->Missing(), std::vector<std::string>{});
    // The item layout of the region list too.
    auto* item = QueryFirst(E("scrollview"), {"item-btn", {}, std::nullopt});
    // The row's own labels can only be looked up once a row exists, so stop here if the list is
    // empty.
    ASSERT_NE(item, nullptr);
    EXPECT_NE(QueryFirst(item, {"region-name", {}, std::nullopt}), nullptr);
    EXPECT_NE(QueryFirst(item, {"region-code", {}, std::nullopt}), nullptr);
}

TEST_F(PhoneLogin, SetUpShowsTheDefaultRegionAndAnUncheckedAgreement) {
    EXPECT_EQ(component->RegionCount(), 18u);
    EXPECT_EQ(E<Label>("lbl-region")->Text(), "+1");
    EXPECT_FALSE(Shown("input-clear"));
    EXPECT_FALSE(E("btn-send-code")->EnabledSelf());
    EXPECT_FALSE(Shown("login-agree-tip"));
    EXPECT_FALSE(Shown("logintype-apple"));
    EXPECT_TRUE(Shown("logintype-google"));
    EXPECT_TRUE(Shown("agree-btn-empty"));
    EXPECT_FALSE(Shown("agree-btn-checked"));
    EXPECT_EQ(E("input-phone")->GetAttribute("placeholder").value_or(""), "Please enter phone number");
    // One label per region in list order, which runs from Canada to USA; the later test picks by
    // index from this order.
    auto names = ui::Query<Label>(view, "region-name");
    ASSERT_EQ(names.size(), 18u);
    EXPECT_EQ(names.front()->Text(), "Canada");
    EXPECT_EQ(names.back()->Text(), "USA");
}

// The region loses its plus sign, one space follows, and the typed text is added untouched. "+1"
// with " +1 555 0100" therefore gives "1", a space, and the text with its own leading space: two
// spaces in a row.
TEST_F(PhoneLogin, FullPhoneIsTheRegionDigitsASpaceAndTheNumberAsTyped) {
    struct Case {
        const char* region;
        const char* typed;
        const char* sent;
    };
    for (const Case& c : {Case{"+1", "5550100", "1 5550100"}, Case{"+86", "13800138000", "86 13800138000"},
                          Case{"+1", " +1 555 0100", "1  +1 555 0100"}}) {
        component->SetRegion(c.region);
        panel->ChangeValue(E("input-phone"), c.typed);
        EXPECT_EQ(component->GetFullPhone(), c.sent) << c.region << " " << c.typed;
        EXPECT_EQ(E<Label>("lbl-region")->Text(), c.region);
    }
    // Choosing "China" in the list selects its code and closes the list.
    panel->Click(E("select-region"));
    EXPECT_TRUE(Shown("choose-region"));
    auto items = ui::Query<Button>(view, "item-btn");
    // Index 1 is the second region in list order, China.
    panel->Click(items.at(1));
    EXPECT_EQ(component->regionStr(), "+86");
    EXPECT_FALSE(Shown("choose-region"));
}

TEST_F(PhoneLogin, NumberFieldDrivesItsClearButtonAndTheSendButton) {
    panel->ChangeValue(E("input-phone"), "555");
    EXPECT_TRUE(Shown("input-clear"));
    EXPECT_TRUE(E("btn-send-code")->EnabledSelf());
    // The fallback "?" tells a missing attribute from an empty one: only a placeholder set to ""
    // passes.
    EXPECT_EQ(E("input-phone")->GetAttribute("placeholder").value_or("?"), "");
    panel->Click(E("input-clear"));
    EXPECT_EQ(component->inputPhoneStr(), "");
    EXPECT_FALSE(Shown("input-clear"));
    EXPECT_FALSE(E("btn-send-code")->EnabledSelf());
    EXPECT_EQ(E("input-phone")->GetAttribute("placeholder").value_or(""), "Please enter phone number");
}

TEST_F(PhoneLogin, AgreeingInThePopUpTicksTheBoxAndRequestsTheCode) {
    panel->ChangeValue(E("input-phone"), "5550100");
    panel->Click(E("btn-send-code"));
    EXPECT_TRUE(Shown("agree-pop"));
    // The lock element covers the screen during a request, so a hidden one means that none is
    // running.
    EXPECT_TRUE(manager->LockElement()->DisplayIsNone()) << "nothing requested before agreeing";
    panel->Click(E("agree-pop-agree"));
    EXPECT_FALSE(Shown("agree-pop"));
    EXPECT_TRUE(component->isAgree());
    EXPECT_TRUE(Shown("agree-btn-checked"));
    EXPECT_FALSE(Shown("agree-btn-empty"));
    EXPECT_FALSE(manager->LockElement()->DisplayIsNone()) << "the code request locks the screen";
    EXPECT_EQ(E<Label>("sendcode-tip1")->Text(), "Getting code now");
    // The unreachable backend: failure text, resend button, the toast in its form.
    ASSERT_TRUE(StepUntil(Player(), [&] { return Shown("btn-resend"); }));
    EXPECT_EQ(E<Label>("sendcode-tip1")->Text(), "Failed to get verification code!");
    // rfind with start position 0 can match only at the very beginning, so this is a starts-with
    // test. The text after "M:" is left open, because it comes from the failed connection.
    EXPECT_EQ(manager->ToastLabel()->Text().rfind("Failed to get verification code! C:11000,M:", 0), 0u)
        << manager->ToastLabel()->Text();
    EXPECT_FALSE(Shown("sendcode-root")) << "the code page opens only for a sent code";
    EXPECT_TRUE(manager->LockElement()->DisplayIsNone());
    EXPECT_FALSE(Shown("outbox-hint"));
}

TEST_F(PhoneLogin, EmptyNumberOnlyAsksForOne) {
    component->SetRegion("+1");
    // Agreed beforehand, so that the pop-up cannot be what holds the request back.
    panel->Click(E("agree-btn"));
    EXPECT_TRUE(component->isAgree());
    // The button is disabled while the field is empty; the step behind it still refuses.
    E("btn-send-code")->SetEnabled(true);
    panel->Click(E("btn-send-code"));
    EXPECT_EQ(manager->ToastLabel()->Text(), "Please enter phone number");
    EXPECT_FALSE(Shown("agree-pop"));
    // The refusal comes before any request: a toast appears, but no lock.
    EXPECT_TRUE(manager->LockElement()->DisplayIsNone());
}

TEST_F(PhoneLogin, FiveCharactersDoNothingTheSixthSignsInAndTheCodeIsNeverLogged) {
    panel->ChangeValue(E("input-phone"), "5550100");
    // ChangeValue sets the whole content of the field, so the list spells out each state from one
    // character to five.
    for (const char* typed : {"1", "12", "123", "1234", "12345"}) panel->ChangeValue(E("input-code"), typed);
    // Gives a sign-in started too early the time to show up in the log before the checks.
    Player().StepFor(0.1);
    EXPECT_FALSE(log.Has("login_event"));
    EXPECT_FALSE(log.Has("PhoneLogin"));
    EXPECT_EQ(services::HttpRequest::domain, "127.0.0.1:9");
    panel->ChangeValue(E("input-code"), "123456");
    EXPECT_TRUE(log.Has("login_event")) << "no confirm button: the sixth digit starts it";
    // The failure arrives over several frames, so the toast is polled by its first words.
    ASSERT_TRUE(StepUntil(Player(), [&] { return manager->ToastLabel()->Text().rfind("Log Failed", 0) == 0; }));
    EXPECT_EQ(manager->ToastLabel()->Text().rfind("Log Failed C:11000,M:", 0), 0u) << manager->ToastLabel()->Text();
    EXPECT_EQ(E("input-code")->Value(), "") << "a failed sign-in empties the field";
    EXPECT_FALSE(view->IsDestroyed());
    // Checked last, so that the start of the sign-in and its failure are both covered. The
    // five-character search also catches a code that was logged incomplete.
    EXPECT_FALSE(log.Has("123456"));
    EXPECT_FALSE(log.Has("12345"));
}

TEST_F(PhoneLogin, AnAnswerAfterTheScreenClosedTouchesNothing) {
    panel->ChangeValue(E("input-phone"), "5550100");
    panel->ChangeValue(E("input-code"), "654321");
    // Leaves the screen while the sign-in started by the sixth character is still open.
    panel->Click(E("btn-page-lefttop"));
    EXPECT_TRUE(view->IsDestroyed());
    // A known text in the toast: if the late answer showed its own, this one would be overwritten.
    manager->ShowToast("before");
    SettleRequests(Player());
    // Some frames beyond the end of the request, for handlers that run only after it.
    Player().StepFor(0.2);
    EXPECT_EQ(manager->ToastLabel()->Text(), "before") << "the late failure shows no toast of a closed screen";
}

// The content width of 400 never fits, so each report should take one step off the size. The
// laid-out width grows from 100 to 129 so that no report equals the one before, and 30 reports are
// more than the way down to 15 needs.
TEST_F(PhoneLogin, RegionNamesShrinkOneStepPerReportDownTo15) {
    auto* name = ui::Q<Label>(view, "region-name");
    ASSERT_NE(name, nullptr);
    for (int report = 0; report < 30; ++report) {
        Geometry g;
        g.layout = {0, 0, 100.0f + report, 40};
        g.contentWidth = 400;
        g.contentHeight = 40;
        g.known = true;
        manager->Document()->ApplyGeometry(name, g);
    }
    EXPECT_EQ(name->GetStyle("font-size").value_or(""), "15px");
    // A name that fits keeps its size.
    auto* other = ui::Query<Label>(view, "region-name").at(2);
    Geometry fits;
    fits.layout = {0, 0, 300, 40};
    fits.contentWidth = 200;
    fits.contentHeight = 40;
    fits.known = true;
    manager->Document()->ApplyGeometry(other, fits);
    // No inline size at all: 200 fits into 300, so the style sheet's value stays in force.
    EXPECT_FALSE(other->GetStyle("font-size"));
}

} // namespace
} // namespace parlivo::test

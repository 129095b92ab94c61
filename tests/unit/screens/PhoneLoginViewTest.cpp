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

// Opens the sign-in screen against an address that refuses connections, so each request here ends
// in the "unreachable" failure. Tests act on elements by name and step the player to let answers
// arrive.
class PhoneLogin : public UiFixture {
protected:
    // The address is set before the screen opens, so nothing the screen sends can use an earlier
    // one. The frame step lets the component start, which the last check confirms. A fatal failure
    // here makes GoogleTest skip the test body, so the tests can use view and component without
    // checking them again.
    void SetUp() override {
        UiFixture::SetUp();
        // Nothing listens there: a request fails at once instead of reaching a real server.
        services::HttpRequest::scheme = "http://";
        services::HttpRequest::domain = "127.0.0.1:9";
        view = PhoneLoginView::Open();
        ASSERT_NE(view, nullptr);
        Player().StepFrame();
        component = view->HostNode()->GetComponent<PhoneLoginComponent>();
        ASSERT_NE(component, nullptr);
        ASSERT_TRUE(component->HasStarted());
    }
    void TearDown() override {
        // Lets open requests finish while the screen and manager still exist; the base class takes
        // its part down afterwards.
        SettleRequests(Player());
        UiFixture::TearDown();
    }
    // Looks an element up by name within the screen. T defaults to Element and is named only where
    // a test needs more, such as the text of a Label.
    template <typename T = Element>
    T* E(const std::string& name) {
        return ui::Q<T>(view, name);
    }
    bool Shown(const std::string& name) { return !E(name)->DisplayIsNone(); }

    PhoneLoginView* view = nullptr;
    PhoneLoginComponent* component = nullptr;
    // A member, so it captures from before SetUp opens the screen, and checks that something was
    // not logged cover the opening too.
    LogCapture log;
};

TEST_F(PhoneLogin, LayoutHasEveryNameTheScreenBinds) {
    ASSERT_NE(component->Binder(), nullptr);
    // A lower bound, so new bindings do not break the test. The names missing from the layout must
    // be none, and comparing with an empty list prints them on failure.
    EXPECT_GE(component->Binder()->Asked().size(), 30u);
    EXPECT_EQ(component->Binder()->Missing(), std::vector<std::string>{});
    // The item layout of the region list too.
    auto* item = QueryFirst(E("scrollview"), {"item-btn", {}, std::nullopt});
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
    EXPECT_FALSE(Shown("logintype-google")) << "no host plugin here: no platform sign-in to offer";
    EXPECT_TRUE(Shown("agree-btn-empty"));
    EXPECT_FALSE(Shown("agree-btn-checked"));
    EXPECT_EQ(E("input-phone")->GetAttribute("placeholder").value_or(""), "Please enter phone number");
    auto names = ui::Query<Label>(view, "region-name");
    // Stops the test before front() and back() are used on a list that could be empty.
    ASSERT_EQ(names.size(), 18u);
    EXPECT_EQ(names.front()->Text(), "Canada");
    EXPECT_EQ(names.back()->Text(), "USA");
}

// Only the region loses its plus sign. The typed number goes out untouched, with its own spaces
// and prefix: "+1" and " +1 555 0100" give "1", the joining space and then the typed leading
// space, hence the two spaces in the last case.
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
    // The second row is China, so this test depends on the order of the region list. at() throws
    // if the list is shorter than that.
    panel->Click(items.at(1));
    EXPECT_EQ(component->regionStr(), "+86");
    EXPECT_FALSE(Shown("choose-region"));
}

TEST_F(PhoneLogin, NumberFieldDrivesItsClearButtonAndTheSendButton) {
    panel->ChangeValue(E("input-phone"), "555");
    EXPECT_TRUE(Shown("input-clear"));
    EXPECT_TRUE(E("btn-send-code")->EnabledSelf());
    // The fallback "?" makes a missing attribute fail: the placeholder has to be present and empty
    // while the field holds text.
    EXPECT_EQ(E("input-phone")->GetAttribute("placeholder").value_or("?"), "");
    // Clearing through the button must undo all that typing did: its own visibility, the send
    // button and the placeholder.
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
    // The lock element covers the screen during a request, so its being hidden shows that the
    // press only opened the pop-up.
    EXPECT_TRUE(manager->LockElement()->DisplayIsNone()) << "nothing requested before agreeing";
    panel->Click(E("agree-pop-agree"));
    EXPECT_FALSE(Shown("agree-pop"));
    EXPECT_TRUE(component->isAgree());
    EXPECT_TRUE(Shown("agree-btn-checked"));
    EXPECT_FALSE(Shown("agree-btn-empty"));
    // Read before any frame is stepped, while the request is still open; its failure shows up only
    // once StepUntil runs.
    EXPECT_FALSE(manager->LockElement()->DisplayIsNone()) << "the code request locks the screen";
    EXPECT_EQ(E<Label>("sendcode-tip1")->Text(), "Getting code now");
    // The unreachable backend: failure text, resend button, and what to do about it in the
    // user's words, under the number field and in the toast; the details only in the log.
    ASSERT_TRUE(StepUntil(Player(), [&] { return Shown("btn-resend"); }));
    EXPECT_EQ(E<Label>("sendcode-tip1")->Text(), "Failed to get verification code!");
    const std::string unreachable = "Cannot reach the server. Check the connection and try again.";
    EXPECT_EQ(manager->ToastLabel()->Text(), unreachable);
    EXPECT_TRUE(Shown("inputphone-error"));
    EXPECT_EQ(E<Label>("inputphone-error-line")->Text(), unreachable);
    // The log gets the error code, while the toast and the line under the field carry only the
    // plain sentence.
    EXPECT_TRUE(log.Has("code request failed: C:11000,M:"));
    // Editing the number takes the line away: it spoke of the last try.
    panel->ChangeValue(E("input-phone"), "5550101");
    EXPECT_FALSE(Shown("inputphone-error"));
    EXPECT_FALSE(Shown("sendcode-root")) << "the code page opens only for a sent code";
    // The lock has to go after a failure as well, or the user could not try again.
    EXPECT_TRUE(manager->LockElement()->DisplayIsNone());
    EXPECT_FALSE(Shown("outbox-hint"));
}

TEST_F(PhoneLogin, EmptyNumberOnlyAsksForOne) {
    component->SetRegion("+1");
    // With the agreement already given, the pop-up cannot be what stops the press, so the refusal
    // must come from the empty number.
    panel->Click(E("agree-btn"));
    EXPECT_TRUE(component->isAgree());
    // The button is disabled while the field is empty; the step behind it still refuses.
    E("btn-send-code")->SetEnabled(true);
    panel->Click(E("btn-send-code"));
    EXPECT_EQ(manager->ToastLabel()->Text(), "Please enter phone number");
    EXPECT_FALSE(Shown("agree-pop"));
    EXPECT_TRUE(manager->LockElement()->DisplayIsNone());
}

TEST_F(PhoneLogin, FiveCharactersDoNothingTheSixthSignsInAndTheCodeIsNeverLogged) {
    panel->ChangeValue(E("input-phone"), "5550100");
    // ChangeValue sets the whole text of the field each time, so this goes through the same states
    // as typing five digits.
    for (const char* typed : {"1", "12", "123", "1234", "12345"}) panel->ChangeValue(E("input-code"), typed);
    Player().StepFor(0.1);
    EXPECT_FALSE(log.Has("login_event"));
    EXPECT_FALSE(log.Has("PhoneLogin"));
    EXPECT_EQ(services::HttpRequest::domain, "127.0.0.1:9");
    panel->ChangeValue(E("input-code"), "123456");
    EXPECT_TRUE(log.Has("login_event")) << "no confirm button: the sixth digit starts it";
    // The sign-in is on its way at this point; the error line appears only when the failed request
    // has been answered.
    ASSERT_TRUE(StepUntil(Player(), [&] { return Shown("inputcode-error"); }));
    EXPECT_EQ(E<Label>("inputcode-error-tip")->Text(), "Cannot reach the server. Check the connection and try again.");
    EXPECT_EQ(manager->ToastLabel()->Text(), E<Label>("inputcode-error-tip")->Text());
    EXPECT_EQ(E("input-code")->Value(), "") << "a failed sign-in empties the field";
    // A failed sign-in leaves the screen open for another try.
    EXPECT_FALSE(view->IsDestroyed());
    EXPECT_FALSE(log.Has("123456"));
    // Covers partial entries too: the shorter string would also be found inside the full code.
    EXPECT_FALSE(log.Has("12345"));
}

// Each kind of failure by name, with its wait, in both interface languages; what the user
// cannot act on is the general line.
TEST_F(PhoneLogin, FailuresReadInTheInterfaceLanguageWithTheirWait) {
    // An empty expected text stands for the general line, which differs by language and is filled
    // in inside the loop.
    struct Case {
        services::HttpFailureDetail failure;
        const char* en;
        const char* zh;
    };
    // Builds the failure of a server that did answer. A wait of 0 means none was given, so a 429
    // without one reads "Try again later".
    auto refusal = [](int status, const char* reason, std::int64_t wait = 0) {
        services::HttpFailureDetail f;
        f.status = status;
        f.reason = reason;
        f.retryAfter = wait;
        return f;
    };
    // No answer at all: the flag alone selects the line, with no status or reason set.
    services::HttpFailureDetail unreachable;
    unreachable.unreachable = true;
    // Waits are given in seconds and shown in the larger unit that suits them: 600 reads as 10 min
    // and 45 stays 45 s, while 3600 becomes 60 min and not an hour. The last two rows, a bare 500
    // and a reason that is not known, fall back to the general line.
    const Case cases[] = {
        {refusal(403, "wrong_code"), "The code is wrong or has expired.", "验证码错误或已过期。"},
        {refusal(429, "locked", 600), "Too many wrong codes: this number is locked. Try again in 10 min.",
         "验证码错误次数过多，该号码已被锁定，请 10 分钟后再试。"},
        {refusal(429, "locked", 45), "Too many wrong codes: this number is locked. Try again in 45 s.",
         "验证码错误次数过多，该号码已被锁定，请 45 秒后再试。"},
        {refusal(429, "rate_limited", 3600), "Too many requests. Try again in 60 min.", "请求过于频繁，请 60 分钟后再试。"},
        {refusal(429, ""), "Too many requests. Try again later.", "请求过于频繁，请稍后再试。"},
        {unreachable, "Cannot reach the server. Check the connection and try again.", "无法连接服务器，请检查网络后重试。"},
        {refusal(400, "bad_number"), "This phone number is not valid.", "该手机号码无效。"},
        {refusal(500, ""), "", ""},
        {refusal(401, "something new"), "", ""},
    };
    for (const char* lang : {"en", "zh"}) {
        ASSERT_TRUE(ui::Lang::SwitchLanguage(lang, false));
        // Fetched after the switch, so the fallback is in the language being tested.
        const std::string otherwise = ui::Lang::K("Sign-in failed. Please try again later.");
        for (const auto& c : cases) {
            std::string expected = std::string(lang) == "en" ? c.en : c.zh;
            if (expected.empty()) expected = otherwise;
            EXPECT_EQ(PhoneLoginComponent::FailureLine(c.failure, otherwise), expected)
                << lang << " " << c.failure.status << " " << c.failure.reason;
        }
    }
    // The language is shared by the whole process; later tests compare English texts.
    ui::Lang::SwitchLanguage("en", false);
}

TEST_F(PhoneLogin, TheCodeFieldKeepsDigitsOnlyAndAsksForTheNumberPad) {
    EXPECT_EQ(E("input-code")->GetAttribute("inputmode").value_or(""), "numeric");
    EXPECT_EQ(E("input-code")->GetAttribute("autocomplete").value_or(""), "one-time-code");
    // The field is rewritten without the other characters. "12 34-5" is seven characters long but
    // leaves five digits, so the length that starts the sign-in is the one after filtering.
    panel->ChangeValue(E("input-code"), "12a");
    EXPECT_EQ(E("input-code")->Value(), "12");
    panel->ChangeValue(E("input-code"), "12 34-5");
    EXPECT_EQ(E("input-code")->Value(), "12345");
    EXPECT_FALSE(log.Has("login_event")) << "five digits, whatever else came with them";
}

TEST_F(PhoneLogin, AnAnswerAfterTheScreenClosedTouchesNothing) {
    panel->ChangeValue(E("input-phone"), "5550100");
    // The sixth digit sends the request, and closing the screen straight afterwards leaves its
    // answer pending.
    panel->ChangeValue(E("input-code"), "654321");
    panel->Click(E("btn-page-lefttop"));
    EXPECT_TRUE(view->IsDestroyed());
    // A known text in the toast serves as a marker: if the late failure still reached the toast,
    // it would replace this text.
    manager->ShowToast("before");
    SettleRequests(Player());
    Player().StepFor(0.2);
    EXPECT_EQ(manager->ToastLabel()->Text(), "before") << "the late failure shows no toast of a closed screen";
}

TEST_F(PhoneLogin, RegionNamesShrinkOneStepPerReportDownTo15) {
    auto* name = ui::Q<Label>(view, "region-name");
    ASSERT_NE(name, nullptr);
    // The content is 400 wide in a label of 100 to 129, so each report says that the name does not
    // fit. Thirty reports are enough to reach the lower limit, and the size must then stay at
    // 15px. The width changes each time, so no two reports are alike.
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
    // 200 fits into 300, so no font size is set on the element and the style comes back empty.
    EXPECT_FALSE(other->GetStyle("font-size"));
}

} // namespace
} // namespace parlivo::test

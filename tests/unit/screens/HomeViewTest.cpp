/*
 * Drives the home screen without a real display, through simulated clicks and stepped time. The
 * tab tests follow one set of views as the buttons switch between them, comparing pointers, counts
 * and hidden flags along with the title and background. The mode tests press the buttons of the
 * Translation tab twice in a row, then step past or cut short the two-second lock to see when each
 * button works again. The interface language and the speech region are static settings, outside
 * the screen under test.
 */
#include "screens/HomeTabViews.h"
#include "screens/MeetingTranslationView.h"
#include "screens/RecordLayout.h"
#include "screens/HomeTranslationView.h"
#include "screens/FaceSIView.h"
#include "app/GameManager.h"
#include "unit/screens/ScreenFixture.h"
#include "ui/Lang.h"
#include "ui/UIViewExtensions.h"

using namespace parlivo;
using namespace parlivo::platform::ui;
using screens::HomeTranslationView;

namespace parlivo::test {

class HomeViewTest : public ScreenFixture {};

// The text after << is evaluated only when the check fails, so front() is not called on an empty
// list.
TEST_F(HomeViewTest, LayoutsHaveEveryNameTheViewsBind) {
    EXPECT_TRUE(home->Binder().Missing().empty()) << home->Binder().Missing().front();
    // An exact count, so adding or removing a bound name in the view means changing this number
    // too.
    EXPECT_EQ(home->Binder().Asked().size(), 10u);
    auto* tab = home->TranslationView();
    ASSERT_NE(tab, nullptr);
    EXPECT_TRUE(tab->Binder().Missing().empty()) << tab->Binder().Missing().front();
    EXPECT_EQ(tab->Binder().Asked().size(), 6u);
}

TEST_F(HomeViewTest, TabsAreMadeOnceAndKept) {
    auto* records = Q<Button>(home->Root(), "recordsButton");
    auto* finder = Q<Button>(home->Root(), "finderButton");
    auto* translation = Q<Button>(home->Root(), "translationButton");
    auto* settings = Q<Button>(home->Root(), "settingsButton");
    // Start-up: the Translation tab with the main background.
    EXPECT_FALSE(translation->EnabledSelf());
    EXPECT_TRUE(translation->ClassListContains("fy-button1"));
    EXPECT_FALSE(manager->MainBackground()->DisplayIsNone());
    // Views are made on first visit: one at start-up, four once every tab has been opened.
    EXPECT_EQ(home->TabViews().size(), 1u);

    panel->Click(records);
    panel->Click(records); // the active tab's button is disabled: nothing happens
    EXPECT_EQ(CountViews<screens::RecordTabView>(), 1);
    EXPECT_TRUE(manager->MainBackground()->DisplayIsNone());
    EXPECT_FALSE(translation->ClassListContains("fy-button1"));
    EXPECT_TRUE(QueryFirst(records, {"desc", {}, std::nullopt})->ClassListContains("fy-desc"));
    EXPECT_FALSE(QueryFirst(translation, {"desc", {}, std::nullopt})->ClassListContains("fy-desc"));
    EXPECT_EQ(home->Title()->Text(), "Record");
    EXPECT_TRUE(home->TranslationView()->IsHidden());
    EXPECT_FALSE(home->RecordView()->IsHidden());

    // Kept to compare after visits to other tabs. An equal pointer shows the same view came back,
    // where a count of one alone would also fit a view destroyed and made anew.
    auto* recordView = home->RecordView();
    panel->Click(finder);
    panel->Click(settings);
    panel->Click(records);
    EXPECT_EQ(home->RecordView(), recordView);
    EXPECT_EQ(CountViews<screens::RecordTabView>(), 1);
    EXPECT_EQ(home->TabViews().size(), 4u);
    int shown = 0;
    // Each visible view adds 1, so a sum of 1 means that the switch hid the other three.
    for (auto* v : home->TabViews()) shown += !v->IsHidden();
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(home->Title()->Text(), "Record");

    // The title follows a change of the interface language.
    ASSERT_TRUE(ui::Lang::SwitchLanguage("zh", true));
    EXPECT_EQ(home->Title()->Text(), "记录");
    // Back to English, because the title check below expects English text.
    ASSERT_TRUE(ui::Lang::SwitchLanguage("en", true));

    panel->Click(translation);
    EXPECT_FALSE(manager->MainBackground()->DisplayIsNone());
    EXPECT_FALSE(home->TranslationView()->IsHidden());
    EXPECT_EQ(home->Title()->Text(), "Translation");
}

TEST_F(HomeViewTest, ModeButtonsComeBackAfterTwoSecondsAndADoublePressOpensOneScreen) {
    data::UserData::SetSpeechRegion("offline"); // a local engine: the configuration is there
    auto* tab = home->TranslationView();
    test::LogCapture logs;
    panel->Click(tab->MeetingButton());
    panel->Click(tab->MeetingButton()); // lands on a disabled button
    for (auto* b : {tab->PhoneButton(), tab->FaceButton(), tab->MeetingButton()}) EXPECT_FALSE(b->EnabledSelf());
    // 1.9 s and then 0.2 s more bracket the two-second lock: still disabled at 1.9, enabled at
    // 2.1.
    Player().StepFor(1.9);
    EXPECT_FALSE(tab->PhoneButton()->EnabledSelf());
    EXPECT_EQ(CountViews<screens::MeetingTranslationView>(), 1);
    Player().StepFor(0.2);
    for (auto* b : {tab->PhoneButton(), tab->FaceButton(), tab->MeetingButton()}) EXPECT_TRUE(b->EnabledSelf());
    EXPECT_EQ(CountViews<screens::MeetingTranslationView>(), 1) << "one screen for two presses";
    FindView<screens::MeetingTranslationView>()->Destroy();
    Player().StepFrame();

    panel->Click(tab->PhoneButton());
    EXPECT_EQ(logs.Count("OnPressPhoneTranslationButton"), 1);
}

TEST_F(HomeViewTest, FacePressOpensOneScreenAndItsCloseReenablesFaceAndMeeting) {
    data::UserData::SetSpeechRegion("offline");
    auto* tab = home->TranslationView();
    panel->Click(tab->FaceButton());
    panel->Click(tab->FaceButton());
    // Stops the test if no screen appears, since the result of FindView is dereferenced below.
    ASSERT_TRUE(StepUntil([&] { return CountViews<screens::FaceSIView>() == 1; }, 5));
    EXPECT_EQ(CountViews<screens::FaceSIView>(), 1);
    // Closing raises OnShowTranslateView before the 2 s are over.
    FindView<screens::FaceSIView>()->Destroy();
    Player().StepFrame();
    EXPECT_TRUE(tab->FaceButton()->EnabledSelf());
    EXPECT_TRUE(tab->MeetingButton()->EnabledSelf());
    // Phone stays locked because closing the face screen frees only the other two buttons, and the
    // two seconds are not yet over.
    EXPECT_FALSE(tab->PhoneButton()->EnabledSelf());
    EXPECT_EQ(CountViews<screens::FaceSIView>(), 0);
}

} // namespace parlivo::test

/*
 * Checks how the document's reference size is fitted to the screen, how unsafe margins turn into
 * borders, and when a long press counts. The fitting tests set a screen, add the component, lay
 * the panel out and then step the player, since OnSetOk is raised only after both. The LongPress
 * tests send pointer events to a button and step time between them. Screen is global state, so the
 * tests that set it also reset it.
 */
#include "UiFixture.h"
#include "ui/LongPressButton.h"
#include "ui/ScreenFit.h"

using namespace parlivo;
using namespace parlivo::platform::ui;
using parlivo::test::UiFixture;

TEST(ScreenFit, MatchesWidthOrHeightByAspect) {
    struct Case {
        float w, h;
        int refW, refH;
        float multiplier;
    } cases[] = {{1080, 2340, 720, 1560, 1560.0f / 2340}, {1080, 2400, 720, 1600, 1600.0f / 2400}, {1080, 1920, 877, 1560, 1560.0f / 1920}};
    for (auto& c : cases) {
        Document doc; // outlives the scene objects of the player below
        test::PlayerFixture pf;
        // Set before the component is added, because the reference size is expected right after
        // AddComponent, without a frame in between.
        Screen::Set(c.w, c.h, {0, 0, c.w, c.h});
        auto root = std::make_shared<Element>();
        root->SetName("fit");
        doc.Root().Add(root);
        auto* obj = platform::engine::SceneObject::Create("fit");
        auto& fit = obj->AddComponent<ui::ScreenFit>(&doc, "fit");
        EXPECT_EQ(doc.ReferenceWidth(), c.refW) << c.w << "x" << c.h;
        EXPECT_EQ(doc.ReferenceHeight(), c.refH) << c.w << "x" << c.h;
        EXPECT_FLOAT_EQ(fit.Multiplier(), c.multiplier);
        int ok = 0;
        fit.OnSetOk.Add([&] { ++ok; });
        TestPanel(doc).LayoutAll({0, 0, static_cast<float>(c.refW), static_cast<float>(c.refH)});
        pf.Player().StepFor(0.1);
        EXPECT_EQ(ok, 1);
        EXPECT_FALSE(root->GetStyle("border-left-width")); // full safe area: borders untouched
        EXPECT_TRUE(root->GetStyle("border-color"));
        Screen::Reset();
    }
}

TEST(ScreenFit, UnsafeMarginsBecomeBordersAndMissingPiecesStopFitting) {
    Document doc;
    test::PlayerFixture pf;
    test::LogCapture logs;
    // The safe area's y counts from the bottom: 60 px are lost below, and 2400 - 60 - 2250 = 90 px
    // above.
    Screen::Set(1080, 2400, {0, 60, 1080, 2400 - 60 - 90});
    auto root = std::make_shared<Element>();
    root->SetName("fit");
    doc.Root().Add(root);
    auto& fit = platform::engine::SceneObject::Create("a")->AddComponent<ui::ScreenFit>(&doc, "fit");
    TestPanel(doc).LayoutAll({0, 0, 720, 1600});
    pf.Player().StepFor(0.1);
    EXPECT_EQ(fit.TopBorder(), 90);
    EXPECT_EQ(fit.BottomBorder(), 60);
    EXPECT_EQ(root->GetStyle("border-top-width"), "60px"); // 90 px x 1600/2400
    EXPECT_EQ(root->GetStyle("border-bottom-width"), "40px");

    // One counter for both components, so zero proves that neither the missing element nor the
    // document that does not scale reports success.
    int ok = 0;
    auto& lost = platform::engine::SceneObject::Create("b")->AddComponent<ui::ScreenFit>(&doc, "no-such-element");
    lost.OnSetOk.Add([&] { ++ok; });
    doc.SetScalesWithScreen(false);
    auto& fixed = platform::engine::SceneObject::Create("c")->AddComponent<ui::ScreenFit>(&doc, "fit");
    fixed.OnSetOk.Add([&] { ++ok; });
    // One unit higher than the layout before, so the panel really changes size and a working
    // component would have something to react to.
    TestPanel(doc).LayoutAll({0, 0, 720, 1601});
    pf.Player().StepFor(0.1);
    EXPECT_EQ(ok, 0);
    EXPECT_TRUE(logs.Has("no-such-element"));
    Screen::Reset();
}

class LongPress : public UiFixture {
protected:
    // Created with the fixture, but it can join the tree only after UiFixture::SetUp has provided
    // the manager.
    std::shared_ptr<ui::LongPressButton> button = std::make_shared<ui::LongPressButton>();
    int pressed = 0, raised = 0, longPressed = 0;
    void SetUp() override {
        UiFixture::SetUp();
        manager->Root()->Add(button);
        button->pressed.Add([this] { ++pressed; });
        button->raised.Add([this] { ++raised; });
        button->longPressed.Add([this] { ++longPressed; });
    }
};

TEST_F(LongPress, OneFingerHeldForASecond) {
    EXPECT_TRUE(button->ClassListContains("long-press-button"));
    EXPECT_TRUE(button->ClassListContains("normal"));
    panel->PointerDown(button.get(), 1);
    EXPECT_EQ(pressed, 1);
    EXPECT_TRUE(button->ClassListContains("pressed"));
    EXPECT_FALSE(button->ClassListContains("normal"));
    // The checks bracket the one-second limit: nothing at 0.9 s, one long press at 1.1 s and no
    // second one at 2.1 s.
    Player().StepFor(0.9);
    EXPECT_EQ(longPressed, 0);
    Player().StepFor(0.2);
    EXPECT_EQ(longPressed, 1);
    Player().StepFor(1.0);
    EXPECT_EQ(longPressed, 1); // once per press
    panel->PointerUp(button.get(), 0);
    EXPECT_EQ(raised, 1);
    EXPECT_TRUE(button->ClassListContains("normal"));
}

TEST_F(LongPress, TwoFingersNeverLongPress) {
    panel->PointerDown(button.get(), 2);
    Player().StepFor(2.0);
    EXPECT_EQ(longPressed, 0);
    panel->SetTouches(0); // every touch ended somewhere else: the press ends with raised
    // The button gets no pointer event here, so a frame has to pass for it to notice that no touch
    // is left.
    Player().StepFor(0.05);
    EXPECT_EQ(raised, 1);
    EXPECT_FALSE(button->isPressed);
}

TEST_F(LongPress, SlidingOffEndsThePressSilently) {
    panel->PointerDown(button.get(), 1);
    Player().StepFor(0.3);
    panel->PointerLeave(button.get(), 1);
    EXPECT_FALSE(button->isPressed);
    // Brings the total to 1.8 s, past the limit, so a timer still running after the leave would
    // show. The later PointerUp finds no press to end and raises nothing.
    Player().StepFor(1.5);
    panel->PointerUp(button.get(), 0);
    EXPECT_EQ(raised, 0);
    EXPECT_EQ(longPressed, 0);
    EXPECT_TRUE(button->ClassListContains("normal"));
}

TEST_F(LongPress, CreatedFromALayoutTag) {
    auto asset = Layout("<UXML><LongPressButton name='bubble'/></UXML>");
    auto container = asset->Instantiate();
    // The cast tells the real class from a plain element that the parser might create for an
    // unknown tag.
    EXPECT_NE(dynamic_cast<ui::LongPressButton*>(container->ChildAt(0)), nullptr);
}

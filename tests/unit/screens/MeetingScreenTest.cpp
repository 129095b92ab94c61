// The meeting screen, headless: bubbles growing with partials and closing with finals, the
// partial clean-up, the connecting dots and the first-bubble error, the clock through pause
// and resume, following the end of the list, and the level meter.
#include "unit/ui/UiFixture.h"
#include "data/SpeechChoices.h"
#include "screens/ModelDownloadView.h"
#include "unit/screens/ScreenTestSupport.h"
#include "screens/MeetingTranslationView.h"
#include "platform/ui/PageInput.h"
#include "platform/ui/PageMessage.h"
#include "speech/MainController.h"

using namespace parlivo;
using namespace parlivo::platform::ui;
using parlivo::screens::BubbleTranslateItem;
using parlivo::screens::MeetingTranslationUILayout;
using parlivo::screens::MeetingTranslationView;
using speech::RecognizerType;
using speech::TranslateResult;

namespace {

// Opens the screen for each test and feeds it results by raising the controller's own events, so
// no speech has to be recognised.
class MeetingScreen : public test::UiFixture {
protected:
    // Lays out and steps one frame before handing back the component. A failed open is recorded by
    // EXPECT, which lets the function go on and return null; callers therefore assert on the
    // result before using it.
    MeetingTranslationUILayout* Open() {
        auto* view = MeetingTranslationView::Open();
        EXPECT_TRUE(view);
        Layout();
        Player().StepFrame();
        return view ? view->HostNode()->GetComponent<MeetingTranslationUILayout>() : nullptr;
    }
    // Only the type and the two texts vary between tests; the language pair and the last field
    // stay fixed.
    static TranslateResult Result(RecognizerType type, std::string source, std::string translation) {
        return {type, std::move(source), std::move(translation), "en-US", "zh-CN", 500};
    }
    void Send(const TranslateResult& r) { speech::MainController::Instance()->OnTranslation.Invoke(r); }
    // One element of this name stands for one bubble, so the size of the result is the number of
    // bubbles.
    std::vector<Element*> Bubbles(MeetingTranslationUILayout* m) { return QueryAll(m->Root, {"face-item-root", {}, std::nullopt}); }
    Element* Find(MeetingTranslationUILayout* m, const char* name) { return QueryFirst(m->Root, {name, {}, std::nullopt}); }
};

} // namespace

TEST(MeetingText, PartialCleanUp) {
    // A sentence mark followed by a space gets a space put before it: "there. How" becomes "there
    // . How". The point in "3.5" has a digit after it and stays, as does the Chinese full stop
    // with no space behind it.
    struct Case { const char* in; const char* out; } cases[] = {
        {"", ""},
        {"no sentence end here", "no sentence end here"},
        {"Hello there. How are", "Hello there . How are"},
        {"It costs 3.5 dollars", "It costs 3.5 dollars"},
        {"你好。我们开始", "你好。我们开始"},
        {"One. Two! Three", "One . Two ! Three"},
    };
    for (auto& c : cases) EXPECT_EQ(BubbleTranslateItem::CleanPartial(c.in), c.out) << c.in;
    EXPECT_EQ(MeetingTranslationUILayout::FormatClock(0), "00:00:00");
    // 3725.9 s is 1 h (3600), 2 min (120) and 5.9 s; the fraction is cut off, not rounded up to
    // 06.
    EXPECT_EQ(MeetingTranslationUILayout::FormatClock(3725.9f), "01:02:05");
}

TEST_F(MeetingScreen, LayoutsHaveEveryNameTheViewsBind) {
    auto* m = Open();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->Binder().Missing().empty()) << m->Binder().Missing().front();
    // A bubble is there as soon as the screen opens, before any result has arrived.
    ASSERT_TRUE(m->CurrentBubble());
    EXPECT_TRUE(m->CurrentBubble()->Binder().Missing().empty()) << m->CurrentBubble()->Binder().Missing().front();
}

TEST_F(MeetingScreen, ConnectingDotsThenBubblesGrowAndClose) {
    auto* m = Open();
    ASSERT_TRUE(m);
    auto* first = m->CurrentBubble();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->RecordingText()->Text(), ".");
    // The dots move on about every 0.4 s. One step has passed at 0.41 s, and by 1.21 s there have
    // been three, which wraps round to a single dot.
    Player().StepFor(0.41);
    EXPECT_EQ(first->RecordingText()->Text(), "..");
    Player().StepFor(0.8);
    EXPECT_EQ(first->RecordingText()->Text(), ".");
    // A session error while connecting shows in the first bubble; the dots stop.
    speech::MainController::Instance()->OnTranslationError.Invoke(7, "the service cannot be reached");
    EXPECT_EQ(first->RecordingText()->Text(), "the service cannot be reached");
    // Long enough for two more dot steps, which would overwrite the error text if the animation
    // were still running.
    Player().StepFor(1.0);
    EXPECT_EQ(first->RecordingText()->Text(), "the service cannot be reached");

    // The first partial reuses the bubble that showed the error and hides its recording container
    // instead of adding a second bubble.
    Send(Result(RecognizerType::Recognizeing, "Hello there. How", "你好。怎么"));
    EXPECT_EQ(m->CurrentBubble(), first);
    EXPECT_EQ(first->FirstLangContent()->Text(), "Hello there . How");
    EXPECT_TRUE(QueryFirst(first->Root(), {"container-recording", {}, std::nullopt})->DisplayIsNone());
    Send(Result(RecognizerType::Recognized, "Hello there. How are you?", "你好。你好吗？"));
    // A final is shown as received, without the space that the clean-up puts before the full stop
    // of a partial.
    EXPECT_EQ(first->FirstLangContent()->Text(), "Hello there. How are you?");
    EXPECT_EQ(first->SecondLangContent()->Text(), "你好。你好吗？");
    // A final closes its bubble and leaves no current one, so the next partial has to create the
    // second.
    EXPECT_EQ(m->CurrentBubble(), nullptr);
    Send(Result(RecognizerType::Recognizeing, "Next", "下一个"));
    EXPECT_EQ(Bubbles(m).size(), 2u);
    EXPECT_EQ(m->CurrentBubble()->FirstLangContent()->Text(), "Next");
    // A later error changes nothing.
    speech::MainController::Instance()->OnTranslationError.Invoke(7, "late");
    EXPECT_EQ(m->CurrentBubble()->FirstLangContent()->Text(), "Next");
}

TEST_F(MeetingScreen, ClockStandsStillWhilePaused) {
    auto* m = Open();
    ASSERT_TRUE(m);
    Player().StepFor(2.0);
    // The tolerance leaves room for time advancing in whole frames.
    EXPECT_NEAR(m->ListeningTime(), 2.0, 0.05);
    EXPECT_EQ(Find(m, "time")->Text(), "00:00:02");
    auto* stop = Find(m, "stopRecord");
    panel->Click(stop);
    EXPECT_FALSE(m->Recognizing());
    EXPECT_TRUE(stop->DisplayIsNone());
    EXPECT_FALSE(Find(m, "startRecord")->DisplayIsNone());
    // Pausing also ends the recording in the controller, and resuming sets it back to All; the
    // clock and the recording stop together.
    EXPECT_EQ(speech::MainController::Instance()->RecordType(), speech::RecordType::None);
    Player().StepFor(3.0);
    EXPECT_NEAR(m->ListeningTime(), 2.0, 0.05);
    panel->Click(Find(m, "startRecord"));
    EXPECT_EQ(speech::MainController::Instance()->RecordType(), speech::RecordType::All);
    Player().StepFor(1.0);
    // 2 s before the pause plus 1 s after it. The 3 s spent paused do not count, or this would
    // read 6.
    EXPECT_NEAR(m->ListeningTime(), 3.0, 0.05);
    EXPECT_EQ(Find(m, "time")->Text(), "00:00:03");
}

TEST_F(MeetingScreen, FollowsTheEndUntilTheUserDragsBackAndResumesAtTheEnd) {
    auto* m = Open();
    ASSERT_TRUE(m);
    // The cast gives access to the scroll offset, and holds only as long as the layout makes this
    // name a ScrollView.
    auto* list = static_cast<ScrollView*>(Find(m, "scrollView"));
    // The page's measure: a list of 1000 holding 3000 of bubbles, scrolled to its end.
    auto measure = [&](float scrollY) {
        // The end of the list is at 3000 - 1000 = 2000, so measure(2000) puts it at the end and
        // measure(1200) leaves it 800 short. The geometry is keyed by the element's id, and the
        // offset is set separately below.
        PageMessage msg;
        msg.type = PageMessage::Type::Geometry;
        Geometry g;
        g.layout = {0, 120, 720, 1000};
        g.contentWidth = 720;
        g.contentHeight = 3000;
        g.scrollY = scrollY;
        g.known = true;
        msg.geometry.emplace_back(list->Id(), g);
        (void)PageInput::Apply(msg);
        list->UpdateOffsetFromPage(0, scrollY);
    };
    // Sends a pointer move to the first child of the list, as when a finger rests on a bubble. A
    // negative dy moves towards newer bubbles, a positive one towards older ones.
    auto drag = [&](float dy) {
        UIEvent e;
        e.type = "pointermove";
        e.dy = dy;
        manager->Document()->Dispatch(list->ChildAt(0), e);
    };
    measure(2000);
    // Just over the 100 ms period of the check, so it runs at least once.
    Player().StepFor(0.15);
    EXPECT_TRUE(m->AutoScrollToBottom());
    // A drag towards newer bubbles keeps following; one towards older bubbles stops it.
    drag(-30);
    EXPECT_TRUE(m->AutoScrollToBottom());
    drag(30);
    // The offset has to leave the end as well: at 2000 the periodic check would turn following on
    // again, as the last step of this test shows.
    measure(1200);
    EXPECT_FALSE(m->AutoScrollToBottom());
    Player().StepFor(0.3);
    EXPECT_FALSE(m->AutoScrollToBottom()); // reading back: the check leaves it off
    Send(Result(RecognizerType::Recognized, "one", "一"));
    Player().StepFor(0.2);
    EXPECT_FLOAT_EQ(list->ScrollY(), 1200); // no scroll to the end
    // Scrolled back to the end: the 100 ms check resumes following.
    measure(2000);
    Player().StepFor(0.15);
    EXPECT_TRUE(m->AutoScrollToBottom());
}

TEST_F(MeetingScreen, LevelMeterKeepsTheNewestPeaksRightAligned) {
    auto* m = Open();
    ASSERT_TRUE(m);
    auto* left = Find(m, "wavLeft");
    // One call adds one bar, whose height comes from the largest sample, here 0.5. The -0.9 does
    // not count by its size, which would give about 45px.
    speech::MainController::Instance()->OnAudioRecording.Invoke(std::vector<float>{0.1f, 0.5f, -0.9f});
    // Guards the n - 1 and n - 2 indexes below, which would wrap round on an empty meter.
    ASSERT_GT(left->ChildCount(), 2u);
    std::size_t n = left->ChildCount();
    EXPECT_EQ(left->ChildAt(n - 1)->GetStyle("height"), "26px"); // 0.5 x 48 + 2
    // 2px is the height of a bar with no level, the + 2 of the formula alone.
    EXPECT_EQ(left->ChildAt(n - 2)->GetStyle("height"), "2px");
    speech::MainController::Instance()->OnAudioRecording.Invoke(std::vector<float>{2.0f});
    // 2.0 is limited to 1 before scaling: 1 x 48 + 2 = 50.
    EXPECT_EQ(left->ChildAt(n - 1)->GetStyle("height"), "50px"); // clamped
    // The earlier peak has moved one place to the left. The number of bars stays the same, so
    // heights shift through a fixed row.
    EXPECT_EQ(left->ChildAt(n - 2)->GetStyle("height"), "26px");
    EXPECT_EQ(left->ChildCount(), n);
}

TEST_F(MeetingScreen, LongPressOffersToCopyUnderAShortenedTitle) {
    auto* m = Open();
    ASSERT_TRUE(m);
    // Twenty letters, of which the title keeps the first fifteen and adds three dots.
    Send(Result(RecognizerType::Recognized, "abcdefghijklmnopqrst", "twenty letters"));
    auto* bubble = Bubbles(m).front();
    auto* press = QueryFirst(bubble, {"btn-long-press", {}, std::nullopt});
    panel->PointerDown(press, 1);
    // The menu opens while the pointer is still down; the release comes only after its contents
    // have been checked.
    Player().StepFor(1.1);
    auto* title = QueryFirst(manager->Root(), {"confirm-pop-title", {}, std::nullopt});
    ASSERT_TRUE(title);
    EXPECT_EQ(title->Text(), "abcdefghijklmno...");
    auto items = QueryAll(manager->Root(), {"func-name", {}, std::nullopt});
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->Text(), "Copy Source");
    EXPECT_EQ(items[1]->Text(), "Copy Translation");
    panel->PointerUp(press, 0);
    // Index 1 is the second entry, "Copy Translation". Choosing it shows the toast and also closes
    // the menu.
    panel->Click(QueryAll(manager->Root(), {"btn-item", {}, std::nullopt})[1]);
    EXPECT_EQ(manager->ToastLabel()->Text(), "Copy successful");
    EXPECT_FALSE(QueryFirst(manager->Root(), {"confirm-pop-title", {}, std::nullopt}));
}

TEST_F(MeetingScreen, ASessionOnTheDeviceEngineWithoutItsModelShowsItsDownload) {
    // Set before opening, because the session that starts with the screen reads these choices to
    // decide whether a model is needed.
    data::SpeechChoices::SetEngine("neural");
    data::SpeechChoices::SetRecognitionModel("openai/whisper-tiny");
    auto* m = Open();
    ASSERT_TRUE(m);
    Player().StepFor(0.1);
    auto* sheet = screens::ModelDownloadView::Current();
    ASSERT_NE(sheet, nullptr) << "the session start shows the download";
    EXPECT_EQ(sheet->Model(), "openai/whisper-tiny");
    // This fixture's hub is switched off: the sheet says so in one line and offers Retry.
    auto* error = QueryFirst(sheet->Root(), {"model-download-error", {}, std::nullopt});
    // The failure arrives over later frames, so the test steps until the error line is visible
    // before reading its text.
    ASSERT_TRUE(test::StepUntil(Player(), [&] { return !error->DisplayIsNone(); }));
    EXPECT_NE(error->Text().find("HF_HUB_OFFLINE"), std::string::npos) << error->Text();
    EXPECT_FALSE(QueryFirst(sheet->Root(), {"btn-download-retry", {}, std::nullopt})->DisplayIsNone());
    // The choices are static and would otherwise carry over into tests that run later in the same
    // process.
    data::SpeechChoices::ResetForTests();
}

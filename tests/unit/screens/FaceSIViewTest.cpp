/*
 * Tests the face-to-face interpreting screen by opening the real view, firing results and audio
 * samples at the main controller's events, and reading back the labels, styles and lists that
 * change. The first language belongs to the bottom half and the second to the top, so a result
 * lands in both lists, once as spoken and once as translated. A partial result creates a pair of
 * items that later results rewrite, and a final one closes the pair. A second fixture adds a
 * translator that blocks on a worker thread until the test releases it, which lets the tests look
 * at the screen while a back translation is still under way.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "data/SpeechChoices.h"
#include "platform/speech/SpeechEngine.h"
#include "platform/speech/TextTranslation.h"
#include "screens/FaceSIView.h"
#include "speech/MainController.h"
#include "unit/screens/ScreenFixture.h"
#include "ui/UIViewExtensions.h"

using namespace parlivo;
using namespace parlivo::platform::ui;
using data::LanguageType;
using screens::FaceSIItemView;
using screens::FaceSIView;
using screens::FaceSIViewComponent;
using speech::RecognizerType;

namespace parlivo::test {

// Opening the screen goes through Open and speech through Send, so no microphone or recogniser
// takes part. Tests that need a speech region or the back translation choice set it themselves,
// mostly before Open.
class FaceSIViewTest : public ScreenFixture {
protected:
    // Opens the screen and runs its start step (the frame after creation), well before its
    // 100 ms step would start recognition.
    FaceSIViewComponent* Open(LanguageType first, LanguageType second) {
        // The pair is stored before the view is added, because the screen takes its halves,
        // prompts and fonts from the stored languages when it starts.
        data::UserData::SetFirstLanguage(first);
        data::UserData::SetSecondLanguage(second);
        view = manager->AddView(ui::UIViewOption<FaceSIView>(FaceSIView::AssetPath));
        Layout();
        Player().StepFrame();
        // A view that could not be created gives null here, which is why callers assert on the
        // component before using it.
        return view ? view->Component() : nullptr;
    }
    // The texts go in as spoken first, then as translated, each followed by its language code. The
    // codes decide which half shows which text, so swapping the two pairs of arguments would swap
    // the halves.
    static speech::TranslateResult Result(RecognizerType type, std::string source, std::string sourceLang,
                                          std::string translation, std::string translationLang) {
        speech::TranslateResult r;
        r.RecognizerType = type;
        r.SourceText = std::move(source);
        r.SourceLanguage = std::move(sourceLang);
        r.TranslationText = std::move(translation);
        r.TranslationLanguage = std::move(translationLang);
        return r;
    }
    // Invoke runs the screen's handler before it returns, so tests check labels straight after
    // Send without stepping a frame.
    void Send(const speech::TranslateResult& r) { speech::MainController::Instance()->OnTranslation.Invoke(r); }
    static Label* Text(FaceSIItemView* item) { return item->Content(); }

    // Set again by each Open. After a test destroys the view, this pointer and any element or
    // component taken from it are stale until the screen is opened again.
    FaceSIView* view = nullptr;
};

TEST_F(FaceSIViewTest, LayoutsHaveEveryNameTheViewsBind) {
    auto* c = Open(LanguageType::Chinese, LanguageType::English);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->Binder(), nullptr);
    // The front() in the message is evaluated only when the check fails, that is when Missing()
    // has an entry, so it never runs on an empty list.
    EXPECT_TRUE(c->Binder()->Missing().empty()) << c->Binder()->Missing().front();
    // The exact count catches a name that is no longer asked for at all, which Missing() alone
    // would not show. Binding another element means changing this number.
    EXPECT_EQ(c->Binder()->Asked().size(), 30u);
    // The item layout is bound when a result first creates items. A partial is sent because a
    // final would leave CurrentBottomItem null.
    Send(Result(RecognizerType::Recognizeing, "hi", "en-US", "你好", "zh-CN"));
    ASSERT_NE(c->CurrentBottomItem(), nullptr);
    EXPECT_TRUE(c->CurrentBottomItem()->Binder().Missing().empty());
}

// Follows two utterances, one from each side. With Japanese first and English second, "good" in
// en-US with "よい" in ja-JP puts "よい" on the bottom and "good" on top, and the roles of source and
// translation reverse when Japanese is spoken.
TEST_F(FaceSIViewTest, EachHalfReadsItsLanguageAndPartialsTurnFinalInTheSameItems) {
    auto* c = Open(LanguageType::Japanese, LanguageType::English);
    ASSERT_NE(c, nullptr);
    auto* init = Q<Element>(view->Root(), "face-si-init");
    EXPECT_FALSE(init->DisplayIsNone());
    // Spoken in the second language: the bottom half shows the translation.
    Send(Result(RecognizerType::Recognizeing, "good", "en-US", "よい", "ja-JP"));
    EXPECT_TRUE(init->DisplayIsNone());
    EXPECT_TRUE(Q<Element>(view->Root(), "txt-record-bottom")->DisplayIsNone());
    // The items are kept in locals because the final result clears the current pointers while the
    // items themselves stay in the lists.
    auto* top = c->CurrentTopItem();
    auto* bottom = c->CurrentBottomItem();
    ASSERT_NE(top, nullptr);
    ASSERT_NE(bottom, nullptr);
    // A partial is wrapped in a colour tag within the text; the final replaces the whole text, so
    // the tag goes with it and no colour style is left on the label.
    EXPECT_EQ(Text(bottom)->Text(), "<color=#ECA858>よい</color>");
    EXPECT_EQ(Text(top)->Text(), "<color=#ECA858>good</color>");
    EXPECT_EQ(Text(bottom)->GetStyle("font-family"), "\"YUGOTHR\"");
    EXPECT_EQ(Text(top)->GetStyle("font-family"), "\"PingFang Regular\"");
    Send(Result(RecognizerType::Recognized, "Good morning.", "en-US", "おはよう。", "ja-JP"));
    EXPECT_EQ(Text(bottom)->Text(), "おはよう。");
    EXPECT_EQ(Text(top)->Text(), "Good morning.");
    // Null current items are what make the next result start a new pair instead of overwriting the
    // finished one.
    EXPECT_EQ(c->CurrentTopItem(), nullptr);
    EXPECT_EQ(c->CurrentBottomItem(), nullptr);
    EXPECT_FALSE(Text(bottom)->GetStyle("color"));

    // Spoken in the first language: the reverse; the previous pair is greyed.
    Send(Result(RecognizerType::Recognizeing, "はい", "ja-JP", "yes", "en-US"));
    ASSERT_NE(c->CurrentBottomItem(), bottom);
    EXPECT_EQ(Text(c->CurrentBottomItem())->Text(), "<color=#ECA858>はい</color>");
    EXPECT_EQ(Text(c->CurrentTopItem())->Text(), "<color=#ECA858>yes</color>");
    // Greying is done with a class, not an inline colour, so the newest item must lack both the
    // class and a colour style.
    for (auto* grey : {top, bottom}) EXPECT_TRUE(Text(grey)->ClassListContains("fs-item-earlier"));
    EXPECT_FALSE(Text(c->CurrentBottomItem())->ClassListContains("fs-item-earlier"));
    EXPECT_FALSE(Text(c->CurrentBottomItem())->GetStyle("color"));
    // Two utterances give two children per list: the finished item and the one still forming. The
    // partial and final of the first utterance shared an item.
    EXPECT_EQ(c->BottomList()->ChildCount(), 2u);
    EXPECT_EQ(c->TopList()->ChildCount(), 2u);

    // A result of another kind makes the items but changes no text.
    auto other = Result(static_cast<RecognizerType>(7), "x", "en-US", "x", "ja-JP");
    Send(other);
    EXPECT_EQ(Text(c->CurrentTopItem())->Text(), "<color=#ECA858>yes</color>");
}

// Checks how samples become bars. The expected heights fit 2 + 48 × sample with the sample held to
// 0..1: 0.25 gives 14px, 0.5 gives 26px, and 1.3 is held at 50px.
TEST_F(FaceSIViewTest, LevelMeterKeepsTheNewestValuesOnTheRight) {
    auto* c = Open(LanguageType::Chinese, LanguageType::English);
    ASSERT_NE(c, nullptr);
    auto* left = Q<Element>(view->Root(), "wavLeft");
    auto* right = Q<Element>(view->Root(), "wavRight");
    // The width has to be set before the first samples arrive, since the number of bars is worked
    // out from it.
    panel->SetGeometry(left, {0, 0, 65, 50}); // floor(65 / 6) = 10 bars
    auto* mic = speech::MainController::Instance();
    // Reads the inline height of one bar, index 0 being the oldest. The style is dereferenced
    // without a check, so it may be called only once the bars exist.
    auto height = [&](std::size_t i) { return *c->SamplesView()[i]->GetStyle("height"); };
    mic->OnAudioRecording.Invoke({0.0f, 0.0f});
    ASSERT_EQ(c->SamplesView().size(), 10u);
    EXPECT_EQ(left->ChildCount(), 10u);
    EXPECT_EQ(right->ChildCount(), 10u);
    EXPECT_TRUE(right->ChildAt(0)->ClassListContains("level-bar-quiet"));
    EXPECT_FALSE(left->ChildAt(0)->ClassListContains("level-bar-quiet"));
    // Picking by magnitude would take 0.9 and give a bar of about 45px; the signed maximum is 0.5,
    // hence the 26px expected below.
    mic->OnAudioRecording.Invoke({0.5f, -0.9f}); // the largest sample, not the loudest
    mic->OnAudioRecording.Invoke({1.3f});
    struct Case {
        std::size_t bar;
        const char* height;
    };
    // Three batches were sent, so the newest (1.3) is at bar 9, the one before (0.5) at bar 8 and
    // the silent first one at bar 7. Bars further left have had no batch yet and stand at the
    // minimum height.
    for (auto [bar, h] : {Case{9, "50px"}, Case{8, "26px"}, Case{7, "2px"}, Case{6, "2px"}, Case{0, "2px"}})
        EXPECT_EQ(height(bar), h) << bar;
    // Twelve batches are more than the ten bars hold, so the earlier 1.3 and 0.5 must have been
    // pushed out and the history must not grow past the bar count.
    for (int i = 0; i < 12; ++i) mic->OnAudioRecording.Invoke({0.25f});
    EXPECT_EQ(c->Samples().size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(height(i), "14px") << i;
    // A negative sample is held at the 2px minimum instead of giving a negative height.
    EXPECT_EQ(FaceSIViewComponent::BarHeight(-1), 2.0f);
    // 5.9 / 6 rounds down to 0, so a strip narrower than one bar gets none.
    EXPECT_EQ(FaceSIViewComponent::BarCount(5.9f), 0);
}

TEST_F(FaceSIViewTest, EveryRotatePressTurnsTheTopHalf) {
    auto* c = Open(LanguageType::Chinese, LanguageType::English);
    ASSERT_NE(c, nullptr);
    auto* rotateButton = Q<Button>(view->Root(), "btn-title-rotate");
    const char* names[] = {"face-si-top-record-container", "btn-title-rotate", "img-speaker", "face-si-init-top-tip"};
    // The transition is already in place before the first press, so that press is animated too.
    for (auto* n : names) EXPECT_EQ(Q<Element>(view->Root(), n)->GetStyle("transition"), "rotate 0.5s ease-in-out") << n;
    struct Step {
        const char* rotation;
        bool rotated;
    };
    // Three presses show a toggle between two angles and not a growing one: the second press goes
    // back to 0deg, not on to 360deg.
    for (auto [rotation, rotated] : {Step{"180deg", true}, Step{"0deg", false}, Step{"180deg", true}}) {
        panel->Click(rotateButton);
        for (auto* n : names) EXPECT_EQ(Q<Element>(view->Root(), n)->GetStyle("rotate"), rotation) << n;
        EXPECT_EQ(c->IsTopRotate(), rotated);
        // The top list's order flips together with the rotation; turning one without the other
        // would put the newest line at the wrong end for the person opposite.
        EXPECT_EQ(c->TopList()->Reversed(), rotated);
    }
}

TEST_F(FaceSIViewTest, PromptsFollowThePairAndALanguageWithoutARowKeepsTheLayoutText) {
    // Max stands in the first place as a language with no row, so it is the bottom half that falls
    // back, while Japanese on top gets both its prompt and its font.
    auto* c = Open(LanguageType::Max, LanguageType::Japanese);
    ASSERT_NE(c, nullptr);
    auto* top = Q<Label>(view->Root(), "face-si-init-top");
    auto* bottom = Q<Label>(view->Root(), "face-si-init-bottom");
    EXPECT_EQ(top->Text(), "話を始めてください。");
    EXPECT_EQ(top->GetStyle("font-family"), "\"YUGOTHR\"");
    EXPECT_EQ(bottom->Text(), "Please start talking."); // the layout's text
    EXPECT_FALSE(bottom->GetStyle("font-family"));

    // A row with an empty font name leaves the font as it was.
    view->Destroy();
    Player().StepFrame();
    c = Open(LanguageType::German, LanguageType::Chinese);
    ASSERT_NE(c, nullptr);
    // The label is looked up again because the earlier pointer belonged to the view just
    // destroyed.
    bottom = Q<Label>(view->Root(), "face-si-init-bottom");
    EXPECT_EQ(bottom->Text(), "Bitte fangen Sie an zu sprechen.");
    EXPECT_FALSE(bottom->GetStyle("font-family"));
    // Swapping moves the prompts and the labels and stores the pair.
    panel->Click(Q<Button>(view->Root(), "btnSwitch"));
    EXPECT_EQ(Q<Label>(view->Root(), "face-si-init-bottom")->Text(), "请开始说话吧");
    EXPECT_EQ(Q<Label>(view->Root(), "firstLanguageLabel")->Text(), "Chinese (Simplified)");
    EXPECT_EQ(Q<Label>(view->Root(), "secondLanguageLabel")->Text(), "German");
    // The swap writes to the stored pair as well as the labels, so the next opening would start
    // from Chinese and German.
    EXPECT_EQ(data::UserData::FirstLanguage(), LanguageType::Chinese);
    EXPECT_EQ(data::UserData::SecondLanguage(), LanguageType::German);
}

TEST_F(FaceSIViewTest, SpeakerToggleShowsOneIconAndFirstOpenIsCountedOnce) {
    // Capturing starts before Open because opening the screen already logs events.
    test::LogCapture logs;
    auto* c = Open(LanguageType::Chinese, LanguageType::English);
    ASSERT_NE(c, nullptr);
    Player().StepFrame();
    auto* open = Q<Element>(view->Root(), "img-speaker-icon-open");
    auto* closed = Q<Element>(view->Root(), "img-speaker-icon-close");
    EXPECT_TRUE(c->SpeakerClose());
    EXPECT_TRUE(open->DisplayIsNone());
    EXPECT_FALSE(closed->DisplayIsNone());
    panel->Click(Q<Button>(view->Root(), "btn-bottom-speaker-icon"));
    Player().StepFrame();
    EXPECT_FALSE(c->SpeakerClose());
    EXPECT_FALSE(open->DisplayIsNone());
    EXPECT_TRUE(closed->DisplayIsNone());
    view->Destroy();
    Player().StepFrame();
    Open(LanguageType::Chinese, LanguageType::English);
    // The screen has been opened twice and closed once by now. The first-open event is logged for
    // one opening, the plain event for both, and the time event matches the single close.
    EXPECT_EQ(logs.Count("first_open_translate", true), 1);
    EXPECT_EQ(logs.Count("face_translate_event", true), 2);
    EXPECT_EQ(logs.Count("face_translate_time_event", true), 1);
}

} // namespace parlivo::test

namespace parlivo::test {

TEST_F(FaceSIViewTest, CoverageNoticeStaysInEachHalfInItsReadersLanguageAndFollowsThePair) {
    // The region is set before opening, as the notices are already expected on the freshly opened
    // screen.
    data::UserData::SetSpeechRegion("offline");
    auto* c = Open(LanguageType::Chinese, LanguageType::English);
    ASSERT_NE(c, nullptr);
    auto* bottom = c->BottomCoverage();
    auto* top = c->TopCoverage();
    // The bottom half reads Chinese, the top half English; the offline engine hears English only.
    EXPECT_FALSE(bottom->DisplayIsNone());
    EXPECT_NE(bottom->Text().find("无法识别中文（简体）语音"), std::string::npos) << bottom->Text();
    EXPECT_NE(bottom->Text().find("英语在这里不会被翻译成中文（简体）"), std::string::npos) << bottom->Text();
    EXPECT_NE(top->Text().find("Chinese (Simplified) speech cannot be recognised"), std::string::npos) << top->Text();
    EXPECT_NE(top->Text().find("The cloud speech engine in Settings covers every language."), std::string::npos) << top->Text();
    // It stays after the first utterance.
    Send(Result(RecognizerType::Recognized, "Hello.", "en-US", "", "zh-CN"));
    EXPECT_FALSE(bottom->DisplayIsNone());
    // A swap turns the notices round with the halves.
    panel->Click(Q<Button>(view->Root(), "btnSwitch"));
    // The two labels stay where they are and only their texts change places, so the pointers taken
    // before the swap are still good here.
    EXPECT_NE(bottom->Text().find("Chinese (Simplified) speech cannot be recognised"), std::string::npos) << bottom->Text();
    EXPECT_NE(top->Text().find("无法识别中文（简体）语音"), std::string::npos) << top->Text();
    view->Destroy();
    Player().StepFrame();
    // An engine that covers the pair says nothing.
    data::UserData::SetSpeechRegion("some-cloud-region");
    c = Open(LanguageType::Chinese, LanguageType::English);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->BottomCoverage()->DisplayIsNone());
    EXPECT_TRUE(c->TopCoverage()->DisplayIsNone());
}

// With Chinese at the bottom and English on top, a mark appears on a half whose reader is shown
// some other language. English left untranslated marks the Chinese half alone, a translated line
// marks neither, and French, outside the pair, marks both.
TEST_F(FaceSIViewTest, TextInAnotherLanguageThanTheReadersCarriesAMark) {
    data::UserData::SetSpeechRegion("offline");
    auto* c = Open(LanguageType::Chinese, LanguageType::English);
    ASSERT_NE(c, nullptr);
    struct Case {
        const char* source;
        const char* sourceLang;
        const char* translation;
        const char* bottomText; // the Chinese half
        const char* bottomMark;
        const char* topMark;    // the English half
    };
    for (auto k : {Case{"Mr Dashwood.", "en-US", "", "Mr Dashwood.", "英语，未翻译", ""},
                   Case{"你好。", "zh-CN", "Hello.", "你好。", "", ""},
                   Case{"Bonjour.", "fr-FR", "", "Bonjour.", "识别为法语，不属于本次对话的语言", "Heard as French, outside this conversation's languages"}}) {
        // The cast to std::string makes this a comparison of text; two const char pointers would
        // be compared by address. French takes the zh-CN branch, like English.
        Send(Result(RecognizerType::Recognized, k.source, k.sourceLang, k.translation, k.sourceLang == std::string("zh-CN") ? "en-US" : "zh-CN"));
        // The last items are used because a final result has already cleared the current ones.
        auto* b = c->LastBottomItem();
        auto* t = c->LastTopItem();
        EXPECT_EQ(Text(b)->Text(), k.bottomText) << k.source;
        EXPECT_EQ(b->Mark()->Text(), k.bottomMark) << k.source;
        EXPECT_EQ(b->Mark()->DisplayIsNone(), std::string(k.bottomMark).empty()) << k.source;
        EXPECT_EQ(t->Mark()->Text(), k.topMark) << k.source;
    }
}

// The swap falls between two partials of one utterance. The later results must still find the same
// pair of items, so each list ends with one child, but the texts follow the new halves.
TEST_F(FaceSIViewTest, APartialIsReplacedInPlaceAcrossASwap) {
    auto* c = Open(LanguageType::Spanish, LanguageType::English);
    ASSERT_NE(c, nullptr);
    Send(Result(RecognizerType::Recognizeing, "had he married", "en-US", "si se hubiera casado", "es-ES"));
    panel->Click(Q<Button>(view->Root(), "btnSwitch"));
    Send(Result(RecognizerType::Recognizeing, "had he married a more", "en-US", "si se hubiera casado con una", "es-ES"));
    Send(Result(RecognizerType::Recognized, "Had he married a more amiable woman.", "en-US", "Si se hubiera casado con una mujer más amable.", "es-ES"));
    ASSERT_EQ(c->BottomList()->ChildCount(), 1u);
    ASSERT_EQ(c->TopList()->ChildCount(), 1u);
    // The bottom half now reads English, the top half Spanish.
    EXPECT_EQ(Text(c->LastBottomItem())->Text(), "Had he married a more amiable woman.");
    EXPECT_EQ(Text(c->LastTopItem())->Text(), "Si se hubiera casado con una mujer más amable.");
}

// What the other person read, put back into the speaker's language, by the engine's text
// translator: here one that the test holds until it lets it answer, on the worker thread the
// screen hands it to.
class FaceSIBackTranslationTest : public FaceSIViewTest {
protected:
    // One request as the translator received it, with the thread it ran on so that a test can tell
    // it was not the main one.
    struct Call {
        std::string from, to, text;
        std::thread::id thread;
    };
    void SetUp() override {
        FaceSIViewTest::SetUp();
        platform::speech::SpeechEngines::SetOverride("scripted");
        // The translator captures this fixture, so it must be unregistered, and any call in it
        // finished, before the fixture goes away.
        platform::speech::TextTranslators::Register("scripted", [this](const std::string& from, const std::string& to, const std::string& text) {
            std::unique_lock lock(mutex);
            calls.push_back({from, to, text, std::this_thread::get_id()});
            changed.notify_all();
            // Waiting gives up the mutex, so the test thread can still count calls and release.
            // Once released is true the condition holds at once, and later calls pass straight
            // through.
            changed.wait(lock, [this] { return released; });
            platform::speech::TextTranslationResult r;
            // The spaces around this answer are deliberate: the line on the screen is expected
            // without them.
            if (from == "ja-JP" && to == "en-US") r.Text = " Good morning to you. ";
            else if (from == "en-US" && to == "ja-JP") r.Text = "はい、そうです。";
            else r.Error = "no translation from " + from + " to " + to + " on this device";
            // Counted while the lock is held, so a thread waiting on returned sees the new value
            // only after this call has finished with the recorded calls.
            ++returned;
            changed.notify_all();
            return r;
        });
    }
    void TearDown() override {
        // Release comes first because a worker still held would never return. It takes the mutex
        // itself, so calling it with the lock below already held would deadlock.
        Release();
        {
            // Every translation has left the translator, which lives in this fixture.
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(5), [this] { return returned == calls.size(); });
        }
        // Frames are stepped so that finished results reach the main thread before the translator
        // is taken away. The lock is already dropped here, which the inner braces see to.
        Player().StepFor(0.1);
        platform::speech::TextTranslators::Register("scripted", nullptr);
        platform::speech::SpeechEngines::SetOverride("");
        FaceSIViewTest::TearDown();
    }
    void Release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    // Locks the mutex, since a worker may be adding a call at the same moment; do not call it with
    // the mutex held.
    std::size_t CallCount() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
    // Steps frames in real time (the worker runs on its own) until done() holds, for at most 5 s.
    bool WaitFor(const std::function<bool()>& done) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            // A frame is stepped before each check because results from the worker are handed over
            // on the main thread. The mutex is not held here, so done may take it.
            Player().StepFrame();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // Guards the calls, the count of returns and the release flag, which the worker and the test
    // thread share.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;
    std::size_t returned = 0;
    bool released = false;
};

// The back translation runs from the language the other person read to the speaker's. For "Good
// morning." shown as "おはよう。" the request is ja-JP to en-US with the Japanese text, and the answer
// goes under the English line.
TEST_F(FaceSIBackTranslationTest, TheSpeakerSeesWhatTheOtherReadUnderTheirOwnLineAfterTheFinal) {
    data::SpeechChoices::SetBackTranslation(true);
    auto* c = Open(LanguageType::Japanese, LanguageType::English);
    ASSERT_NE(c, nullptr);
    // The person opposite speaks English: their own line is on the top half.
    Send(Result(RecognizerType::Recognizeing, "good", "en-US", "よい", "ja-JP"));
    EXPECT_EQ(CallCount(), 0u) << "nothing is translated back before the final";
    Send(Result(RecognizerType::Recognized, "Good morning.", "en-US", "おはよう。", "ja-JP"));
    auto* top = c->LastTopItem();
    auto* bottom = c->LastBottomItem();
    // Both halves show the final at once, while the translation back is still held.
    EXPECT_EQ(Text(top)->Text(), "Good morning.");
    EXPECT_EQ(Text(bottom)->Text(), "おはよう。");
    EXPECT_TRUE(top->Back()->DisplayIsNone());
    ASSERT_TRUE(WaitFor([&] { return CallCount() == 1; }));
    // Read without the lock: the call was recorded before CallCount returned 1, and no second
    // final has been sent that could add another.
    EXPECT_EQ(calls[0].from, "ja-JP");
    EXPECT_EQ(calls[0].to, "en-US");
    EXPECT_EQ(calls[0].text, "おはよう。");
    EXPECT_NE(calls[0].thread, std::this_thread::get_id()) << "not on the main thread";
    // The next utterance reaches both halves while the first translation back is still held.
    Send(Result(RecognizerType::Recognizeing, "はい", "ja-JP", "yes", "en-US"));
    EXPECT_EQ(Text(c->CurrentBottomItem())->Text(), "<color=#ECA858>はい</color>");
    EXPECT_EQ(Text(c->CurrentTopItem())->Text(), "<color=#ECA858>yes</color>");
    EXPECT_TRUE(top->Back()->DisplayIsNone());

    Release();
    ASSERT_TRUE(WaitFor([&] { return !top->Back()->DisplayIsNone(); }));
    EXPECT_EQ(top->Back()->Text(), "Good morning to you.");
    EXPECT_EQ(top->Back()->GetStyle("font-family"), Text(top)->GetStyle("font-family")) << "in the speaker's language's font";
    EXPECT_TRUE(bottom->Back()->DisplayIsNone()) << "the reader's half gets no line";
    EXPECT_TRUE(c->CurrentTopItem()->Back()->DisplayIsNone()) << "the partial in progress gets none";

    // The holder of the phone speaks Japanese: their line, on the bottom half, gets one.
    Send(Result(RecognizerType::Recognized, "はい、そうです。", "ja-JP", "Yes, it is.", "en-US"));
    auto* second = c->LastBottomItem();
    ASSERT_TRUE(WaitFor([&] { return !second->Back()->DisplayIsNone(); }));
    EXPECT_EQ(second->Back()->Text(), "はい、そうです。");
    EXPECT_TRUE(c->LastTopItem()->Back()->DisplayIsNone());
    EXPECT_EQ(top->Back()->Text(), "Good morning to you.") << "an earlier line keeps its own";
}

TEST_F(FaceSIBackTranslationTest, NothingIsShownWhereThereIsNoLineToCheckOrNoWayBack) {
    // Released from the start, so calls are answered at once and the cases differ only in whether
    // a request is made.
    Release();
    auto* c = Open(LanguageType::German, LanguageType::English);
    ASSERT_NE(c, nullptr);
    struct Case {
        const char* what;
        const char* source;
        const char* sourceLang;
        const char* translation;
        const char* translationLang;
        std::size_t callsAfter; // the translator's calls so far
    };
    data::SpeechChoices::SetBackTranslation(false);
    Send(Result(RecognizerType::Recognized, "Good morning.", "en-US", "Guten Morgen.", "de-DE"));
    EXPECT_EQ(c->BackTranslationsPending(), 0);
    Player().StepFor(0.1);
    EXPECT_EQ(CallCount(), 0u) << "turned off";
    data::SpeechChoices::SetBackTranslation(true);
    // The counts are running totals. The first case asks for de-DE to en-US, which the translator
    // answers with an error; the second needs the same direction and must not ask again. The other
    // two add no call either, so the total stays at 1.
    for (auto k : {Case{"no route from German back into English", "Good morning.", "en-US", "Guten Morgen.", "de-DE", 1},
                   Case{"the same direction is not asked again", "Thank you.", "en-US", "Danke.", "de-DE", 1},
                   Case{"an untranslated line", "Mr Dashwood.", "en-US", "", "de-DE", 1},
                   Case{"speech outside the pair carries a mark instead", "Bonjour.", "fr-FR", "Hallo.", "de-DE", 1}}) {
        Send(Result(RecognizerType::Recognized, k.source, k.sourceLang, k.translation, k.translationLang));
        auto* top = c->LastTopItem();
        auto* bottom = c->LastBottomItem();
        // Waiting for nothing to be pending comes before the checks that follow, or a line
        // arriving late would go unnoticed.
        EXPECT_TRUE(WaitFor([&] { return c->BackTranslationsPending() == 0; })) << k.what;
        EXPECT_EQ(CallCount(), k.callsAfter) << k.what;
        EXPECT_TRUE(top->Back()->DisplayIsNone()) << k.what;
        EXPECT_TRUE(bottom->Back()->DisplayIsNone()) << k.what;
        EXPECT_EQ(top->Back()->Text(), "") << k.what;
    }
}

TEST_F(FaceSIBackTranslationTest, ATranslationThatReturnsAfterTheScreenClosedTouchesNothing) {
    data::SpeechChoices::SetBackTranslation(true);
    auto* c = Open(LanguageType::Japanese, LanguageType::English);
    ASSERT_NE(c, nullptr);
    Send(Result(RecognizerType::Recognized, "Good morning.", "en-US", "おはよう。", "ja-JP"));
    ASSERT_TRUE(WaitFor([&] { return CallCount() == 1; }));
    panel->Click(Q<Button>(view->Root(), "btn-title-back"));
    Player().StepFor(0.1);
    // The screen is gone while the translator is still held, so closing does not wait for the
    // worker. From here on c and view must not be used.
    EXPECT_EQ(CountViews<FaceSIView>(), 0);
    Release();
    // The condition takes the mutex itself because the worker writes returned.
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard lock(mutex);
        return returned == 1;
    }));
    // Its result comes back to the main thread with nothing left to show it on.
    Player().StepFor(0.2);
    EXPECT_EQ(CountViews<FaceSIView>(), 0);
}

} // namespace parlivo::test

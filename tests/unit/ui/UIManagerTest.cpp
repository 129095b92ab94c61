/*
 * Runs the UI manager's toast, screen lock, dialogs and message box, then the app's start-up and a
 * second scene, on top of the start-up the fixture performs. Time moves by stepping the player, so
 * a wait of seconds is simulated and can be checked to within a few frames. Clicks go in through
 * the test panel and results are read back from the element tree, the captured log or the
 * journaled document changes.
 */
#include "UiFixture.h"
#include "platform/store/Files.h"
#include "platform/store/Resources.h"
#include "ui/ElementExt.h"

using namespace parlivo;
using namespace parlivo::platform::ui;
using parlivo::test::UiFixture;
using ui::ElementExt;

TEST_F(UiFixture, ToastShowsAboutThreeSecondsAndRestartsOnASecondToast) {
    auto* toast = manager->ToastElement();
    ASSERT_TRUE(toast && manager->ToastLabel());
    EXPECT_TRUE(toast->DisplayIsNone());
    manager->ShowToast("first");
    EXPECT_FALSE(toast->DisplayIsNone());
    EXPECT_EQ(manager->ToastLabel()->Text(), "first");
    EXPECT_GE(toast->Opacity(), 1.0f); // drawn fully opaque
    Player().StepFor(0.5);
    manager->ShowToast("second");
    EXPECT_EQ(manager->ToastLabel()->Text(), "second");
    // Now about 3.55 s after the first toast, whose own three seconds are over. Still being
    // visible shows that the second toast restarted the time.
    Player().StepFor(3.05);
    EXPECT_FALSE(toast->DisplayIsNone());
    EXPECT_GE(toast->Opacity(), 1.0f);
    // Brings the second toast to about 3.15 s, so its end is pinned between 3.05 and 3.15 s.
    Player().StepFor(0.1);
    EXPECT_TRUE(toast->DisplayIsNone());
    EXPECT_LE(toast->Opacity(), 0.0f);
}

TEST_F(UiFixture, ScreenLockTimedHideIsNotCancelled) {
    auto* lock = manager->LockElement();
    ASSERT_TRUE(lock);
    // Sets a hide five seconds from now. It outlives the unlock at 1 s and the new lock after it:
    // the lock still shows at about 4.9 s and is gone at about 5.1 s.
    manager->OnScreenLock(5);
    EXPECT_FALSE(lock->DisplayIsNone());
    Player().StepFor(1.0);
    manager->OnScreenUnlock();
    EXPECT_TRUE(lock->DisplayIsNone());
    manager->OnScreenLock(0);
    EXPECT_FALSE(lock->DisplayIsNone());
    Player().StepFor(3.9);
    EXPECT_FALSE(lock->DisplayIsNone());
    Player().StepFor(0.2);
    EXPECT_TRUE(lock->DisplayIsNone()); // the first call's hide, four seconds after the unlock
}

TEST_F(UiFixture, SpinnerTurnsOncePerSecond) {
    auto* loading = QueryFirst(manager->LockElement(), {"loading", {}, std::nullopt});
    ASSERT_TRUE(loading);
    EXPECT_EQ(loading->GetStyle("transition"), "rotate 2s linear");
    Player().StepFor(2.05);
    // Two full turns of 360 degrees in the two-second transition, read just after it ends.
    EXPECT_EQ(loading->Rotate(), 720.0f);
}

// The idle app with the home view open: the hidden screen lock's spinner keeps turning in
// C++ but sends the page nothing; shown, it turns on the page once a second.
TEST_F(UiFixture, HiddenScreenLockSendsThePageNothingWhileIdle) {
    auto* loading = QueryFirst(manager->LockElement(), {"loading", {}, std::nullopt});
    ASSERT_TRUE(loading);
    int batches = 0;
    std::vector<nlohmann::json> ops;
    // Journaling makes each document record its changes, which the hook below collects the way a
    // page connection would.
    for (auto* doc : Document::All()) doc->SetJournaling(true);
    // Runs in the flush phase of each frame and drains the journals. It counts frames that had
    // changes, not single operations, so batches grows by at most one per frame however many
    // documents changed.
    int hook = Player().AddFrameHook(platform::engine::FramePhase::Flush, [&] {
        bool any = false;
        for (auto* doc : Document::All()) {
            if (!doc->HasChanges()) continue;
            for (auto& op : doc->TakeChanges()) ops.push_back(op), any = true;
        }
        batches += any;
    });
    Player().StepFor(1.0); // start-up settles
    batches = 0;
    ops.clear();

    Player().StepFor(5.0);
    EXPECT_EQ(batches, 0) << nlohmann::json(ops).dump();
    float hiddenTurn = loading->Rotate();
    // The angle adds up instead of wrapping at 360, so five seconds at one turn a second must have
    // brought it to at least 1800.
    EXPECT_GE(hiddenTurn, 5 * 360.0f);

    // Locked with 0, as in the timed-hide test, so that no hide of its own cuts the four seconds
    // short.
    manager->OnScreenLock(0);
    Player().StepFor(4.0);
    EXPECT_GE(batches, 4);
    std::vector<std::string> turns;
    for (auto& op : ops) {
        // The defaults let operations without an id or a property name fall through instead of
        // throwing.
        if (op.value("id", std::uint64_t{0}) == loading->Id() && op.value("p", "") == "rotate") turns.push_back(op["v"]);
    }
    ASSERT_GE(turns.size(), 4u) << nlohmann::json(ops).dump();
    EXPECT_NE(turns.front(), turns.back());
    // The last value sent must equal the one the element holds, or the page would show a different
    // angle from the one in C++.
    EXPECT_EQ(turns.back(), loading->GetStyle("rotate").value());

    manager->OnScreenUnlock();
    // The frame after the unlock may still send the hide itself, so the counters are cleared after
    // it.
    Player().StepFrame();
    batches = 0;
    ops.clear();
    Player().StepFor(3.0);
    EXPECT_EQ(batches, 0) << nlohmann::json(ops).dump();
    // The hook captures locals of this test by reference, and the player outlives them until
    // TearDown, so it has to go before they do.
    Player().RemoveFrameHook(hook);
}

TEST_F(UiFixture, ConfirmDialogButtonsKeepOrderAndReportTheirIndex) {
    std::vector<int> clicked;
    ui::ConfirmDialogOption opts;
    opts.title = "Delete?";
    opts.content = "Gone for good";
    // The position in this list is the index each action receives. The third item has a type
    // outside the known ones and gets no button, which is why two buttons are expected from three
    // items.
    opts.items = {{ui::ButtonItemOptionType::Negative, "Delete", [&](int i) { clicked.push_back(i); }},
                  {ui::ButtonItemOptionType::Positive, "Cancel", [&](int i) { clicked.push_back(i); }},
                  {static_cast<ui::ButtonItemOptionType>(7), "Ignored", nullptr}};
    // Points at Cancel, the second item, so the destructive choice is not the one a stray Enter or
    // Escape picks.
    opts.safeItem = 1;
    manager->ShowConfirmDialog(&opts);
    auto views = manager->Views();
    ASSERT_EQ(views.size(), 1u);
    auto* root = views[0]->Root();
    EXPECT_EQ(QueryFirst(root, {"confirm-pop-title", {}, std::nullopt})->Text(), "Delete?");
    EXPECT_EQ(QueryFirst(root, {"content-text", {}, std::nullopt})->Text(), "Gone for good");
    auto buttons = QueryAll(root, {"btn-root", {}, std::nullopt});
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_TRUE(buttons[0]->ClassListContains("negative"));
    EXPECT_EQ(QueryFirst(buttons[0], {"txt", {}, std::nullopt})->Text(), "Delete");
    EXPECT_EQ(QueryFirst(buttons[1], {"txt", {}, std::nullopt})->Text(), "Cancel");
    // Only the safe choice takes the first focus and answers Escape.
    EXPECT_EQ(buttons[1]->GetAttribute("initial-focus"), std::optional<std::string>("true"));
    EXPECT_TRUE(buttons[1]->ClassListContains("esc-close"));
    EXPECT_FALSE(buttons[0]->GetAttribute("initial-focus"));
    EXPECT_FALSE(buttons[0]->ClassListContains("esc-close"));
    panel->Click(buttons[1]);
    EXPECT_EQ(clicked, std::vector<int>{1});
    EXPECT_TRUE(manager->Views().empty());
    // Closing takes the dialog out of the document at once, without waiting for a frame.
    EXPECT_EQ(root->GetDocument(), nullptr);

    // Neither a null option nor one without items opens a view.
    manager->ShowConfirmDialog(nullptr);
    ui::ConfirmDialogOption none;
    manager->ShowConfirmDialog(&none);
    EXPECT_TRUE(manager->Views().empty());
}

namespace {

// The app's assets plus one icon image, "Images/copy_source".
class UiWithIcon : public UiFixture {
protected:
    // Does not call the base SetUp: the resource root has to point at the copy before Start runs,
    // so that start-up already loads from there. Working on a copy also keeps the test icon out of
    // the real assets.
    void SetUp() override {
        oldRoot = platform::store::Resources::Root();
        std::filesystem::copy(oldRoot, assets.Path(), std::filesystem::copy_options::recursive);
        std::filesystem::create_directories(assets / "Images");
        // The content is the plain text "png", not an image, so this test relies on the file being
        // found and not on its being decoded.
        platform::store::WriteFileAtomic(assets / "Images" / "copy_source.png", "png");
        platform::store::Resources::SetRoot(assets.Path());
        Start();
    }
    void TearDown() override {
        // The app is torn down while the copied assets are still the root; the old root comes back
        // afterwards.
        UiFixture::TearDown();
        platform::store::Resources::SetRoot(oldRoot);
    }
    test::TempDir assets;
    std::filesystem::path oldRoot;
};

} // namespace

TEST_F(UiWithIcon, PopGridItemsIconsAndClose) {
    std::vector<int> clicked;
    int closed = 0;
    ui::ConfirmPopGridOption opts;
    opts.title = "Copy";
    opts.onClose = [&] { ++closed; };
    // One item for each icon case: a path that exists, an empty path and a path with no file
    // behind it.
    opts.items = {{"Images/copy_source", "Copy Source", [&](int i) { clicked.push_back(i); }},
                  {"", "Copy Translation", [&](int i) { clicked.push_back(i); }},
                  {"Images/none_such", "Copy Both", [&](int i) { clicked.push_back(i); }}};
    manager->ShowConfirmPopGrid(&opts);
    auto* root = manager->Views().at(0)->Root();
    auto icons = QueryAll(root, {"icon", {}, std::nullopt});
    ASSERT_EQ(icons.size(), 3u);
    EXPECT_EQ(icons[0]->BackgroundImagePath(), "Images/copy_source");
    EXPECT_TRUE(icons[0]->HasBackgroundImage());
    EXPECT_FALSE(icons[1]->HasBackgroundImage()); // no icon path: the layout's default icon stays
    EXPECT_FALSE(icons[2]->HasBackgroundImage()); // an icon that does not exist: the same
    EXPECT_EQ(QueryAll(root, {"func-name", {}, std::nullopt})[1]->Text(), "Copy Translation");
    panel->Click(QueryAll(root, {"btn-item", {}, std::nullopt})[1]);
    EXPECT_EQ(clicked, std::vector<int>{1});
    EXPECT_TRUE(manager->Views().empty());

    opts.onClose = nullptr; // an absent close action does nothing
    manager->ShowConfirmPopGrid(&opts);
    root = manager->Views().at(0)->Root();
    panel->Click(QueryFirst(root, {"title-close", {}, std::nullopt}));
    EXPECT_TRUE(manager->Views().empty());
    // Zero covers both rounds: picking an item in the first one, while onClose was set, did not
    // run it either.
    EXPECT_EQ(closed, 0);
}

TEST_F(UiFixture, MessageBoxKeepsEachActionUntilItsOwnButton) {
    auto* box = manager->MessageBox();
    int confirms = 0, cancels = 0;
    manager->ShowMessage("T", "M", [&] { ++confirms; }, [&] { ++cancels; });
    EXPECT_FALSE(box->DisplayIsNone());
    EXPECT_EQ(QueryFirst(box, {"title", {}, std::nullopt})->Text(), "T");
    // Adding 100 makes a mix-up visible: had this action replaced the first, the count after the
    // click would be 100 and not 1.
    manager->ShowMessage("other", "dropped", [&] { confirms += 100; }, nullptr); // box showing: ignored
    EXPECT_EQ(QueryFirst(box, {"message", {}, std::nullopt})->Text(), "M");
    panel->Click(QueryFirst(box, {"btn-confirm", {}, std::nullopt}));
    EXPECT_EQ(confirms, 1);
    EXPECT_TRUE(box->DisplayIsNone());
    // The cancel action is still stored: closing now (as a stale button press) runs it.
    panel->Click(QueryFirst(box, {"btn-close", {}, std::nullopt}));
    EXPECT_EQ(cancels, 1);
    panel->Click(QueryFirst(box, {"btn-confirm", {}, std::nullopt}));
    EXPECT_EQ(confirms, 1); // cleared after it ran
}

// The close button runs the cancel action while the box still shows, then hides it: a box
// the action asks for is turned down as any call during a showing box is, and the box closes.
TEST_F(UiFixture, MessageBoxCloseRunsCancelBeforeHiding) {
    auto* box = manager->MessageBox();
    bool showingDuringCancel = false;
    int cancels = 0, followUpConfirms = 0;
    manager->ShowMessage("T", "M", nullptr, [&] {
        ++cancels;
        showingDuringCancel = !box->DisplayIsNone();
        // Asked for while the box still shows, so neither its texts nor its confirm action may be
        // taken over. The checks after the click look for the old title and press both buttons
        // again to prove it.
        manager->ShowMessage("next", "follow-up", [&] { ++followUpConfirms; }, nullptr);
    });
    panel->Click(QueryFirst(box, {"btn-close", {}, std::nullopt}));
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(showingDuringCancel);
    EXPECT_TRUE(box->DisplayIsNone());
    EXPECT_EQ(QueryFirst(box, {"title", {}, std::nullopt})->Text(), "T");
    panel->Click(QueryFirst(box, {"btn-close", {}, std::nullopt}));
    EXPECT_EQ(cancels, 1); // cleared when it ran
    panel->Click(QueryFirst(box, {"btn-confirm", {}, std::nullopt}));
    EXPECT_EQ(followUpConfirms, 0);
}

TEST_F(UiFixture, FittingStartsTheControllerAndOpensTheHomeView) {
    test::LogCapture logs;
    EXPECT_EQ(app::UIController::Instance()->CurrentState(), app::UIController::State::Init);
    // Gives the document its size, which the manager waits for; without it no home view opens. The
    // two single frames below pin the set-up to the second frame after it.
    Layout();
    Player().StepFrame();
    EXPECT_EQ(logs.Count("UIManager OnSetOk", true), 0); // one frame after the size is known
    Player().StepFrame();
    EXPECT_EQ(logs.Count("UIManager OnSetOk", true), 1);
    // Leaves time for the move to the Main state and for the home view and its first tab to open.
    Player().StepFor(0.5);
    EXPECT_EQ(logs.Count("ChangeState Main"), 1);
    auto& machine = app::UIController::Instance()->Machine();
    EXPECT_EQ(machine.CurrentStateID, 1);
    EXPECT_EQ(machine.LastStateID, 0);
    auto views = manager->Views();
    ASSERT_EQ(views.size(), 2u); // the home view, then its Translation tab
    auto* home = dynamic_cast<screens::HomeView*>(views[0]);
    ASSERT_NE(home, nullptr);
    for (auto* name : {"translationButton", "recordsButton", "finderButton", "settingsButton"}) {
        auto* b = Q<Button>(home->Root(), name);
        ASSERT_NE(b, nullptr) << name;
        EXPECT_NE(QueryFirst(b, {"desc", {}, std::nullopt}), nullptr) << name;
    }
    EXPECT_EQ(home->Title()->Text(), "Translation");
    EXPECT_EQ(QueryFirst(Q<Button>(home->Root(), "recordsButton"), {"desc", {}, std::nullopt})->Text(), "Record");
    EXPECT_FALSE(manager->MainBackground()->DisplayIsNone());
    EXPECT_EQ(manager->Document()->SortOrder(), 1.0f);
    EXPECT_EQ(app::SceneManager::Instance()->Object().Children().at(0)->Name(), "Scene0");
}

TEST_F(UiFixture, SecondSceneIsNumberedAndDrawsAbove) {
    // Scene names count from 0 and sort orders from 1, so the second scene is Scene1 with order 2
    // and draws over the first.
    auto* second = app::SceneManager::Instance()->NewScene();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Document()->SortOrder(), 2.0f);
    EXPECT_EQ(second->Object().Name(), "Scene1");
}

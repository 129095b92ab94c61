/*
 * Elements, their document and the layouts they are cloned from are tested here without a real
 * page. TestPanel sends pointer and click events into a document, and the player fixture steps the
 * frames that drive schedulers and the flush to the page. With journaling on, a document gathers
 * its changes as JSON operations until TakeChanges empties the list, so each check sees what
 * happened since the last take. The layout tests parse UXML and look up the cloned elements by
 * name, class and kind.
 */
#include <gtest/gtest.h>

#include "support/TestSupport.h"
#include "platform/store/Files.h"
#include "platform/ui/Document.h"
#include "platform/ui/TestPanel.h"
#include "platform/ui/VisualTreeAsset.h"

using namespace parlivo::platform::ui;
using parlivo::test::Fixture;
using parlivo::test::LogCapture;
using parlivo::test::PlayerFixture;

namespace {

// Without an element to name, it creates a plain one; callers pass a Button or Label when the kind
// matters.
std::shared_ptr<Element> Make(const std::string& name, std::shared_ptr<Element> e = nullptr) {
    if (!e) e = std::make_shared<Element>();
    e->SetName(name);
    return e;
}

} // namespace

TEST(ElementTree, DispatchTricklesDownThenBubblesUp) {
    PlayerFixture pf;
    Document doc;
    auto outer = Make("outer"), inner = Make("inner"), target = Make("target", std::make_shared<Button>());
    doc.Root().Add(outer);
    outer->Add(inner);
    inner->Add(target);
    std::vector<std::string> order;
    // Each element gets one handler for the way down, marked by the trailing true, and one for the
    // way up. The target is part of both phases, so it appears twice in the expected order.
    for (auto* e : {outer.get(), inner.get(), target.get()}) {
        e->RegisterCallback("pointerdown", [&order, e](UIEvent&) { order.push_back("down:" + e->Name()); }, true);
        e->RegisterCallback("pointerdown", [&order, e](UIEvent&) { order.push_back("up:" + e->Name()); });
    }
    TestPanel panel(doc);
    panel.PointerDown(target.get());
    EXPECT_EQ(order, (std::vector<std::string>{"down:outer", "down:inner", "down:target", "up:target", "up:inner", "up:outer"}));

    // A capture handler that stops the event keeps it from the target and the bubble phase.
    order.clear();
    // This handler joins after the recording one on the same element, so "down:inner" is still
    // noted before the event stops.
    inner->RegisterCallback("pointerdown", [](UIEvent& e) { e.StopPropagation(); }, true);
    panel.PointerDown(target.get());
    EXPECT_EQ(order, (std::vector<std::string>{"down:outer", "down:inner"}));
}

TEST(ElementTree, ClicksReachOnlyEnabledButtons) {
    PlayerFixture pf;
    Document doc;
    auto box = Make("box");
    auto btn = std::make_shared<Button>();
    doc.Root().Add(box);
    box->Add(btn);
    int clicks = 0;
    int id = btn->AddClicked([&] { ++clicks; });
    TestPanel panel(doc);
    panel.Click(btn.get());
    EXPECT_EQ(clicks, 1);
    // The button itself stays enabled; only its parent changes, and that has to be enough to block
    // the click.
    box->SetEnabled(false); // disabled through an ancestor
    panel.Click(btn.get());
    EXPECT_EQ(clicks, 1);
    box->SetEnabled(true);
    // A click on the button's caption presses the button, once, and not an outer button.
    auto caption = std::make_shared<Label>();
    btn->Add(caption);
    auto outer = std::make_shared<Button>();
    int outerClicks = 0;
    outer->AddClicked([&] { ++outerClicks; });
    doc.Root().Add(outer);
    // The box already has a parent, so this moves it. The path is now outer, box, btn, caption,
    // and the click on the caption has to stop at the nearest button.
    outer->Add(box);
    panel.Click(caption.get());
    EXPECT_EQ(clicks, 2);
    EXPECT_EQ(outerClicks, 0);
    // Set to a known count, so that the last check reads 1 only if the removed handler did not
    // run.
    clicks = 1;
    btn->RemoveClicked(id);
    panel.Click(btn.get());
    EXPECT_EQ(clicks, 0 + 1);
}

TEST(ElementTree, HandlerRemovingItsOwnSubtreeIsSafe) {
    PlayerFixture pf;
    Document doc;
    auto view = Make("view");
    auto btn = std::make_shared<Button>();
    doc.Root().Add(view);
    view->Add(btn);
    bool bubbled = false;
    view->RegisterCallback("click", [&](UIEvent&) { bubbled = true; });
    // The tree changes in the middle of the dispatch. The click must still bubble to the view,
    // although the view has left the document by then.
    btn->AddClicked([&] { view->RemoveFromHierarchy(); });
    Button* raw = btn.get();
    // From here on the tree alone owns the button. The raw pointer stays good after the removal
    // only because the local view still holds its child.
    btn.reset();
    TestPanel(doc).Click(raw);
    EXPECT_TRUE(bubbled);
    EXPECT_EQ(doc.Root().ChildCount(), 0u);
    EXPECT_EQ(doc.Find(raw->Id()), nullptr); // still alive through `view`, no longer indexed
}

TEST(ElementTree, JournalCarriesOneCoalescedBatchPerFrame) {
    PlayerFixture pf;
    Document doc;
    doc.SetJournaling(true);
    auto label = Make("lbl", std::make_shared<Label>());
    // Set before the label joins the document, so this text travels inside the create operation
    // and not as one of its own.
    label->SetText("before");
    doc.Root().Add(label);
    label->SetText("one");
    label->SetText("two");
    label->AddToClassList("big");
    auto ops = doc.TakeChanges();
    // Create, text and classes make three: "one" was replaced by "two" before anyone took the
    // changes.
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0]["op"], "create");
    EXPECT_EQ(ops[0]["node"]["name"], "lbl");
    EXPECT_EQ(ops[0]["node"]["text"], "before");
    EXPECT_EQ(ops[1]["op"], "text");
    EXPECT_EQ(ops[1]["text"], "two");
    EXPECT_EQ(ops[2]["cls"], nlohmann::json::array({"big"}));

    // After a structural change, a text change is not folded into one that came before it.
    label->SetText("three");
    auto other = Make("other");
    doc.Root().Add(other);
    other->Add(label); // a move within the document
    label->SetText("four");
    ops = doc.TakeChanges();
    // The four are the text "three", the create of the new parent, the move and the text "four".
    // Folding the last into the first would let a later text overtake the structural changes
    // between them.
    ASSERT_EQ(ops.size(), 4u);
    EXPECT_EQ(ops[0]["text"], "three");
    EXPECT_EQ(ops[2]["op"], "move");
    EXPECT_EQ(ops[3]["text"], "four");
    EXPECT_FALSE(doc.HasChanges());

    // The label now sits under "other", hence the two steps down through children.
    auto snap = doc.Snapshot();
    EXPECT_EQ(snap["tree"]["children"][0]["children"][0]["text"], "four");
}

// What the page gets from a document frame by frame, as the UI host takes it.
struct PageFeed {
    explicit PageFeed(parlivo::platform::engine::Player& player, Document& doc) : player(player) {
        doc.SetJournaling(true);
        // The hook keeps this object and the document by reference, so the document must outlive
        // the feed, and the destructor has to remove the hook while the player still exists.
        hook = player.AddFrameHook(parlivo::platform::engine::FramePhase::Flush, [this, &doc] {
            if (!doc.HasChanges()) return;
            auto ops = doc.TakeChanges();
            // A frame whose take yields no operations does not count as a batch.
            if (ops.empty()) return;
            ++batches;
            for (auto& op : ops) received.push_back(op);
        });
    }
    ~PageFeed() { player.RemoveFrameHook(hook); }
    // Also starts the batch count again, so a test that wants the count must read it before
    // taking.
    std::vector<nlohmann::json> Take() { batches = 0; return std::exchange(received, {}); }
    // Searches from the back and so returns the latest match. The key is either a style property,
    // held in "p", or the name of the operation. The result points into the given vector and is
    // lost once that vector changes.
    static const nlohmann::json* Find(const std::vector<nlohmann::json>& ops, std::uint64_t id, const std::string& key) {
        for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
            // Operations differ in their fields; the defaults let one without "id", "p" or "op"
            // simply fail to match.
            if ((*it).value("id", std::uint64_t{0}) == id && ((*it).value("p", "") == key || (*it).value("op", "") == key)) return &*it;
        }
        return nullptr;
    }
    parlivo::platform::engine::Player& player;
    int hook = 0;
    int batches = 0;
    std::vector<nlohmann::json> received;
};

TEST(ElementTree, HiddenElementsSendNothingUntilTheyCanBeSeen) {
    PlayerFixture pf;
    auto& player = pf.Player();
    Document doc;
    PageFeed page(player, doc);
    auto overlay = Make("overlay");
    auto spinner = Make("spinner");
    auto caption = Make("caption", std::make_shared<Label>());
    overlay->Add(spinner);
    overlay->Add(caption);
    overlay->SetDisplay(false);
    int turns = 0;
    // The angle grows by a full turn each time, 0, 360, 720, so every run sets a new value and
    // gives the journal something to report.
    spinner->ScheduleEvery(0, 1000, [&] { spinner->SetRotate(static_cast<float>(360 * turns++)); });
    doc.Root().Add(overlay);
    player.StepFrame();
    page.Take();

    // Hidden by an ancestor or by itself: the schedulers run, the page hears nothing.
    caption->SetText("Loading");
    player.StepFor(5.0);
    // One run at once and five more at one second apart: the schedule goes on although nothing is
    // visible.
    EXPECT_EQ(turns, 6);
    EXPECT_EQ(page.batches, 0);
    EXPECT_TRUE(page.received.empty()) << nlohmann::json(page.received).dump();
    overlay->SetDisplay(true);
    caption->SetDisplay(false);
    caption->SetText("Still loading");
    player.StepFrame();
    auto ops = page.Take();
    ASSERT_EQ(ops.size(), 3u) << nlohmann::json(ops).dump(); // the two displays and the rotation
    ASSERT_TRUE(PageFeed::Find(ops, spinner->Id(), "rotate"));
    // The turns made while hidden collapse into the current angle; the page does not get them one
    // after another.
    EXPECT_EQ((*PageFeed::Find(ops, spinner->Id(), "rotate"))["v"], spinner->GetStyle("rotate").value());
    EXPECT_FALSE(PageFeed::Find(ops, caption->Id(), "text"));

    // Shown: the spinner turns on the page once a second; the caption's latest text comes
    // with its display.
    player.StepFor(3.0);
    // Three seconds give three batches of one rotation each. The caption, still hidden by itself,
    // adds nothing.
    EXPECT_EQ(page.batches, 3);
    EXPECT_EQ(page.Take().size(), 3u);
    caption->SetDisplay(true);
    player.StepFrame();
    ops = page.Take();
    ASSERT_TRUE(PageFeed::Find(ops, caption->Id(), "text"));
    EXPECT_EQ((*PageFeed::Find(ops, caption->Id(), "text"))["text"], "Still loading");

    // Moved out from under a hidden parent, an element's held change goes with the move;
    // removed while hidden, it leaves nothing behind.
    overlay->SetDisplay(false);
    // Sends the hiding itself and throws it away, so the next take holds only what follows.
    player.StepFrame();
    page.Take();
    caption->SetText("Moved");
    doc.Root().Add(caption);
    player.StepFrame();
    ops = page.Take();
    ASSERT_TRUE(PageFeed::Find(ops, caption->Id(), "text"));
    EXPECT_EQ((*PageFeed::Find(ops, caption->Id(), "text"))["text"], "Moved");
    spinner->SetStyle("width", "10px");
    overlay->Remove(spinner.get());
    player.StepFor(2.0);
    ops = page.Take();
    // Only the removal is left: the width set while hidden is dropped, and the detached spinner's
    // schedule adds no rotation in these two seconds.
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]["op"], "remove");
}

TEST(ElementTree, QueriesByNameClassAndKind) {
    auto root = Make("root");
    auto a = Make("item");
    a->AddToClassList("x");
    auto b = Make("item", std::make_shared<Label>());
    b->AddToClassList("x");
    b->AddToClassList("y");
    root->Add(a);
    a->Add(b);
    // Both the parent and its child are named "item"; the parent is met first. The next query asks
    // for two classes, which only the child has together.
    EXPECT_EQ(QueryFirst(root.get(), {"item", {}, std::nullopt}), a.get());
    EXPECT_EQ(QueryFirst(root.get(), {"item", {"x", "y"}, std::nullopt}), b.get());
    EXPECT_EQ(Q<Label>(root.get(), "item"), b.get());
    EXPECT_EQ(Q<Button>(root.get(), "item"), nullptr);
    // An empty name matches elements of any name.
    EXPECT_EQ(QueryAll(root.get(), {"", {"x"}, std::nullopt}).size(), 2u);
    EXPECT_EQ(QueryFirst(root.get(), {"root", {}, std::nullopt}), root.get()); // root included
}

TEST(ElementTree, SchedulersRunOnlyWhileAttached) {
    PlayerFixture pf;
    auto& player = pf.Player();
    Document doc;
    auto e = Make("e");
    int once = 0, every = 0;
    e->ScheduleOnce(500, [&] { ++once; });
    e->ScheduleEvery(0, 100, [&] { ++every; });
    player.StepFor(1.0);
    EXPECT_EQ(once + every, 0); // detached: nothing runs
    doc.Root().Add(e);
    player.StepFor(0.45);
    EXPECT_EQ(once, 0);
    // Runs are due at 0, 100, 200, 300 and 400 ms after attaching; four leaves room for the frame
    // steps.
    EXPECT_GE(every, 4);
    player.StepFor(0.1);
    // At 0.55 s the 500 ms have passed. They count from attaching, since the whole second spent
    // detached did not make it fire.
    EXPECT_EQ(once, 1);
    int before = every;
    e->RemoveFromHierarchy();
    player.StepFor(0.5);
    EXPECT_EQ(every, before);
}

TEST(LayoutAsset, ClonesKindsAttributesAndAppendsAfterExistingChildren) {
    // Must exist before the parse, or the warning about the unknown kind could be missed.
    LogCapture logs;
    auto text = parlivo::platform::store::ReadFile(Fixture("ui/Kinds.uxml"));
    ASSERT_TRUE(text);
    auto parsed = VisualTreeAsset::Parse(*text, "Kinds");
    ASSERT_TRUE(parsed) << parsed.ErrorText();
    auto& asset = *parsed;
    EXPECT_EQ(asset->StyleSheets(), std::vector<std::string>{"USS/Common"});
    auto parent = Make("parent");
    parent->Add(Make("existing"));
    // Values that no clone can report, so the checks show that CloneTree filled in both.
    int first = -1, count = -1;
    asset->CloneTree(parent.get(), first, count);
    // The existing child keeps index 0, so the clone's two top-level elements take 1 and 2.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(count, 2);
    auto* top = parent->ChildAt(1);
    EXPECT_EQ(top->Name(), "top");
    EXPECT_EQ(top->Classes(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(top->GetStyle("flex-direction"), "row");
    EXPECT_EQ(top->ViewDataKey(), "IMG_flag_IMG");
    EXPECT_EQ(Q<Label>(top, "lbl")->Text(), "hello");
    EXPECT_EQ(Q<Button>(top, "btn")->Text(), "press");
    EXPECT_EQ(QueryFirst(Q<Button>(top, "btn"), {"desc", {}, std::nullopt})->Text(), "inner");
    EXPECT_EQ(Q<TextField>(top, "field")->Value(), "typed");
    EXPECT_EQ(Q<TextField>(top, "field")->GetAttribute("placeholder"), "name");
    EXPECT_TRUE(Q<ScrollView>(top, "list")->Reversed());
    EXPECT_FALSE(Q<Toggle>(top, "check")->EnabledSelf());
    EXPECT_TRUE(Q<Toggle>(top, "check")->IsOn());
    // A kind that is not known becomes a plain VisualElement and leaves a warning, and the rest of
    // the layout still loads.
    EXPECT_EQ(QueryFirst(top, {"odd", {}, std::nullopt})->Kind(), ElementKind::VisualElement);
    EXPECT_TRUE(logs.Has("unknown element kind Mystery"));
    // A second clone is a fresh subtree.
    asset->CloneTree(parent.get(), first, count);
    // The first clone filled up to index 2, so the second begins at 3.
    EXPECT_EQ(first, 3);
    EXPECT_NE(parent->ChildAt(3), top);
}

TEST(LayoutAsset, ReportsMissingAndMalformedLayouts) {
    auto missing = VisualTreeAsset::Load("UI/DoesNotExist");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.ErrorText().find("not found"), std::string::npos);
    EXPECT_EQ(missing.error().kind, parlivo::platform::ErrorKind::NotFound);
    // The Label is still open when UXML closes. The error has to name the layout, as the text
    // alone would not tell which one is broken.
    auto broken = VisualTreeAsset::Parse("<UXML><Label name='x'></UXML>", "Broken");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.ErrorText().find("Broken"), std::string::npos);
    EXPECT_EQ(broken.error().kind, parlivo::platform::ErrorKind::Invalid);
    auto asset = VisualTreeAsset::Load("UI/MainUILayout");
    ASSERT_TRUE(asset) << asset.ErrorText();
    EXPECT_EQ((*asset)->TopLevelCount(), 1u);
}

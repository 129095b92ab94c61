/*
 * Follows a view from AddView to Destroy: its name and place in the tree, its components,
 * callbacks and life token, and what happens when the layout is missing or empty. The tests share
 * one small layout and a view whose OnCreate attaches a component that counts its own lifecycle
 * calls. OnLoad runs inside AddView, while Start, Update and OnDestroy wait for a frame, so the
 * tests step the player between one check and the next.
 */
#include "UiFixture.h"
#include "ui/ElementExt.h"
#include "ui/UIViewExtensions.h"

using namespace parlivo;
using namespace parlivo::platform::ui;
using parlivo::test::UiFixture;

namespace {

constexpr const char* kLayout = R"(<UXML>
  <VisualElement name="view-root">
    <Label name="caption" text="start"/>
    <Button name="ok"/>
    <TextField name="field"/>
    <ScrollView name="list"/>
  </VisualElement>
</UXML>)";

struct Counter : ui::UIViewComponent {
    int starts = 0, updates = 0, loads = 0;
    int* destroyed = nullptr; // counts teardowns, outside the component
    void OnLoad() override { ++loads; }
    void OnDestroy() override {
        if (destroyed) ++*destroyed;
    }
    void Start() override { ++starts; }
    void Update() override { ++updates; }
};

// The counter pointer is null until OnCreate has run and is not owned here; it must not be used
// once the frame that ends the view has passed.
struct TestView : ui::UIView {
    Counter* counter = nullptr;
    bool created = false;
    void OnCreate() override {
        created = true;
        counter = AddComponent<Counter>();
    }
};

} // namespace

TEST_F(UiFixture, ViewsAreNumberedFromTwoAndLandAfterTheParentsChildren) {
    ui::UIViewOption<TestView> opt;
    // This overload of the fixture's Layout parses text into an asset; the one without arguments
    // lays the document out.
    opt.asset = Layout(kLayout);
    auto* first = manager->AddView(opt);
    auto* second = manager->AddView(opt);
    ASSERT_TRUE(first && second);
    // The fixture resets the global number to 1 before start-up, and no home view opens here
    // because the document is never laid out, so the first view gets 2.
    EXPECT_EQ(first->GlobalViewName(), "_UIView_2");
    EXPECT_EQ(second->GlobalViewName(), "_UIView_3");
    EXPECT_EQ(first->Root()->Parent(), manager->Root());
    EXPECT_EQ(manager->Root()->IndexOf(second->Root()), manager->Root()->IndexOf(first->Root()) + 1);
    EXPECT_EQ(first->HostNode()->Parent()->Name(), "UIViewGoContainer");

    ui::UIViewOption<TestView> inside;
    inside.asset = Layout(kLayout);
    auto* list = ui::Q<Element>(first, "list");
    // Gives the list a child beforehand, so the nested view has to land at index 1 behind it.
    list->Add(std::make_shared<Label>());
    inside.parent = list;
    // Wrapped in std::string because any_cast below asks for exactly that type; a bare literal
    // would be held as const char*.
    inside.initParam = std::string("param");
    auto* nested = manager->AddView(inside);
    EXPECT_EQ(nested->Root()->Parent(), list);
    EXPECT_EQ(list->IndexOf(nested->Root()), 1);
    EXPECT_EQ(std::any_cast<std::string>(nested->InitParam()), "param");
}

TEST_F(UiFixture, HiddenOnAwakeThenShownAndHideShowKeepsState) {
    ui::UIViewOption<TestView> opt;
    opt.asset = Layout(kLayout);
    opt.HideOnAwake = true;
    auto* view = manager->AddView(opt);
    EXPECT_TRUE(view->IsHidden());
    EXPECT_TRUE(view->created);
    // The hide comes before OnCreate, so it cannot disable a component that does not exist yet.
    // That is why the counter still starts on the next frame although the view is hidden.
    EXPECT_TRUE(view->counter->Enabled()); // attached in OnCreate, after the hide
    EXPECT_EQ(view->counter->loads, 1);
    EXPECT_EQ(view->counter->starts, 0); // its setup step waits for the next frame
    Player().StepFrame();
    EXPECT_EQ(view->counter->starts, 1);

    ui::Q<Label>(view, "caption")->SetText("kept");
    ui::Q<ScrollView>(view, "list")->SetScrollOffset(0, 120);
    view->Show();
    EXPECT_FALSE(view->IsHidden());
    view->Hide();
    // Read after Hide, so that any update in the following 0.2 s would show as a difference.
    int updates = view->counter->updates;
    Player().StepFor(0.2);
    EXPECT_EQ(view->counter->updates, updates); // disabled while hidden
    view->Show();
    Player().StepFrame();
    EXPECT_GT(view->counter->updates, updates);
    EXPECT_EQ(ui::Q<Label>(view, "caption")->Text(), "kept");
    EXPECT_EQ(ui::Q<ScrollView>(view, "list")->ScrollY(), 120);
    // Enabling the component again with Show does not run Start a second time.
    EXPECT_EQ(view->counter->starts, 1);
}

TEST_F(UiFixture, DestroyRemovesEveryRegisteredCallbackAndTheSubtree) {
    ui::UIViewOption<TestView> opt;
    opt.asset = Layout(kLayout);
    auto* view = manager->AddView(opt);
    auto* ok = ui::Q<Button>(view, "ok");
    auto* field = ui::Q<TextField>(view, "field");
    // Shares ownership of the button, so it can still be inspected after the view has let go of
    // its subtree.
    auto keepOk = ok->Shared();
    int viaView = 0, direct = 0, changes = 0;
    view->SetButtonCallback(ok, [&] { ++viaView; });
    view->SetButtonCallback(ok, [&] { ++viaView; });
    view->counter->SetButtonCallback(ok, [&] { ++viaView; });
    view->counter->SetButtonCallback(nullptr, [&] { ++viaView; }); // ignored
    ok->AddClicked([&] { ++direct; });
    view->SetTextFieldCallback(field, [&](UIEvent& e) { changes += e.value == "abc"; });
    panel->ChangeValue(field, "abc");
    EXPECT_EQ(changes, 1);
    panel->Click(ok);
    EXPECT_EQ(viaView, 3);
    // Three callbacks registered through the view and its component plus the direct one; the call
    // with a null button added nothing.
    EXPECT_EQ(ok->ClickedCount(), 4u);

    // Taken while the view is live, to be checked after Destroy.
    auto* host = view->HostNode();
    int teardowns = 0;
    view->counter->destroyed = &teardowns;
    view->Destroy();
    EXPECT_EQ(ok->ClickedCount(), 1u); // only the directly registered one is left
    EXPECT_EQ(field->CallbackCount(), 0u);
    EXPECT_EQ(keepOk->GetDocument(), nullptr); // the subtree left the document
    EXPECT_TRUE(host->IsDestroyed());
    EXPECT_EQ(teardowns, 0) << "components are torn down at the end of the frame";
    Player().StepFrame();
    EXPECT_EQ(teardowns, 1);
}

// Work that outlives a step of a view holds its token: it reads false from the moment the
// view is destroyed, before the components go at the end of the frame, and stays so.
TEST_F(UiFixture, AViewsTokenEndsWithItsDestroyAndItsComponentsShareIt) {
    ui::UIViewOption<TestView> opt;
    opt.asset = Layout(kLayout);
    auto* view = manager->AddView(opt);
    auto token = view->Alive();
    EXPECT_TRUE(*token);
    // Compares the tokens themselves, not the values they hold: one write at Destroy then reaches
    // whoever holds either.
    EXPECT_EQ(view->counter->Alive(), token) << "a component answers with its view's token";
    int teardowns = 0;
    view->counter->destroyed = &teardowns;
    view->Destroy();
    EXPECT_FALSE(*token);
    EXPECT_EQ(teardowns, 0) << "the components are still there: only the token tells them apart";
    Player().StepFrame();
    EXPECT_EQ(teardowns, 1);
    EXPECT_FALSE(*token);

    // A component that belongs to no view has nothing to do.
    Counter loose;
    EXPECT_FALSE(*loose.Alive());

    // A view released without Destroy (its scene went) ends its token too.
    auto orphan = std::make_unique<TestView>();
    auto orphanToken = orphan->Alive();
    orphan.reset();
    EXPECT_FALSE(*orphanToken);
}

TEST_F(UiFixture, LayoutProblemsAreReported) {
    test::LogCapture logs;
    ui::UIViewOption<TestView> missing("UI/NoSuchLayout");
    EXPECT_EQ(manager->AddView(missing), nullptr);
    EXPECT_TRUE(logs.Has("UI/NoSuchLayout"));
    // Gives a host node left over from the failed call its frame to disappear before the container
    // is checked.
    Player().StepFrame();
    auto* container = manager->Object().FindChild("UIViewGoContainer");
    ASSERT_NE(container, nullptr);
    EXPECT_TRUE(container->Children().empty());

    ui::UIViewOption<TestView> empty;
    // A layout holding just a style has no root element. The view is still created and OnCreate
    // runs, so code there must cope with a null Root.
    empty.asset = Layout("<UXML><Style src=\"USS/Common\"/></UXML>");
    auto* view = manager->AddView(empty);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->Root(), nullptr);
    EXPECT_TRUE(view->created);
    EXPECT_TRUE(logs.Has("View Assets test layout Must have one Root Node at least!"));
}

TEST_F(UiFixture, ElementExtVisibilityFollowsTheResolvedDisplay) {
    ui::UIViewOption<TestView> opt;
    opt.asset = Layout(kLayout);
    auto* view = manager->AddView(opt);
    auto* caption = ui::Q<Element>(view, "caption");
    ui::ElementExt::SetVisible(caption, false);
    EXPECT_EQ(caption->GetStyle("display"), "none");
    EXPECT_FALSE(ui::ElementExt::IsVisible(caption));
    ui::ElementExt::SetVisible(caption, true);
    // Showing takes effect on the resolved display with the next layout, whereas the hide above is
    // seen at once.
    Layout();
    EXPECT_TRUE(ui::ElementExt::IsVisible(caption));
    view->Hide(); // the parent is hidden: the label's resolved display follows after layout
    Layout();
    EXPECT_FALSE(ui::ElementExt::IsVisible(caption));
    // The root and its four children: the query counts the view's root element too, even while it
    // is hidden.
    EXPECT_EQ(ui::Query<Element>(view).size(), 5u);
    EXPECT_EQ(ui::UIViewExtensions::Q(view, std::string(), std::vector<std::string>{"no-such-class"}), nullptr);
}

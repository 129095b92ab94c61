// The one name binder every view uses: found elements, stand-ins for missing ones, and the
// single line naming what a layout lacks.
#include <gtest/gtest.h>

#include "support/TestSupport.h"
#include "platform/ui/Element.h"
#include "platform/ui/VisualTreeAsset.h"
#include "ui/ViewBinder.h"

using namespace parlivo;
using namespace parlivo::platform::ui;

TEST(ViewBinder, FindsNamedElementsStandsInForMissingOnesAndReportsThemOnce) {
    auto asset = VisualTreeAsset::Parse(R"(<UXML><VisualElement name="root">
        <Label name="title" text="Hello"/><VisualElement name="row"><Button name="ok"/></VisualElement>
        <Button name="other"/></VisualElement></UXML>)", "UI/Probe");
    ASSERT_TRUE(asset);
    auto tree = (*asset)->Instantiate();
    test::LogCapture log;
    ui::ViewBinder b("UI/Probe", tree.get());

    auto* title = b.Bind<Label>("title");
    EXPECT_EQ(title->Text(), "Hello");
    EXPECT_FALSE(b.IsStandIn(title));
    auto* row = b.Bind("row");
    auto* ok = b.Bind<Button>("ok", row);
    EXPECT_FALSE(b.IsStandIn(ok));
    EXPECT_TRUE(b.IsStandIn(b.Bind<Button>("other", row))) << "a search within row does not see its siblings";

    auto* gone = b.Bind<Button>("btn-gone");
    ASSERT_NE(gone, nullptr) << "a missing name gets a stand-in, so the view's steps run";
    EXPECT_TRUE(b.IsStandIn(gone));
    EXPECT_EQ(gone->Name(), "btn-gone");
    EXPECT_EQ(gone->Parent(), nullptr) << "the stand-in is not in the page";

    // Asked() holds the names in call order, found or not; Missing() keeps the same order but
    // drops the three that were found.
    EXPECT_EQ(b.Asked(), (std::vector<std::string>{"title", "row", "ok", "other", "btn-gone"}));
    EXPECT_EQ(b.Missing(), (std::vector<std::string>{"other", "btn-gone"}));
    b.Report();
    EXPECT_EQ(log.Count("UI/Probe lacks the elements: other, btn-gone", true), 1);

    std::vector<std::string> missing;
    EXPECT_EQ(ui::ViewBinder::BindIn<Label>(row, "title", missing), nullptr);
    EXPECT_NE(ui::ViewBinder::BindIn<Button>(row, "ok", missing), nullptr);
    EXPECT_EQ(missing, (std::vector<std::string>{"title"}));
}

TEST(ViewBinder, ALayoutWithEverythingReportsNothing) {
    auto asset = VisualTreeAsset::Parse(R"(<UXML><Label name="only"/></UXML>)", "UI/Small");
    ASSERT_TRUE(asset);
    auto tree = (*asset)->Instantiate();
    // The capture starts before the binder exists, so a line logged at any later step would be
    // seen by the last check.
    test::LogCapture log;
    ui::ViewBinder b("UI/Small", tree.get());
    b.Bind<Label>("only");
    b.Report();
    EXPECT_TRUE(b.Missing().empty());
    EXPECT_FALSE(log.Has("lacks"));
}

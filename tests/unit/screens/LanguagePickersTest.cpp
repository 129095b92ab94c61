/*
 * Opens the two language pickers, a single list and a pair of wheels, and checks which languages
 * they hand back. A test adds a picker to the manager, starts its awaited choice as a coroutine on
 * the player, steps a frame so that the choice is running, and then clicks or scrolls. The answer
 * arrives in a shared optional that the test polls while stepping. The wheels are moved by setting
 * an offset and reporting that the scroll has stopped.
 */
#include <optional>

#include "platform/engine/Player.h"
#include "screens/LanguagePickers.h"
#include "unit/screens/ScreenFixture.h"
#include "ui/UIViewExtensions.h"

using namespace parlivo;
using namespace parlivo::platform::ui;
using data::LanguageType;
using screens::ChooseLanguageUIView;
using screens::NewChooseLanguageUIView;

namespace parlivo::test {

class LanguagePickersTest : public ScreenFixture {
protected:
    // Builds the view option from the picker type's own asset path and returns whatever AddView
    // gives.
    template <typename T>
    T* OpenPicker() {
        ui::UIViewOption<T> opt(T::AssetPath);
        return manager->AddView(std::move(opt));
    }
    // Starts the awaited choice; the answer lands in the returned optional.
    template <typename V, typename... A>
    std::shared_ptr<std::optional<V>> Await(asio::awaitable<V> task) {
        // Shared by the coroutine and the test, so the slot stays valid whichever of them finishes
        // first.
        auto out = std::make_shared<std::optional<V>>();
        // The lambda captures nothing and takes the task and the slot as parameters, because
        // parameters are moved into the coroutine frame. Captures would live in the temporary
        // lambda object, which is gone after this statement while the coroutine is still
        // suspended.
        Player().Spawn([](asio::awaitable<V> t, std::shared_ptr<std::optional<V>> o) -> asio::awaitable<void> {
            *o = co_await std::move(t);
        }(std::move(task), out));
        return out;
    }
    // Plays the page's part: first the new offset, then the stop, at which the wheel settles on a
    // language.
    void StopAt(ScrollView* wheel, float offset) {
        wheel->UpdateOffsetFromPage(0, offset);
        panel->ScrollStopped(wheel);
    }
};

TEST_F(LanguagePickersTest, LayoutsHaveEveryNameTheViewsBind) {
    auto* single = OpenPicker<ChooseLanguageUIView>();
    ASSERT_NE(single, nullptr);
    EXPECT_TRUE(single->Binder().Missing().empty());
    EXPECT_EQ(QueryAll(single->LanguageList(), {"", {"choose-button"}, ElementKind::Button}).size(), 16u);
    auto* pair = OpenPicker<NewChooseLanguageUIView>();
    ASSERT_NE(pair, nullptr);
    EXPECT_TRUE(pair->Binder().Missing().empty());
    // Two fillers, then the 16 languages in their order, named member name + "0".
    for (auto* wheel : {pair->FirstList(), pair->SecondList()}) {
        // Two fillers and 16 languages make 18 children, so the highest index read below, 15 + 2 =
        // 17, exists.
        ASSERT_GE(wheel->ChildCount(), 18u);
        for (int i = 0; i < 16; ++i) {
            auto* item = wheel->ChildAt(static_cast<std::size_t>(i + 2));
            // Language values start at 1: i = 0 reads child 2 and expects the name of value 1
            // followed by "0".
            EXPECT_EQ(item->Name(), data::ToString(static_cast<LanguageType>(i + 1)) + "0");
            EXPECT_TRUE(item->ClassListContains("choose-button") || item->ClassListContains("choose-right-button"));
        }
    }
}

TEST_F(LanguagePickersTest, SingleListDisablesTheCurrentLanguageAndReturnsThePick) {
    auto* picker = OpenPicker<ChooseLanguageUIView>();
    auto answer = Await(picker->ChooseLanguage(LanguageType::English));
    Player().StepFrame();
    for (auto* b : QueryAll(picker->LanguageList(), {"", {}, ElementKind::Button}))
        EXPECT_EQ(b->EnabledSelf(), b->Name() != "English") << b->Name();
    panel->Click(Q<Button>(picker->Root(), "Japanese"));
    ASSERT_TRUE(StepUntil([&] { return answer->has_value(); }, 10));
    EXPECT_EQ(**answer, LanguageType::Japanese);
    EXPECT_EQ(CountViews<ChooseLanguageUIView>(), 0);

    picker = OpenPicker<ChooseLanguageUIView>();
    answer = Await(picker->ChooseLanguage(LanguageType::English));
    Player().StepFrame();
    panel->Click(Q<Button>(picker->Root(), "btnClose"));
    ASSERT_TRUE(StepUntil([&] { return answer->has_value(); }, 10));
    // Closing without a pick gives back the language that was passed in.
    EXPECT_EQ(**answer, LanguageType::English);
}

// Items lie 100 apart, so offset / 100 is the position in the language order: 0 Chinese, 1
// English, 2 Japanese, 14 ChineseTraditional, 15 Cantonese.
TEST_F(LanguagePickersTest, WheelsNeverSettleOnTheSameLanguage) {
    auto* picker = OpenPicker<NewChooseLanguageUIView>();
    auto answer = Await(picker->ChooseLanguage(LanguageType::Chinese, LanguageType::English));
    Player().StepFrame();
    auto* first = picker->FirstList();
    auto* second = picker->SecondList();
    struct Case {
        ScrollView* wheel;
        float offset;
        const char* first;
        const char* second;
    };
    const Case cases[] = {
        {first, 100, "Chinese", "English"},   // onto the other wheel's language: moves on, keeps its own
        {first, 200, "Japanese", "English"},  // where the move stopped
        {first, 99.6f, "English", "English"}, // a device-pixel short of English is English
    };
    for (auto& c : cases) {
        // The rows build on each other: the second stop is where the first row's move ended, so
        // their order matters.
        StopAt(c.wheel, c.offset);
        // The last row names the language under the offset, not the outcome, so its check is made
        // after the loop.
        if (c.offset == 99.6f) break;
        EXPECT_EQ(picker->FirstLanguage(), c.first) << c.offset;
        EXPECT_EQ(picker->SecondLanguage(), c.second) << c.offset;
    }
    EXPECT_EQ(picker->FirstLanguage(), "Japanese"); // English is the second wheel's
    StopAt(second, 1500);  // Cantonese
    EXPECT_EQ(picker->SecondLanguage(), "Cantonese");
    // Position 15 is held by the second wheel and nothing follows it, so the wheel moves back to
    // 14. Until that move stops, the first wheel still reports Japanese.
    StopAt(first, 1500);   // the last language, taken: back to the one before it
    EXPECT_EQ(picker->FirstLanguage(), "Japanese");
    StopAt(first, 1400);
    EXPECT_EQ(picker->FirstLanguage(), "ChineseTraditional");
    // 2300 / 100 would be position 23; it is held to 15, the last one.
    StopAt(second, 2300);  // overscroll past the end stays on the last language
    EXPECT_EQ(picker->SecondLanguage(), "Cantonese");
    // -80 is held to position 0. Chinese is free there, since the first wheel now stands on
    // ChineseTraditional.
    StopAt(second, -80);   // and before the start on the first
    EXPECT_EQ(picker->SecondLanguage(), "Chinese");

    // A tap on an item takes its language at once.
    panel->Click(Q<Button>(second, "Korean0"));
    EXPECT_EQ(picker->SecondLanguage(), "Korean");
    panel->Click(Q<Button>(picker->Root(), "btnClose"));
    ASSERT_TRUE(StepUntil([&] { return answer->has_value(); }, 10));
    EXPECT_EQ((*answer)->first, LanguageType::ChineseTraditional);
    EXPECT_EQ((*answer)->second, LanguageType::Korean);
    EXPECT_EQ(CountViews<NewChooseLanguageUIView>(), 0);
}

// No scroll stop is ever reported here, so the answer can come only from the two languages passed
// in.
TEST_F(LanguagePickersTest, ClosingAtOnceReturnsThePairItWasOpenedWith) {
    auto* picker = OpenPicker<NewChooseLanguageUIView>();
    auto answer = Await(picker->ChooseLanguage(LanguageType::Chinese, LanguageType::English));
    Player().StepFrame();
    panel->Click(Q<Button>(picker->Root(), "btnClose"));
    ASSERT_TRUE(StepUntil([&] { return answer->has_value(); }, 10));
    EXPECT_EQ((*answer)->first, LanguageType::Chinese);
    EXPECT_EQ((*answer)->second, LanguageType::English);
}

} // namespace parlivo::test

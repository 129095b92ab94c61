/*
 * Pins how many bars fit a width, how tall a bar stands for a level, and which styles and classes
 * the bars carry. Two helpers flatten the bars into plain vectors so a whole meter is compared at
 * once. The live test feeds levels through Push, and its steps build on one another because the
 * meter keeps its history; the waveform test starts from fixed heights and moves a play position
 * over them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ui/LevelMeter.h"

using namespace parlivo;
using parlivo::platform::ui::Element;
using parlivo::ui::LevelMeter;

namespace {

std::vector<std::string> Heights(const LevelMeter& meter) {
    std::vector<std::string> out;
    for (auto* bar : meter.Bars()) out.push_back(bar->GetStyle("height").value_or("none"));
    return out;
}

// Lit means the pending class is absent, so a bar built in another tone would count as lit too.
std::vector<bool> Lit(const LevelMeter& meter) {
    std::vector<bool> out;
    for (auto* bar : meter.Bars()) out.push_back(!bar->ClassListContains("level-bar-pending"));
    return out;
}

} // namespace

TEST(LevelMeter, BarsPerWidthAndHeightPerLevel) {
    struct Case {
        float width;
        int bars;
    };
    // The cases fit one bar per full 6 units of width: 65 / 6 is 10.8, which gives 10. A negative
    // width gives none.
    for (auto [width, bars] : {Case{0, 0}, Case{5.9f, 0}, Case{6, 1}, Case{65, 10}, Case{-12, 0}})
        EXPECT_EQ(LevelMeter::BarCount(width), bars) << width;
    struct Level {
        float value, height;
    };
    // The cases fit 2 + 48 * level with the level held to 0..1: 0.25 gives 2 + 12 = 14, and 1.3
    // counts as 1 and gives 50.
    for (auto [value, height] : {Level{-1, 2}, Level{0, 2}, Level{0.25f, 14}, Level{0.5f, 26}, Level{1, 50}, Level{1.3f, 50}})
        EXPECT_FLOAT_EQ(LevelMeter::BarHeight(value), height) << value;
}

// The newest level stands in the last bar; the oldest drops off the left once every bar
// holds one; bars before the first level stay at the lowest height.
TEST(LevelMeter, ALiveMeterShowsItsLastLevelsRightAligned) {
    auto row = std::make_shared<Element>();
    LevelMeter meter;
    meter.Build(row.get(), 4, LevelMeter::Tone::Bright);
    ASSERT_EQ(row->ChildCount(), 4u);
    EXPECT_EQ(Heights(meter), (std::vector<std::string>{"2px", "2px", "2px", "2px"}));
    for (auto* bar : meter.Bars()) {
        EXPECT_TRUE(bar->ClassListContains("level-bar"));
        EXPECT_FALSE(bar->ClassListContains("level-bar-quiet"));
    }
    struct Step {
        float level;
        std::vector<std::string> heights;
    };
    const Step steps[] = {
        {0.5f, {"2px", "2px", "2px", "26px"}},
        {2.0f, {"2px", "2px", "26px", "50px"}},
        {0.25f, {"2px", "26px", "50px", "14px"}},
        {0, {"26px", "50px", "14px", "2px"}},
        {0.5f, {"50px", "14px", "2px", "26px"}}, // the first level has dropped off
    };
    for (const auto& s : steps) {
        meter.Push(s.level);
        EXPECT_EQ(Heights(meter), s.heights) << s.level;
    }
    // Five levels went in, but the history is held to one per bar.
    EXPECT_EQ(meter.Levels().size(), 4u);

    // Building again starts afresh in the same row, in another tone.
    meter.Build(row.get(), 2, LevelMeter::Tone::Quiet);
    EXPECT_EQ(row->ChildCount(), 2u);
    EXPECT_TRUE(meter.Levels().empty());
    EXPECT_TRUE(meter.Bars().front()->ClassListContains("level-bar-quiet"));
    meter.Push(0.25f);
    EXPECT_EQ(Heights(meter), (std::vector<std::string>{"2px", "14px"}));
}

TEST(LevelMeter, AWaveformLightsWhatHasBeenPlayed) {
    auto row = std::make_shared<Element>();
    LevelMeter wave;
    // This form takes heights in pixels, not levels, so 50 is used as it stands.
    wave.Build(row.get(), {3, 7.5f, 50, 2}, LevelMeter::Tone::Pending);
    EXPECT_EQ(Heights(wave), (std::vector<std::string>{"3px", "7.5px", "50px", "2px"}));
    EXPECT_EQ(Lit(wave), (std::vector<bool>{false, false, false, false}));
    struct Case {
        double index;
        std::vector<bool> lit;
    };
    // The index is inclusive and fractions round down: 1.5 lights bars 0 and 1. Coming after 2,
    // that case also shows that moving back puts bar 2 out again.
    const Case cases[] = {
        {0, {true, false, false, false}},
        {2, {true, true, true, false}},
        {1.5, {true, true, false, false}},
        {-1, {false, false, false, false}}, // sought back before the start
        {9, {true, true, true, true}},
    };
    for (const auto& c : cases) {
        wave.LightUpTo(c.index);
        EXPECT_EQ(Lit(wave), c.lit) << c.index;
    }
    // A meter without a row has no bars and takes levels without harm.
    LevelMeter none;
    none.Build(nullptr, 3, LevelMeter::Tone::Bright);
    none.Push(1);
    none.LightUpTo(2);
    EXPECT_TRUE(none.Bars().empty());
}

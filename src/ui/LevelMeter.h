#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "platform/ui/Element.h"

namespace parlivo::ui {

// A row of thin bars whose heights show sound levels: the live meter of a session screen
// (the newest level in the last bar) and the waveform of a saved recording. The bars' look is
// the design system's "level-bar" class and its tones; the meter sets only what changes with
// the sound: each bar's height, and on a waveform which part has been played.
class LevelMeter {
public:
    // The tone of a row's bars: bright, the quiet echo row beside a live meter, or the part of
    // a recording not yet played (a waveform's bars light up as it plays).
    enum class Tone { Bright, Quiet, Pending };

    // Bars a row of this width holds: one per 6 units (a 2-unit bar and its spacing).
    static int BarCount(float rowWidth);
    // A level (the peak sample of a stretch, 1 = full scale) as a bar's height: 2 + 48 v,
    // within 2 and 50 units.
    static float BarHeight(float value);

    // Empties row and fills it with count bars of that tone, each at the lowest height.
    void Build(platform::ui::Element* row, int count, Tone tone);
    // Empties row and fills it with one bar per height, of that tone.
    void Build(platform::ui::Element* row, const std::vector<float>& heights, Tone tone);

    // A live meter's next level: the row shows the last levels it was given, right-aligned,
    // the newest in the last bar and the bars before the first level at the lowest height.
    void Push(float level);
    // A waveform's progress: the bars up to and including index lit are bright, the rest pending.
    void LightUpTo(double index);

    const std::vector<platform::ui::Element*>& Bars() const { return _bars; }
    // The levels a live meter shows, oldest first; never more than its bars.
    const std::vector<float>& Levels() const { return _levels; }

private:
    platform::ui::Element* AddBar(platform::ui::Element& row, float height, Tone tone);

    std::vector<platform::ui::Element*> _bars;
    std::vector<float> _levels;
};

} // namespace parlivo::ui

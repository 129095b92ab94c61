/*
 * Draws sound levels as a row of bar elements. Build fills the row and remembers its bars; after
 * that Push moves a live meter along by changing heights, or LightUpTo marks a waveform's progress
 * by changing classes. Neither creates elements, so Build must come first.
 */
#include "ui/LevelMeter.h"

#include <algorithm>
#include <cmath>

#include "ui/ElementExt.h"

namespace parlivo::ui {

using platform::ui::Element;

namespace {
const char* ToneClass(LevelMeter::Tone tone) {
    switch (tone) {
    case LevelMeter::Tone::Quiet: return "level-bar-quiet";
    case LevelMeter::Tone::Pending: return "level-bar-pending";
    case LevelMeter::Tone::Bright: break;
    }
    return nullptr;
}
} // namespace

int LevelMeter::BarCount(float rowWidth) { return std::max(0, static_cast<int>(std::floor(rowWidth / 6))); }

// Silence still shows a 2-unit bar: 0 gives 2, 0.5 gives 26, and 1 or more gives 50.
float LevelMeter::BarHeight(float value) { return std::clamp(value * 48 + 2, 2.0f, 50.0f); }

Element* LevelMeter::AddBar(Element& row, float height, Tone tone) {
    auto bar = std::make_shared<Element>();
    bar->AddToClassList("level-bar");
    if (const char* cls = ToneClass(tone)) bar->AddToClassList(cls);
    bar->SetStyle("height", ElementExt::Px(height));
    // The row takes ownership of the bar; the meter keeps only this plain pointer, valid while the
    // row holds the bar.
    Element* raw = bar.get();
    row.Add(std::move(bar));
    return raw;
}

void LevelMeter::Build(Element* row, int count, Tone tone) {
    _bars.clear();
    _levels.clear();
    if (!row) return;
    row->Clear();
    for (int i = 0; i < count; ++i) _bars.push_back(AddBar(*row, BarHeight(0), tone));
}

void LevelMeter::Build(Element* row, const std::vector<float>& heights, Tone tone) {
    _bars.clear();
    _levels.clear();
    if (!row) return;
    row->Clear();
    // These heights are already in units and do not pass through BarHeight.
    for (float h : heights) _bars.push_back(AddBar(*row, h, tone));
}

void LevelMeter::Push(float level) {
    _levels.push_back(level);
    const std::size_t n = _bars.size();
    // Trimming to the bar count keeps the subtraction below from wrapping around. With 5 bars and
    // 2 levels the offset is 3: bars 0 to 2 stay lowest, bars 3 and 4 show the levels.
    if (_levels.size() > n) _levels.erase(_levels.begin(), _levels.end() - static_cast<std::ptrdiff_t>(n));
    const std::size_t offset = n - _levels.size();
    for (std::size_t i = 0; i < n; ++i)
        _bars[i]->SetStyle("height", ElementExt::Px(BarHeight(i < offset ? 0 : _levels[i - offset])));
}

// A fractional index lights the bar it falls in: 2.5 lights bars 0 to 2. A negative one leaves all
// pending.
void LevelMeter::LightUpTo(double index) {
    for (std::size_t i = 0; i < _bars.size(); ++i)
        _bars[i]->EnableInClassList("level-bar-pending", !(static_cast<double>(i) <= index));
}

} // namespace parlivo::ui

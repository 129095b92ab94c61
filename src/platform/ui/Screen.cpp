/*
 * Keeps one process-wide record of the screen behind static accessors, starting from a default
 * phone size. Set stores a report and then raises Changed; touch count and language are stored
 * without an event.
 */
#include "platform/ui/Screen.h"

namespace parlivo::platform::ui {
namespace {
struct State {
    float width = 1080, height = 2340;
    Rect safe{0, 0, 1080, 2340};
    int touches = 0;
    std::string language;
    bool known = false;
    Event<> changed;
};
// The function-local static is built on first use, so code running during static initialisation
// can already call Screen.
State& S() {
    static State s;
    return s;
}
} // namespace

float Screen::Width() { return S().width; }
float Screen::Height() { return S().height; }
Rect Screen::SafeArea() { return S().safe; }
int Screen::TouchCount() { return S().touches; }
const std::string& Screen::SystemLanguage() { return S().language; }
bool Screen::Known() { return S().known; }

void Screen::Set(float width, float height, Rect safeArea) {
    auto& s = S();
    s.width = width;
    s.height = height;
    s.safe = safeArea;
    s.known = true;
    // Invoked last, so handlers read the new size and safe area.
    s.changed.Invoke();
}

void Screen::SetTouchCount(int count) { S().touches = count < 0 ? 0 : count; }
void Screen::SetSystemLanguage(std::string tag) { S().language = std::move(tag); }

// Subscribers to Changed stay registered and are not notified.
void Screen::Reset() {
    auto& s = S();
    s.width = 1080;
    s.height = 2340;
    s.safe = Rect{0, 0, 1080, 2340};
    s.touches = 0;
    s.language.clear();
    s.known = false;
}

Event<>& Screen::Changed() { return S().changed; }

} // namespace parlivo::platform::ui

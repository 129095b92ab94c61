#pragma once
#include <string>

namespace parlivo::platform::ui {

class Element;

enum class EventPhase { None, TrickleDown, AtTarget, BubbleUp };

// One UI event as it travels the C++ tree: root to target (trickle-down), the target, then
// back up (bubble-up). Pointer coordinates are in reference units of the document.
struct UIEvent {
    std::string type; // "click", "pointerdown", "pointerup", "pointermove", "pointercancel",
                      // "pointerleave", "change", "geometrychanged", "scrollstopped"
    Element* target = nullptr;
    Element* currentTarget = nullptr;
    EventPhase phase = EventPhase::None;
    bool bubbles = true;
    float x = 0, y = 0;   // pointer position
    float dx = 0, dy = 0; // movement or scroll delta
    int touchCount = 0;   // touches on the screen when the event happened
    int pointerId = 0;
    std::string value;         // change: the new value
    std::string previousValue; // change: the value before

    // Set by the element whose default behaviour took the event (the innermost button on
    // the path of a click), so that outer elements leave it alone.
    bool defaultHandled = false;

    void StopPropagation() { _stopped = true; }
    bool IsPropagationStopped() const { return _stopped; }

private:
    bool _stopped = false;
};

} // namespace parlivo::platform::ui

#pragma once
#include "platform/engine/Event.h"
#include "platform/ui/Element.h"

namespace parlivo::ui {

// A press-and-hold control usable in layouts (tag LongPressButton): pressed on touch down,
// raised on touch up (or when every touch has ended), longPressed once per press after
// pressDuration seconds with exactly one touch on the screen. Sliding off or a cancelled
// pointer ends the press silently.
class LongPressButton : public platform::ui::Button {
public:
    LongPressButton();
    std::string Tag() const override { return "LongPressButton"; }

    float pressDuration = 1;
    bool isPressed = false;
    double pressStartTime = 0;
    bool longPressCallbacked = false;

    platform::Event<> pressed;
    platform::Event<> raised;
    platform::Event<> longPressed;

    // Registers the layout tag.
    static void Register();

private:
    void SetLook(bool down);
    void Check();
};

} // namespace parlivo::ui

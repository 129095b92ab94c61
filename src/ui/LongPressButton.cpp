/*
 * Turns pointer events and a 16 ms poll into the pressed, raised and longPressed events. The
 * pointer handlers start and end a press through isPressed, while Check measures its length and
 * also ends it when no touch is left.
 */
#include "ui/LongPressButton.h"

#include <cstdio>
#include <string>

#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "platform/ui/Screen.h"
#include "platform/ui/VisualTreeAsset.h"

namespace parlivo::ui {

using namespace platform::ui;

namespace {
// Without a player the clock stands at 0, so no time passes and a press never becomes long.
double Now() {
    auto* p = platform::engine::Player::Current();
    return p ? p->RealTime() : 0;
}
} // namespace

LongPressButton::LongPressButton() : Button(ElementKind::LongPressButton) {
    AddToClassList("long-press-button");
    // The page holds a press this long when the keyboard asks for a long press.
    SetAttribute("hold-ms", std::to_string(static_cast<int>(pressDuration * 1000)));
    SetLook(false);
    RegisterCallback("pointerdown", [this](UIEvent& e) {
        isPressed = true;
        longPressCallbacked = false;
        pressStartTime = Now();
        SetLook(true);
        e.StopPropagation();
        pressed.Invoke();
    });
    RegisterCallback("pointerup", [this](UIEvent& e) {
        if (isPressed) {
            // Cleared before raised is invoked, so that this handler and Check cannot both raise
            // the same press.
            isPressed = false;
            SetLook(false);
            raised.Invoke();
        }
        e.StopPropagation();
    });
    auto end = [this](UIEvent& e) {
        if (isPressed) {
            isPressed = false;
            SetLook(false);
        }
        e.StopPropagation();
    };
    RegisterCallback("pointercancel", end);
    RegisterCallback("pointerleave", end);
    ScheduleEvery(0, 16, [this] { Check(); });
}

void LongPressButton::SetLook(bool down) {
    EnableInClassList("pressed", down);
    EnableInClassList("normal", !down);
}

void LongPressButton::Check() {
    if (!isPressed) return;
    if (Now() - pressStartTime >= pressDuration && Screen::TouchCount() == 1 && !longPressCallbacked) {
        // Set before the event goes out and reset only by the next pointerdown, which limits
        // longPressed to one per press.
        longPressCallbacked = true;
        char buf[64];
        std::snprintf(buf, sizeof buf, "Long press event:%p", static_cast<void*>(this));
        platform::Log::Info(buf);
        longPressed.Invoke();
    }
    // Covers a touch that ended without a pointerup reaching this button.
    if (Screen::TouchCount() == 0) {
        isPressed = false;
        SetLook(false);
        raised.Invoke();
    }
}

void LongPressButton::Register() {
    VisualTreeAsset::RegisterKind("LongPressButton", [] { return std::make_shared<LongPressButton>(); });
}

} // namespace parlivo::ui

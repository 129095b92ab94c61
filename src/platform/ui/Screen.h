#pragma once
#include <string>

#include "platform/engine/Event.h"
#include "platform/ui/Element.h"

namespace parlivo::platform::ui {

// The device screen as the page reports it (or a test sets it): size in pixels, the safe
// area (origin bottom-left, as phones report it), the touches currently down and the
// system language. Main thread only.
class Screen {
public:
    static float Width();
    static float Height();
    static Rect SafeArea();
    static int TouchCount();
    static const std::string& SystemLanguage(); // BCP 47 tag from the page ("zh-CN"); empty when unknown
    static bool Known();                        // a page (or a test) has reported the screen

    static void Set(float width, float height, Rect safeArea);
    static void SetTouchCount(int count);
    static void SetSystemLanguage(std::string tag);
    // Back to the default phone screen (1080 x 2340, all safe) with nothing reported.
    static void Reset();

    // Raised after Set.
    static Event<>& Changed();
};

} // namespace parlivo::platform::ui

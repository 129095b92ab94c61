#pragma once
#include <cstdio>
#include <string>

#include "platform/ui/Element.h"

namespace parlivo::ui {

// Shared element helpers of the screens and the UI manager.
struct ElementExt {
    // Display flex or none.
    static void SetVisible(platform::ui::Element* element, bool visible) {
        if (element) element->SetDisplay(visible);
    }
    // True when the resolved display is flex.
    static bool IsVisible(const platform::ui::Element* element) { return element && element->ResolvedDisplayed(); }
    // A length in reference units as a style value: "26px", "2.5px".
    static std::string Px(float v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%gpx", static_cast<double>(v));
        return buf;
    }
};

} // namespace parlivo::ui

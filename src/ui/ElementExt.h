#pragma once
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
};

} // namespace parlivo::ui

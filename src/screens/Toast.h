#pragma once
#include <string>

namespace parlivo::screens {

// The one way a screen shows a toast: on the scene on top, where every screen draws its
// overlays. The text is shown as given; callers localise it.
struct Toast {
    static void Show(const std::string& text);
};

} // namespace parlivo::screens

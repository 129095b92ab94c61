#pragma once
#include "platform/engine/Component.h"
#include "platform/ui/Document.h"

namespace parlivo::ui {

// The scene's UI document as a component: it owns the element tree the UI manager drives.
class UIDocument : public platform::engine::Component {
public:
    platform::ui::Document& Document() { return _document; }
    platform::ui::Element& rootVisualElement() { return _document.Root(); }

private:
    platform::ui::Document _document;
};

} // namespace parlivo::ui

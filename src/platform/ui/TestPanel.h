#pragma once
#include <string>

#include "platform/ui/Document.h"
#include "platform/ui/PageMessage.h"

namespace parlivo::platform::ui {

// Stands in for the page in tests and headless runs: sets the screen and geometry and fires
// input through the same path the page's messages take (PageInput).
class TestPanel {
public:
    explicit TestPanel(Document& doc) : _doc(doc) {}

    void SetScreen(float width, float height, Rect safeArea, const std::string& language = "");
    void SetGeometry(Element* e, Rect rect);
    // Gives every element of the document a measured geometry: the root gets rect, each
    // element its parent's rectangle, displayed unless it or an ancestor has display none.
    void LayoutAll(Rect rect);

    void Click(Element* e, int touches = 0);
    void PointerDown(Element* e, int touches = 1);
    void PointerUp(Element* e, int touches = 0);
    void PointerCancel(Element* e, int touches = 0);
    void PointerLeave(Element* e, int touches = 1);
    void PointerMove(Element* e, float x, float y, int touches = 1);
    void SetTouches(int touches);
    void ChangeValue(Element* e, const std::string& value);
    void ScrollStopped(Element* e);
    void Visibility(bool hidden);

    // The reason of the last refused input (unknown element); empty when it was applied.
    const std::string& LastError() const { return _error; }

private:
    void Pointer(Element* e, const char* type, int touches, float x = 0, float y = 0);
    void Send(const PageMessage& m);
    Document& _doc;
    std::string _error;
};

} // namespace parlivo::platform::ui

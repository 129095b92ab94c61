/*
 * Drives the UI without a browser by building the messages a page would send and applying them
 * through PageInput. Each public call fills one PageMessage and passes it to Send, which applies
 * it at once and overwrites the kept error text with the new outcome. Elements are named by id in
 * the message, not by pointer.
 */
#include "platform/ui/TestPanel.h"

#include "platform/ui/PageInput.h"

namespace parlivo::platform::ui {

void TestPanel::Send(const PageMessage& m) {
    _error = PageInput::Apply(m).ErrorText();
}

void TestPanel::SetScreen(float width, float height, Rect safe, const std::string& language) {
    PageMessage m;
    m.type = PageMessage::Type::Hello;
    m.screenWidth = width;
    m.screenHeight = height;
    m.safeLeft = safe.x;
    m.safeBottom = safe.y;
    // The message carries an inset for each edge, while safe is a rectangle, so right and top are
    // what remains: with width 1080, safe.x 30 and safe.width 1000, the right inset is 50.
    m.safeRight = width - safe.x - safe.width;
    m.safeTop = height - safe.y - safe.height;
    m.language = language;
    Send(m);
}

void TestPanel::SetGeometry(Element* e, Rect rect) {
    if (!e) return;
    PageMessage m;
    m.type = PageMessage::Type::Geometry;
    // Starting from the current layout keeps the fields that are not set below.
    Geometry g = e->Layout();
    g.layout = rect;
    g.displayed = !e->DisplayIsNone();
    g.known = true;
    m.geometry.emplace_back(e->Id(), g);
    Send(m);
}

void TestPanel::LayoutAll(Rect rect) {
    PageMessage m;
    m.type = PageMessage::Type::Geometry;
    // A std::function, so that the lambda can call itself. shown is passed by value: a hidden
    // element hides its subtree but not its siblings.
    std::function<void(Element*, bool)> visit = [&](Element* e, bool shown) {
        shown = shown && !e->DisplayIsNone();
        Geometry g = e->Layout();
        g.layout = rect;
        g.displayed = shown;
        g.known = true;
        m.geometry.emplace_back(e->Id(), g);
        for (auto& c : e->Children()) visit(c.get(), shown);
    };
    visit(&_doc.Root(), true);
    Send(m);
}

void TestPanel::Pointer(Element* e, const char* type, int touches, float x, float y) {
    PageMessage m;
    m.type = PageMessage::Type::Input;
    // A null element goes out as id 0 rather than being skipped, so PageInput still decides on it.
    m.id = e ? e->Id() : 0;
    m.event = type;
    m.touches = touches;
    m.x = x;
    m.y = y;
    Send(m);
}

void TestPanel::Click(Element* e, int touches) { Pointer(e, "click", touches); }
void TestPanel::PointerDown(Element* e, int touches) { Pointer(e, "pointerdown", touches); }
void TestPanel::PointerUp(Element* e, int touches) { Pointer(e, "pointerup", touches); }
void TestPanel::PointerCancel(Element* e, int touches) { Pointer(e, "pointercancel", touches); }
void TestPanel::PointerLeave(Element* e, int touches) { Pointer(e, "pointerleave", touches); }
void TestPanel::PointerMove(Element* e, float x, float y, int touches) { Pointer(e, "pointermove", touches, x, y); }

void TestPanel::SetTouches(int touches) {
    PageMessage m;
    m.type = PageMessage::Type::Touches;
    m.touches = touches;
    Send(m);
}

void TestPanel::ChangeValue(Element* e, const std::string& value) {
    PageMessage m;
    m.type = PageMessage::Type::Value;
    m.id = e ? e->Id() : 0;
    m.value = value;
    Send(m);
}

void TestPanel::ScrollStopped(Element* e) {
    PageMessage m;
    m.type = PageMessage::Type::ScrollEnd;
    m.id = e ? e->Id() : 0;
    Send(m);
}

void TestPanel::Visibility(bool hidden) {
    PageMessage m;
    m.type = PageMessage::Type::Visibility;
    m.hidden = hidden;
    Send(m);
}

} // namespace parlivo::platform::ui

/*
 * Carries a parsed page message into the screen state, the live documents and the player. Element
 * messages name their target by id alone, so the documents are searched for it first. A miss is an
 * Invalid error for input, value and scroll messages, while geometry skips that entry and applies
 * the rest. Nothing is kept here between calls.
 */
#include "platform/ui/PageInput.h"

#include "platform/engine/Player.h"
#include "platform/ui/Document.h"
#include "platform/ui/Screen.h"

namespace parlivo::platform::ui {

// The first live document that knows the id wins, so ids have to be unique across documents, not
// just within one.
Document* PageInput::FindDocument(std::uint64_t elementId) {
    for (auto* doc : Document::All()) {
        if (doc->Find(elementId)) return doc;
    }
    return nullptr;
}

Element* PageInput::FindElement(std::uint64_t id) {
    auto* doc = FindDocument(id);
    return doc ? doc->Find(id) : nullptr;
}

Result<void> PageInput::Apply(const PageMessage& m) {
    using T = PageMessage::Type;
    switch (m.type) {
    case T::Hello: {
        float w = m.screenWidth, h = m.screenHeight;
        // The rectangle starts at the left and bottom insets, so y counts up from the bottom edge:
        // 1000 x 800 with top 40 and bottom 20 gives {0, 20, 1000, 740}. Insets larger than the
        // screen still leave a size of 1.
        Rect safe{m.safeLeft, m.safeBottom, std::max(1.0f, w - m.safeLeft - m.safeRight), std::max(1.0f, h - m.safeTop - m.safeBottom)};
        if (!m.language.empty()) Screen::SetSystemLanguage(m.language);
        Screen::Set(w, h, safe);
        return {};
    }
    case T::Input: {
        auto* doc = FindDocument(m.id);
        if (!doc) {
            return Error{ErrorKind::Invalid, "input for unknown element " + std::to_string(m.id)};
        }
        // Set before the dispatch, so that handlers reading the count from Screen see the one that
        // belongs to this event.
        Screen::SetTouchCount(m.touches);
        UIEvent e;
        e.type = m.event;
        e.bubbles = m.event != "pointerleave" && m.event != "pointerenter";
        e.x = m.x;
        e.y = m.y;
        e.dx = m.dx;
        e.dy = m.dy;
        e.touchCount = m.touches;
        e.pointerId = m.pointerId;
        doc->Dispatch(doc->Find(m.id), e);
        return {};
    }
    case T::Value: {
        auto* el = FindElement(m.id);
        if (!el || !(el->Kind() == ElementKind::TextField || el->Kind() == ElementKind::Toggle || el->Kind() == ElementKind::Slider)) {
            return Error{ErrorKind::Invalid, "value for unknown or read-only element " + std::to_string(m.id)};
        }
        // A value for a disabled element is dropped but reported as success.
        if (!el->EnabledInHierarchy()) return {};
        el->SetValueFromPage(m.value, m.seq);
        return {};
    }
    case T::Geometry:
        for (auto& [id, g] : m.geometry) {
            // Elements removed since the page measured them are expected; skip them.
            if (auto* doc = FindDocument(id)) doc->ApplyGeometry(doc->Find(id), g);
        }
        return {};
    case T::Scroll: {
        // The cast yields null for a null pointer too, so an unknown id and an element of another
        // kind end in the same error.
        auto* sv = dynamic_cast<ScrollView*>(FindElement(m.id));
        if (!sv) {
            return Error{ErrorKind::Invalid, "scroll for unknown scroll view " + std::to_string(m.id)};
        }
        sv->UpdateOffsetFromPage(m.x, m.y);
        return {};
    }
    case T::ScrollEnd: {
        auto* doc = FindDocument(m.id);
        auto* sv = doc ? dynamic_cast<ScrollView*>(doc->Find(m.id)) : nullptr;
        if (!sv) {
            return Error{ErrorKind::Invalid, "scroll end for unknown scroll view " + std::to_string(m.id)};
        }
        UIEvent e;
        e.type = "scrollstopped";
        e.bubbles = false;
        doc->Dispatch(sv, e);
        return {};
    }
    case T::Visibility:
        if (auto* p = engine::Player::Current()) p->NotifyPause(m.hidden);
        return {};
    case T::Touches:
        Screen::SetTouchCount(m.touches);
        return {};
    case T::Applied:
    case T::Device:
        return {}; // handled by the host
    }
    return {};
}

} // namespace parlivo::platform::ui

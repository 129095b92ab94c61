/*
 * Implements the elements of a UI tree: classes, styles, text and value, plus callbacks, timed
 * steps and child lists. Property setters such as SetStyle compare first and, when something
 * differs and the element is attached, ask the document to journal the change. A parent owns its
 * children through shared pointers, while the links to parent and document are plain pointers that
 * Insert, Remove, AttachTo and DetachFrom must keep in step. Value changes raise an event that the
 * document dispatches, and the kinds near the end add page events and default actions. Queries
 * walk the tree depth first.
 */
#include "platform/ui/Element.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "platform/store/Resources.h"
#include "platform/ui/Document.h"

namespace parlivo::platform::ui {
namespace {
// Ids are unique across all documents in the process and start at 1, which leaves 0 free to mean
// no next sibling in move and create operations.
std::atomic<std::uint64_t> g_nextId{1};

// %g keeps six significant digits and drops trailing zeros: 12 gives 12 and 0.33333334 gives
// 0.333333. SetStyle compares this text, so a smaller difference records nothing.
std::string FormatNumber(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    return buf;
}
} // namespace

const char* KindName(ElementKind kind) {
    switch (kind) {
    case ElementKind::VisualElement: return "VisualElement";
    case ElementKind::Label: return "Label";
    case ElementKind::Button: return "Button";
    case ElementKind::TextField: return "TextField";
    case ElementKind::Toggle: return "Toggle";
    case ElementKind::Slider: return "Slider";
    case ElementKind::ScrollView: return "ScrollView";
    case ElementKind::Image: return "Image";
    case ElementKind::LongPressButton: return "LongPressButton";
    case ElementKind::TemplateContainer: return "TemplateContainer";
    }
    return "VisualElement";
}

const char* ScrollAlignName(ScrollAlign align) {
    switch (align) {
    case ScrollAlign::Start: return "start";
    case ScrollAlign::Center: return "center";
    case ScrollAlign::End: return "end";
    case ScrollAlign::Nearest: return "nearest";
    }
    return "nearest";
}

std::string Color::Css() const {
    // Colour channels are clamped and scaled to 0..255, while alpha stays in 0..1: (1, 0.5, 0,
    // 0.5) gives rgba(255,128,0,0.5).
    auto c = [](float v) { return static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
    char buf[64];
    std::snprintf(buf, sizeof buf, "rgba(%d,%d,%d,%g)", c(r), c(g), c(b), static_cast<double>(std::clamp(a, 0.0f, 1.0f)));
    return buf;
}

Element::Element(ElementKind kind) : _id(g_nextId++), _kind(kind) {}

Element::~Element() = default;

void Element::Journal(const char* op) {
    if (_document) _document->RecordOp(*this, op);
}

void Element::SetName(std::string name) {
    if (_name == name) return;
    _name = std::move(name);
    if (_document) _document->RecordOp(*this, "attr", "name");
}

void Element::AddToClassList(const std::string& cls) {
    if (cls.empty() || ClassListContains(cls)) return;
    _classes.push_back(cls);
    Journal("class");
}

void Element::RemoveFromClassList(const std::string& cls) {
    auto it = std::find(_classes.begin(), _classes.end(), cls);
    if (it == _classes.end()) return;
    _classes.erase(it);
    Journal("class");
}

bool Element::ClassListContains(const std::string& cls) const {
    return std::find(_classes.begin(), _classes.end(), cls) != _classes.end();
}

void Element::EnableInClassList(const std::string& cls, bool enable) {
    if (enable) AddToClassList(cls);
    else RemoveFromClassList(cls);
}

void Element::ClearClassList() {
    if (_classes.empty()) return;
    _classes.clear();
    Journal("class");
}

void Element::SetStyle(const std::string& property, const std::string& value) {
    auto it = _style.find(property);
    if (it != _style.end() && it->second == value) return;
    _style[property] = value;
    if (_document) _document->RecordOp(*this, "style", property);
}

void Element::ClearStyle(const std::string& property) {
    if (_style.erase(property) == 0) return;
    if (_document) _document->RecordOp(*this, "style", property);
}

std::optional<std::string> Element::GetStyle(const std::string& property) const {
    auto it = _style.find(property);
    if (it == _style.end()) return std::nullopt;
    return it->second;
}

// Looks only at the inline style, so an element hidden by a class rule counts as shown here and
// when the document decides which changes to hold back.
bool Element::DisplayIsNone() const {
    auto d = GetStyle("display");
    return d && *d == "none";
}

void Element::SetOpacity(float value) { SetStyle("opacity", FormatNumber(value)); }

float Element::Opacity() const {
    auto v = GetStyle("opacity");
    if (!v) return 1;
    try {
        return std::stof(*v);
    } catch (...) {
        return 1;
    }
}

void Element::SetRotate(float degrees) { SetStyle("rotate", FormatNumber(degrees) + "deg"); }

float Element::Rotate() const {
    auto v = GetStyle("rotate");
    if (!v) return 0;
    try {
        // stof stops at the first character that is not part of the number, so 45deg gives 45.
        return std::stof(*v);
    } catch (...) {
        return 0;
    }
}

void Element::SetBorderWidths(float left, float right, float top, float bottom) {
    SetStyle("border-left-width", FormatNumber(left) + "px");
    SetStyle("border-right-width", FormatNumber(right) + "px");
    SetStyle("border-top-width", FormatNumber(top) + "px");
    SetStyle("border-bottom-width", FormatNumber(bottom) + "px");
    // CSS borders have style none by default, and a width alone would draw nothing.
    SetStyle("border-style", "solid");
}

void Element::SetBorderColor(const Color& color) { SetStyle("border-color", color.Css()); }

bool Element::SetBackgroundImage(const std::string& resourcePath) {
    auto file = store::Resources::Find(resourcePath);
    if (!file) return false;
    // The URL path is relative to the resource root, with forward slashes on every platform: a
    // file UI/icon.png under the root becomes /assets/UI/icon.png.
    auto rel = file->lexically_relative(store::Resources::Root()).generic_string();
    _backgroundImage = resourcePath;
    SetStyle("background-image", "url(\"/assets/" + rel + "\")");
    return true;
}

bool Element::HasBackgroundImage() const { return !_backgroundImage.empty() || _style.count("background-image") || _geometry.hasBackgroundImage; }

void Element::SetText(std::string text) {
    if (_text == text) return;
    _text = std::move(text);
    Journal("text");
}

void Element::SetValueWithoutNotify(std::string value) {
    if (_value == value) return;
    _value = std::move(value);
    Journal("value");
}

// The value came from the page, so no value operation is recorded for it. The sequence number is
// stored even when the value is unchanged, and goes back as seen in the next value operation.
void Element::SetValueFromPage(std::string value, std::uint64_t seq) {
    _pageValueSeq = seq;
    if (_value == value) return;
    UIEvent e;
    e.type = "change";
    e.previousValue = _value;
    e.value = value;
    _value = std::move(value);
    DispatchChange(e);
}

void Element::SetValue(std::string value) {
    if (_value == value) return;
    UIEvent e;
    e.type = "change";
    e.previousValue = _value;
    e.value = value;
    // Stored and journaled before the event, so handlers read the new value. A handler that sets
    // the same value again stops at the comparison above.
    SetValueWithoutNotify(std::move(value));
    DispatchChange(e);
}

void Element::DispatchChange(UIEvent& e) {
    // A handler may drop the last reference to this element. The element must be owned by a
    // shared_ptr, otherwise shared_from_this throws.
    auto keep = shared_from_this();
    if (_document) _document->Dispatch(this, e);
    else {
        // Detached: only the element itself and its ancestors hear it.
        std::vector<Element*> path;
        for (Element* p = this; p; p = p->_parent) path.push_back(p);
        std::reverse(path.begin(), path.end());
        e.target = this;
        for (auto* p : path) {
            e.currentTarget = p;
            e.phase = p == this ? EventPhase::AtTarget : EventPhase::BubbleUp;
            auto copy = p->_callbacks;
            for (auto& cb : copy) {
                if (cb.type == "change") cb.cb(e);
            }
        }
    }
}

bool Element::EnabledInHierarchy() const {
    for (const Element* p = this; p; p = p->_parent) {
        if (!p->_enabled) return false;
    }
    return true;
}

void Element::SetEnabled(bool enabled) {
    if (_enabled == enabled) return;
    _enabled = enabled;
    if (_document) _document->RecordOp(*this, "attr", "enabled");
}

void Element::SetViewDataKey(std::string key) { _viewDataKey = std::move(key); }

void Element::SetAttribute(const std::string& key, const std::string& value) {
    auto it = _attributes.find(key);
    if (it != _attributes.end() && it->second == value) return;
    _attributes[key] = value;
    if (_document) _document->RecordOp(*this, "attr", "data-" + key);
}

std::optional<std::string> Element::GetAttribute(const std::string& key) const {
    auto it = _attributes.find(key);
    if (it == _attributes.end()) return std::nullopt;
    return it->second;
}

int Element::IndexOf(const Element* child) const {
    for (std::size_t i = 0; i < _children.size(); ++i) {
        if (_children[i].get() == child) return static_cast<int>(i);
    }
    return -1;
}

void Element::Add(std::shared_ptr<Element> child) { Insert(_children.size(), std::move(child)); }

// Takes the child out of its old parent first. Within one document this is journaled as a move;
// otherwise the old document gets a remove and the new one a create. A null child is ignored.
void Element::Insert(std::size_t index, std::shared_ptr<Element> child) {
    if (!child) return;
    for (Element* p = this; p; p = p->_parent) {
        if (p == child.get()) return; // an element cannot hold its own ancestor
    }
    Document* oldDoc = child->_document;
    if (Element* old = child->_parent) {
        int oldIndex = old->IndexOf(child.get());
        // Taking out an earlier sibling shifts the rest down by one. With children A, B, C,
        // Insert(2, A) lowers the index to 1 and gives B, A, C, so A still lands in front of C.
        if (old == this && oldIndex >= 0 && static_cast<std::size_t>(oldIndex) < index) --index;
        old->_children.erase(old->_children.begin() + oldIndex);
        child->_parent = nullptr;
    }
    index = std::min(index, _children.size());
    _children.insert(_children.begin() + static_cast<std::ptrdiff_t>(index), child);
    child->_parent = this;
    Element* before = index + 1 < _children.size() ? _children[index + 1].get() : nullptr;
    if (oldDoc && oldDoc == _document) {
        // A move keeps the element registered, so its scheduled steps run on with their times
        // unchanged.
        oldDoc->RecordStructural({{"op", "move"}, {"id", child->_id}, {"parent", _id}, {"before", before ? before->_id : 0}});
        return;
    }
    if (oldDoc) {
        oldDoc->RecordStructural({{"op", "remove"}, {"id", child->_id}});
        child->DetachFrom(oldDoc);
    }
    if (_document) {
        child->AttachTo(_document);
        _document->RecordStructural(
            {{"op", "create"}, {"parent", _id}, {"before", before ? before->_id : 0}, {"node", Document::Serialize(*child)}});
    }
}

void Element::Remove(Element* child) {
    int index = IndexOf(child);
    if (index < 0) return;
    // The list may hold the last reference; without this copy the erase could destroy the child
    // while it is still needed below.
    auto keep = _children[index];
    _children.erase(_children.begin() + index);
    keep->_parent = nullptr;
    if (_document) {
        _document->RecordStructural({{"op", "remove"}, {"id", keep->_id}});
        keep->DetachFrom(_document);
    }
}

std::shared_ptr<Element> Element::RemoveFromHierarchy() {
    auto self = shared_from_this();
    if (_parent) _parent->Remove(this);
    return self;
}

void Element::Clear() {
    while (!_children.empty()) Remove(_children.back().get());
}

// Registers the parent before its children and restarts scheduled steps from their delay: a delay
// of 2 s attached at time 10 is due at 12, whatever had elapsed before a detach.
void Element::AttachTo(Document* doc) {
    _document = doc;
    doc->Register(this);
    double now = doc->Now();
    for (auto& s : _scheduled) s.due = now + s.delay;
    for (auto& c : _children) c->AttachTo(doc);
}

void Element::DetachFrom(Document* doc) {
    for (auto& c : _children) c->DetachFrom(doc);
    doc->Unregister(this);
    // -1 means not running. The entries stay, and AttachTo starts them again.
    for (auto& s : _scheduled) s.due = -1;
    _document = nullptr;
}

// A listen operation goes out only for the first callback of a type, since a second one does not
// change the set of types.
Element::CallbackId Element::RegisterCallback(const std::string& type, Callback cb, bool trickleDown) {
    CallbackId id = _nextCallback++;
    bool had = HasCallbacks(type);
    _callbacks.push_back({id, type, std::move(cb), trickleDown});
    if (!had) ListenersChanged();
    return id;
}

void Element::UnregisterCallback(CallbackId id) {
    auto it = std::find_if(_callbacks.begin(), _callbacks.end(), [id](auto& c) { return c.id == id; });
    if (it == _callbacks.end()) return;
    std::string type = it->type;
    _callbacks.erase(it);
    if (!HasCallbacks(type)) ListenersChanged();
}

bool Element::HasCallbacks(const std::string& type) const {
    return std::any_of(_callbacks.begin(), _callbacks.end(), [&](auto& c) { return c.type == type; });
}

std::vector<std::string> Element::ListenedTypes() const {
    std::vector<std::string> types;
    for (auto& c : _callbacks) {
        if (c.type == "geometrychanged" || c.type == "change") continue; // never sent by the page for these
        if (std::find(types.begin(), types.end(), c.type) == types.end()) types.push_back(c.type);
    }
    return types;
}

void Element::ListenersChanged() {
    if (_document) _document->RecordOp(*this, "listen");
}

Element::ScheduleId Element::ScheduleOnce(double delayMs, std::function<void()> action) {
    return ScheduleEvery(delayMs, 0, std::move(action));
}

// Takes milliseconds and stores seconds. Negative values count as 0, and an interval of 0 means
// run once. ScheduleEvery(250, 500) at time 10 is due at 10.25, then at 10.75. On a detached
// element due stays -1 until AttachTo sets it.
Element::ScheduleId Element::ScheduleEvery(double delayMs, double intervalMs, std::function<void()> action) {
    ScheduleId id = _nextSchedule++;
    ScheduledEntry entry{id, std::max(0.0, delayMs) / 1000.0, std::max(0.0, intervalMs) / 1000.0, -1, std::move(action)};
    if (_document) {
        entry.due = _document->Now() + entry.delay;
        if (_scheduled.empty()) _document->_scheduledElements.push_back(this);
    }
    _scheduled.push_back(std::move(entry));
    return id;
}

void Element::Unschedule(ScheduleId id) {
    std::erase_if(_scheduled, [id](auto& s) { return s.id == id; });
}

// Once geometry has arrived, it wins over the inline style, so a display change shows here only
// after the next ApplyGeometry. Before that only the element's own inline display counts, not that
// of its ancestors.
bool Element::ResolvedDisplayed() const {
    if (_geometry.known) return _geometry.displayed;
    return !DisplayIsNone();
}

// --- kinds ---------------------------------------------------------------------------------

std::vector<std::string> Button::ListenedTypes() const {
    // click is listed even without a registered callback, because a press reaches _clicked through
    // HandleDefault and not through _callbacks.
    auto types = Element::ListenedTypes();
    if (std::find(types.begin(), types.end(), "click") == types.end()) types.push_back("click");
    return types;
}

void Button::HandleDefault(UIEvent& e) {
    if (e.type != "click") return;
    // Taken even when the button is disabled, so that the click does not go on to press a button
    // further up. A handler may have disabled this one during the dispatch, hence the check below.
    e.defaultHandled = true;
    if (EnabledInHierarchy()) _clicked.Invoke();
}

std::vector<std::string> TextField::ListenedTypes() const {
    auto types = Element::ListenedTypes();
    types.push_back("input");
    return types;
}

std::vector<std::string> Toggle::ListenedTypes() const {
    auto types = Element::ListenedTypes();
    types.push_back("input");
    return types;
}

std::vector<std::string> Slider::ListenedTypes() const {
    auto types = Element::ListenedTypes();
    types.push_back("input");
    return types;
}

std::vector<std::string> ScrollView::ListenedTypes() const {
    auto types = Element::ListenedTypes();
    types.push_back("scroll");
    return types;
}

void ScrollView::SetScrollOffset(float x, float y) {
    _scrollX = x;
    _scrollY = y;
    if (auto* doc = GetDocument()) doc->RecordScroll(*this, {{"op", "scroll"}, {"id", Id()}, {"x", x}, {"y", y}, {"duration", 0}});
}

void ScrollView::AnimateScrollTo(float x, float y, double durationMs, const std::string& ease) {
    // The stored offset jumps to the destination at once, so it can be ahead of the page while the
    // animation runs.
    _scrollX = x;
    _scrollY = y;
    if (auto* doc = GetDocument())
        doc->RecordScroll(*this, {{"op", "scroll"}, {"id", Id()}, {"x", x}, {"y", y}, {"duration", durationMs}, {"ease", ease}});
}

// Leaves the stored offset alone, since the final position depends on the page's layout.
// Operations keep their order, so a child created earlier in the same batch comes before the
// scroll that names it.
void ScrollView::ScrollTo(Element* child, ScrollAlign alignX, ScrollAlign alignY, double durationMs, const std::string& ease) {
    if (!child) return;
    if (auto* doc = GetDocument()) {
        doc->RecordScroll(*this, {{"op", "scrollToChild"},
                                  {"id", Id()},
                                  {"child", child->Id()},
                                  {"alignX", ScrollAlignName(alignX)},
                                  {"alignY", ScrollAlignName(alignY)},
                                  {"duration", durationMs},
                                  {"ease", ease}});
    }
}

void ScrollView::SetReversed(bool reversed) {
    if (_reversed == reversed) return;
    _reversed = reversed;
    if (auto* doc = GetDocument()) doc->RecordOp(*this, "attr", "reversed");
}

// --- queries -------------------------------------------------------------------------------

bool Matches(const Element& e, const ElementQuery& q) {
    // Empty fields of the query match everything, and an element must have all the listed classes.
    if (!q.name.empty() && e.Name() != q.name) return false;
    if (q.kind && e.Kind() != *q.kind) return false;
    for (auto& c : q.classes) {
        if (!c.empty() && !e.ClassListContains(c)) return false;
    }
    return true;
}

// Visits parents before children. Returning false skips the children of that element but not its
// siblings. The copy is taken after the visit, so children added by that visit are walked too, and
// it keeps removed ones alive.
void Walk(Element* root, const std::function<bool(Element*)>& visit) {
    if (!root) return;
    if (!visit(root)) return;
    // Copy: a visitor may change the children.
    auto children = root->Children();
    for (auto& c : children) Walk(c.get(), visit);
}

Element* QueryFirst(Element* root, const ElementQuery& q) {
    Element* found = nullptr;
    Walk(root, [&](Element* e) {
        // Returning false does not stop siblings from being visited, so this check turns away the
        // rest after a match.
        if (found) return false;
        if (Matches(*e, q)) found = e;
        return !found;
    });
    return found;
}

std::vector<Element*> QueryAll(Element* root, const ElementQuery& q) {
    std::vector<Element*> out;
    Walk(root, [&](Element* e) {
        if (Matches(*e, q)) out.push_back(e);
        return true;
    });
    return out;
}

} // namespace parlivo::platform::ui

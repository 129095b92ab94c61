#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/Event.h"
#include "platform/ui/UIEvent.h"

namespace parlivo::platform::ui {

class Document;

enum class ElementKind { VisualElement, Label, Button, TextField, Toggle, Slider, ScrollView, Image, LongPressButton, TemplateContainer };

// The kind's name on the wire and as a layout tag ("Label", "Button", ...).
const char* KindName(ElementKind kind);

struct Rect {
    float x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// What the page measured for an element after the last applied batch (reference units).
struct Geometry {
    Rect layout;
    float contentWidth = 0, contentHeight = 0;
    float scrollX = 0, scrollY = 0;
    float rotation = 0;     // computed rotation in degrees
    bool displayed = true;  // computed display is not none
    bool hasBackgroundImage = false;
    bool known = false;     // a report has arrived
};

struct Color {
    float r = 0, g = 0, b = 0, a = 1;
    std::string Css() const;
};

// One element of the tree. The tree owns its children; elements are shared so that an
// element removed by a handler (a view closing itself from its own button) stays valid
// until the dispatch that reached it has finished.
class Element : public std::enable_shared_from_this<Element> {
public:
    explicit Element(ElementKind kind = ElementKind::VisualElement);
    virtual ~Element();
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;

    // Process-wide unique id; the page addresses elements by it.
    std::uint64_t Id() const { return _id; }
    ElementKind Kind() const { return _kind; }
    // The tag sent to the page; custom kinds keep their own tag (e.g. "LongPressButton").
    virtual std::string Tag() const { return KindName(_kind); }

    const std::string& Name() const { return _name; }
    void SetName(std::string name);

    // Style classes, in order.
    const std::vector<std::string>& Classes() const { return _classes; }
    void AddToClassList(const std::string& cls);
    void RemoveFromClassList(const std::string& cls);
    bool ClassListContains(const std::string& cls) const;
    void EnableInClassList(const std::string& cls, bool enable);
    void ClearClassList();

    // Inline style: CSS property names and values ("display" -> "none", "width" -> "100%").
    const std::map<std::string, std::string>& Style() const { return _style; }
    void SetStyle(const std::string& property, const std::string& value);
    void ClearStyle(const std::string& property);
    std::optional<std::string> GetStyle(const std::string& property) const;
    // Typed helpers over the inline style.
    void SetDisplay(bool flex) { SetStyle("display", flex ? "flex" : "none"); }
    bool DisplayIsNone() const;
    void SetOpacity(float value);
    float Opacity() const; // 1 when not set
    void SetRotate(float degrees);
    float Rotate() const;
    void SetBorderWidths(float left, float right, float top, float bottom);
    void SetBorderColor(const Color& color);
    // An image resource path ("Images/icon_copy"); false when no image file matches it.
    bool SetBackgroundImage(const std::string& resourcePath);
    const std::string& BackgroundImagePath() const { return _backgroundImage; }
    bool HasBackgroundImage() const;

    const std::string& Text() const { return _text; }
    void SetText(std::string text);
    const std::string& Value() const { return _value; }
    // Sets the value and raises a "change" event when it differs.
    void SetValue(std::string value);
    void SetValueWithoutNotify(std::string value);
    // A value the user typed on the page, which shows it already: raises "change" like
    // SetValue but sends the page nothing back unless a handler changes the value again.
    // seq is the page's count of the value messages it has sent; the value ops the app
    // sends carry the last one it had seen, so that the page never lets an app update
    // made before newer typing overwrite it.
    void SetValueFromPage(std::string value, std::uint64_t seq);
    std::uint64_t PageValueSeq() const { return _pageValueSeq; }

    bool EnabledSelf() const { return _enabled; }
    bool EnabledInHierarchy() const;
    void SetEnabled(bool enabled);

    const std::string& ViewDataKey() const { return _viewDataKey; }
    void SetViewDataKey(std::string key);

    // Free attributes sent to the page as data-* (placeholder, multiline, ...).
    void SetAttribute(const std::string& key, const std::string& value);
    std::optional<std::string> GetAttribute(const std::string& key) const;
    const std::map<std::string, std::string>& Attributes() const { return _attributes; }

    // Children.
    Element* Parent() const { return _parent; }
    std::size_t ChildCount() const { return _children.size(); }
    Element* ChildAt(std::size_t index) const { return index < _children.size() ? _children[index].get() : nullptr; }
    const std::vector<std::shared_ptr<Element>>& Children() const { return _children; }
    int IndexOf(const Element* child) const;
    void Add(std::shared_ptr<Element> child);
    void Insert(std::size_t index, std::shared_ptr<Element> child);
    void Remove(Element* child);
    // Detaches this element from its parent; the returned pointer keeps it alive.
    std::shared_ptr<Element> RemoveFromHierarchy();
    void Clear();
    Document* GetDocument() const { return _document; }
    std::shared_ptr<Element> Shared() { return shared_from_this(); }

    // Events.
    using Callback = std::function<void(UIEvent&)>;
    using CallbackId = std::uint64_t;
    CallbackId RegisterCallback(const std::string& type, Callback cb, bool trickleDown = false);
    void UnregisterCallback(CallbackId id);
    bool HasCallbacks(const std::string& type) const;
    std::size_t CallbackCount() const { return _callbacks.size(); }
    // Event types the page should report for this element.
    virtual std::vector<std::string> ListenedTypes() const;

    // Scheduler: runs only while the element is in a document, in the frame's element
    // scheduler step; the delay counts from the moment the element is attached.
    using ScheduleId = std::uint64_t;
    ScheduleId ScheduleOnce(double delayMs, std::function<void()> action);
    ScheduleId ScheduleEvery(double delayMs, double intervalMs, std::function<void()> action);
    void Unschedule(ScheduleId id);
    std::size_t ScheduledCount() const { return _scheduled.size(); }

    // Last measured geometry (from the page or a test panel).
    const Geometry& Layout() const { return _geometry; }
    // True when the resolved display is flex: measured when known, else the inline style.
    bool ResolvedDisplayed() const;

    // Default behaviour of the element kind after the event has travelled (a button's click).
    virtual void HandleDefault(UIEvent& e) {}

protected:
    // Sends an op about this element to the document's journal when attached.
    void Journal(const char* op);

private:
    void DispatchChange(UIEvent& e);
    friend class Document;
    struct CallbackEntry {
        CallbackId id;
        std::string type;
        Callback cb;
        bool trickleDown;
    };
    struct ScheduledEntry {
        ScheduleId id;
        double delay;     // seconds
        double interval;  // seconds; 0 for once
        double due = -1;  // frame time; -1 until attached
        std::function<void()> action;
    };

    void AttachTo(Document* doc);
    void DetachFrom(Document* doc);
    void ListenersChanged();

    std::uint64_t _id;
    ElementKind _kind;
    std::string _name;
    std::vector<std::string> _classes;
    std::map<std::string, std::string> _style;
    std::string _backgroundImage;
    std::string _text;
    std::string _value;
    std::uint64_t _pageValueSeq = 0;
    bool _enabled = true;
    std::string _viewDataKey;
    std::map<std::string, std::string> _attributes;
    Element* _parent = nullptr;
    std::vector<std::shared_ptr<Element>> _children;
    Document* _document = nullptr;
    std::vector<CallbackEntry> _callbacks;
    CallbackId _nextCallback = 1;
    std::vector<ScheduledEntry> _scheduled;
    ScheduleId _nextSchedule = 1;
    Geometry _geometry;
};

class Label : public Element {
public:
    Label() : Element(ElementKind::Label) {}
};

class Image : public Element {
public:
    Image() : Element(ElementKind::Image) {}
};

class TemplateContainer : public Element {
public:
    TemplateContainer() : Element(ElementKind::TemplateContainer) {}
};

// A button raises its click actions on a click that reaches it while it is enabled.
class Button : public Element {
public:
    Button() : Element(ElementKind::Button) {}
    explicit Button(ElementKind kind) : Element(kind) {}
    int AddClicked(std::function<void()> action) { return _clicked.Add(std::move(action)); }
    void RemoveClicked(int id) { _clicked.Remove(id); }
    std::size_t ClickedCount() const { return _clicked.Count(); }
    std::vector<std::string> ListenedTypes() const override;
    void HandleDefault(UIEvent& e) override;

private:
    Event<> _clicked;
};

class TextField : public Element {
public:
    TextField() : Element(ElementKind::TextField) {}
    std::vector<std::string> ListenedTypes() const override;
};

class Toggle : public Element {
public:
    Toggle() : Element(ElementKind::Toggle) {}
    bool IsOn() const { return Value() == "true"; }
    void SetOn(bool on) { SetValue(on ? "true" : "false"); }
    std::vector<std::string> ListenedTypes() const override;
};

class Slider : public Element {
public:
    Slider() : Element(ElementKind::Slider) {}
    std::vector<std::string> ListenedTypes() const override;
};

enum class ScrollAlign { Start, Center, End, Nearest };
const char* ScrollAlignName(ScrollAlign align);

// A scroll view: offset get/set, scroll to a child with per-axis alignment, animated
// scrolling, reversed direction and a scroll-stopped notice ("scrollstopped" event).
class ScrollView : public Element {
public:
    ScrollView() : Element(ElementKind::ScrollView) {}
    float ScrollX() const { return _scrollX; }
    float ScrollY() const { return _scrollY; }
    void SetScrollOffset(float x, float y);
    // Scrolls so that child is aligned on each axis; duration 0 jumps.
    void ScrollTo(Element* child, ScrollAlign alignX = ScrollAlign::Nearest, ScrollAlign alignY = ScrollAlign::Nearest,
                  double durationMs = 0, const std::string& ease = "ease-out");
    void AnimateScrollTo(float x, float y, double durationMs, const std::string& ease = "ease-out");
    bool Reversed() const { return _reversed; }
    void SetReversed(bool reversed);
    // The page reports offsets without echoing them back.
    void UpdateOffsetFromPage(float x, float y) {
        _scrollX = x;
        _scrollY = y;
    }
    std::vector<std::string> ListenedTypes() const override;

private:
    float _scrollX = 0, _scrollY = 0;
    bool _reversed = false;
};

// Typed lookup helpers over a subtree (the root included), in tree order.
struct ElementQuery {
    std::string name;                 // empty: any
    std::vector<std::string> classes; // all must be present
    std::optional<ElementKind> kind;
};
bool Matches(const Element& e, const ElementQuery& q);
Element* QueryFirst(Element* root, const ElementQuery& q);
std::vector<Element*> QueryAll(Element* root, const ElementQuery& q);
// Visits the subtree in tree order; returning false from visit skips the children.
void Walk(Element* root, const std::function<bool(Element*)>& visit);

template <typename T>
T* Q(Element* root, const std::string& name = "", std::vector<std::string> classes = {}) {
    if (!root) return nullptr;
    T* found = nullptr;
    Walk(root, [&](Element* e) {
        if (found) return false;
        if (auto* t = dynamic_cast<T*>(e); t && Matches(*e, ElementQuery{name, classes, std::nullopt})) found = t;
        return !found;
    });
    return found;
}

} // namespace parlivo::platform::ui

#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ui/Element.h"

namespace parlivo::platform::ui {

// One rendered UI document: a root element, the style sheets it uses, its reference
// resolution and drawing order. It keeps the element index the page addresses, runs the
// element schedulers and journals the changes of each frame for the UI host.
class Document {
public:
    Document();
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    Element& Root() { return *_root; }
    Element* Find(std::uint64_t id) const;
    std::size_t ElementCount() const { return _index.size(); }

    // Drawing order among documents; higher draws above.
    float SortOrder() const { return _sortOrder; }
    void SetSortOrder(float order);
    // The authored size the page scales to the window (720 x 1560 until a fitter sets it).
    int ReferenceWidth() const { return _refWidth; }
    int ReferenceHeight() const { return _refHeight; }
    void SetReferenceResolution(int width, int height);
    // True when the panel scales with the screen size (reference-resolution mode).
    bool ScalesWithScreen() const { return _scaleWithScreen; }
    void SetScalesWithScreen(bool on) { _scaleWithScreen = on; }

    // Style sheets by resource path ("USS/Common"); each is added once, in order.
    void AddStyleSheet(const std::string& resourcePath);
    const std::vector<std::string>& StyleSheets() const { return _sheets; }

    // Event dispatch along the C++ tree: trickle-down, target, bubble-up, then the
    // target's default behaviour. Pointer events and clicks do not reach disabled elements.
    void Dispatch(Element* target, UIEvent& e);

    // Geometry from the page or a test panel; raises "geometrychanged" on a new rectangle.
    void ApplyGeometry(Element* element, const Geometry& geometry);

    // Runs due schedulers (frame time in seconds). Called once per frame.
    void RunSchedulers(double now);
    double Now() const;

    // The change journal. Off until a consumer (the UI host, a test) turns it on. A change
    // to an element the page cannot show (display none on the element or an ancestor) is
    // held back and goes out, with the value of that moment, in the batch where the
    // element can be seen again; a hidden spinner's scheduler sends nothing.
    void SetJournaling(bool on);
    bool Journaling() const { return _journaling; }
    bool HasChanges() const { return !_ops.empty() || (_mayUncover && !_held.empty()); }
    nlohmann::json TakeChanges();
    // The whole document as the page builds it on (re)connect.
    nlohmann::json Snapshot() const;
    static nlohmann::json Serialize(const Element& e);

    // Called by elements.
    void RecordOp(Element& e, const std::string& op, const std::string& key = "");
    void RecordDocOp();
    void RecordScroll(Element& e, nlohmann::json op);

    // Every live document, in creation order (the UI host serves them all).
    static const std::vector<Document*>& All();

private:
    friend class Element;
    void Register(Element* e);
    void Unregister(Element* e);
    void RecordStructural(nlohmann::json op);
    void ReleaseUncovered();

    std::shared_ptr<Element> _root;
    std::unordered_map<std::uint64_t, Element*> _index;
    std::vector<Element*> _scheduledElements;
    float _sortOrder = 0;
    int _refWidth = 720, _refHeight = 1560;
    bool _scaleWithScreen = true;
    std::vector<std::string> _sheets;
    bool _journaling = false;
    nlohmann::json _ops = nlohmann::json::array();
    std::map<std::pair<std::uint64_t, std::string>, std::size_t> _opIndex; // coalescing
    std::size_t _lastStructural = 0;
    std::set<std::tuple<std::uint64_t, std::string, std::string>> _held; // (id, op, key)
    bool _mayUncover = false; // a display change or a move since the held changes were checked
    int _frameHook = 0;
};

} // namespace parlivo::platform::ui

/*
 * Connects a tree of elements with the page that shows it: changes go out as JSON operations,
 * while events, geometry and timers come in. Elements report through RecordOp, RecordStructural
 * and RecordScroll, and TakeChanges hands over the batch; Snapshot gives the complete state to a
 * consumer that starts fresh. A change under display none waits in _held as a bare name until
 * ReleaseUncovered finds the element visible. The id index, the scheduler list and _held refer to
 * attached elements, so attaching and detaching must go through Register and Unregister.
 */
#include "platform/ui/Document.h"

#include <algorithm>

#include "platform/engine/Log.h"
#include "platform/engine/Player.h"

namespace parlivo::platform::ui {

using nlohmann::json;

namespace {
std::vector<Document*>& Docs() {
    static std::vector<Document*> docs;
    return docs;
}

json StyleValue(const Element& e, const std::string& property) {
    auto v = e.GetStyle(property);
    return v ? json(*v) : json(nullptr);
}

json AttrValue(const Element& e, const std::string& key) {
    if (key == "name") return e.Name();
    if (key == "enabled") return e.EnabledSelf();
    if (key == "reversed") {
        auto* sv = dynamic_cast<const ScrollView*>(&e);
        return sv && sv->Reversed();
    }
    if (key.rfind("data-", 0) == 0) {
        auto v = e.GetAttribute(key.substr(5));
        return v ? json(*v) : json(nullptr);
    }
    return nullptr;
}

bool IsDisplayChange(const std::string& op, const std::string& key) { return op == "style" && key == "display"; }

// True when the page cannot show the change: display none on an ancestor, or on the
// element itself for anything but its own display.
bool HiddenFromPage(const Element& e, bool displayChange) {
    // A change of the element's own display starts the walk at the parent. Starting at the element
    // would hold back the very operation that hides it.
    for (const Element* p = displayChange ? e.Parent() : &e; p; p = p->Parent()) {
        if (p->DisplayIsNone()) return true;
    }
    return false;
}

// Reads the element at call time and takes no value from the caller, which is why a held change
// goes out with its latest state. An unknown op gives null, which callers skip.
json OpFor(const Element& e, const std::string& op, const std::string& key) {
    if (op == "text") return {{"op", "text"}, {"id", e.Id()}, {"text", e.Text()}};
    if (op == "value") return {{"op", "value"}, {"id", e.Id()}, {"value", e.Value()}, {"seen", e.PageValueSeq()}};
    if (op == "class") return {{"op", "class"}, {"id", e.Id()}, {"cls", e.Classes()}};
    if (op == "style") return {{"op", "style"}, {"id", e.Id()}, {"p", key}, {"v", StyleValue(e, key)}};
    if (op == "attr") return {{"op", "attr"}, {"id", e.Id()}, {"k", key}, {"v", AttrValue(e, key)}};
    if (op == "listen") return {{"op", "listen"}, {"id", e.Id()}, {"types", e.ListenedTypes()}};
    return nullptr;
}
} // namespace

Document::Document() : _root(std::make_shared<Element>()) {
    _root->SetName("root");
    _root->AddToClassList("document-root");
    _root->AttachTo(this);
    Docs().push_back(this);
    if (auto* player = engine::Player::Current()) {
        _frameHook = player->AddFrameHook(engine::FramePhase::LateUpdate, [this] { RunSchedulers(Now()); });
    }
}

// Elements are shared and may outlive the document, so DetachFrom clears their back pointers to
// it. The hook is removed because it calls into this object.
Document::~Document() {
    if (_frameHook) {
        if (auto* player = engine::Player::Current()) player->RemoveFrameHook(_frameHook);
    }
    _root->DetachFrom(this);
    std::erase(Docs(), this);
}

const std::vector<Document*>& Document::All() { return Docs(); }

double Document::Now() const {
    if (auto* player = engine::Player::Current()) return player->Time();
    return 0;
}

Element* Document::Find(std::uint64_t id) const {
    auto it = _index.find(id);
    return it == _index.end() ? nullptr : it->second;
}

void Document::Register(Element* e) {
    _index[e->Id()] = e;
    if (!e->_scheduled.empty() && std::find(_scheduledElements.begin(), _scheduledElements.end(), e) == _scheduledElements.end())
        _scheduledElements.push_back(e);
}

// _held sorts by id first, and empty strings sort before all others, so lower_bound with two empty
// strings lands on the element's first held entry and the loop erases the run that follows.
void Document::Unregister(Element* e) {
    _index.erase(e->Id());
    std::erase(_scheduledElements, e);
    // Added again, it goes out whole in a create.
    for (auto it = _held.lower_bound({e->Id(), "", ""}); it != _held.end() && std::get<0>(*it) == e->Id();) it = _held.erase(it);
}

void Document::SetSortOrder(float order) {
    _sortOrder = order;
    RecordDocOp();
}

void Document::SetReferenceResolution(int width, int height) {
    _refWidth = width > 0 ? width : 720;
    _refHeight = height > 0 ? height : 1560;
    RecordDocOp();
}

void Document::AddStyleSheet(const std::string& resourcePath) {
    if (std::find(_sheets.begin(), _sheets.end(), resourcePath) != _sheets.end()) return;
    _sheets.push_back(resourcePath);
    if (_journaling) RecordStructural({{"op", "sheet"}, {"path", resourcePath}});
}

// A pointer event or click on a target that is disabled, itself or through an ancestor, is dropped
// whole, default action included. A handler that throws is logged and the next one still runs.
void Document::Dispatch(Element* target, UIEvent& e) {
    if (!target) return;
    bool pointer = e.type == "click" || e.type.rfind("pointer", 0) == 0;
    if (pointer && !target->EnabledInHierarchy()) return;
    // Keep the path alive: a handler may remove (and release) elements on it.
    std::vector<std::shared_ptr<Element>> path;
    for (Element* p = target; p; p = p->Parent()) path.push_back(p->Shared());
    std::reverse(path.begin(), path.end());
    e.target = target;
    auto run = [&](Element* el, EventPhase phase) {
        e.currentTarget = el;
        e.phase = phase;
        // Handlers may register or unregister while this runs, which would invalidate iteration
        // over _callbacks. A handler added to this element during the pass is not called in it.
        auto copy = el->_callbacks;
        for (auto& cb : copy) {
            if (cb.type != e.type) continue;
            if (phase == EventPhase::TrickleDown && !cb.trickleDown) continue;
            if (phase == EventPhase::BubbleUp && cb.trickleDown) continue;
            // A handler removed earlier in this dispatch does not run.
            bool still = std::any_of(el->_callbacks.begin(), el->_callbacks.end(), [&](auto& c) { return c.id == cb.id; });
            if (!still) continue;
            try {
                cb.cb(e);
            } catch (const std::exception& ex) {
                Log::Error("UI handler for " + e.type + " failed: " + ex.what());
            }
        }
    };
    // For a path root, panel, button this visits root and panel. The target has its own call, and
    // the bubble loop then starts at panel and ends at root.
    for (std::size_t i = 0; i + 1 < path.size() && !e.IsPropagationStopped(); ++i) run(path[i].get(), EventPhase::TrickleDown);
    if (!e.IsPropagationStopped()) run(target, EventPhase::AtTarget);
    if (e.bubbles) {
        for (std::size_t i = path.size() - 1; i-- > 0 && !e.IsPropagationStopped();) run(path[i].get(), EventPhase::BubbleUp);
    }
    // Default behaviour: the target first, then its ancestors, until one takes it (a click
    // on a button's caption presses the button).
    for (std::size_t i = path.size(); i-- > 0 && !e.defaultHandled;) {
        // Stopped propagation does not prevent default actions. The walk ends when one sets
        // defaultHandled or throws.
        try {
            path[i]->HandleDefault(e);
        } catch (const std::exception& ex) {
            Log::Error("UI default action for " + e.type + " failed: " + ex.what());
            break;
        }
    }
}

void Document::ApplyGeometry(Element* element, const Geometry& geometry) {
    if (!element) return;
    bool changed = !element->_geometry.known || !(element->_geometry.layout == geometry.layout);
    element->_geometry = geometry;
    element->_geometry.known = true;
    if (auto* sv = dynamic_cast<ScrollView*>(element)) sv->UpdateOffsetFromPage(geometry.scrollX, geometry.scrollY);
    if (changed && element->HasCallbacks("geometrychanged")) {
        UIEvent e;
        e.type = "geometrychanged";
        // Ancestors do not hear it on the way up, though their trickle-down handlers still run.
        e.bubbles = false;
        Dispatch(element, e);
    }
}

void Document::RunSchedulers(double now) {
    auto elements = _scheduledElements;
    for (Element* e : elements) {
        if (std::find(_scheduledElements.begin(), _scheduledElements.end(), e) == _scheduledElements.end()) continue;
        auto keep = e->Shared();
        std::vector<Element::ScheduleId> due;
        for (auto& s : e->_scheduled) {
            // A negative due marks a step that is not running. The tolerance absorbs rounding:
            // three steps of 0.1 add up to 0.30000000000000004, which still counts as due at 0.3.
            if (s.due >= 0 && s.due <= now + 1e-9) due.push_back(s.id);
        }
        for (auto id : due) {
            auto it = std::find_if(e->_scheduled.begin(), e->_scheduled.end(), [id](auto& s) { return s.id == id; });
            if (it == e->_scheduled.end() || it->due < 0) continue;
            auto action = it->action;
            if (it->interval > 0) {
                // Rescheduling comes before the call, so an action can unschedule itself and a
                // throw does not end the repetition. With due 1.0 and interval 0.5, a run at 1.1
                // sets 1.5 and keeps the rhythm; a run at 3.2 sets 3.7, so missed ticks are
                // dropped.
                it->due += it->interval;
                if (it->due <= now) it->due = now + it->interval;
            } else {
                e->_scheduled.erase(it);
            }
            try {
                action();
            } catch (const std::exception& ex) {
                Log::Error(std::string("UI scheduled step failed: ") + ex.what());
            }
        }
        if (e->_scheduled.empty()) std::erase(_scheduledElements, e);
    }
}

// Switching either way throws away pending and held changes, so a consumer that starts here needs
// Snapshot for the state up to now.
void Document::SetJournaling(bool on) {
    _journaling = on;
    _ops = json::array();
    _opIndex.clear();
    _lastStructural = 0;
    _held.clear();
    _mayUncover = false;
}

void Document::ReleaseUncovered() {
    if (!_mayUncover) return;
    _mayUncover = false;
    for (auto it = _held.begin(); it != _held.end();) {
        const auto& [id, op, key] = *it;
        Element* e = Find(id);
        if (e && HiddenFromPage(*e, IsDisplayChange(op, key))) {
            ++it;
            continue;
        }
        if (e) {
            if (auto j = OpFor(*e, op, key); !j.is_null()) _ops.push_back(std::move(j));
        }
        it = _held.erase(it);
    }
}

// The batch can be empty although HasChanges was true, when the held elements turn out to be still
// hidden. _opIndex and _lastStructural refer to positions in the array handed out, so they are
// reset with it.
json Document::TakeChanges() {
    ReleaseUncovered();
    json out = std::move(_ops);
    _ops = json::array();
    _opIndex.clear();
    _lastStructural = 0;
    return out;
}

void Document::RecordStructural(json op) {
    if (!_journaling) return;
    _mayUncover = true; // a move can take an element out from under a hidden ancestor
    _ops.push_back(std::move(op));
    // With two operations queued, this one becomes index 2 and _lastStructural becomes 3, so only
    // changes at index 3 or later may be overwritten in place.
    _lastStructural = _ops.size();
}

// Scroll operations are neither merged nor held back for hidden elements; they go out in the order
// they were made.
void Document::RecordScroll(Element& e, json op) {
    if (!_journaling) return;
    _ops.push_back(std::move(op));
}

void Document::RecordDocOp() {
    if (!_journaling) return;
    RecordStructural({{"op", "doc"}, {"id", _root->Id()}, {"sort", _sortOrder}, {"ref", {_refWidth, _refHeight}}});
}

void Document::RecordOp(Element& e, const std::string& op, const std::string& key) {
    if (!_journaling) return;
    bool display = IsDisplayChange(op, key);
    if (display) _mayUncover = true;
    if (HiddenFromPage(e, display)) {
        _held.emplace(e.Id(), op, key);
        return;
    }
    // The element is visible now, perhaps uncovered earlier in this batch. Dropping the held twin
    // avoids sending the same property twice.
    if (!_held.empty()) _held.erase({e.Id(), op, key});
    json j = OpFor(e, op, key);
    if (j.is_null()) return;
    // A later change of the same property replaces the earlier one, unless the tree changed
    // in between (a create after it carries older state that must not win).
    auto slot = std::make_pair(e.Id(), op + ":" + key);
    auto it = _opIndex.find(slot);
    if (it != _opIndex.end() && it->second >= _lastStructural) {
        _ops[it->second] = std::move(j);
        return;
    }
    _opIndex[slot] = _ops.size();
    _ops.push_back(std::move(j));
}

// Leaves out empty and default fields. Create operations use it too, so state set while an element
// was detached reaches the page this way.
json Document::Serialize(const Element& e) {
    json node = {{"id", e.Id()}, {"kind", e.Tag()}};
    if (!e.Name().empty()) node["name"] = e.Name();
    if (!e.Classes().empty()) node["cls"] = e.Classes();
    if (!e.Style().empty()) node["style"] = e.Style();
    if (!e.Text().empty()) node["text"] = e.Text();
    if (!e.Value().empty()) node["value"] = e.Value();
    if (!e.EnabledSelf()) node["enabled"] = false;
    if (!e.Attributes().empty()) {
        json attrs = json::object();
        for (auto& [k, v] : e.Attributes()) attrs["data-" + k] = v;
        node["attrs"] = attrs;
    }
    auto listen = e.ListenedTypes();
    if (!listen.empty()) node["listen"] = listen;
    if (auto* sv = dynamic_cast<const ScrollView*>(&e)) {
        if (sv->Reversed()) node["reversed"] = true;
        if (sv->ScrollX() != 0 || sv->ScrollY() != 0) node["scroll"] = {sv->ScrollX(), sv->ScrollY()};
    }
    if (!e.Children().empty()) {
        json children = json::array();
        for (auto& c : e.Children()) children.push_back(Serialize(*c));
        node["children"] = std::move(children);
    }
    return node;
}

// Leaves the journal untouched, so operations recorded before it still go out with the next
// TakeChanges.
json Document::Snapshot() const {
    return {{"id", _root->Id()}, {"sort", _sortOrder}, {"ref", {_refWidth, _refHeight}}, {"sheets", _sheets}, {"tree", Serialize(*_root)}};
}

} // namespace parlivo::platform::ui

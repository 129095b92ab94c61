#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/Log.h"
#include "platform/ui/Element.h"

namespace parlivo::ui {

// Binds a view's elements by name once, when the view sets itself up, remembering every name
// it asked for and every one its layout lacks. A missing element is answered with a detached
// stand-in of the asked kind, so the view's steps read straight; Report logs one line naming
// the layout and everything it lacks. Tests open a view and check that Missing() is empty,
// so layouts and code cannot drift apart unnoticed.
class ViewBinder {
public:
    ViewBinder() = default;
    ViewBinder(std::string layout, platform::ui::Element* root) : _layout(std::move(layout)), _root(root) {}

    // The first element named name below within (the bound root when null).
    template <typename T = platform::ui::Element>
    T* Bind(const std::string& name, platform::ui::Element* within = nullptr) {
        _asked.push_back(name);
        platform::ui::Element* scope = within ? within : _root;
        if (T* found = scope ? platform::ui::Q<T>(scope, name) : nullptr) return found;
        _missing.push_back(name);
        auto standIn = std::make_shared<T>();
        standIn->SetName(name);
        T* raw = standIn.get();
        _standIns.push_back(std::move(standIn));
        return raw;
    }

    // Inside an element the view builds itself (a list item's fields): null when missing,
    // with the name added to missing.
    template <typename T = platform::ui::Element>
    static T* BindIn(platform::ui::Element* root, const std::string& name, std::vector<std::string>& missing) {
        if (T* found = root ? platform::ui::Q<T>(root, name) : nullptr) return found;
        missing.push_back(name);
        return nullptr;
    }

    // One line naming the layout and every element it lacks; nothing when all were found.
    void Report() const {
        if (_missing.empty()) return;
        std::string names;
        for (auto& n : _missing) names += (names.empty() ? "" : ", ") + n;
        platform::Log::Error(_layout + " lacks the elements: " + names);
    }

    const std::string& Layout() const { return _layout; }
    const std::vector<std::string>& Asked() const { return _asked; }
    const std::vector<std::string>& Missing() const { return _missing; }
    bool IsStandIn(const platform::ui::Element* e) const {
        for (auto& s : _standIns) {
            if (s.get() == e) return true;
        }
        return false;
    }

private:
    std::string _layout;
    platform::ui::Element* _root = nullptr;
    std::vector<std::string> _asked;
    std::vector<std::string> _missing;
    std::vector<std::shared_ptr<platform::ui::Element>> _standIns;
};

} // namespace parlivo::ui

#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/Log.h"
#include "platform/ui/Element.h"

namespace parlivo::ui {

// Binds a view's elements by name once, remembering every name it asked for and every one
// it could not find. A missing element is replaced by a detached stand-in of the same kind,
// so the screen's steps read straight; Report logs one line per view listing what is missing.
class ViewBinder {
public:
    ViewBinder(std::string viewName, platform::ui::Element* root) : _viewName(std::move(viewName)), _root(root) {}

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

    // One line naming the layout and every element it lacks; nothing when all were found.
    void Report(const std::string& layout) const {
        if (_missing.empty()) return;
        std::string names;
        for (auto& n : _missing) names += (names.empty() ? "" : ", ") + n;
        platform::Log::Error(_viewName + ": layout " + layout + " lacks " + names);
    }

    const std::vector<std::string>& Asked() const { return _asked; }
    const std::vector<std::string>& Missing() const { return _missing; }
    bool IsStandIn(const platform::ui::Element* e) const {
        for (auto& s : _standIns) {
            if (s.get() == e) return true;
        }
        return false;
    }

private:
    std::string _viewName;
    platform::ui::Element* _root;
    std::vector<std::string> _asked;
    std::vector<std::string> _missing;
    std::vector<std::shared_ptr<platform::ui::Element>> _standIns;
};

} // namespace parlivo::ui

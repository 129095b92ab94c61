#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/Log.h"
#include "platform/ui/Element.h"

namespace parlivo::screens {

// Binds a screen's elements by name once. A name the layout lacks is remembered and
// answered with a detached stand-in element, so screen code reads as straight steps; Report
// logs one line per view listing every missing name. Tests open a screen and check that
// Missing() is empty, so layouts and code cannot drift apart unnoticed.
class ElementBinder {
public:
    ElementBinder() = default;
    ElementBinder(platform::ui::Element* root, std::string layout) : _root(root), _layout(std::move(layout)) {}

    template <typename T = platform::ui::Element>
    T* Get(const std::string& name) {
        _names.push_back(name);
        if (T* found = platform::ui::Q<T>(_root, name)) return found;
        _missing.push_back(name);
        auto standIn = std::make_shared<T>();
        standIn->SetName(name);
        T* raw = standIn.get();
        _standIns.push_back(std::move(standIn));
        return raw;
    }

    // Every name asked for, in order, and the ones the layout did not have.
    const std::vector<std::string>& Names() const { return _names; }
    const std::vector<std::string>& Missing() const { return _missing; }
    bool IsStandIn(const platform::ui::Element* e) const {
        for (auto& s : _standIns) {
            if (s.get() == e) return true;
        }
        return false;
    }

    void Report() const {
        if (_missing.empty()) return;
        std::string names;
        for (auto& n : _missing) names += (names.empty() ? "" : ", ") + n;
        platform::Log::Error(_layout + " lacks the elements " + names);
    }

private:
    platform::ui::Element* _root = nullptr;
    std::string _layout;
    std::vector<std::string> _names;
    std::vector<std::string> _missing;
    std::vector<std::shared_ptr<platform::ui::Element>> _standIns;
};

} // namespace parlivo::screens

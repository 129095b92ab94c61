#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/Log.h"
#include "platform/ui/Element.h"

namespace parlivo::screens {

// Finds a screen's elements by name once, when the screen sets itself up. A name the
// layout lacks is remembered and answered with a detached stand-in of the asked kind, so
// screen code reads as straight steps; Report logs one line listing every missing name.
class ScreenBinder {
public:
    ScreenBinder(std::string screen, platform::ui::Element* root) : _screen(std::move(screen)), _root(root) {}

    template <typename T = platform::ui::Element>
    T* Bind(const std::string& name, platform::ui::Element* within = nullptr) {
        _bound.push_back(name);
        if (T* found = platform::ui::Q<T>(within ? within : _root, name)) return found;
        _missing.push_back(name);
        auto standIn = std::make_shared<T>();
        standIn->SetName(name);
        _standIns.push_back(standIn);
        return standIn.get();
    }

    void Report() const {
        if (_missing.empty()) return;
        std::string names;
        for (auto& n : _missing) names += (names.empty() ? "" : ", ") + n;
        platform::Log::Error(_screen + ": the layout has no element " + names);
    }

    const std::vector<std::string>& Bound() const { return _bound; }
    const std::vector<std::string>& Missing() const { return _missing; }
    bool IsStandIn(const platform::ui::Element* e) const {
        for (auto& s : _standIns) {
            if (s.get() == e) return true;
        }
        return false;
    }

private:
    std::string _screen;
    platform::ui::Element* _root;
    std::vector<std::string> _bound, _missing;
    std::vector<std::shared_ptr<platform::ui::Element>> _standIns;
};

} // namespace parlivo::screens

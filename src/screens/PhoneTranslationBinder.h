#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/Log.h"
#include "platform/ui/Element.h"

namespace parlivo::screens {

// Finds a view's elements by name once, remembering every name it could not find. A missing
// element is replaced by a detached stand-in so that the screen's steps read straight; the
// view logs one line listing what its layout lacks.
class PhoneTranslationBinder {
public:
    PhoneTranslationBinder(std::string layout, platform::ui::Element* root) : _layout(std::move(layout)), _root(root) {}

    template <typename T = platform::ui::Element>
    T* Bind(const std::string& name) {
        _bound.push_back(name);
        if (T* found = platform::ui::Q<T>(_root, name)) return found;
        _missing.push_back(name);
        auto standIn = std::make_shared<T>();
        standIn->SetName(name);
        _standIns.push_back(standIn);
        return standIn.get();
    }
    // Inside an element the view already holds (a list item's fields).
    template <typename T = platform::ui::Element>
    static T* BindIn(platform::ui::Element* root, const std::string& name, std::vector<std::string>& missing) {
        if (T* found = platform::ui::Q<T>(root, name)) return found;
        missing.push_back(name);
        return nullptr;
    }

    // One line naming every element the layout lacks; nothing when it has them all.
    void Report() const {
        if (_missing.empty()) return;
        std::string names;
        for (const auto& n : _missing) names += (names.empty() ? "" : ", ") + n;
        platform::Log::Error(_layout + " lacks the elements: " + names);
    }

    const std::vector<std::string>& Bound() const { return _bound; }
    const std::vector<std::string>& Missing() const { return _missing; }

private:
    std::string _layout;
    platform::ui::Element* _root;
    std::vector<std::string> _bound, _missing;
    std::vector<std::shared_ptr<platform::ui::Element>> _standIns;
};

} // namespace parlivo::screens

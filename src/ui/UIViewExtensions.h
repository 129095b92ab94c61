/*
 * Finds elements inside a view by name and classes. Q gives a single element and Query a list; a
 * null view, or one whose root was never created, yields null or an empty list. The free functions
 * at the end forward to the typed members, with Element as the default type.
 */
#pragma once
#include <string>
#include <vector>

#include "platform/ui/Element.h"
#include "ui/UIView.h"

namespace parlivo::ui {

// Element queries on a view: the descendants of its root element, the root included.
struct UIViewExtensions {
    static platform::ui::Element* Q(const UIView* view, const std::string& name = "", std::vector<std::string> classes = {}) {
        if (!view || !view->Root()) return nullptr;
        return platform::ui::QueryFirst(view->Root(), {name, std::move(classes), std::nullopt});
    }
    // Shorthand for a single class. An empty className is still passed on as one class, not as an
    // absent filter.
    static platform::ui::Element* Q(const UIView* view, const std::string& name, const std::string& className) {
        return Q(view, name, std::vector<std::string>{className});
    }
    template <typename T>
    static T* Q(const UIView* view, const std::string& name = "", std::vector<std::string> classes = {}) {
        if (!view || !view->Root()) return nullptr;
        return platform::ui::Q<T>(view->Root(), name, std::move(classes));
    }
    static std::vector<platform::ui::Element*> Query(const UIView* view, const std::string& name = "", std::vector<std::string> classes = {}) {
        if (!view || !view->Root()) return {};
        return platform::ui::QueryAll(view->Root(), {name, std::move(classes), std::nullopt});
    }
    // Takes the untyped matches and keeps those that are a T, in the same order: three matches of
    // which two are buttons give two entries for Query<Button>. The inner call names no type, and
    // T cannot be deduced, so it picks the untyped overload.
    template <typename T>
    static std::vector<T*> Query(const UIView* view, const std::string& name = "", std::vector<std::string> classes = {}) {
        std::vector<T*> out;
        for (auto* e : Query(view, name, std::move(classes))) {
            if (auto* t = dynamic_cast<T*>(e)) out.push_back(t);
        }
        return out;
    }
};

// Free-function spellings: Q<Button>(view, "btn-back").
template <typename T = platform::ui::Element>
T* Q(const UIView* view, const std::string& name = "", std::vector<std::string> classes = {}) {
    return UIViewExtensions::Q<T>(view, name, std::move(classes));
}
template <typename T = platform::ui::Element>
std::vector<T*> Query(const UIView* view, const std::string& name = "", std::vector<std::string> classes = {}) {
    return UIViewExtensions::Query<T>(view, name, std::move(classes));
}

} // namespace parlivo::ui

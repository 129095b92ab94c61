#pragma once
#include <any>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/Element.h"
#include "platform/ui/VisualTreeAsset.h"

namespace parlivo::ui {

class UIView;

// Creation options of a view, kept by the view. UIViewOption<> holds the fields;
// UIViewOption<T> adds the class to instantiate.
template <typename T = void>
struct UIViewOption;

template <>
struct UIViewOption<void> {
    std::string assetPath;                                       // "UI/MainUILayout"
    std::shared_ptr<platform::ui::VisualTreeAsset> asset;        // when set, assetPath is not used
    platform::ui::Element* parent = nullptr;                     // null: the UI manager's root
    std::any initParam;                                          // read back through InitParam
    bool HideOnAwake = false;
    virtual ~UIViewOption() = default;
};

template <typename T>
struct UIViewOption : UIViewOption<void> {
    UIViewOption() : clazz([] { return std::make_unique<T>(); }) {}
    explicit UIViewOption(std::string path) : UIViewOption() { assetPath = std::move(path); }
    std::function<std::unique_ptr<T>()> clazz;
};

} // namespace parlivo::ui

#pragma once
#include <functional>
#include <memory>

#include "platform/engine/Component.h"
#include "platform/ui/Element.h"

namespace parlivo::ui {

class UIView;

// A behaviour component of a view: enabled and disabled with it, set up in the frame
// after it was attached, torn down when the view's host node goes.
class UIViewComponent : public platform::engine::Component {
public:
    UIView* UIViewHandle = nullptr;
    platform::ui::Element* Root = nullptr;

    virtual void OnLoad() {}
    // The owning view's token (UIView::Alive); one that reads false when there is no view.
    std::shared_ptr<const bool> Alive() const;
    // Destroys the owning view.
    virtual void Destroy();

    // Forward to the view when the element, the callback and the view are present.
    void SetButtonCallback(platform::ui::Button* btn, std::function<void()> cb);
    void SetTextFieldCallback(platform::ui::Element* textField, std::function<void(platform::ui::UIEvent&)> cb);
};

} // namespace parlivo::ui

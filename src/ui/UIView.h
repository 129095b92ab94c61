#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/SceneObject.h"
#include "platform/ui/Element.h"
#include "ui/UIViewOption.h"

namespace parlivo::ui {

class UIManager;
class UIViewComponent;

// A view: one subtree cloned from a layout asset plus the behaviour components on its
// host node. Screens subclass it and set themselves up in OnCreate.
class UIView {
public:
    UIView() = default;
    virtual ~UIView();
    UIView(const UIView&) = delete;
    UIView& operator=(const UIView&) = delete;

    // Process-wide view counter; the first view is number 2.
    static inline std::int64_t globalID = 1;

    bool Initialize(const UIViewOption<>& opt, UIManager& uiMgr);

    platform::ui::Element* Root() const { return m_RootElement.get(); }
    const std::any& InitParam() const { return m_ViewOption.initParam; }
    bool IsHidden() const { return m_RootElement && m_RootElement->DisplayIsNone(); }
    const std::string& GlobalViewName() const { return _GlobalViewName; }
    platform::engine::SceneObject* HostNode() const { return _host; }
    UIManager* Manager() const { return _uiManager; }
    bool IsDestroyed() const { return _destroyed; }
    // True until the view is destroyed. Work that outlives a step of the view (a coroutine, a
    // scheduled callback, an answer that arrives later) holds this and checks it before it
    // touches the view or its components again.
    std::shared_ptr<const bool> Alive() const { return _alive; }

    virtual void Show();
    virtual void Hide();
    virtual void Dispose() {}
    virtual void OnCreate() {}
    virtual void Destroy();

    // Attaches a behaviour component to the host node; null when the view has none.
    template <typename T, typename... Args>
    T* AddComponent(Args&&... args);

    void SetButtonCallback(platform::ui::Button* btn, std::function<void()> cb);
    void SetTextFieldCallback(platform::ui::Element* textField, std::function<void(platform::ui::UIEvent&)> cb);

    // For tests and screens that list what a view registered.
    std::size_t ButtonCallbackCount() const;
    std::size_t TextFieldCallbackCount() const;

protected:
    std::string _GlobalViewName;
    UIViewOption<> m_ViewOption;
    std::shared_ptr<platform::ui::Element> m_RootElement;

private:
    void Attached(UIViewComponent& c);
    platform::engine::SceneObject* _host = nullptr;
    UIManager* _uiManager = nullptr;
    bool _destroyed = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    std::map<platform::ui::Button*, std::vector<int>> _buttonCallbackCache;
    std::map<platform::ui::Element*, std::vector<platform::ui::Element::CallbackId>> _textfiledCallbackCache;
    // Keeps the elements alive while callbacks are recorded on them.
    std::vector<std::shared_ptr<platform::ui::Element>> _cachedElements;
};

} // namespace parlivo::ui

#include "ui/UIViewComponent.h"

namespace parlivo::ui {
template <typename T, typename... Args>
T* UIView::AddComponent(Args&&... args) {
    if (!_host || _host->IsDestroyed()) return nullptr;
    T& c = _host->AddComponent<T>(std::forward<Args>(args)...);
    Attached(c);
    return &c;
}
} // namespace parlivo::ui

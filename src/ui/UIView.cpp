/*
 * Carries a view from creation to teardown. Initialize makes a host node under the manager's
 * object and clones the layout into the parent element; components attached to that node get the
 * view and its root before their OnLoad. Callbacks registered through the view are recorded with
 * their ids, so that Destroy can take them off again before it detaches the subtree and hands the
 * view back to the manager.
 */
#include "ui/UIView.h"

#include "platform/engine/Log.h"
#include "platform/ui/VisualTreeAsset.h"
#include "ui/Localize.h"
#include "ui/UIManager.h"

namespace parlivo::ui {

using platform::Log;
using platform::engine::SceneObject;
using namespace platform::ui;

// Covers views freed without Destroy, such as one whose Initialize threw, so that work holding
// Alive() still sees the end.
UIView::~UIView() { *_alive = false; }

bool UIView::Initialize(const UIViewOption<>& opt, UIManager& uiMgr) {
    _uiManager = &uiMgr;
    globalID += 1;
    _GlobalViewName = "_UIView_" + std::to_string(globalID);
    SceneObject& managerNode = uiMgr.Object();
    // The first view creates the container, and later views of the same manager share it.
    SceneObject* container = managerNode.FindChild("UIViewGoContainer");
    if (!container) container = SceneObject::Create("UIViewGoContainer", &managerNode);
    _host = SceneObject::Create(_GlobalViewName, container);

    m_ViewOption.assetPath = opt.assetPath;
    m_ViewOption.asset = opt.asset;
    m_ViewOption.parent = opt.parent;
    m_ViewOption.initParam = opt.initParam;
    m_ViewOption.HideOnAwake = opt.HideOnAwake;
    auto asset = opt.asset;
    if (!asset) {
        auto loaded = VisualTreeAsset::Load(opt.assetPath);
        if (!loaded) {
            SceneObject::Destroy(_host); // no view comes of it: leave no host node behind
            _host = nullptr;
            // AddView catches this, logs it and returns null.
            throw std::runtime_error(loaded.error().text);
        }
        asset = *std::move(loaded);
    }
    Element* parent = opt.parent ? opt.parent : uiMgr.Root();
    int first = 0, count = 0;
    asset->CloneTree(parent, first, count);
    if (count == 0) {
        Log::Error("View Assets " + asset->Name() + " Must have one Root Node at least!");
        // The view still counts as created but has a null Root(), so code in OnCreate has to check
        // for that.
        return true;
    }
    // The parent may already hold other views, so the root is found by the index CloneTree
    // reported, not as child 0.
    m_RootElement = parent->ChildAt(static_cast<std::size_t>(first))->Shared();
    AddComponent<Localize>();
    // Runs after Localize is attached so that it is disabled along with the rest. Hide is virtual:
    // a subclass's override runs here, before OnCreate.
    if (opt.HideOnAwake) Hide();
    return true;
}

void UIView::Attached(UIViewComponent& c) {
    // Both fields are set before OnLoad, which can then use the root and register callbacks
    // through the view.
    c.UIViewHandle = this;
    c.Root = m_RootElement.get();
    c.OnLoad();
}

void UIView::Show() {
    if (m_RootElement) m_RootElement->SetDisplay(true);
    if (_host && !_host->IsDestroyed()) {
        // Enables each component, including one that was switched off on its own before the view
        // was hidden.
        for (auto& c : _host->Components()) c->SetEnabled(true);
    }
}

void UIView::Hide() {
    if (m_RootElement) m_RootElement->SetDisplay(false);
    if (_host && !_host->IsDestroyed()) {
        for (auto& c : _host->Components()) c->SetEnabled(false);
    }
}

void UIView::SetButtonCallback(Button* btn, std::function<void()> cb) {
    if (!btn) {
        Log::Error("SetButtonCallback without a button in " + _GlobalViewName);
        return;
    }
    int id = btn->AddClicked(std::move(cb));
    // Callbacks add up: a second one on the same button does not replace the first.
    _buttonCallbackCache[btn].push_back(id);
    _cachedElements.push_back(btn->Shared());
}

void UIView::SetTextFieldCallback(Element* textField, std::function<void(UIEvent&)> cb) {
    if (!textField) {
        Log::Error("SetTextFieldCallback without a text field in " + _GlobalViewName);
        return;
    }
    auto id = textField->RegisterCallback("change", std::move(cb), false);
    _textfiledCallbackCache[textField].push_back(id);
    _cachedElements.push_back(textField->Shared());
}

std::size_t UIView::ButtonCallbackCount() const {
    std::size_t n = 0;
    for (auto& [b, ids] : _buttonCallbackCache) n += ids.size();
    return n;
}

std::size_t UIView::TextFieldCallbackCount() const {
    std::size_t n = 0;
    for (auto& [t, ids] : _textfiledCallbackCache) n += ids.size();
    return n;
}

void UIView::Destroy() {
    if (_destroyed) return;
    // Set first, so a nested call, for instance from Dispose, returns at once.
    _destroyed = true;
    *_alive = false;
    for (auto& [btn, ids] : _buttonCallbackCache) {
        for (int id : ids) btn->RemoveClicked(id);
    }
    _buttonCallbackCache.clear();
    for (auto& [field, ids] : _textfiledCallbackCache) {
        for (auto id : ids) field->UnregisterCallback(id);
    }
    _textfiledCallbackCache.clear();
    // Released after both loops, because the maps hold raw pointers that these references keep
    // valid.
    _cachedElements.clear();
    if (m_RootElement && m_RootElement->Parent()) m_RootElement->RemoveFromHierarchy();
    if (_host && !_host->IsDestroyed()) SceneObject::Destroy(_host);
    // The callbacks are gone and the subtree is detached by now, but Root() still returns the
    // element.
    Dispose();
    if (_uiManager) _uiManager->ForgetView(this);
}

// --- UIViewComponent -------------------------------------------------------------------

std::shared_ptr<const bool> UIViewComponent::Alive() const {
    // A component without a view gets a shared flag that reads false, so callers can dereference
    // the result without a null check.
    static const auto closed = std::make_shared<const bool>(false);
    return UIViewHandle ? UIViewHandle->Alive() : closed;
}

void UIViewComponent::Destroy() {
    if (UIViewHandle) UIViewHandle->Destroy();
}

void UIViewComponent::SetButtonCallback(Button* btn, std::function<void()> cb) {
    // Unlike the view's own method, this skips a null button without logging, and an empty
    // callback too.
    if (btn && cb && UIViewHandle) UIViewHandle->SetButtonCallback(btn, std::move(cb));
}

void UIViewComponent::SetTextFieldCallback(Element* textField, std::function<void(UIEvent&)> cb) {
    if (textField && cb && UIViewHandle) UIViewHandle->SetTextFieldCallback(textField, std::move(cb));
}

} // namespace parlivo::ui

#pragma once
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/Component.h"
#include "platform/engine/Log.h"
#include "platform/ui/Document.h"
#include "ui/UIView.h"

namespace parlivo::ui {

class ScreenFit;
class Localize;

enum class ButtonItemOptionType { Positive = 0, Negative = 1 };

struct ButtonItemOption {
    ButtonItemOptionType Type = ButtonItemOptionType::Positive;
    std::string btnTitle;
    std::function<void(int)> OnClick;
};

struct ConfirmDialogOption {
    std::string title;
    std::string content;
    std::vector<ButtonItemOption> items;
    // The index in items of the choice that changes nothing, for a dialog whose other
    // choice destroys something: that button takes the focus when the dialog opens and
    // Escape presses it. -1: no button is the safe one.
    int safeItem = -1;
};

struct PopGridItemOption {
    std::string iconPath;
    std::string name;
    std::function<void(int)> OnClick;
};

struct ConfirmPopGridOption {
    std::string title;
    std::function<void()> onClose;
    std::vector<PopGridItemOption> items;
};

// Owns one UI document: creates views into it and keeps the overlays every screen shares
// (toast, message box, screen lock, main background) and the two option-built dialogs.
class UIManager : public platform::engine::Component {
public:
    UIManager(platform::ui::Document* document, ScreenFit* screenFit) : m_Document(document), m_ScreenFit(screenFit) {}
    ~UIManager() override;

    platform::ui::Element* Root() const { return _Root; }
    platform::ui::Document* Document() const { return m_Document; }

    template <typename T>
    T* AddView(UIViewOption<T> opt);

    void SetSortOrder(float v);
    void ShowBg(bool isVisible);
    void ShowToast(const std::string& content);
    void ShowMessage(const std::string& title, const std::string& content, std::function<void()> onComfirm,
                     std::function<void()> onCancel);
    void MessageConfirm();
    void OnScreenLock(std::int64_t second);
    void OnScreenUnlock();
    void ShowConfirmDialog(const ConfirmDialogOption* opts);
    void ShowConfirmPopGrid(const ConfirmPopGridOption* opts);

    // The overlays, for screens and tests.
    platform::ui::Element* ToastElement() const { return _toastInst.get(); }
    platform::ui::Element* ToastLabel() const { return _toastContent; }
    platform::ui::Element* MessageBox() const { return _commonMessage.get(); }
    platform::ui::Element* LockElement() const { return _commonLock.get(); }
    platform::ui::Element* MainBackground() const { return _mainBg; }
    Localize* DocumentLocalizer() const { return _localize; }
    // Views alive in this manager, in creation order.
    std::vector<UIView*> Views() const;

    // Called by a view's Destroy; the object itself is released at the end of the frame.
    void ForgetView(UIView* view);

protected:
    void Awake() override;
    void OnEnable() override;
    void LateUpdate() override;
    void OnDestroy() override;

private:
    void SetUp();

    platform::ui::Document* m_Document;
    ScreenFit* m_ScreenFit;
    bool _setUp = false;
    platform::ui::Element* _Root = nullptr;
    std::shared_ptr<platform::ui::Element> _toastInst;
    platform::ui::Element* _toastContent = nullptr;
    platform::ui::Element::ScheduleId _toastAni = 0;
    std::shared_ptr<platform::ui::Element> _commonMessage;
    std::function<void()> _commonConfirm, _commonCancel;
    std::shared_ptr<platform::ui::Element> _commonLock;
    platform::ui::Element* _mainBg = nullptr;
    Localize* _localize = nullptr;
    int _setOkSubscription = 0;
    // Owns the views that AddView made. The pointers AddView hands out stay valid when the vector
    // grows, because each view is its own heap object.
    std::vector<std::unique_ptr<UIView>> _views;
    std::vector<std::unique_ptr<UIView>> _released;
};

template <typename T>
T* UIManager::AddView(UIViewOption<T> opt) {
    // The default constructor of the option fills clazz with make_unique<T>, so this only catches
    // a factory that was cleared afterwards.
    if (!opt.clazz) return nullptr;
    std::unique_ptr<T> view = opt.clazz();
    // While _Root is still null the document's root takes its place, so a view always gets a
    // parent. A parent set by the caller wins.
    if (!opt.parent) opt.parent = _Root ? _Root : &m_Document->Root();
    // Initialize throws when the layout cannot be loaded. At that point only the local unique_ptr
    // holds the view, so returning null frees it and _views never sees it.
    try {
        view->Initialize(opt, *this);
    } catch (const std::exception& e) {
        platform::Log::Error(std::string("AddView failed: ") + e.what());
        return nullptr;
    }
    // Taken before the move leaves view empty. The view is stored before OnCreate runs, so it
    // already has its owner if OnCreate calls Destroy. The caller gets a pointer it must not
    // delete.
    T* raw = view.get();
    _views.push_back(std::move(view));
    raw->OnCreate();
    return raw;
}

} // namespace parlivo::ui

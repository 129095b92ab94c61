/*
 * Drives the overlays shared by the screens of one document and builds the two option-driven
 * dialogs. The first enable clones the overlays into the document and hides them; the show and
 * lock calls then fill and toggle those same elements, and do nothing where a layout failed to
 * load. The dialogs are ordinary views instead: their options travel as the view's init parameter
 * and OnCreate turns them into buttons. A closing view passes from _views to _released and is
 * freed in LateUpdate.
 */
#include "ui/UIManager.h"

#include <algorithm>

#include "platform/engine/Log.h"
#include "platform/engine/SceneObject.h"
#include "platform/ui/VisualTreeAsset.h"
#include "speech/MainController.h"
#include "ui/DialogViews.h"
#include "ui/ElementExt.h"
#include "ui/Localize.h"
#include "ui/ScreenFit.h"

namespace parlivo::ui {

using platform::Log;
using namespace platform::ui;

namespace {
constexpr float kToastStartOpacity = 775;

// Returns the named element, or the first child when name is empty, taken out of the container it
// was instantiated in so that it can be added elsewhere. A failed load or a missing element is
// logged and gives null, so callers check before use.
std::shared_ptr<Element> CloneFirst(const std::string& path, const std::string& name) {
    auto asset = VisualTreeAsset::Load(path);
    if (!asset) {
        Log::Error("UIManager: " + asset.error().text);
        return nullptr;
    }
    auto container = (*asset)->Instantiate();
    Element* found = name.empty() ? container->ChildAt(0) : QueryFirst(container.get(), {name, {}, std::nullopt});
    if (!found) {
        Log::Error("UIManager: layout " + path + " has no element " + name);
        return nullptr;
    }
    return found->RemoveFromHierarchy();
}
} // namespace

UIManager::~UIManager() = default;

void UIManager::Awake() {}

void UIManager::OnEnable() {
    // Enabling again after a disable must not clone a second set of overlays.
    if (!_setUp) SetUp();
}

void UIManager::SetUp() {
    // Set before the document check, so a manager without a document logs the error once and does
    // not try again.
    _setUp = true;
    if (!m_Document) {
        Log::Error("UIManager: no UI document");
        return;
    }
    Element& docRoot = m_Document->Root();
    // Without a fitter the name stays empty and the document root is used with no search and no
    // warning.
    std::string fitName = m_ScreenFit ? m_ScreenFit->ElementName() : "";
    _Root = fitName.empty() ? &docRoot : QueryFirst(&docRoot, {fitName, {}, std::nullopt});
    if (!_Root) {
        Log::Warning("UIManager: root element " + fitName + " not found; views go to the document root");
        _Root = &docRoot;
    }

    // The overlays are added to the document root even when views go into the fitted element, so
    // they are not part of the subtree that views fill.
    _toastInst = CloneFirst("UI/PopMessage", "");
    _mainBg = QueryFirst(&docRoot, {"main-bg", {}, std::nullopt});
    if (_toastInst) {
        _toastContent = QueryFirst(_toastInst.get(), {"inputphone-error-tip", {}, std::nullopt});
        _toastInst->SetStyle("width", "100%");
        _toastInst->SetStyle("height", "100%");
        _toastInst->SetStyle("position", "absolute");
        _toastInst->SetDisplay(false);
        docRoot.Add(_toastInst);
    }

    _commonMessage = CloneFirst("UI/CommonMessageUILayout", "common-message");
    if (_commonMessage) {
        docRoot.Add(_commonMessage);
        if (auto* close = Q<Button>(_commonMessage.get(), "btn-close")) {
            close->AddClicked([this] {
                // The action runs while the box still shows (a box it asks for is turned
                // down like any other then); it is taken out first so that a close from
                // inside it cannot run it twice.
                auto cancel = std::move(_commonCancel);
                _commonCancel = nullptr;
                if (cancel) cancel();
                ElementExt::SetVisible(_commonMessage.get(), false);
            });
        }
        if (auto* confirm = Q<Button>(_commonMessage.get(), "btn-confirm")) confirm->AddClicked([this] { MessageConfirm(); });
        ElementExt::SetVisible(_commonMessage.get(), false);
    }

    _commonLock = CloneFirst("UI/CommonLockUILayout", "common-lock");
    if (_commonLock) {
        docRoot.Add(_commonLock);
        ElementExt::SetVisible(_commonLock.get(), false);
        if (auto* loading = QueryFirst(_commonLock.get(), {"loading", {}, std::nullopt})) {
            loading->SetStyle("transition", "rotate 2s linear");
            auto idx = std::make_shared<int>(0);
            loading->ScheduleEvery(0, 1000, [loading, idx] {
                // The angle grows by a full turn on each tick (0, 360, 720 degrees); going back to
                // 0 would turn the element backwards. Ticks come every second but the transition
                // takes two, so a new target is set before the last turn has ended.
                loading->SetRotate(static_cast<float>(*idx) * 360.0f);
                *idx += 1;
            });
        }
    }

    // Created after the overlays were added, so their elements are already below docRoot when Init
    // runs.
    Localize& loc = Object().AddComponent<Localize>();
    loc.Root = &docRoot;
    loc.Init();
    _localize = &loc;

    if (m_ScreenFit) {
        // The main controller starts from the fitter's event rather than from here, so its Init
        // runs after the fitted size is known. With no fitter, this class does not start it.
        _setOkSubscription = m_ScreenFit->OnSetOk.Add([] {
            Log::Info("UIManager OnSetOk");
            if (auto* mc = speech::MainController::Instance()) mc->Init();
            else Log::Error("UIManager: no MainController to start");
        });
    }
}

void UIManager::OnDestroy() {
    // Views are freed here without going through UIView::Destroy, which would call ForgetView and
    // change _views during the walk. The view destructor still clears the flag that Alive() hands
    // out.
    _views.clear();
    _released.clear();
}

void UIManager::LateUpdate() { _released.clear(); }

// The pointers are borrowed: one whose view is closed afterwards is valid until the next
// LateUpdate.
std::vector<UIView*> UIManager::Views() const {
    std::vector<UIView*> out;
    for (auto& v : _views) out.push_back(v.get());
    return out;
}

// Ownership moves to _released instead of ending here, because a view is often closed from its own
// click callback and is still running when this is called. AddView stores the view before it calls
// OnCreate, so a view that closes itself there is found too. An unknown pointer is ignored.
void UIManager::ForgetView(UIView* view) {
    for (auto it = _views.begin(); it != _views.end(); ++it) {
        if (it->get() == view) {
            _released.push_back(std::move(*it));
            _views.erase(it);
            return;
        }
    }
}

void UIManager::SetSortOrder(float v) {
    if (m_Document) m_Document->SetSortOrder(v);
}

void UIManager::ShowBg(bool isVisible) { ElementExt::SetVisible(_mainBg, isVisible); }

void UIManager::ShowToast(const std::string& content) {
    if (!_toastInst) return;
    if (_toastInst->DisplayIsNone()) ElementExt::SetVisible(_toastInst.get(), true);
    // A toast that is still showing is restarted with the new text. If its old timer stayed, both
    // would subtract 25 per tick and the toast would vanish in half the time.
    if (_toastAni) _toastInst->Unschedule(_toastAni);
    // Opacity is drawn capped at 1, so the toast stays fully visible until it drops to 0 or
    // below, in 0.1 s steps of 25: from 775, thirty-one steps, so that a line of text can be
    // read (about 3 s; 255 gave 1.1 s, too short to read an error).
    _toastInst->SetOpacity(kToastStartOpacity);
    if (_toastContent) {
        _toastContent->SetOpacity(255);
        _toastContent->SetText(content);
    }
    _toastAni = _toastInst->ScheduleEvery(100, 100, [this] {
        float opacity = _toastInst->Opacity() - 25;
        _toastInst->SetOpacity(opacity);
        if (opacity <= 0) {
            ElementExt::SetVisible(_toastInst.get(), false);
            _toastInst->Unschedule(_toastAni);
            // Zero means that no timer is running, so the next ShowToast has nothing to cancel.
            _toastAni = 0;
        }
    });
}

void UIManager::ShowMessage(const std::string& title, const std::string& content, std::function<void()> onComfirm,
                            std::function<void()> onCancel) {
    // One box at a time, with no queue: a request made while the box shows is dropped and neither
    // of its callbacks is called.
    if (!_commonMessage || !_commonMessage->DisplayIsNone()) return;
    if (auto* t = QueryFirst(_commonMessage.get(), {"title", {}, std::nullopt})) t->SetText(title);
    if (auto* m = QueryFirst(_commonMessage.get(), {"message", {}, std::nullopt})) m->SetText(content);
    // Both actions are replaced even by empty ones, so an action left from an earlier box cannot
    // run for this one.
    _commonConfirm = std::move(onComfirm);
    _commonCancel = std::move(onCancel);
    ElementExt::SetVisible(_commonMessage.get(), true);
}

void UIManager::MessageConfirm() {
    // Hidden before the action runs, so that a confirm action may ask for the next box;
    // ShowMessage would turn it down while this one shows.
    ElementExt::SetVisible(_commonMessage.get(), false);
    auto confirm = std::move(_commonConfirm);
    // Cleared before the call, not after it: an action that opens another box stores a new confirm
    // action in this member, which a later reset would wipe.
    _commonConfirm = nullptr;
    if (confirm) confirm();
}

void UIManager::OnScreenLock(std::int64_t second) {
    if (!_commonLock) return;
    ElementExt::SetVisible(_commonLock.get(), true);
    // Seconds become milliseconds, so 5 unlocks after 5000. Zero or less sets no timer, and the
    // lock stays until OnScreenUnlock.
    if (second > 0) {
        Element* lock = _commonLock.get();
        lock->ScheduleOnce(static_cast<double>(second) * 1000.0, [lock] { ElementExt::SetVisible(lock, false); });
    }
}

void UIManager::OnScreenUnlock() { ElementExt::SetVisible(_commonLock.get(), false); }

void UIManager::ShowConfirmDialog(const ConfirmDialogOption* opts) {
    // With no items there would be no button built to close the dialog, so nothing is shown.
    if (!opts || opts->items.empty()) return;
    UIViewOption<ConfirmDialogView> opt("UI/ConfirmDialogUILayout");
    // The options are copied into the view, so the caller's object need not outlive this call.
    opt.initParam = *opts;
    AddView(std::move(opt));
}

void UIManager::ShowConfirmPopGrid(const ConfirmPopGridOption* opts) {
    if (!opts || opts->items.empty()) return;
    UIViewOption<ConfirmPopGridView> opt("UI/ConfirmPopGridUILayout");
    opt.initParam = *opts;
    AddView(std::move(opt));
}

// --- dialogs -------------------------------------------------------------------------------

void ConfirmDialogView::OnCreate() {
    // The pointer form of any_cast gives null for a parameter of another type instead of throwing.
    // The result points into the view's own copy of the options.
    auto* opts = std::any_cast<ConfirmDialogOption>(&InitParam());
    if (!opts || !Root()) return;
    if (auto* t = Q<Element>(Root(), "confirm-pop-title")) t->SetText(opts->title);
    if (auto* c = Q<Element>(Root(), "content-text")) c->SetText(opts->content);
    Element* bottom = Q<Element>(Root(), "pop-bottom");
    if (!bottom) {
        Log::Error("UI/ConfirmDialogUILayout has no pop-bottom");
        return;
    }
    // The index is the position in items and does not shift when an entry is skipped, so safeItem
    // and the number passed to OnClick keep meaning the same entry.
    for (std::size_t i = 0; i < opts->items.size(); ++i) {
        auto& item = opts->items[i];
        const char* path = nullptr;
        if (item.Type == ButtonItemOptionType::Positive) path = "UI/ConfirmDialogPositiveButton";
        else if (item.Type == ButtonItemOptionType::Negative) path = "UI/ConfirmDialogNegativeButton";
        if (!path) continue;
        auto asset = VisualTreeAsset::Load(path);
        if (!asset) {
            Log::Error("ConfirmDialog: " + asset.error().text);
            continue;
        }
        auto clone = (*asset)->Instantiate();
        if (auto* txt = Q<Element>(clone.get(), "txt")) txt->SetText(item.btnTitle);
        // The default of -1 matches no item, since i starts at 0.
        if (static_cast<int>(i) == opts->safeItem) {
            if (auto* btn = Q<Button>(clone.get(), "btn-root")) {
                // The page moves the focus here when the dialog covers the screen, and
                // Escape presses the top-most "esc-close" button.
                btn->SetAttribute("initial-focus", "true");
                btn->AddToClassList("esc-close");
            }
        }
        // An item without OnClick gets no callback here, so pressing it does not close the dialog.
        if (item.OnClick) {
            if (auto* btn = Q<Button>(clone.get(), "btn-root")) {
                auto onClick = item.OnClick;
                int index = static_cast<int>(i);
                SetButtonCallback(btn, [this, onClick, index] {
                    onClick(index);
                    // Comes last because Destroy unregisters this very callback; its captures are
                    // not used afterwards.
                    Destroy();
                });
            }
        }
        bottom->Add(clone);
    }
}

void ConfirmPopGridView::OnCreate() {
    auto* opts = std::any_cast<ConfirmPopGridOption>(&InitParam());
    if (!opts || !Root()) return;
    if (auto* t = Q<Element>(Root(), "confirm-pop-title")) t->SetText(opts->title);
    // Calling an empty std::function throws, so a missing onClose becomes one that does nothing.
    std::function<void()> onClose = opts->onClose ? opts->onClose : [] {};
    // Shared by the two close buttons. Choosing an item closes the grid as well, but runs that
    // item's OnClick and not onClose.
    auto close = [this, onClose] {
        onClose();
        Destroy();
    };
    if (auto* b = Q<Button>(Root(), "pop-menu")) SetButtonCallback(b, close);
    if (auto* b = Q<Button>(Root(), "title-close")) SetButtonCallback(b, close);
    Element* funcs = Q<Element>(Root(), "more-funcs");
    if (!funcs) {
        Log::Error("UI/ConfirmPopGridUILayout has no more-funcs");
        return;
    }
    // Loaded once and instantiated per item. The close buttons are wired before this, so a grid
    // whose item layout fails to load can still be closed.
    auto loaded = VisualTreeAsset::Load("UI/ConfirmPopGridItem");
    if (!loaded) {
        Log::Error("ConfirmPopGrid: " + loaded.error().text);
        return;
    }
    const auto& asset = *loaded;
    for (std::size_t i = 0; i < opts->items.size(); ++i) {
        auto& item = opts->items[i];
        auto clone = asset->Instantiate();
        if (!item.iconPath.empty()) {
            // An image of that path where the resources have one; otherwise the design
            // system's icon of the same name ("Image/translate/icon_copy" is "icon-copy").
            auto* icon = Q<Element>(clone.get(), "icon");
            if (icon && !icon->SetBackgroundImage(item.iconPath)) {
                // Without a slash, find_last_of gives npos and adding 1 wraps to 0, which keeps
                // the whole path. For "Image/menu/icon_read_aloud" the steps give
                // "icon_read_aloud", "read_aloud" and "read-aloud", so the class is
                // "icon-read-aloud".
                std::string name = item.iconPath.substr(item.iconPath.find_last_of('/') + 1);
                if (name.rfind("icon_", 0) == 0) name = name.substr(5);
                std::replace(name.begin(), name.end(), '_', '-');
                if (auto* glyph = Q<Element>(clone.get(), "icon-glyph")) {
                    glyph->AddToClassList("icon-" + name);
                    glyph->SetDisplay(true);
                }
            }
        }
        if (auto* n = Q<Element>(clone.get(), "func-name")) n->SetText(item.name);
        if (item.OnClick) {
            if (auto* btn = Q<Button>(clone.get(), "btn-item")) {
                auto onClick = item.OnClick;
                int index = static_cast<int>(i);
                SetButtonCallback(btn, [this, onClick, index] {
                    onClick(index);
                    Destroy();
                });
            }
        }
        funcs->Add(clone);
    }
}

} // namespace parlivo::ui

/*
 * Lists the stored calls newest first and hands the chosen one to whoever awaits ChooseHistory,
 * then closes. The back button, or destruction from elsewhere, answers with nothing, so the
 * awaiting coroutine is released in those cases too. The shared answer object links the two sides
 * and accepts just its first completion.
 */
#include "screens/PhoneTranslationDialHistoryView.h"

#include "platform/engine/Log.h"
#include "platform/ui/VisualTreeAsset.h"
#include "ui/UIManager.h"
#include "ui/UIViewExtensions.h"

namespace parlivo::screens {

using data::GlobalUser::UserProgress;
using platform::Log;
using namespace platform::ui;

void PhoneTranslationDialHistoryView::OnCreate() {
    // 1: the item layout, the list and the stored history.
    _binder = std::make_unique<ui::ViewBinder>(AssetPath, Root());
    auto& b = *_binder;
    // Bound before the item layout is loaded, so a failed load still leaves a view the user can
    // close.
    SetButtonCallback(b.Bind<Button>("btn-page-lefttop"), [this] { Finish(std::nullopt); });
    auto* body = b.Bind("body-container");
    b.Report();
    auto loaded = VisualTreeAsset::Load(ItemAsset);
    if (!loaded) {
        Log::Error("PhoneTranslationDialHistoryView: " + loaded.error().text);
        return;
    }
    const auto& item = *loaded;
    _history = LoadUserState<PhoneTranslationDialHistory>();
    if (!_history) {
        _history = std::make_shared<PhoneTranslationDialHistory>();
        UserProgress::Current().SetUserState(_history, false, "", "");
    }

    // 2: a new user finds three sample calls; they are written with the next finished call.
    if (_history->historyList.empty()) _history->historyList = SampleHistory(NowMs());

    // 3: newest first, one item each: the call just made is at the top.
    _shown = NewestFirst(_history->historyList);
    for (const auto& entry : _shown) {
        ui::UIViewOption<PhoneTranslationDialHistoryItemView> opt;
        opt.asset = item;
        opt.parent = body;
        opt.initParam = PhoneTranslationDialHistoryItemView::InitParamType{
            entry, [this](const HistoryItem& chosen) { Finish(chosen); }};
        Manager()->AddView(opt);
    }
}

// The coroutine gets its own share of the answer, so it can read the value after this view is
// gone. If the answer is already there, it returns without waiting.
asio::awaitable<std::optional<HistoryItem>> PhoneTranslationDialHistoryView::ChooseHistory() {
    return Answer::Await(_task);
}

void PhoneTranslationDialHistoryView::Finish(std::optional<HistoryItem> item) {
    // Must come before Destroy, which completes the same answer with nothing; in the other order
    // the choice would be lost.
    _task->Complete(std::move(item));
    Destroy();
}

void PhoneTranslationDialHistoryView::Destroy() {
    if (IsDestroyed()) return;
    _task->Complete(std::nullopt);
    // The items are views of their own inside the list.
    if (auto* mgr = Manager()) {
        for (auto* view : mgr->Views()) {
            if (view == this || view->IsDestroyed() || !dynamic_cast<PhoneTranslationDialHistoryItemView*>(view)) continue;
            // Climbs from the item's root towards the top. Meeting this view's root proves the
            // item is ours at whatever depth; running out of parents means it belongs elsewhere.
            for (Element* e = view->Root(); e; e = e->Parent()) {
                if (e == Root()) {
                    view->Destroy();
                    break;
                }
            }
        }
    }
    ui::UIView::Destroy();
}

void PhoneTranslationDialHistoryItemView::OnCreate() {
    auto* param = std::any_cast<InitParamType>(&InitParam());
    if (!param) return;
    ui::ViewBinder b(PhoneTranslationDialHistoryView::ItemAsset, Root());
    const auto& entry = param->item;
    b.Bind<Label>("txt-phonenum")->SetText(entry.ToString());
    b.Bind<Label>("txt-area")->SetText(entry.dialDetail.phoneRegion.RegionStr());
    b.Bind<Label>("txt-time")->SetText(FormatHistoryTime(entry.startTime));
    auto onSelect = param->onSelect;
    // The callback and the entry are captured by value, because the tap comes long after this
    // method's locals are gone.
    SetButtonCallback(b.Bind<Button>("btn-item"), [onSelect, entry] {
        if (onSelect) onSelect(entry);
    });
    b.Report();
}

} // namespace parlivo::screens

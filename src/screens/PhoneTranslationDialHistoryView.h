#pragma once
#include <functional>
#include <memory>
#include <optional>

#include "platform/Asio.h"
#include "screens/PhoneTranslationAnswer.h"
#include "ui/ViewBinder.h"
#include "screens/PhoneTranslationState.h"
#include "ui/UIView.h"

namespace parlivo::screens {

// The call history list; the caller awaits ChooseHistory().
class PhoneTranslationDialHistoryView : public ui::UIView {
public:
    static constexpr const char* AssetPath = "UI/PhoneTranslation_History";
    static constexpr const char* ItemAsset = "UI/PhoneTranslation_History_Item";
    using Answer = PhoneTranslationAnswer<HistoryItem>;

    void OnCreate() override;
    void Destroy() override;
    // The chosen entry, or nothing when the list was left with back.
    asio::awaitable<std::optional<HistoryItem>> ChooseHistory();
    const ui::ViewBinder* Binder() const { return _binder.get(); }
    const std::vector<HistoryItem>& Shown() const { return _shown; }

private:
    void Finish(std::optional<HistoryItem> item);

    std::unique_ptr<ui::ViewBinder> _binder;
    std::shared_ptr<Answer> _task = std::make_shared<Answer>();
    std::shared_ptr<PhoneTranslationDialHistory> _history;
    std::vector<HistoryItem> _shown;
};

// One entry of the history list.
class PhoneTranslationDialHistoryItemView : public ui::UIView {
public:
    struct InitParamType {
        HistoryItem item;
        std::function<void(const HistoryItem&)> onSelect;
    };
    void OnCreate() override;
};

} // namespace parlivo::screens

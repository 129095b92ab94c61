#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/RecordData.h"
#include "platform/ui/Element.h"
#include "platform/ui/VisualTreeAsset.h"
#include "ui/ViewBinder.h"
#include "ui/UIView.h"
#include "ui/UIViewComponent.h"

namespace parlivo::screens {

// The Records tab's view: the layout "UI/RecordLayout" with a RecordLayout component.
class RecordTabView : public ui::UIView {
public:
    static constexpr const char* AssetPath = "UI/RecordLayout";
    void OnCreate() override;
};

// The records list: every saved translation record, newest first; an entry opens the
// record's detail screen. Rebuilt each time the tab is shown.
class RecordLayout : public ui::UIViewComponent {
public:
    // Opens the Records tab's view inside tabContent (the home screen's centre area) and
    // returns it; the home screen shows and hides that view with its tab.
    static RecordTabView* Attach(platform::ui::Element& tabContent);

    void InitRecordList();
    void OnPressTranslateRecord();
    void OnPressPhoneRecord();
    static constexpr const char* PhoneCallsElsewhere =
        "Phone translation calls are listed under History on the phone translation screen";

    // "< 1" below one minute, else the whole minutes with a started minute counted full.
    static std::string DurationText(std::int64_t startTime, std::int64_t endTime);
    // The duration as a user reads it: "< 1 minute", "1 minute", "5 minutes".
    static std::string DurationCaption(std::int64_t startTime, std::int64_t endTime);
    // Lang.K("On-site translation") for a meeting, Lang.K("Face-to-face communication") else.
    static std::string TypeCaption(std::int32_t type);

    const ui::ViewBinder& Binder() const { return _bind; }
    platform::ui::ScrollView* List() const { return _list; }
    std::size_t EntryCount() const { return _entries.size(); }

protected:
    void Start() override;
    void OnEnable() override;
    void OnDestroy() override;

private:
    struct Entry {
        std::shared_ptr<data::TranslationRecord> record;
        std::shared_ptr<platform::ui::Element> root;
        platform::ui::Element* duration = nullptr;
        platform::ui::Element* time = nullptr;
        platform::ui::Element* type = nullptr;
    };
    void FillCaptions(Entry& entry);
    void OpenDetail(const std::shared_ptr<data::TranslationRecord>& record, platform::ui::Element* entryRoot);
    void RemoveEntry(platform::ui::Element* entryRoot);

    ui::ViewBinder _bind;
    platform::ui::ScrollView* _list = nullptr;
    platform::ui::Element* _empty = nullptr;
    platform::ui::Label* _emptyText = nullptr;
    bool _phoneTab = false;
    platform::ui::Button* _button1 = nullptr;
    platform::ui::Button* _button2 = nullptr;
    std::shared_ptr<platform::ui::VisualTreeAsset> _itemAsset, _detailAsset, _bubbleAsset;
    std::vector<Entry> _entries;
    int _langSubscription = 0;
    bool _initialised = false;
};

} // namespace parlivo::screens

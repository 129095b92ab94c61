#include "screens/RecordLayout.h"

#include "platform/text/Format.h"

#include <algorithm>

#include "app/SceneManager.h"
#include "bridge/MyUtils.h"
#include "data/MessageData.h"
#include "platform/engine/Log.h"
#include "screens/RecordDetailView.h"
#include "ui/ElementExt.h"
#include "ui/Lang.h"
#include "ui/UIManager.h"

namespace parlivo::screens {

using platform::Log;
using namespace platform::ui;

namespace {
std::shared_ptr<VisualTreeAsset> LoadAsset(const std::string& path) {
    auto asset = VisualTreeAsset::Load(path);
    if (!asset) Log::Error("RecordLayout: cannot load " + path + ": " + asset.error().text);
    return asset ? *asset : nullptr;
}

std::string LocalTime(std::int64_t unixSeconds, const char* format) {
    return bridge::MyUtils::ConvertFromTimestamp(unixSeconds).ToString(format);
}
} // namespace

void RecordTabView::OnCreate() { AddComponent<RecordLayout>(); }

RecordTabView* RecordLayout::Attach(Element& tabContent) {
    auto* ui = app::SceneManager::Current();
    if (!ui) {
        Log::Error("RecordLayout: no current scene for the Records tab");
        return nullptr;
    }
    ui::UIViewOption<RecordTabView> opt(RecordTabView::AssetPath);
    opt.parent = &tabContent;
    return ui->AddView(opt);
}

// Adding 59 before the integer division rounds up: 60 seconds give 119 / 60 = 1, 61 give 120 / 60
// = 2. An end before the start makes the span negative and also reads "< 1".
std::string RecordLayout::DurationText(std::int64_t startTime, std::int64_t endTime) {
    std::int64_t span = endTime - startTime;
    if (span < 60) return "< 1";
    return std::to_string((span + 59) / 60);
}

std::string RecordLayout::DurationCaption(std::int64_t startTime, std::int64_t endTime) {
    auto n = DurationText(startTime, endTime);
    if (n == "< 1") return ui::Lang::K("< 1 minute");
    return platform::text::Format(ui::Lang::K(n == "1" ? "{0} minute" : "{0} minutes"), n);
}

std::string RecordLayout::TypeCaption(std::int32_t type) {
    // Each kind of session by the name its mode has on the Translation tab.
    using data::TranslationType;
    switch (static_cast<TranslationType>(type)) {
    case TranslationType::MEETING_TRANSLATION: return ui::Lang::K("Meeting Translation");
    case TranslationType::FACE_TRANSLATION:
    case TranslationType::SIMULTANEOUS_TRANSLATION: return ui::Lang::K("Face-to-face communication");
    default: return ui::Lang::K("Translation");
    }
}

void RecordLayout::Start() {
    _bind = ui::ViewBinder(RecordTabView::AssetPath, Root);
    _list = Q<ScrollView>(Root, "");
    if (!_list) _list = _bind.Bind<ScrollView>("records-list");
    _empty = _bind.Bind("zwjl-view");
    _emptyText = _bind.Bind<Label>("zwjl-text");
    _button1 = _bind.Bind<Button>("button1");
    _button2 = _bind.Bind<Button>("button2");
    _bind.Report();
    if (auto* doc = Root ? Root->GetDocument() : nullptr) doc->AddStyleSheet("USS/but");
    SetButtonCallback(_button1, [this] { OnPressTranslateRecord(); });
    SetButtonCallback(_button2, [this] { OnPressPhoneRecord(); });
    // The list fills what its parent leaves, less a 20-unit margin.
    if (Root) {
        Root->ScheduleOnce(1, [this] {
            auto* parent = _list ? _list->Parent() : nullptr;
            if (parent && parent->Layout().known && parent->Layout().layout.height > 20) {
                _list->SetStyle("height", std::to_string(int(parent->Layout().layout.height - 20)) + "px");
            }
        });
    }
    _itemAsset = LoadAsset("UI/TranslationRecordItem");
    _detailAsset = LoadAsset(RecordDetailView::AssetPath);
    _bubbleAsset = LoadAsset(RecordDetailView::BubbleAssetPath);
    _langSubscription = ui::Lang::onLangChange().Add([this] {
        for (auto& e : _entries) FillCaptions(e);
        _emptyText->SetText(ui::Lang::K(_phoneTab ? PhoneCallsElsewhere : "No records"));
    });
    OnPressTranslateRecord();
    _initialised = true;
}

// The flag is set at the end of Start, so an enable that comes earlier does not touch buttons that
// are still null.
void RecordLayout::OnEnable() {
    if (_initialised) OnPressTranslateRecord();
}

void RecordLayout::OnDestroy() {
    if (_langSubscription) ui::Lang::onLangChange().Remove(_langSubscription);
    _langSubscription = 0;
}

void RecordLayout::OnPressTranslateRecord() {
    _phoneTab = false;
    _button1->AddToClassList("record-tab-active");
    _button2->RemoveFromClassList("record-tab-active");
    _emptyText->SetText(ui::Lang::K("No records"));
    InitRecordList();
}

// The phone screen keeps its calls in its own history: this tab says where they are
// instead of an empty list.
void RecordLayout::OnPressPhoneRecord() {
    _phoneTab = true;
    _button2->AddToClassList("record-tab-active");
    _button1->RemoveFromClassList("record-tab-active");
    _list->Clear();
    _entries.clear();
    _emptyText->SetText(ui::Lang::K(PhoneCallsElsewhere));
    ui::ElementExt::SetVisible(_empty, true);
}

void RecordLayout::FillCaptions(Entry& entry) {
    const auto& r = *entry.record;
    if (entry.duration) entry.duration->SetText(DurationCaption(r.StartTime, r.EndTime));
    if (entry.time) entry.time->SetText(LocalTime(r.StartTime, "yyyy/MM/dd HH:mm:ss"));
    if (entry.type) entry.type->SetText(TypeCaption(r.Type));
}

void RecordLayout::InitRecordList() {
    _list->Clear();
    // Cleared together with the list, because the entries point at labels inside the removed
    // items.
    _entries.clear();
    std::vector<std::shared_ptr<data::TranslationRecord>> records;
    try {
        records = data::RecordData::GetTranslationRecords();
    } catch (const std::exception& e) {
        // The store keeps its file untouched; the list shows nothing until it can be read.
        Log::Error(std::string("RecordLayout: the records cannot be read: ") + e.what());
    }
    ui::ElementExt::SetVisible(_empty, records.empty());
    // Newest first; records with equal start times keep the order the store gave them.
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a->StartTime > b->StartTime; });
    if (!_itemAsset) return;
    for (auto& record : records) {
        int first = 0, count = 0;
        _itemAsset->CloneTree(_list, first, count);
        if (count == 0) continue;
        Entry entry;
        entry.record = record;
        entry.root = _list->ChildAt(static_cast<std::size_t>(first))->Shared();
        Element* root = entry.root.get();
        auto label = [root](const char* name) { return QueryFirst(root, {name, {}, std::nullopt}); };
        if (auto* start = label("startTime")) start->SetText(LocalTime(record->StartTime, "MM/dd HH:mm"));
        entry.duration = label("duration");
        entry.time = label("time");
        entry.type = label("type");
        FillCaptions(entry);
        if (auto* msg = label("msg")) {
            std::string text;
            // A record without a file name shows an empty message and loads nothing.
            if (record->File && !record->File->empty()) text = data::MessageList::Load(*record->File)->GetAllText();
            msg->SetText(text);
        }
        if (auto* button = Q<Button>(root, "translateItem")) {
            // The record is shared with the callback, while root serves only as a key that
            // RemoveEntry compares.
            button->AddClicked([this, record, root] { OpenDetail(record, root); });
        }
        _entries.push_back(std::move(entry));
    }
}

void RecordLayout::OpenDetail(const std::shared_ptr<data::TranslationRecord>& record, Element* entryRoot) {
    Log::Info("==recordItem==" + platform::text::ToJson(*record));
    RecordItemParam param;
    param.data = record;
    param.message = data::MessageList::Load(record->File.value_or(""));
    param.msgItemAsset = _bubbleAsset;
    param.onDel = [this, entryRoot] { RemoveEntry(entryRoot); };
    RecordDetailView::Open(param, _detailAsset);
}

void RecordLayout::RemoveEntry(Element* entryRoot) {
    auto it = std::find_if(_entries.begin(), _entries.end(), [entryRoot](const Entry& e) { return e.root.get() == entryRoot; });
    // The list may have been rebuilt while the detail screen was open; with no matching entry
    // there is nothing to remove.
    if (it == _entries.end()) return;
    it->root->RemoveFromHierarchy();
    _entries.erase(it);
    // Deleting the last entry brings up the empty view without another read of the store.
    ui::ElementExt::SetVisible(_empty, _entries.empty());
}

} // namespace parlivo::screens

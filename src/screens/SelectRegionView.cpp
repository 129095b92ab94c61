#include "screens/SelectRegionView.h"

#include <algorithm>

#include "bridge/MyUtils.h"
#include "platform/engine/Log.h"
#include "platform/ui/VisualTreeAsset.h"
#include "ui/UIViewExtensions.h"

namespace parlivo::screens {

using platform::Log;
using namespace platform::ui;

void SelectRegionView::OnCreate() {
    if (auto* answer = std::any_cast<std::shared_ptr<Answer>>(&InitParam())) _task = *answer;
    _binder = std::make_unique<ui::ViewBinder>(AssetPath, Root());
    auto& b = *_binder;
    // 1: the two ways out.
    SetButtonCallback(b.Bind<Button>("choose-region-touchClose"), [this] { Close(); });
    SetButtonCallback(b.Bind<Button>("choose-region-btnClose"), [this] { Close(); });
    auto* list = b.Bind<ScrollView>("scrollview");
    b.Report();

    // 2: one item per region; the answer starts as the default region's code.
    auto loaded = VisualTreeAsset::Load(ItemAsset);
    if (!loaded) {
        Log::Error("SelectRegionView: " + loaded.error().text);
        return;
    }
    const auto& item = *loaded;
    std::vector<std::string> missing;
    for (const auto& region : bridge::MyUtils::SupportRegion()) {
        auto clone = item->Instantiate();
        auto* btn = ui::ViewBinder::BindIn<Button>(clone.get(), "item-btn", missing);
        auto* name = ui::ViewBinder::BindIn<Label>(clone.get(), "region-name", missing);
        auto* code = ui::ViewBinder::BindIn<Label>(clone.get(), "region-code", missing);
        if (name) {
            name->SetText(region.RegionStr());
            _names.push_back(name);
        }
        if (code) code->SetText(region.RegionNumCode);
        if (region.isDefault) _answer = region.RegionNumCode;
        // 3: a tap answers the item's code.
        if (btn && code) {
            SetButtonCallback(btn, [this, code] {
                _answer = code->Text();
                Close();
            });
        }
        list->Add(clone);
    }
    if (!missing.empty()) {
        std::string problem = ItemAsset;
        problem += " lacks item-btn, region-name or region-code";
        Log::Error(problem);
    }
    // 5: names that do not fit shrink once the page has measured them.
    Root()->ScheduleOnce(100, [this] { ShrinkToFit(); });
}

void SelectRegionView::ShrinkToFit() {
    for (auto* name : _names) {
        const auto& g = name->Layout();
        if (!g.known || g.layout.width <= 0) continue;
        if (g.contentWidth <= g.layout.width + 0.5f && g.contentHeight <= g.layout.height + 0.5f) continue;
        // The content scales with the font size: step down one unit at a time to the first size that fits.
        float base = 28;
        if (auto s = name->GetStyle("font-size")) base = std::stof(*s);
        auto fits = [&](float size) {
            return g.contentWidth * size / base <= g.layout.width + 0.5f && g.contentHeight * size / base <= g.layout.height + 0.5f;
        };
        float size = base;
        while (size > MinFontSize && !fits(size)) size -= 1;
        if (size == base) continue;
        name->SetStyle("font-size", std::to_string(static_cast<int>(size)) + "px");
    }
}

void SelectRegionView::Close() {
    // 4: the caller's wait ends with the answer, then the picker goes.
    if (_task) _task->Complete(_answer);
    Destroy();
}

void SelectRegionView::Destroy() {
    if (IsDestroyed()) return;
    if (_task) _task->Complete(_answer);
    ui::UIView::Destroy();
}

} // namespace parlivo::screens

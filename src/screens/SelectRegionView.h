#pragma once
#include <memory>
#include <string>

#include "screens/PhoneTranslationAnswer.h"
#include "ui/ViewBinder.h"
#include "ui/UIView.h"

namespace parlivo::screens {

// The region picker. Its initial parameter is the answer the caller awaits: the calling code
// tapped, or the default region's code when the picker closes without a tap.
class SelectRegionView : public ui::UIView {
public:
    static constexpr const char* AssetPath = "UI/choose-region";
    static constexpr const char* ItemAsset = "UI/ChooseRegionItemLayout";
    static constexpr int MinFontSize = 15;
    using Answer = PhoneTranslationAnswer<std::string>;

    void OnCreate() override;
    void Destroy() override;
    const std::string& Current() const { return _answer; }
    const ui::ViewBinder* Binder() const { return _binder.get(); }

private:
    void Close();
    void ShrinkToFit();

    std::unique_ptr<ui::ViewBinder> _binder;
    std::shared_ptr<Answer> _task;
    std::string _answer;
    std::vector<platform::ui::Label*> _names;
};

} // namespace parlivo::screens

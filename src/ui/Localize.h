#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Element.h"
#include "ui/UIViewComponent.h"

namespace parlivo::ui {

// Replaces the text markers "<LNG>key</LNG>" (in texts and in the "label" attribute, the
// accessible name) and the image markers "IMG_key_IMG" (in the view-data key) of its subtree with the current language's texts and images, and does it
// again from the authored text after a language switch.
class Localize : public UIViewComponent {
public:
    void OnLoad() override { Init(); }
    void Init();
    void Refresh();
    // Translates a subtree cloned into the view after it was loaded (list items), and again
    // on every language switch.
    void Adopt(platform::ui::Element* subtree);

    // "<LNG>Record</LNG> 3" -> Lang.K("Record") + " 3".
    static std::string TranslateMarkers(const std::string& authored, bool* hadMarker = nullptr);
    static std::vector<std::string> ImageKeys(const std::string& viewDataKey);

    std::size_t CachedLabelCount() const { return cachedLabels.size(); }

protected:
    void OnDestroy() override;

private:
    void TranslateText(platform::ui::Element* e, bool refresh);
    void TranslateLabel(platform::ui::Element* e, bool refresh);
    void ApplyImages(platform::ui::Element* e, const std::string& key);
    void TakeImage(platform::ui::Element* e);

    std::map<platform::ui::Element*, std::pair<std::weak_ptr<platform::ui::Element>, std::string>> cachedLabels;
    std::map<platform::ui::Element*, std::pair<std::weak_ptr<platform::ui::Element>, std::string>> cachedNames;
    std::map<platform::ui::Element*, std::pair<std::weak_ptr<platform::ui::Element>, std::string>> cachedImages;
    // Marked elements whose background the page has not reported yet.
    std::vector<std::pair<std::weak_ptr<platform::ui::Element>, platform::ui::Element::CallbackId>> waitingImages;
};

} // namespace parlivo::ui

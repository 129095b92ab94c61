#pragma once
#include <array>
#include <memory>
#include <string>

#include "platform/ui/Element.h"
#include "ui/UIViewComponent.h"
#include "ui/ViewBinder.h"

namespace parlivo::screens {

// The speech part of the Settings tab: which engine recognises speech (on this device,
// basic offline, cloud) and which size of model the device's engine uses, each model with
// its download size, its speed and accuracy, and whether it is on the device; and the
// engine in use now. A choice is stored and applied at once; a model that is missing then
// shows its download. Also whether the face-to-face screen shows each speaker what the
// other person read.
class SpeechSettingsSection : public ui::UIViewComponent {
public:
    const ui::ViewBinder* Binder() const { return _binder.get(); }
    // Fills every line from the stored choices, the engines and the download.
    void Refresh();

    // The name of an engine as the user knows it ("On this device" for neural).
    static std::string EngineName(const std::string& engine);

protected:
    void Start() override;
    void OnDestroy() override;

private:
    void ChooseEngine(const std::string& engine);
    void ChooseModel(const std::string& model);
    void AskModelSizes();

    std::unique_ptr<ui::ViewBinder> _binder;
    int _langSubscription = 0;
    platform::ui::Label* _engineNow = nullptr;
    platform::ui::Label* _engineNote = nullptr;
    std::array<platform::ui::Button*, 3> _engineRows{};
    std::array<platform::ui::Button*, 3> _modelRows{};
    platform::ui::Toggle* _backTranslation = nullptr;
};

} // namespace parlivo::screens

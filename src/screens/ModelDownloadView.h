#pragma once
#include <memory>
#include <string>

#include "platform/ui/Element.h"
#include "ui/UIView.h"
#include "ui/ViewBinder.h"

namespace parlivo::screens {

// The sheet that shows a recognition model's download: its name and size, a progress bar,
// the megabytes done and the speed, a notice that the basic offline engine serves meanwhile,
// and Cancel; on a failure its one line and Retry. It follows the download by polling from
// the main thread (the download runs on a thread of its own) and closes itself once the
// model is on the device or the user cancelled.
class ModelDownloadView : public ui::UIView {
public:
    static constexpr const char* AssetPath = "UI/ModelDownloadLayout";

    // Shows the sheet for model and starts its download, when model is not on the device; a
    // sheet already open switches to model (a download of another model is cancelled first).
    // Null when there is nothing to download or no current scene.
    static ModelDownloadView* Open(const std::string& model);
    // For a session that starts now: when it runs on the neural engine and that engine's
    // model is missing, the download starts and the sheet shows. True when it showed.
    static bool ShowIfMissing();
    // The open sheet of the current scene; null when none is open.
    static ModelDownloadView* Current();

    void OnCreate() override;
    const ui::ViewBinder* Binder() const { return _binder.get(); }
    const std::string& Model() const { return _model; }

    // A model's size as the sheet and Settings show it: the hub's answer when it was asked
    // (Settings asks), else the known approximate size. In MB (10^6 bytes).
    static double ModelMegabytes(const std::string& model);
    static void SetProbedBytes(const std::string& model, std::uint64_t bytes);
    static void ForgetProbedBytesForTests();

private:
    void SwitchTo(const std::string& model);
    void Poll();
    void Fill();
    void CancelPressed();

    std::unique_ptr<ui::ViewBinder> _binder;
    std::string _model;
    bool _startPending = false;   // start once the download of another model has stopped
    bool _cancelPressed = false;
    platform::ui::Label* _title = nullptr;
    platform::ui::Label* _name = nullptr;
    platform::ui::Element* _bar = nullptr;
    platform::ui::Element* _fill = nullptr;
    platform::ui::Label* _amount = nullptr;
    platform::ui::Label* _notice = nullptr;
    platform::ui::Label* _error = nullptr;
    platform::ui::Button* _cancel = nullptr;
    platform::ui::Label* _cancelText = nullptr;
    platform::ui::Button* _retry = nullptr;
};

} // namespace parlivo::screens

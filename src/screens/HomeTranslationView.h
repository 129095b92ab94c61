#pragma once
#include <functional>
#include <memory>

#include "platform/Asio.h"
#include "platform/ui/Element.h"
#include "ui/UIView.h"
#include "ui/ViewBinder.h"

namespace parlivo::screens {

// The Translation tab: the three translation modes.
class HomeTranslationView : public ui::UIView {
public:
    enum class Mode { Phone, Face, Meeting };

    ~HomeTranslationView() override;
    void OnCreate() override;
    void Dispose() override;

    // Whether the speech-service configuration is available; shows the failure toast when not.
    asio::awaitable<bool> checkConfig();
    // Face and meeting come back after their screens close.
    void OnShowTranslateView();
    void OnPressMode(Mode mode);

    static constexpr double ModeButtonsDisabledMs = 2000;

    platform::ui::Button* PhoneButton() const { return _phoneTranslationButton; }
    platform::ui::Button* FaceButton() const { return _faceTranslationButton; }
    platform::ui::Button* MeetingButton() const { return _meetingTranslationButton; }
    // The stored pair, as the modes will start with it.
    void ShowPair();
    const ui::ViewBinder& Binder() const { return *_binder; }

private:
    asio::awaitable<void> OpenMode(Mode mode, std::shared_ptr<const bool> alive);
    void SetModeButtonsEnabled(bool enabled);
    // Adds the mode's screen over the home screen; false for a mode without a screen yet.
    bool OpenScreen(Mode mode);
    asio::awaitable<void> ChoosePair(std::shared_ptr<const bool> alive);

    std::unique_ptr<ui::ViewBinder> _binder;
    platform::ui::Button* _phoneTranslationButton = nullptr;
    platform::ui::Button* _faceTranslationButton = nullptr;
    platform::ui::Button* _meetingTranslationButton = nullptr;
    platform::ui::Button* _pairButton = nullptr;
    platform::ui::Label* _pairFirst = nullptr;
    platform::ui::Label* _pairSecond = nullptr;
    bool _choosing = false;
    int _showSubscription = 0;
};

} // namespace parlivo::screens

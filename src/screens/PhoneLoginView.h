#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Element.h"
#include "ui/ViewBinder.h"
#include "services/HttpResponse.h"
#include "services/LoginRsp.h"
#include "services/Messages.h"
#include "ui/UIView.h"
#include "ui/UIViewComponent.h"

namespace parlivo::screens {

// The sign-in screen: a phone number and a six-digit code, or a Google account through the
// host plugin. Its only behaviour is PhoneLoginComponent.
class PhoneLoginView : public ui::UIView {
public:
    static constexpr const char* AssetPath = "UI/PhoneLoginLayoutUI";
    static constexpr const char* RegionItemAssetPath = "UI/ChooseRegionItemLayout";
    void OnCreate() override;
    // Opens the screen in the current scene; null when there is none.
    static PhoneLoginView* Open();
};

class PhoneLoginComponent : public ui::UIViewComponent {
public:
    // Seconds before a code can be requested again. Tests and the test tool shorten it.
    static inline float DefaultSendCodeInterval = 60;

    // What a failed sign-in step tells the user, in the interface language: the kinds of
    // failure they can act on by name (with the wait, where there is one), anything else as
    // otherwise. The details go to the log, never to the screen.
    static std::string FailureLine(const services::HttpFailureDetail& failure, const std::string& otherwise);

    void SetRegion(const std::string& str);
    void OnInputPhoneChange(platform::ui::UIEvent& evt);
    void OnInputCodeChange(platform::ui::UIEvent& evt);
    void GoSendCode(std::function<void(const std::optional<services::SendCodeRsp>&)> cb);
    void ClearSendCode();
    void SendCode(std::function<void(const services::HttpResponse<services::SendCodeRsp>&)> cb);
    std::string GetFullPhone() const;
    void setCountdownStr();
    void ShowInputPhoneToast(const std::string& str);
    void ShowInputCodeToast(const std::string& str);
    void PhoneLogin(const std::string& sendCode, std::function<void(const services::HttpResponse<services::LoginRsp>&)> cb);
    // Platform sign-in; cb (when set) hears whether it succeeded, before the screen closes.
    void GoogleLogin(std::function<void(bool)> cb);
    void AppleLogin(std::function<void(bool)> cb);

    // State, readable by tests.
    const std::string& regionStr() const { return _regionStr; }
    const std::string& inputPhoneStr() const { return _inputPhoneStr; }
    bool isAgree() const { return _isAgree; }
    bool isCountdown() const { return _isCountdown; }
    float sendCodeCountdown = 0;
    float sendCodeInterval = DefaultSendCodeInterval;
    const ui::ViewBinder* Binder() const { return _binder.get(); }
    // The region list is filled in set-up; test hooks read it.
    std::size_t RegionCount() const { return _regionCount; }

    static constexpr float MinRegionFontSize = 15;

protected:
    void Start() override;
    void Update() override;
    void OnDestroy() override;

private:
    void Bind();
    void FillRegions();
    void ShrinkToFit(platform::ui::Label* label);
    void SetAgree(bool agree);
    void PlatformLogin(const std::string& sessionType, std::function<void(bool)> cb);
    void Close();
    void ShowOutboxHint(const std::optional<std::string>& outbox);
    void Focus(platform::ui::Element* field, bool focus);
    void RefreshAccessibleNames();
    // The lasting line under the number field or under the code field; empty hides it.
    void ShowPhoneError(const std::string& text);
    void ShowCodeError(const std::string& text);
    // The number as the user reads it: "+", the calling code, a space, the number.
    std::string DisplayedPhone() const;
    void StartCountdown(float seconds);

    std::string _regionStr;
    std::string _inputPhoneStr;
    std::optional<std::string> _inputCodeStr;
    bool _isAgree = false;
    bool _isCountdown = false;
    std::function<void()> loginDelegate;
    std::size_t _regionCount = 0;
    std::uint64_t _focusRequests = 0;
    int _langSubscription = 0;
    // False once the screen is closed: answers that arrive later touch no element.
    std::unique_ptr<ui::ViewBinder> _binder;

    platform::ui::Button* _btnClose = nullptr;
    platform::ui::TextField* _inputPhone = nullptr;
    platform::ui::Button* _inputClear = nullptr;
    platform::ui::Button* _selectRegion = nullptr;
    platform::ui::Label* _lblRegion = nullptr;
    platform::ui::Element* _chooseRegion = nullptr;
    platform::ui::Button* _chooseRegionTouchClose = nullptr;
    platform::ui::Button* _chooseRegionBtnClose = nullptr;
    platform::ui::ScrollView* _regionList = nullptr;
    platform::ui::Button* _btnSendCode = nullptr;
    platform::ui::Button* _agreeBtn = nullptr;
    platform::ui::Element* _agreeBtnEmpty = nullptr;
    platform::ui::Element* _agreeBtnChecked = nullptr;
    platform::ui::Button* _agreePrivate = nullptr;
    platform::ui::Button* _agreeService = nullptr;
    platform::ui::Element* _loginAgreeTip = nullptr;
    platform::ui::Button* _loginGoogle = nullptr;
    platform::ui::Button* _loginApple = nullptr;
    platform::ui::Element* _sendCodeRoot = nullptr;
    platform::ui::Button* _sendCodeBack = nullptr;
    platform::ui::Label* _sendCodeTip1 = nullptr;
    platform::ui::Label* _sendCodeTip2 = nullptr;
    platform::ui::Button* _btnResend = nullptr;
    platform::ui::TextField* _inputCode = nullptr;
    platform::ui::Element* _inputCodeError = nullptr;
    platform::ui::Label* _inputCodeErrorTip = nullptr;
    platform::ui::Element* _inputPhoneError = nullptr;
    platform::ui::Label* _inputPhoneErrorLine = nullptr;
    platform::ui::Label* _outboxHint = nullptr;
    platform::ui::Element* _agreePop = nullptr;
    platform::ui::Button* _agreePopPrivate = nullptr;
    platform::ui::Button* _agreePopService = nullptr;
    platform::ui::Button* _agreePopReject = nullptr;
    platform::ui::Button* _agreePopAgree = nullptr;
};

} // namespace parlivo::screens

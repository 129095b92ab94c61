/*
 * Runs the sign-in screen: it binds the layout's elements, wires their callbacks, and carries the
 * user from phone number to code to a closed screen, or through a platform account. Start must
 * bind before anything else, since the other methods use the element pointers. A sign-in button
 * stores its action in loginDelegate, which runs at once or after the agreement pop-up is
 * accepted. Requests run as coroutines on the Player, and their answers reach the screen only
 * while the Alive flag holds. Update drives the countdown that brings back the resend button, and
 * failures become one user-readable line through FailureText.
 */
#include "screens/PhoneLoginView.h"

#include <cmath>

#include "app/GameManager.h"
#include "app/SceneManager.h"
#include "bridge/MyUtils.h"
#include "bridge/PluginProxy.h"
#include "platform/engine/DeviceServices.h"
#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "platform/text/Format.h"
#include "platform/ui/VisualTreeAsset.h"
#include "screens/RequestFailure.h"
#include "screens/Toast.h"
#include "services/HttpRequest.h"
#include "ui/ElementExt.h"
#include "ui/Lang.h"
#include "ui/UIManager.h"

namespace parlivo::screens {

using platform::Log;
using platform::text::Format;
using ui::ElementExt;
using ui::Lang;
using namespace platform::ui;

namespace {

// The parameters are taken by value because a coroutine keeps them in its own frame: references to
// the caller's temporaries would dangle once it suspends. The same goes for RunPhoneLogin.
asio::awaitable<void> RunSendCode(std::string phone,
                                  std::function<void(const services::HttpResponse<services::SendCodeRsp>&)> cb) {
    co_await services::HttpRequest::SendCode(std::move(phone), std::move(cb));
}

asio::awaitable<void> RunPhoneLogin(std::string phone, std::string code,
                                    std::function<void(const services::HttpResponse<services::LoginRsp>&)> cb) {
    co_await services::HttpRequest::PhoneLogin(std::move(phone), std::move(code), std::move(cb));
}

template <typename T>
std::string ExceptionText(const services::HttpResponse<T>& r) {
    return r.exception ? r.exception->message : std::string();
}

// A wait as the user reads it: seconds under two minutes, whole minutes (rounded up) above.
std::string WaitText(std::int64_t seconds) {
    // 119 reads as "119 s", while 120 gives (120 + 59) / 60 = 2 minutes and 121 gives 3. Zero or
    // less is shown as one second.
    if (seconds < 120) return Format(Lang::K("{0} s"), std::max<std::int64_t>(1, seconds));
    return Format(Lang::K("{0} min"), (seconds + 59) / 60);
}

// The failure logged with its details, and the line the user reads: what became of the
// exchange (no answer in time, an unreadable answer), else the backend's kind of refusal.
template <typename T>
std::string FailureText(const services::HttpResponse<T>& r, const char* step, const std::string& otherwise) {
    Log::Warning(Format("{0} failed: C:{1},M:{2}", step, r.errorCode, ExceptionText(r)));
    // The exchange itself is looked at first; only when it gives no line is the backend's reason
    // put into words.
    if (auto line = RequestFailure::ExchangeLine(r.errorCode, r.failure)) return *line;
    return PhoneLoginComponent::FailureLine(r.failure, otherwise);
}

// Failures only reach the log, so the user sees no message when a page does not open. The text in
// what is used for the log alone.
void OpenPage(const std::string& url, const char* what) {
    if (url.empty()) {
        Log::Warning(std::string("no address configured for the ") + what);
        return;
    }
    auto result = platform::engine::DeviceServices::Current()->OpenUrl(url);
    if (!result) Log::Warning(std::string("cannot open the ") + what + ": " + result.ErrorText());
}

} // namespace

void PhoneLoginView::OnCreate() { AddComponent<PhoneLoginComponent>(); }

// The order decides which line wins. "locked" is tested before status 429, so a locked number
// answered with 429 and retryAfter 300 reads as locked, "Try again in 5 min", and not as too many
// requests. A retryAfter of zero or less picks the wording without a wait. A reason not named here
// falls through to otherwise.
std::string PhoneLoginComponent::FailureLine(const services::HttpFailureDetail& f, const std::string& otherwise) {
    if (f.unreachable) return RequestFailure::UnreachableLine();
    if (f.reason == "wrong_code") return Lang::K("The code is wrong or has expired.");
    if (f.reason == "bad_number") return Lang::K("This phone number is not valid.");
    if (f.reason == "locked") {
        return f.retryAfter > 0 ? Format(Lang::K("Too many wrong codes: this number is locked. Try again in {0}."),
                                         WaitText(f.retryAfter))
                                : Lang::K("Too many wrong codes: this number is locked for now.");
    }
    if (f.status == 429 || f.reason == "rate_limited" || f.reason == "code_sent") {
        return f.retryAfter > 0 ? Format(Lang::K("Too many requests. Try again in {0}."), WaitText(f.retryAfter))
                                : Lang::K("Too many requests. Try again later.");
    }
    return otherwise;
}

// The view belongs to the scene manager that adds it; the pointer is for the caller to use, not to
// delete.
PhoneLoginView* PhoneLoginView::Open() {
    auto* mgr = app::SceneManager::Current();
    if (!mgr) {
        Log::Error("PhoneLoginView: no current scene");
        return nullptr;
    }
    return mgr->AddView(ui::UIViewOption<PhoneLoginView>(AssetPath));
}

void PhoneLoginComponent::Bind() {
    _binder = std::make_unique<ui::ViewBinder>(PhoneLoginView::AssetPath, Root);
    auto& b = *_binder;
    _sendCodeRoot = b.Bind("sendcode-root");
    // The number page's close button is the first one outside the code page.
    _btnClose = nullptr;
    // The code page has a back button with the same name, so a plain search by name could return
    // the wrong one. _sendCodeRoot has to be bound before this walk for the comparison to work.
    Walk(Root, [&](Element* e) {
        if (e == _sendCodeRoot) return false;
        if (!_btnClose && e->Name() == "btn-page-lefttop") _btnClose = dynamic_cast<Button*>(e);
        return !_btnClose;
    });
    if (!_btnClose) _btnClose = b.Bind<Button>("btn-page-lefttop");
    _inputPhone = b.Bind<TextField>("input-phone");
    _inputClear = b.Bind<Button>("input-clear");
    _selectRegion = b.Bind<Button>("select-region");
    _lblRegion = b.Bind<Label>("lbl-region");
    _chooseRegion = b.Bind("choose-region");
    _chooseRegionTouchClose = b.Bind<Button>("choose-region-touchClose");
    _chooseRegionBtnClose = b.Bind<Button>("choose-region-btnClose");
    _regionList = b.Bind<ScrollView>("scrollview");
    _btnSendCode = b.Bind<Button>("btn-send-code");
    _agreeBtn = b.Bind<Button>("agree-btn");
    _agreeBtnEmpty = b.Bind("agree-btn-empty");
    _agreeBtnChecked = b.Bind("agree-btn-checked");
    _agreePrivate = b.Bind<Button>("agree-private");
    _agreeService = b.Bind<Button>("agree-service");
    _loginAgreeTip = b.Bind("login-agree-tip");
    _loginGoogle = b.Bind<Button>("logintype-google");
    _loginApple = b.Bind<Button>("logintype-apple");
    // The search is limited to the code page, which tells this button apart from _btnClose of the
    // same name.
    _sendCodeBack = b.Bind<Button>("btn-page-lefttop", _sendCodeRoot);
    _sendCodeTip1 = b.Bind<Label>("sendcode-tip1");
    _sendCodeTip2 = b.Bind<Label>("sendcode-tip2");
    _btnResend = b.Bind<Button>("btn-resend");
    _inputCode = b.Bind<TextField>("input-code");
    _inputCodeError = b.Bind("inputcode-error");
    _inputCodeErrorTip = b.Bind<Label>("inputcode-error-tip");
    _inputPhoneError = b.Bind("inputphone-error");
    _inputPhoneErrorLine = b.Bind<Label>("inputphone-error-line");
    _outboxHint = b.Bind<Label>("outbox-hint");
    _agreePop = b.Bind("agree-pop");
    _agreePopPrivate = b.Bind<Button>("agree-pop-private");
    _agreePopService = b.Bind<Button>("agree-pop-service");
    _agreePopReject = b.Bind<Button>("agree-pop-reject");
    _agreePopAgree = b.Bind<Button>("agree-pop-agree");
    b.Report();
}

// Bind comes first because each later step uses the pointers it sets. FillRegions comes last and
// selects the default region, which also completes the region button's label that
// RefreshAccessibleNames first sets with an empty region.
void PhoneLoginComponent::Start() {
    Bind();
    ElementExt::SetVisible(_inputClear, false);
    _btnSendCode->SetEnabled(false);
    ElementExt::SetVisible(_loginAgreeTip, false);
    ElementExt::SetVisible(_loginApple, false);
    // A host without platform sign-in would only ever answer "failed": no button for it.
    ElementExt::SetVisible(_loginGoogle, bridge::PluginProxy::platformSignInIsSupported());
    ElementExt::SetVisible(_outboxHint, false);
    SetAgree(false);
    _inputPhone->SetAttribute("placeholder", Lang::K("Please enter phone number"));
    _inputCode->SetAttribute("placeholder", Lang::K("6-digit code"));
    // A phone shows its number pad, and may offer the code of the text message it received.
    _inputCode->SetAttribute("inputmode", "numeric");
    _inputCode->SetAttribute("autocomplete", "one-time-code");
    _inputPhone->SetAttribute("inputmode", "tel");
    _inputPhone->SetAttribute("autocomplete", "tel-national");
    RefreshAccessibleNames();
    // The labels are stored as translated text, so they have to be set again when the language
    // changes. The handle is kept for OnDestroy to remove.
    _langSubscription = Lang::onLangChange().Add([alive = Alive(), this] {
        if (*alive) RefreshAccessibleNames();
    });

    SetButtonCallback(_btnClose, [this] { Close(); });
    SetTextFieldCallback(_inputPhone, [this](UIEvent& e) { OnInputPhoneChange(e); });
    SetTextFieldCallback(_inputCode, [this](UIEvent& e) { OnInputCodeChange(e); });
    SetButtonCallback(_inputClear, [this] {
        _inputPhone->SetValue("");
        ElementExt::SetVisible(_inputClear, false);
    });
    SetButtonCallback(_selectRegion, [this] { ElementExt::SetVisible(_chooseRegion, true); });
    SetButtonCallback(_chooseRegionTouchClose, [this] { ElementExt::SetVisible(_chooseRegion, false); });
    SetButtonCallback(_chooseRegionBtnClose, [this] { ElementExt::SetVisible(_chooseRegion, false); });
    SetButtonCallback(_agreeBtn, [this] { SetAgree(!_isAgree); });
    SetButtonCallback(_agreePrivate, [] { OpenPage(app::GameManager::PrivacyPolicyUrl, "privacy policy"); });
    SetButtonCallback(_agreePopPrivate, [] { OpenPage(app::GameManager::PrivacyPolicyUrl, "privacy policy"); });
    SetButtonCallback(_agreeService, [] { OpenPage(app::GameManager::TermsOfServiceUrl, "terms of service"); });
    SetButtonCallback(_agreePopService, [] { OpenPage(app::GameManager::TermsOfServiceUrl, "terms of service"); });
    SetButtonCallback(_agreePopReject, [this] { ElementExt::SetVisible(_agreePop, false); });
    // Consent is recorded before the stored action runs. The action does not check it again, so
    // whatever button opened the pop-up continues from here without a second press.
    SetButtonCallback(_agreePopAgree, [this] {
        ElementExt::SetVisible(_agreePop, false);
        SetAgree(true);
        if (loginDelegate) loginDelegate();
    });
    SetButtonCallback(_btnSendCode, [this] {
        Log::Info("_btnSendCode");
        // Stored before the checks below, so that the pop-up's agree button can resume this
        // request. The code page opens only when data arrives; on a failure the user stays on the
        // number page.
        loginDelegate = [this] {
            GoSendCode([this](const std::optional<services::SendCodeRsp>& data) {
                if (data) ElementExt::SetVisible(_sendCodeRoot, true);
            });
        };
        if (_inputPhoneStr.empty()) {
            ShowInputPhoneToast(Lang::K("Please enter phone number"));
            return;
        }
        if (!_isAgree) {
            ElementExt::SetVisible(_agreePop, true);
            return;
        }
        // The request starts from a scheduled callback, by which time the screen may be closed,
        // hence the Alive test before the delegate is touched.
        Root->ScheduleOnce(16, [alive = Alive(), this] {
            if (*alive && loginDelegate) loginDelegate();
        });
    });
    // No callback is needed, since the code page is already open when a resend is pressed.
    SetButtonCallback(_btnResend, [this] { GoSendCode(nullptr); });
    SetButtonCallback(_sendCodeBack, [this] { ElementExt::SetVisible(_sendCodeRoot, false); });
    SetButtonCallback(_loginGoogle, [this] {
        Log::Info("_btnLoginGoogle");
        // Replaces any action left by another button, so that agreeing in the pop-up starts the
        // sign-in chosen last.
        loginDelegate = [this] { GoogleLogin(nullptr); };
        if (!_isAgree) {
            ElementExt::SetVisible(_agreePop, true);
            return;
        }
        loginDelegate();
    });
    SetButtonCallback(_loginApple, [this] {
        Log::Info("_btnLoginApple");
        loginDelegate = [this] { AppleLogin(nullptr); };
        if (!_isAgree) {
            ElementExt::SetVisible(_agreePop, true);
            return;
        }
        loginDelegate();
    });

    FillRegions();
}

// Called from Start and again on each language change. It reads _regionStr and _isAgree rather
// than resetting them, so a refresh keeps the user's choices.
void PhoneLoginComponent::RefreshAccessibleNames() {
    _btnClose->SetAttribute("label", Lang::K("Back"));
    _sendCodeBack->SetAttribute("label", Lang::K("Back"));
    _inputClear->SetAttribute("label", Lang::K("Clear"));
    _chooseRegionBtnClose->SetAttribute("label", Lang::K("Close"));
    _chooseRegionTouchClose->SetAttribute("label", Lang::K("Close"));
    _selectRegion->SetAttribute("label", Lang::K("Region") + " " + _regionStr);
    _agreeBtn->SetAttribute("label", Lang::K("I agree to the Privacy Policy and Terms of Service"));
    _agreeBtn->SetAttribute("checked", _isAgree ? "true" : "false");
    _inputPhone->SetAttribute("label", Lang::K("Phone number"));
    _inputCode->SetAttribute("label", Lang::K("Verification code"));
}

void PhoneLoginComponent::FillRegions() {
    auto loaded = VisualTreeAsset::Load(PhoneLoginView::RegionItemAssetPath);
    // Without the row template the list stays empty and _regionCount stays 0, but the loop still
    // runs so that the default region is selected.
    if (!loaded) Log::Error("PhoneLoginView: " + loaded.error().text);
    auto asset = loaded ? *loaded : nullptr;
    for (const auto& region : bridge::MyUtils::SupportRegion()) {
        if (asset) {
            auto item = asset->Instantiate();
            auto* name = Q<Label>(item.get(), "region-name");
            auto* code = Q<Label>(item.get(), "region-code");
            auto* btn = Q<Button>(item.get(), "item-btn");
            if (name) {
                name->SetText(region.RegionStr());
                name->RegisterCallback("geometrychanged", [this, name](UIEvent&) { ShrinkToFit(name); });
            }
            if (code) code->SetText(region.RegionNumCode);
            if (btn) {
                // The code is copied for the callback, which runs long after the loop variable has
                // gone.
                std::string numCode = region.RegionNumCode;
                SetButtonCallback(btn, [this, numCode] {
                    SetRegion(numCode);
                    ElementExt::SetVisible(_chooseRegion, false);
                });
            }
            _regionList->Add(item);
            ++_regionCount;
        }
        if (region.isDefault) SetRegion(region.RegionNumCode);
    }
}

// Does nothing until the layout is known and has a width, or when the text fits within half a
// unit. With no font-size style it starts from 28, so the first step sets 27px. The last step goes
// from 16 to 15; at 15 the next size would be below MinRegionFontSize and the text is left as it
// is, which also ends the chain of reports.
void PhoneLoginComponent::ShrinkToFit(Label* label) {
    const auto& g = label->Layout();
    if (!g.known || g.layout.width <= 0) return;
    if (g.contentWidth <= g.layout.width + 0.5f && g.contentHeight <= g.layout.height + 0.5f) return;
    float size = 28;
    if (auto current = label->GetStyle("font-size")) size = std::strtof(current->c_str(), nullptr);
    if (size - 1 < MinRegionFontSize) return;
    // One step per geometry report: the page measures the smaller text and reports again.
    label->SetStyle("font-size", Format("{0}px", static_cast<int>(size - 1)));
}

// Keeps the flag, the two drawn states and the accessible state in step. Changing _isAgree
// anywhere else would let them drift apart.
void PhoneLoginComponent::SetAgree(bool agree) {
    _isAgree = agree;
    ElementExt::SetVisible(_agreeBtnChecked, agree);
    ElementExt::SetVisible(_agreeBtnEmpty, !agree);
    if (_agreeBtn) _agreeBtn->SetAttribute("checked", agree ? "true" : "false");
}

// The accessible label repeats the code, so it must change together with the visible one.
void PhoneLoginComponent::SetRegion(const std::string& str) {
    _regionStr = str;
    _lblRegion->SetText(str);
    _selectRegion->SetAttribute("label", Lang::K("Region") + " " + str);
}

void PhoneLoginComponent::OnInputPhoneChange(UIEvent& evt) {
    _inputPhoneStr = evt.value;
    Log::Info("OnInputPhoneChange: " + evt.value);
    // An error about the earlier number no longer applies once the number is edited.
    ShowPhoneError("");
    bool empty = _inputPhoneStr.empty();
    _inputPhone->SetAttribute("placeholder", empty ? Lang::K("Please enter phone number") : "");
    ElementExt::SetVisible(_inputClear, !empty);
    _btnSendCode->SetEnabled(!empty);
}

void PhoneLoginComponent::OnInputCodeChange(UIEvent& evt) {
    // The code is digits: anything else typed or pasted into the field is dropped.
    std::string digits;
    for (char c : evt.value)
        if (c >= '0' && c <= '9') digits.push_back(c);
    // The field is corrected without notifying, so this handler is not entered again for its own
    // change. A pasted "123-456" becomes "123456" and is sent at once, while "12a45" becomes
    // "1245" and waits for more digits.
    if (digits != evt.value) _inputCode->SetValueWithoutNotify(digits);
    evt.value = digits;
    _inputCodeStr = evt.value;
    // The code itself never goes into the log.
    Log::Info(Format("OnInputCodeChange: {0} characters", evt.value.size()));
    // The sixth digit submits the code; there is no separate button for it. A shorter or longer
    // entry is only stored.
    if (evt.value.size() != 6) return;
    Log::Info("PhoneLogin: code complete");
    // Focus is taken off the field while the request runs and given back only if sign-in fails.
    Focus(_inputCode, false);
    ShowCodeError("");
    PhoneLogin(evt.value, [this](const services::HttpResponse<services::LoginRsp>& r) {
        if (r.data) {
            Close();
            return;
        }
        // The refused code is cleared without notifying, which leaves an empty field ready for six
        // new digits.
        _inputCode->SetValueWithoutNotify("");
        _inputCodeStr = "";
        std::string text = FailureText(r, "phone sign-in", Lang::K("Sign-in failed. Please try again later."));
        ShowCodeError(text);
        ShowInputCodeToast(text);
        Focus(_inputCode, true);
    });
}

void PhoneLoginComponent::ClearSendCode() {
    _inputCode->SetValueWithoutNotify("");
    _inputCodeStr.reset();
}

// Serves both the first request and a resend. Old code, errors and tips are cleared before the
// request goes out, so that nothing from an earlier attempt stays beside the new answer. cb gets
// the data, or nothing on failure, and may be null. SendCode drops the answer once the screen is
// closed, which is why the callback can use this.
void PhoneLoginComponent::GoSendCode(std::function<void(const std::optional<services::SendCodeRsp>&)> cb) {
    ClearSendCode();
    _sendCodeTip1->SetText(Lang::K("Getting code now"));
    _sendCodeTip2->SetText("");
    if (auto* mgr = UIViewHandle ? UIViewHandle->Manager() : nullptr) mgr->OnScreenLock(3);
    ShowPhoneError("");
    ShowCodeError("");
    SendCode([this, cb](const services::HttpResponse<services::SendCodeRsp>& r) {
        // Ends the lock taken before the request, on success and failure alike, before any branch
        // can return.
        if (auto* mgr = UIViewHandle ? UIViewHandle->Manager() : nullptr) mgr->OnScreenUnlock();
        if (!r.data && r.failure.reason == "code_sent") {
            // A code went to this number a moment ago and is still good: its entry, with
            // the time until another can be asked for.
            Log::Info("SendCode: a code was sent to this number a moment ago");
            // A stand-alone success value is passed on, so the first request opens the code page
            // just as a newly sent code would.
            if (cb) cb(services::SendCodeRsp{true, std::nullopt});
            _sendCodeTip1->SetText(Format(Lang::K("Verification code sent to"), DisplayedPhone()));
            // The wait comes from the backend instead of sendCodeInterval. A retryAfter of 0
            // becomes 1, so the countdown still runs and then brings back the resend button.
            StartCountdown(static_cast<float>(std::max<std::int64_t>(1, r.failure.retryAfter)));
            Focus(_inputCode, true);
            return;
        }
        // cb runs first because it may open the code page, which has to be showing before the
        // focus request below.
        if (cb) cb(r.data);
        if (r.data) {
            _sendCodeTip1->SetText(Format(Lang::K("Verification code sent to"), DisplayedPhone()));
            StartCountdown(sendCodeInterval);
            ShowOutboxHint(r.data->outbox);
            Focus(_inputCode, true);
        } else {
            _sendCodeTip1->SetText(Lang::K("Failed to get verification code!"));
            // No countdown starts after a failure, so the button is shown here to allow another
            // try.
            ElementExt::SetVisible(_btnResend, true);
            std::string text = FailureText(r, "code request", Lang::K("Could not get a code. Please try again later."));
            // The line goes under the field the user is at: the number, or the code on a resend.
            if (!_sendCodeRoot->DisplayIsNone()) ShowCodeError(text);
            else ShowPhoneError(text);
            ShowInputPhoneToast(text);
        }
    });
}

void PhoneLoginComponent::StartCountdown(float seconds) {
    // The value is set before the text is made from it, so the full wait shows at once and not
    // only after the next frame.
    sendCodeCountdown = seconds;
    setCountdownStr();
    _isCountdown = true;
    ElementExt::SetVisible(_btnResend, false);
}

void PhoneLoginComponent::ShowPhoneError(const std::string& text) {
    _inputPhoneErrorLine->SetText(text);
    ElementExt::SetVisible(_inputPhoneError, !text.empty());
}

void PhoneLoginComponent::ShowCodeError(const std::string& text) {
    _inputCodeErrorTip->SetText(text);
    ElementExt::SetVisible(_inputCodeError, !text.empty());
}

std::string PhoneLoginComponent::DisplayedPhone() const {
    return _regionStr.empty() ? _inputPhoneStr : _regionStr + " " + _inputPhoneStr;
}

// The counter makes each value new, for example "focus-1", "blur-2", "focus-3". Asking twice for
// focus with a fixed value would leave the attribute unchanged, and the page would not act the
// second time.
void PhoneLoginComponent::Focus(Element* field, bool focus) {
    // The page focuses or blurs the field when this attribute changes.
    field->SetAttribute("focus", std::string(focus ? "focus-" : "blur-") + std::to_string(++_focusRequests));
}

void PhoneLoginComponent::ShowOutboxHint(const std::optional<std::string>& outbox) {
    // Only the local backend names an outbox: on a desktop without a telephone, that file
    // is where the code is.
    bool show = outbox && !outbox->empty();
    ElementExt::SetVisible(_outboxHint, show);
    _outboxHint->SetText(show ? Format(Lang::K("The local server writes codes to {0}"), *outbox) : "");
}

// The flag is captured with the callback because the request can outlive the screen. cb may hold a
// pointer to this component, so the flag is tested before cb is called.
void PhoneLoginComponent::SendCode(std::function<void(const services::HttpResponse<services::SendCodeRsp>&)> cb) {
    auto alive = Alive();
    platform::engine::Player::Instance().Spawn(
        RunSendCode(GetFullPhone(),
                    [alive, cb](const services::HttpResponse<services::SendCodeRsp>& r) {
                        if (*alive && cb) cb(r);
                    }),
        "SendCode");
}

// This is the form sent to the backend, unlike DisplayedPhone: the region's first character is
// dropped, so "+44" and "555" give "44 555". The empty test matters because substr(1) on an empty
// string throws.
std::string PhoneLoginComponent::GetFullPhone() const {
    return (_regionStr.empty() ? std::string() : _regionStr.substr(1)) + " " + _inputPhoneStr;
}

void PhoneLoginComponent::setCountdownStr() {
    // Rounded down, so 59.98 shows as 59, and 0 shows during the last second.
    _sendCodeTip2->SetText(Format(Lang::K("Resend in s"), static_cast<int>(std::floor(sendCodeCountdown))));
}

// Runs each frame but does nothing outside a countdown. With 0.3 seconds left and a frame of 0.5,
// the value falls to -0.2: the countdown ends, the value is put back to 0, and the resend button
// returns.
void PhoneLoginComponent::Update() {
    if (!_isCountdown || sendCodeCountdown < 0) return;
    sendCodeCountdown -= static_cast<float>(platform::engine::Player::Instance().DeltaTime());
    if (sendCodeCountdown >= 0) {
        setCountdownStr();
        return;
    }
    _isCountdown = false;
    sendCodeCountdown = 0;
    // The line saying where the code went stays: the code is still the one to enter.
    _sendCodeTip2->SetText("");
    ElementExt::SetVisible(_btnResend, true);
}

void PhoneLoginComponent::ShowInputPhoneToast(const std::string& str) { Toast::Show(str); }

void PhoneLoginComponent::ShowInputCodeToast(const std::string& str) { Toast::Show(str); }

void PhoneLoginComponent::PhoneLogin(const std::string& sendCode,
                                     std::function<void(const services::HttpResponse<services::LoginRsp>&)> cb) {
    bridge::PluginProxy::LogEvent(0, "login_event");
    auto alive = Alive();
    // The sign-in itself (stored sign-in, logined) happens in the request whether or not
    // the screen is still open; only the screen's part waits for it to be.
    platform::engine::Player::Instance().Spawn(
        RunPhoneLogin(GetFullPhone(), sendCode,
                      [alive, cb](const services::HttpResponse<services::LoginRsp>& r) {
                          if (*alive && cb) cb(r);
                      }),
        "PhoneLogin");
}

// Shared by the Google and Apple buttons, which differ only in sessionType. An empty r means the
// host gave no answer, while an r without data is a refusal that FailureText can explain. cb hears
// the result before Close, while the screen still exists.
void PhoneLoginComponent::PlatformLogin(const std::string& sessionType, std::function<void(bool)> cb) {
    auto* mgr = UIViewHandle ? UIViewHandle->Manager() : nullptr;
    if (mgr) mgr->OnScreenLock(10);
    bridge::PluginProxy::LogEvent(0, "login_event");
    auto alive = Alive();
    bridge::PluginProxy::userItemsLogin(
        sessionType, std::nullopt,
        [alive, this, mgr, cb](const std::optional<services::HttpResponse<services::LoginRsp>>& r) {
            // Has to come before anything else: mgr and this are used only while the screen is
            // alive.
            if (!*alive) return;
            if (mgr) mgr->OnScreenUnlock();
            bool ok = r && r->data;
            if (cb) cb(ok);
            if (ok) {
                Close();
                return;
            }
            std::string otherwise = Lang::K("Sign-in failed. Please try again later.");
            std::string text = r ? FailureText(*r, "platform sign-in", otherwise) : otherwise;
            if (!r) Log::Warning("platform sign-in failed: no answer from the host");
            ShowPhoneError(text);
            ShowInputPhoneToast(text);
        });
}

void PhoneLoginComponent::GoogleLogin(std::function<void(bool)> cb) { PlatformLogin("SessionGoogle", std::move(cb)); }

void PhoneLoginComponent::AppleLogin(std::function<void(bool)> cb) { PlatformLogin("SessionAppleSign", std::move(cb)); }

// Reached from the close button and from sign-in answers; the IsDestroyed test keeps a view that
// is already gone from being destroyed again.
void PhoneLoginComponent::Close() {
    if (UIViewHandle && !UIViewHandle->IsDestroyed()) UIViewHandle->Destroy();
}

void PhoneLoginComponent::OnDestroy() {
    // Zero means that Start never subscribed. Removing the handler stops language changes from
    // calling into a destroyed component.
    if (_langSubscription) Lang::onLangChange().Remove(_langSubscription);
}

} // namespace parlivo::screens

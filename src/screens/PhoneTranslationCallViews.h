#pragma once
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "platform/Asio.h"
#include "platform/ui/Element.h"
#include "platform/ui/VisualTreeAsset.h"
#include "ui/ViewBinder.h"
#include "screens/PhoneTranslationState.h"
#include "screens/PhoneTranslationWaits.h"
#include "speech/TranslateResult.h"
#include "ui/UIView.h"

namespace parlivo::screens {

// The state a call carries from the phone screen through dialing into the call view.
using CallState = std::shared_ptr<PhoneTransDialState>;

// Starts a demonstration call: the dialing view over the current screen, with a copy of state.
class PhoneTranslationDialingView;
PhoneTranslationDialingView* StartCall(const PhoneTransDialState& state);

// The dialing view. Connects after DialSeconds unless it is closed first; dialing again
// restarts the wait. No telephone call is placed.
class PhoneTranslationDialingView : public ui::UIView {
public:
    static constexpr const char* AssetPath = "UI/PhoneTranslation_Dialing";
    static constexpr double DialSeconds = 3.0;

    void OnCreate() override;
    void Destroy() override;
    const CallState& State() const { return _initParam; }
    const ui::ViewBinder* Binder() const { return _binder.get(); }
    const PhoneTranslationWaits& Waits() const { return *_waits; }

private:
    void Dial();
    static asio::awaitable<void> Connect(PhoneTranslationDialingView* self, std::shared_ptr<PhoneTranslationWaits::State> waits,
                                         std::uint64_t dialId);
    static asio::awaitable<void> ChooseLanguage(PhoneTranslationDialingView* self,
                                                std::shared_ptr<PhoneTranslationWaits::State> waits, bool yours);

    CallState _initParam;
    std::unique_ptr<ui::ViewBinder> _binder;
    std::unique_ptr<PhoneTranslationWaits> _waits = std::make_unique<PhoneTranslationWaits>();
    std::uint64_t _dialId = 0;
    platform::ui::Element* _posTimeNode = nullptr;
    platform::ui::Element* _dialing = nullptr;
    platform::ui::Element* _dialFail = nullptr;
    platform::ui::Label* _callingTxt = nullptr;
    platform::ui::Label* _yourLanguageLabel = nullptr;
    platform::ui::Label* _myLanguageLabel = nullptr;
};

// The call view: sample lines, one every LineSeconds on a random side, until hang-up, which
// writes one CallOut entry to the history.
class PhoneTranslationCallingView : public ui::UIView {
public:
    static constexpr const char* AssetPath = "UI/PhoneTranslation_Calling";
    static constexpr const char* ItemAsset = "UI/PhoneTranslation_Calling_Item";
    static constexpr double SetUpSeconds = 0.1;
    static constexpr double LineSeconds = 1.0;
    static constexpr double ScrollSeconds = 0.1;
    static constexpr double ScrollAnimationMs = 300;

    void OnCreate() override;
    void Destroy() override;
    const CallState& State() const { return _initParam; }
    bool IsOver() const { return isOver; }
    std::int64_t StartTime() const { return _startTime; }
    platform::ui::ScrollView* List() const { return _listView; }
    const ui::ViewBinder* Binder() const { return _binder.get(); }
    const PhoneTranslationWaits& Waits() const { return *_waits; }

    // Sample line `index` (0 short, 1 long), both final results: spoken in `spoken`, translated
    // into `translation`. Every language of the call has its own texts.
    static speech::TranslateResult SampleLine(int index, data::LanguageType spoken, data::LanguageType translation);
    // The two texts of a language: the greeting, and the exclamation repeated twelve times.
    // English where a language has none.
    static std::string SampleText(int index, data::LanguageType language);
    // The generator of the sides and samples; tests seed it.
    static std::mt19937& Random();

private:
    void HangUp();
    static asio::awaitable<void> SampleLoop(PhoneTranslationCallingView* self, std::shared_ptr<PhoneTranslationWaits::State> waits);
    static asio::awaitable<void> ScrollToNewest(PhoneTranslationCallingView* self,
                                                std::shared_ptr<PhoneTranslationWaits::State> waits);
    static asio::awaitable<void> ChooseLanguage(PhoneTranslationCallingView* self,
                                                std::shared_ptr<PhoneTranslationWaits::State> waits, bool yours);
    void AddLine();

    CallState _initParam;
    std::int64_t _startTime = 0;
    bool isOver = true;
    platform::ui::ScrollView* _listView = nullptr;
    platform::ui::Element* _listParent = nullptr;
    platform::ui::Element* _titleNode = nullptr;
    std::shared_ptr<platform::ui::VisualTreeAsset> translationItem;
    std::unique_ptr<ui::ViewBinder> _binder;
    std::unique_ptr<PhoneTranslationWaits> _waits = std::make_unique<PhoneTranslationWaits>();
    platform::ui::Label* _yourLanguageLabel = nullptr;
    platform::ui::Label* _myLanguageLabel = nullptr;
};

// One conversation line of the call view.
class PhoneTranslationCallingItemView : public ui::UIView {
public:
    struct InitParamType {
        bool IsSecondLang = false; // true: the user's side
    };
    // The lines' colours, which the sheet paints by the line's side ("your-side", "my-side").
    static constexpr platform::ui::Color YourLangBgColor{0.24313726f, 0.24313726f, 0.32156864f, 1};
    static constexpr platform::ui::Color MyLangBgColor{0.44313726f, 0.33333334f, 1, 1};

    void OnCreate() override;
    void OnResult(const speech::TranslateResult& result);
    bool IsSecondLang() const { return _param.IsSecondLang; }
    const ui::ViewBinder* Binder() const { return _binder.get(); }

private:
    InitParamType _param;
    std::unique_ptr<ui::ViewBinder> _binder;
    std::string sourceSb, translateSb;
    platform::ui::Element* _recording = nullptr;
    platform::ui::Element* _first = nullptr;
    platform::ui::Element* _second = nullptr;
    platform::ui::Label* _firstContent = nullptr;
    platform::ui::Label* _secondContent = nullptr;
};

} // namespace parlivo::screens

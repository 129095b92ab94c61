#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/LanguageData.h"
#include "platform/Asio.h"
#include "platform/ui/Element.h"
#include "platform/ui/VisualTreeAsset.h"
#include "ui/ViewBinder.h"
#include "speech/TranslateResult.h"
#include "ui/LevelMeter.h"
#include "ui/UIView.h"
#include "ui/UIViewComponent.h"

namespace parlivo::speech {
class MainController;
}

namespace parlivo::screens {

// One bubble of the meeting list: the recognised text above its translation, growing with
// partial results; a long press offers to copy either.
class BubbleTranslateItem : public ui::UIView {
public:
    static constexpr const char* AssetPath = "UI/BubbleTranslateItem";
    // The bubbles' colours, which the design system's "bubble-near" and "bubble-far" paint.
    static constexpr platform::ui::Color FirstLangBgColor{0.24313726f, 0.24313726f, 0.32156864f, 1};
    static constexpr platform::ui::Color SecondLangBgColor{0.44313726f, 0.33333334f, 1, 1};

    struct InitParamType {
        bool IsSecondLang = false;
        platform::ui::ScrollView* ScrollView = nullptr;
    };

    void OnCreate() override;
    void OnTranslation(const speech::TranslateResult& result);
    // accessibleName names the bubble while its text says nothing (the connecting dots).
    void SetRecordingTxt(const std::string& text, const std::string& accessibleName = {});

    // A partial text with its sentence ends split off and joined again (a space before each
    // sentence end that follows white space).
    static std::string CleanPartial(const std::string& text);

    platform::ui::Element* FirstLangContent() const { return _firstLangContent; }
    platform::ui::Element* SecondLangContent() const { return _secondLangContent; }
    platform::ui::Element* RecordingText() const { return _recordingTxt; }
    // The bubble itself ("face-item-root"): it carries the class "forming" while its
    // utterance is still being recognised.
    platform::ui::Element* BubbleRoot() const { return _itemRoot; }
    const ui::ViewBinder& Binder() const { return _bind; }

private:
    void TranslationState();
    ui::ViewBinder _bind;
    platform::ui::Element* _itemRoot = nullptr;
    platform::ui::Element *_recordingContainer, *_recordingTxt, *_titleContainer, *_firstLangContainer,
        *_secondLangContainer, *_firstLangContent, *_secondLangContent;
    platform::ui::Button* _btnLongPress;
};

// The meeting screen's view: "UI/MeetingTranslationUILayout" with its behaviour component.
class MeetingTranslationView : public ui::UIView {
public:
    static constexpr const char* AssetPath = "UI/MeetingTranslationUILayout";
    // Opens the meeting screen in the current scene (the home screen's meeting button).
    static MeetingTranslationView* Open();
    void OnCreate() override;
};

// Continuous bilingual listening: each utterance becomes a bubble with its translation; a
// clock, a level meter, pause/resume, speaking on/off and the language pair; closing saves
// the meeting and opens its record.
class MeetingTranslationUILayout : public ui::UIViewComponent {
public:
    using LanguagePair = std::pair<data::LanguageType, data::LanguageType>;

    void OnPressStartRecordButton();
    void OnPauseRecordButton();
    void OnPressPlaySpeechButton();
    void OnPressStopSpeechButton();
    void OnTranslation(const speech::TranslateResult& result);
    void OnTranslationError(int code, const std::string& message);
    void OnAudioRecording(const std::vector<float>& samples);
    asio::awaitable<void> ChangeLanguage();
    void Close();
    // The subtitle window's address on the app's own page.
    static constexpr const char* SubtitlePath = "/subtitles";
    static void OpenSubtitleWindow();
    // Whether new results scroll the list to its end.
    bool AutoScrollToBottom() const { return _autoScrollToBottom; }
    void BottomCheck();
    bool Recognizing() const { return _bRecognizing; }
    float ListeningTime() const { return _dTime; }
    static std::string FormatClock(float seconds);

    const ui::ViewBinder& Binder() const { return _bind; }
    BubbleTranslateItem* CurrentBubble() const { return _currentBubbleItem; }
    // What the engine in use cannot do with the pair, for as long as it is so.
    platform::ui::Label* CoverageNotice() const { return _coverage; }
    std::size_t BubbleCount() const { return _bubbles; }

protected:
    void Start() override;
    void Update() override;
    void OnDestroy() override;

private:
    BubbleTranslateItem* CreateBubbleItem(bool isSecondLang);
    void StartConnecting();
    void StopConnecting();
    void ShowLanguages();
    void ShowCoverage();

    ui::ViewBinder _bind;
    speech::MainController* _mainController = nullptr;
    data::LanguageType _firstLanguage = data::LanguageType::Chinese;
    data::LanguageType _secondLanguage = data::LanguageType::English;
    bool _bRecognizing = false;
    float _dTime = 0;
    BubbleTranslateItem* _currentBubbleItem = nullptr;
    std::shared_ptr<platform::ui::VisualTreeAsset> _bubbleTranslateItem;
    bool _autoScrollToBottom = true;
    bool _meterBuilt = false;
    ui::LevelMeter _meter, _meterMirror;
    double startTime = 0;
    platform::ui::Element::ScheduleId _connecting = 0;
    int _dots = 0;
    std::size_t _bubbles = 0;
    int _subTranslation = 0, _subAudio = 0, _subError = 0;
    platform::ui::Element::CallbackId _moveHandler = 0;

    platform::ui::Element *_time, *_wavLeft, *_wavRight, *_firstLabel, *_secondLabel;
    platform::ui::ScrollView* _scrollView;
    platform::ui::Label* _coverage = nullptr;
    bool _coverageWaitsForModel = false;
    platform::ui::Button *_language, *_startRecord, *_stopRecord, *_playSpeech, *_stopSpeech, *_btnBack, *_btnSubtitles;
};

} // namespace parlivo::screens

#pragma once
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "data/LanguageData.h"
#include "platform/Asio.h"
#include "platform/ui/Element.h"
#include "speech/TranslateResult.h"
#include "ui/LevelMeter.h"
#include "ui/UIView.h"
#include "ui/UIViewComponent.h"
#include "ui/ViewBinder.h"

namespace parlivo::speech {
class MainController;
}
namespace parlivo::platform::ui {
class VisualTreeAsset;
}

namespace parlivo::screens {

enum class Pos { Top = 0, Bottom = 1 };

// The face-to-face screen: the bottom half for the person holding the phone, the top half
// for the person opposite; every utterance appears on both, each in its reader's language.
class FaceSIView : public ui::UIView {
public:
    static constexpr const char* AssetPath = "UI/FaceSIUILayout";
    struct FaceSIViewParam {
        data::LanguageType FirstLanguage = data::LanguageType::Chinese;
        data::LanguageType SecondLanguage = data::LanguageType::English;
        bool operator==(const FaceSIViewParam&) const = default;
    };

    void OnCreate() override;
    class FaceSIViewComponent* Component() const { return _component; }

private:
    class FaceSIViewComponent* _component = nullptr;
};

// One utterance on one half.
class FaceSIItemView : public ui::UIView {
public:
    static constexpr const char* AssetPath = "UI/FaceSIItem";
    struct InitParamType {
        Pos pos = Pos::Bottom;
        FaceSIView::FaceSIViewParam langParam;
    };

    std::string translatingColor = "#ECA858";
    InitParamType initParam;

    void OnCreate() override;
    void OnTranslation(const speech::TranslateResult& result, Pos pos);
    void SetGray();
    // Whether the last result shows the speaker's own words, in their language, unmarked:
    // the line under which the speaker is shown what the other person read.
    bool ShowsOwnLine() const { return _ownLine; }
    // The translation put back into the speaker's language, in a small grey line.
    void SetBackTranslation(const std::string& text, const std::string& language);
    // The utterance in progress carries on under a new pair (a swap or another choice).
    void Retarget(const FaceSIView::FaceSIViewParam& langParam) { initParam.langParam = langParam; }
    platform::ui::Label* Content() const { return _content; }
    platform::ui::Label* Mark() const { return _mark; }
    platform::ui::Label* Back() const { return _back; }
    const ui::ViewBinder& Binder() const { return *_binder; }

private:
    std::unique_ptr<ui::ViewBinder> _binder;
    platform::ui::Label* _content = nullptr;
    platform::ui::Label* _mark = nullptr;
    platform::ui::Label* _back = nullptr;
    bool _ownLine = false;
};

class FaceSIViewComponent : public ui::UIViewComponent {
public:
    using FaceSIViewParam = FaceSIView::FaceSIViewParam;

    // The prompt that invites speaking on each half, and its font (empty: the layout's).
    static const std::map<data::LanguageType, std::pair<std::string, std::string>>& presetLang();

    void SetPresetLang();
    void OnTranslation(const speech::TranslateResult& result);
    void OnAudioRecording(const std::vector<float>& samples);
    void OnPressRotate();
    void OnPressBottomSpeaker();
    void OnPressBack();
    void onPressSwitch();
    void onPressChangeLanguage();

    // For tests and the page's state.
    data::LanguageType FirstLanguage() const { return _firstLanguage; }
    data::LanguageType SecondLanguage() const { return _secondLanguage; }
    bool IsTopRotate() const { return _isTopRotate; }
    bool SpeakerClose() const { return _speakerClose; }
    const std::vector<float>& Samples() const { return _meter.Levels(); }
    const std::vector<platform::ui::Element*>& SamplesView() const { return _meter.Bars(); }
    FaceSIItemView* CurrentTopItem() const { return _currentTopItem; }
    FaceSIItemView* CurrentBottomItem() const { return _currentBottomItem; }
    FaceSIItemView* LastTopItem() const { return _lastTopItem; }
    FaceSIItemView* LastBottomItem() const { return _lastBottomItem; }
    const ui::ViewBinder* Binder() const { return _binder.get(); }
    platform::ui::ScrollView* TopList() const { return _topList; }
    platform::ui::ScrollView* BottomList() const { return _bottomList; }
    // The coverage notice of each half (in that half's reader's language), empty when the
    // engine in use hears and translates everything that reader needs.
    platform::ui::Label* TopCoverage() const { return _topCoverage; }
    platform::ui::Label* BottomCoverage() const { return _bottomCoverage; }
    // Lines being translated back now.
    int BackTranslationsPending() const { return _backPending; }
    // Bars of a level-meter row, and a level's bar height (ui::LevelMeter).
    static int BarCount(float rowWidth) { return ui::LevelMeter::BarCount(rowWidth); }
    static float BarHeight(float value) { return ui::LevelMeter::BarHeight(value); }

protected:
    void Start() override;
    void Update() override;
    void OnDestroy() override;

private:
    void Bind();
    void OnPressStartRecordButton();
    void StartTranslate();
    FaceSIItemView* CreateNewItem(Pos pos);
    void CreateWavItem();
    void appendWav(const std::vector<float>& samples);
    void WriteLanguageLabels();
    void StorePair();
    void RetargetCurrentItems();
    void ShowCoverage();
    void FollowNewest();
    bool AtNewest(platform::ui::ScrollView* list, bool reversed) const;
    asio::awaitable<void> ShowChooseLanguagePanel(std::shared_ptr<const bool> alive);
    void StartBackTranslation(FaceSIItemView* item, const speech::TranslateResult& result);
    asio::awaitable<void> BackTranslate(std::shared_ptr<const bool> alive, FaceSIItemView* item, std::string engine,
                                        std::string from, std::string to, std::string text);

    speech::MainController* _mainController = nullptr;
    std::shared_ptr<platform::ui::VisualTreeAsset> _itemResource;
    std::unique_ptr<ui::ViewBinder> _binder;
    data::LanguageType _firstLanguage = data::LanguageType::Chinese;
    data::LanguageType _secondLanguage = data::LanguageType::English;
    Pos currentTranslatePos = Pos::Bottom;
    bool _bRecognizing = false;
    bool _speakerClose = true;
    bool _isTopRotate = false;
    float _topDefaultRoate = 0;
    bool _choosing = false;

    platform::ui::Element* _root = nullptr;
    platform::ui::Element* _init = nullptr;
    platform::ui::Element* _top = nullptr;
    platform::ui::Element* _middle = nullptr;
    platform::ui::Element* _bottom = nullptr;
    platform::ui::Element* _wavLeft = nullptr;
    platform::ui::Element* _wavRight = nullptr;
    platform::ui::Element* _topContainer = nullptr;
    platform::ui::Element* _topSpeaker = nullptr;
    platform::ui::Element* _topRecordContainer = nullptr;
    platform::ui::ScrollView* _topList = nullptr;
    platform::ui::Element* _initTopTip = nullptr;
    platform::ui::Label* _initTop = nullptr;
    platform::ui::Label* _initBottom = nullptr;
    platform::ui::Element* _bottomContainer = nullptr;
    platform::ui::Element* _bottomRecordContainer = nullptr;
    platform::ui::ScrollView* _bottomList = nullptr;
    platform::ui::Button* _speakerButton = nullptr;
    platform::ui::Element* _speakerOpen = nullptr;
    platform::ui::Element* _speakerClosed = nullptr;
    platform::ui::Button* _backButton = nullptr;
    platform::ui::Button* _rotateButton = nullptr;
    platform::ui::Button* _firstLanguageButton = nullptr;
    platform::ui::Button* _secondLanguageButton = nullptr;
    platform::ui::Button* _switchButton = nullptr;
    platform::ui::Label* _firstLanguageLabel = nullptr;
    platform::ui::Label* _secondLanguageLabel = nullptr;
    platform::ui::Label* _recordBottomTip = nullptr;
    platform::ui::Label* _topCoverage = nullptr;
    platform::ui::Label* _bottomCoverage = nullptr;
    bool _coverageWaitsForModel = false;

    FaceSIItemView* _currentTopItem = nullptr;
    FaceSIItemView* _currentBottomItem = nullptr;
    FaceSIItemView* _lastTopItem = nullptr;
    FaceSIItemView* _lastBottomItem = nullptr;
    ui::LevelMeter _meter;
    ui::LevelMeter _meterEcho;
    bool _samplesStarted = false;
    double startTime = 0;
    // Directions this session could not translate back ("en-US>de-DE"): not asked again.
    std::set<std::string> _noBackRoute;
    int _backPending = 0;
    int _translationSub = 0;
    int _audioSub = 0;
};

} // namespace parlivo::screens

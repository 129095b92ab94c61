/*
 * Shows a running two-language meeting translation as a scrolling list of bubbles, with a clock,
 * level meters and controls for recording and spoken output. The view only hosts
 * MeetingTranslationUILayout, which subscribes to the shared MainController in Start and begins
 * recognition shortly after. Results go to the current bubble until a final one arrives, and the
 * next result then opens a new bubble. Close stops the controller and opens the finished record,
 * while OnDestroy drops the subscriptions and tells the home screen. The pause button changes the
 * record type but leaves the recognition session running.
 */
#include "screens/MeetingTranslationView.h"

#include <algorithm>
#include <cstdio>

#include "app/GameManager.h"
#include "app/SceneManager.h"
#include "bridge/EventTrack.h"
#include "bridge/LogEventType.h"
#include "bridge/MyUtils.h"
#include "bridge/PluginProxy.h"
#include "data/MessageData.h"
#include "data/UserData.h"
#include "platform/engine/DeviceServices.h"
#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "screens/ModelDownloadView.h"
#include "screens/PairCoverage.h"
#include "screens/RecordDetailView.h"
#include "screens/ResultText.h"
#include "screens/LanguagePickers.h"
#include "speech/MainController.h"
#include "ui/ElementExt.h"
#include "ui/Lang.h"
#include "ui/LongPressButton.h"
#include "ui/UIManager.h"

namespace parlivo::screens {

using platform::Log;
using platform::engine::Player;
using namespace platform::ui;
using ui::ElementExt;

namespace {
// The names the language pickers show.
std::string LanguageName(data::LanguageType type) {
    if (const auto* desc = data::Language::LanguageName().TryGet(type)) return desc->LongStr();
    return data::ToString(type);
}
} // namespace

// --- BubbleTranslateItem ------------------------------------------------------------------

std::string BubbleTranslateItem::CleanPartial(const std::string& text) {
    // Joins the pieces with nothing between them, so whatever GetParagraphs leaves out of its
    // pieces is gone from the partial text.
    std::string out;
    for (const auto& piece : bridge::MyUtils::GetParagraphs(text, bridge::MyUtils::SentencePattern)) out += piece;
    return out;
}

void BubbleTranslateItem::OnCreate() {
    // Without a face-item-root element the binder works from the view's root, and only the
    // alignment of second-language bubbles is lost.
    Element* itemRoot = QueryFirst(Root(), {"face-item-root", {}, std::nullopt});
    _itemRoot = itemRoot;
    _bind = ui::ViewBinder(AssetPath, itemRoot ? itemRoot : Root());
    _recordingContainer = _bind.Bind("container-recording");
    _recordingTxt = _bind.Bind<Label>("recoding-content");
    _titleContainer = _bind.Bind("container-title");
    _firstLangContainer = _bind.Bind("container-first-lang");
    _secondLangContainer = _bind.Bind("container-2rd-lang");
    _firstLangContent = _bind.Bind<Label>("first-lang-content");
    _secondLangContent = _bind.Bind<Label>("second-lang-content");
    _btnLongPress = _bind.Bind<ui::LongPressButton>("btn-long-press");
    Element* bg = _bind.Bind("img-bg");
    _bind.Report();
    InitParamType param;
    // A missing or differently typed parameter leaves the defaults of InitParamType in force.
    if (const auto* p = std::any_cast<InitParamType>(&InitParam())) param = *p;
    ElementExt::SetVisible(_titleContainer, false);
    ElementExt::SetVisible(_firstLangContainer, true);
    ElementExt::SetVisible(_secondLangContainer, true);
    // A new bubble shows only the container of its own side; TranslationState later shows both.
    // Second-language bubbles also move to the far edge.
    bg->AddToClassList(param.IsSecondLang ? "bubble-far" : "bubble-near");
    if (!param.IsSecondLang) {
        ElementExt::SetVisible(_secondLangContainer, false);
    } else {
        if (itemRoot) itemRoot->SetStyle("align-self", "flex-end");
        ElementExt::SetVisible(_firstLangContainer, false);
    }
    ElementExt::SetVisible(_recordingContainer, false);
    // The copy menu exists only if the bound element really is a LongPressButton. The texts are
    // read at the moment of the press, so the menu gets what the bubble shows then.
    if (auto* press = dynamic_cast<ui::LongPressButton*>(_btnLongPress)) {
        press->longPressed.Add([this] { ResultText::ShowCopyMenu(_firstLangContent->Text(), _secondLangContent->Text()); });
    }
}

// Reverses SetRecordingTxt: clears the accessible label and swaps the status text for the two
// language texts.
void BubbleTranslateItem::TranslationState() {
    _btnLongPress->SetAttribute("label", "");
    ElementExt::SetVisible(_recordingContainer, false);
    ElementExt::SetVisible(_firstLangContainer, true);
    ElementExt::SetVisible(_secondLangContainer, true);
}

// Shows a status line in place of the texts. The accessible name is separate because the visible
// text may be mere dots, as in StartConnecting, which passes "Listening" as the name.
void BubbleTranslateItem::SetRecordingTxt(const std::string& text, const std::string& accessibleName) {
    _btnLongPress->SetAttribute("label", accessibleName);
    ElementExt::SetVisible(_recordingContainer, true);
    ElementExt::SetVisible(_firstLangContainer, false);
    ElementExt::SetVisible(_secondLangContainer, false);
    _recordingTxt->SetText(text);
}

void BubbleTranslateItem::OnTranslation(const speech::TranslateResult& result) {
    TranslationState();
    ResultText::ApplyFont(_firstLangContent, result.SourceLanguage);
    ResultText::ApplyFont(_secondLangContent, result.TranslationLanguage);
    // The bubble still forming is marked as the subtitle window marks its forming line.
    if (_itemRoot) _itemRoot->EnableInClassList("forming", result.RecognizerType == speech::RecognizerType::Recognizeing);
    // A partial result replaces the previous partial, with its text passed through CleanPartial; a
    // final result is shown as received. The picture-in-picture window follows the same split:
    // partials go in as the text being translated, finals are appended.
    if (result.RecognizerType == speech::RecognizerType::Recognizeing) {
        _firstLangContent->SetText(CleanPartial(result.SourceText));
        _secondLangContent->SetText(CleanPartial(result.TranslationText));
        if (bridge::PluginProxy::pipIsPlaying()) bridge::PluginProxy::pipTranslatingText(result.TranslationText);
    } else if (result.RecognizerType == speech::RecognizerType::Recognized) {
        _firstLangContent->SetText(result.SourceText);
        _secondLangContent->SetText(result.TranslationText);
        if (bridge::PluginProxy::pipIsPlaying()) bridge::PluginProxy::pipAppendText(result.TranslationText);
    }
}

// --- MeetingTranslationView ---------------------------------------------------------------

MeetingTranslationView* MeetingTranslationView::Open() {
    // A null return reaches HomeTranslationView::OpenScreen as false, which shows the "not
    // available yet" toast.
    auto* ui = app::SceneManager::Current();
    if (!ui) return nullptr;
    return ui->AddView(ui::UIViewOption<MeetingTranslationView>(AssetPath));
}

void MeetingTranslationView::OnCreate() { AddComponent<MeetingTranslationUILayout>(); }

// --- MeetingTranslationUILayout -----------------------------------------------------------

std::string MeetingTranslationUILayout::FormatClock(float seconds) {
    // Fractions of a second are cut off: 3725.9 becomes 3725, which is 1 hour, 125 / 60 = 2
    // minutes and 5 seconds, so 01:02:05.
    int total = int(seconds);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", total / 3600, (total % 3600) / 60, total % 60);
    return buf;
}

// Prepares the screen and starts recording at once. Elements are bound before anything uses them,
// and the controller's events are subscribed before recognition is started from a timer, so the
// first result or error finds its handler.
void MeetingTranslationUILayout::Start() {
    bridge::EventTrack::TranslateScreenStarted(bridge::LogEventType::LogEventMeetingTranslate);
    _mainController = speech::MainController::Instance();
    _bind = ui::ViewBinder(MeetingTranslationView::AssetPath, Root);
    _time = _bind.Bind<Label>("time");
    _wavLeft = _bind.Bind("wavLeft");
    _wavRight = _bind.Bind("wavRight");
    _scrollView = _bind.Bind<ScrollView>("scrollView");
    _coverage = _bind.Bind<Label>("meeting-coverage");
    _language = _bind.Bind<Button>("language");
    _firstLabel = _bind.Bind<Label>("firstLanguageLabel");
    _secondLabel = _bind.Bind<Label>("secondLanguageLabel");
    _startRecord = _bind.Bind<Button>("startRecord");
    _stopRecord = _bind.Bind<Button>("stopRecord");
    _playSpeech = _bind.Bind<Button>("playSpeech");
    _stopSpeech = _bind.Bind<Button>("stopSpeech");
    _btnBack = _bind.Bind<Button>("btn-back");
    _btnSubtitles = _bind.Bind<Button>("btn-subtitles");
    _bind.Report();
    SetButtonCallback(_btnBack, [this] {
        _bRecognizing = false;
        Close();
    });
    SetButtonCallback(_language, [this] { Player::Instance().Spawn(ChangeLanguage(), "language change"); });
    SetButtonCallback(_startRecord, [this] { OnPressStartRecordButton(); });
    SetButtonCallback(_stopRecord, [this] { OnPauseRecordButton(); });
    SetButtonCallback(_playSpeech, [this] { OnPressPlaySpeechButton(); });
    SetButtonCallback(_stopSpeech, [this] { OnPressStopSpeechButton(); });
    SetButtonCallback(_btnSubtitles, [] { OpenSubtitleWindow(); });

    _firstLanguage = data::UserData::FirstLanguage();
    _secondLanguage = data::UserData::SecondLanguage();
    ShowLanguages();

    Root->ScheduleEvery(100, 100, [this] { BottomCheck(); });
    // While the speech model downloads, the notice says so; once it is here, it goes.
    Root->ScheduleEvery(2000, 2000, [this] {
        // The flag limits the work to the time a model is missing; ShowCoverage clears it once the
        // wait is over.
        if (_coverageWaitsForModel) ShowCoverage();
    });
    _moveHandler = _scrollView->RegisterCallback(
        "pointermove",
        [this](UIEvent& e) {
            // A drag in this direction stops new results from pulling the list to its end;
            // BottomCheck turns following on again when the list is back at the bottom.
            if (e.dy > 0) _autoScrollToBottom = false;
        },
        true);

    auto bubble = VisualTreeAsset::Load(BubbleTranslateItem::AssetPath);
    if (!bubble) Log::Error("MeetingTranslationUILayout: " + bubble.error().text);
    // Without the asset CreateBubbleItem returns null, and the screen carries on without bubbles.
    _bubbleTranslateItem = bubble ? *bubble : nullptr;
    _dTime = 0;
    if (_mainController) {
        _subTranslation = _mainController->OnTranslation.Add([this](const speech::TranslateResult& r) { OnTranslation(r); });
        _subAudio = _mainController->OnAudioRecording.Add([this](const std::vector<float>& s) { OnAudioRecording(s); });
        _subError = _mainController->OnTranslationError.Add([this](int c, const std::string& m) { OnTranslationError(c, m); });
    }
    auto spacer = std::make_shared<Element>();
    spacer->SetStyle("flex-grow", "0");
    spacer->SetStyle("flex-shrink", "0");
    spacer->SetStyle("height", "20px");
    _scrollView->Add(spacer);

    // Runs after Start has returned, so the record type is already set and the placeholder bubble
    // is in place when recognition begins.
    Root->ScheduleOnce(1, [this] {
        if (!_mainController) return;
        _mainController->StartRecordData(data::TranslationType::MEETING_TRANSLATION);
        ModelDownloadView::ShowIfMissing();
        _mainController->StratRecognitionBilingual(_firstLanguage, _secondLanguage);
    });
    // Wall time for the usage event in OnDestroy; unlike _dTime it goes on through pauses.
    startTime = Player::Instance().RealTime();
    OnPressStartRecordButton();
    StartConnecting();
}

// The subtitle window is a page of its own, opened beside this one; while one is open the
// bubbles' results reach it through the host plugin's picture-in-picture entries.
void MeetingTranslationUILayout::OpenSubtitleWindow() {
    auto result = platform::engine::DeviceServices::Current()->OpenUrl(SubtitlePath);
    if (!result) Log::Warning("cannot open the subtitle window: " + result.ErrorText());
}

// The coverage notice depends on the pair, so it is refreshed together with the labels.
void MeetingTranslationUILayout::ShowLanguages() {
    _firstLabel->SetText(LanguageName(_firstLanguage));
    _secondLabel->SetText(LanguageName(_secondLanguage));
    ShowCoverage();
}

void MeetingTranslationUILayout::ShowCoverage() {
    auto coverage = PairCoverage::For(_firstLanguage, _secondLanguage);
    auto text = coverage.Notice();
    _coverage->SetText(text);
    ElementExt::SetVisible(_coverage, !text.empty());
    // A pair that is complete without the model, or incomplete for another reason, has nothing to
    // wait for, so the timer in Start leaves it alone.
    _coverageWaitsForModel = coverage.modelMissing && !coverage.Complete();
}

// Adds up frame times only while recording, so the clock stands still during a pause and resumes
// from the same value.
void MeetingTranslationUILayout::Update() {
    if (!_bRecognizing) return;
    _dTime += float(Player::Instance().DeltaTime());
    _time->SetText(FormatClock(_dTime));
}

void MeetingTranslationUILayout::BottomCheck() {
    const auto& g = _scrollView->Layout();
    if (!g.known) return;
    // The slack of 1 accepts offsets that stop just short of the end: content 1000 high in a view
    // of 400 counts as at the bottom from 599. Content shorter than the view makes the limit
    // negative, so it counts at offset 0. This only ever sets the flag; dragging clears it.
    if (_scrollView->ScrollY() >= g.contentHeight - g.layout.height - 1) _autoScrollToBottom = true;
}

void MeetingTranslationUILayout::OnPressStartRecordButton() {
    if (_mainController) {
        _mainController->SetRecordType(speech::RecordType::All);
        // A hidden play button means spoken output is switched on, since OnPressPlaySpeechButton
        // hides it. The button's display style serves as the stored state here.
        if (_playSpeech->GetStyle("display") == std::optional<std::string>("none")) _mainController->StartSpeech();
    }
    ElementExt::SetVisible(_startRecord, false);
    ElementExt::SetVisible(_stopRecord, true);
    _bRecognizing = true;
}

// Stops taking sound and halts the clock, but leaves spoken output and its buttons as they are.
void MeetingTranslationUILayout::OnPauseRecordButton() {
    _bRecognizing = false;
    if (_mainController) _mainController->SetRecordType(speech::RecordType::None);
    ElementExt::SetVisible(_startRecord, true);
    ElementExt::SetVisible(_stopRecord, false);
}

void MeetingTranslationUILayout::OnPressPlaySpeechButton() {
    ElementExt::SetVisible(_playSpeech, false);
    ElementExt::SetVisible(_stopSpeech, true);
    if (_mainController) _mainController->StartSpeech();
}

void MeetingTranslationUILayout::OnPressStopSpeechButton() {
    ElementExt::SetVisible(_playSpeech, true);
    ElementExt::SetVisible(_stopSpeech, false);
    if (_mainController) _mainController->StopSpeech();
}

// Adds a bubble to the list and makes it the current one. Without a manager or a loaded asset it
// returns null and leaves _currentBubbleItem unchanged, so callers have to check.
BubbleTranslateItem* MeetingTranslationUILayout::CreateBubbleItem(bool isSecondLang) {
    auto* ui = UIViewHandle ? UIViewHandle->Manager() : nullptr;
    if (!ui || !_bubbleTranslateItem) return nullptr;
    ui::UIViewOption<BubbleTranslateItem> opt;
    opt.asset = _bubbleTranslateItem;
    opt.parent = _scrollView;
    opt.initParam = BubbleTranslateItem::InitParamType{isSecondLang, _scrollView};
    _currentBubbleItem = ui->AddView(opt);
    ++_bubbles;
    return _currentBubbleItem;
}

void MeetingTranslationUILayout::StartConnecting() {
    auto* bubble = CreateBubbleItem(false);
    if (!bubble) return;
    _dots = 0;
    // The dots run 1, 2, 3 and back to 1, since 3 % 3 + 1 = 1. The step is called once directly
    // because the timer first fires after 400 ms.
    auto step = [this] {
        if (!_currentBubbleItem) return;
        _dots = _dots % 3 + 1;
        _currentBubbleItem->SetRecordingTxt(std::string(std::size_t(_dots), '.'), ui::Lang::K("Listening"));
    };
    step();
    _connecting = Root->ScheduleEvery(400, 400, step);
}

// Zero means no animation is running. OnTranslationError relies on that to tell whether the
// placeholder is still waiting.
void MeetingTranslationUILayout::StopConnecting() {
    if (_connecting) Root->Unschedule(_connecting);
    _connecting = 0;
}

// Shows a message only while the placeholder is waiting; once a result has come, errors leave the
// bubbles alone. SessionStarted arrives through the same event but keeps the dots running. The
// bubble stays current, so the next result replaces the message in it.
void MeetingTranslationUILayout::OnTranslationError(int code, const std::string& message) {
    if (code == speech::SessionStarted || !_connecting) return;
    if (_currentBubbleItem) _currentBubbleItem->SetRecordingTxt(message);
    StopConnecting();
}

void MeetingTranslationUILayout::OnTranslation(const speech::TranslateResult& result) {
    // Has to come before the text is set, or the next tick of the dots would cover the result.
    StopConnecting();
    if (!_currentBubbleItem) CreateBubbleItem(false);
    if (!_currentBubbleItem) return;
    _currentBubbleItem->OnTranslation(result);
    // Two partials and a final share one bubble; letting go of it here makes the next partial
    // start another.
    if (result.RecognizerType == speech::RecognizerType::Recognized) _currentBubbleItem = nullptr;
    if (_autoScrollToBottom) {
        // Whether to follow is decided now, but the last child is looked up 100 ms later, so a
        // bubble added in between is the one scrolled to.
        Root->ScheduleOnce(100, [this] {
            if (_scrollView->ChildCount() == 0) return;
            _scrollView->ScrollTo(_scrollView->ChildAt(_scrollView->ChildCount() - 1), ScrollAlign::Nearest, ScrollAlign::End,
                                  300, "ease-in-out");
        });
    }
}

void MeetingTranslationUILayout::OnAudioRecording(const std::vector<float>& samples) {
    if (!_meterBuilt) {
        // The live meter on the left, mirrored in a quiet tone on the right.
        _meterBuilt = true;
        // The meters are built on the first samples rather than in Start. A width not yet known
        // counts as 300, and at least one bar is made. Both sides get the same count, so the right
        // one can mirror the left.
        const auto& g = _wavLeft->Layout();
        int n = std::max(1, ui::LevelMeter::BarCount(g.known ? g.layout.width : 300));
        _meter.Build(_wavLeft, n, ui::LevelMeter::Tone::Bright);
        _meterMirror.Build(_wavRight, n, ui::LevelMeter::Tone::Quiet);
    }
    // An empty buffer counts as 0, because max_element would return the end iterator, which must
    // not be read.
    float peak = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
    _meter.Push(peak);
    _meterMirror.Push(peak);
}

asio::awaitable<void> MeetingTranslationUILayout::ChangeLanguage() {
    auto alive = Alive();
    auto chosen = co_await screens::ChooseLanguagePair(Root, {_firstLanguage, _secondLanguage});
    // The screen may have closed while the picker was open, and an empty answer means that no
    // picker opened.
    if (!*alive || !chosen) co_return;
    // An unchanged pair returns early, so that looking at the picker does not interrupt a running
    // recognition.
    if (chosen->first == _firstLanguage && chosen->second == _secondLanguage) co_return;
    _firstLanguage = chosen->first;
    _secondLanguage = chosen->second;
    if (_bRecognizing && _mainController) {
        // The pair is handed over when recognition starts, so a running session has to be stopped
        // and started again to use the new one.
        _mainController->StopRecognition();
        _mainController->StratRecognitionBilingual(_firstLanguage, _secondLanguage);
    }
    ShowLanguages();
    // Storing the pair lets HomeTranslationView::ShowPair show it when this screen closes.
    data::UserData::SetFirstLanguage(_firstLanguage);
    data::UserData::SetSecondLanguage(_secondLanguage);
}

// Ends the session and moves on to its record. Recognition and speech are stopped before the
// current translation is closed, and Destroy comes last because the steps before it use members.
// With no record the screen simply closes.
void MeetingTranslationUILayout::Close() {
    StopConnecting();
    std::shared_ptr<data::TranslationRecord> record;
    if (_mainController) {
        _mainController->StopRecognition();
        _mainController->StopSpeech();
        record = _mainController->CloseCurrentTranslate();
    }
    if (record) {
        RecordItemParam param;
        param.data = record;
        param.message = data::MessageList::Load(record->File.value_or(""));
        auto bubble = VisualTreeAsset::Load(RecordDetailView::BubbleAssetPath);
        if (!bubble) Log::Error("MeetingTranslationUILayout: " + bubble.error().text);
        // A bubble asset that fails to load is logged, and the detail view still opens, with a
        // null asset.
        param.msgItemAsset = bubble ? *bubble : nullptr;
        RecordDetailView::Open(param);
    }
    Destroy();
}

void MeetingTranslationUILayout::OnDestroy() {
    // The saved pointer is used only if it is still the current controller; one that has been
    // replaced or removed must not be dereferenced.
    if (_mainController && speech::MainController::Instance() == _mainController) {
        _mainController->OnTranslation.Remove(_subTranslation);
        _mainController->OnAudioRecording.Remove(_subAudio);
        _mainController->OnTranslationError.Remove(_subError);
    }
    // RealTime counts in seconds and the event gets milliseconds: 12.5 s is sent as 12500.
    bridge::EventTrack::TranslateScreenClosed(bridge::LogEventType::LogEventMeetingTranslateTime,
                                              (Player::Instance().RealTime() - startTime) * 1000.0);
    // HomeTranslationView listens to this to enable its face and meeting buttons and reload the
    // pair.
    app::GameManager::Instance().OnShowTranslateView.Invoke();
}

} // namespace parlivo::screens

/*
 * Turns the main controller's stream of recognition results into two matching transcripts, one on
 * each half of the screen. Start binds the layout, subscribes to the controller and schedules
 * recognition. Each result then reaches the component's OnTranslation, which opens a pair of items
 * if none is current, lets each item pick the text for its reader, and lets go of the pair after a
 * final result. A final can also start a coroutine that adds a back-translation under the
 * speaker's own line. The component owns the language pair; each item holds a copy that must be
 * retargeted when the pair changes mid-utterance.
 */
#include "screens/FaceSIView.h"

#include <algorithm>
#include <cctype>

#include "app/GameManager.h"
#include "bridge/PluginProxy.h"
#include "data/RecordData.h"
#include "data/SpeechChoices.h"
#include "data/UserData.h"
#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "platform/speech/SpeechEngine.h"
#include "platform/speech/TextTranslation.h"
#include "platform/text/Format.h"
#include "platform/store/SettingsStore.h"
#include "platform/ui/VisualTreeAsset.h"
#include "screens/LanguagePickers.h"
#include "screens/ModelDownloadView.h"
#include "screens/PairCoverage.h"
#include "speech/MainController.h"
#include "ui/Lang.h"
#include "ui/ElementExt.h"
#include "ui/UIManager.h"
#include "ui/UIViewExtensions.h"

namespace parlivo::screens {

using data::LanguageType;
using platform::Log;
using namespace platform::ui;

namespace {

// Used wherever the font tables have no entry for a language.
constexpr const char* kDefaultFont = "PingFang Regular";
// Settings key that holds 1 once the first opening of this screen has been logged.
constexpr const char* kFirstTranslateKey = "first_translate";

// A label's font by the name the tables use; the page maps names to installed fonts.
void SetFont(Label* label, const std::string& name) {
    // The quotes keep a name with spaces, such as PingFang Regular, together as one family. The
    // comparison below uses the quoted form too, so an unchanged font is not written again on
    // every partial result.
    std::string family = "\"" + name + "\"";
    if (label->GetStyle("font-family") != family) label->SetStyle("font-family", family);
}

std::string LongName(LanguageType t) {
    // A language without a table entry falls back to the text of its enum value, so the label is
    // still filled.
    auto* desc = data::Language::LanguageName().TryGet(t);
    return desc ? desc->LongStr() : data::ToString(t);
}

} // namespace

// --- the view ---------------------------------------------------------------------------------

void FaceSIView::OnCreate() { _component = AddComponent<FaceSIViewComponent>(); }

// --- one item ---------------------------------------------------------------------------------

void FaceSIItemView::OnCreate() {
    // The pointer form of any_cast gives null on a missing or different type, and initParam then
    // keeps its defaults: bottom half, Chinese and English.
    if (auto* p = std::any_cast<InitParamType>(&InitParam())) initParam = *p;
    _binder = std::make_unique<ui::ViewBinder>(AssetPath, Root());
    _content = _binder->Bind<Label>("item-content");
    _mark = _binder->Bind<Label>("item-mark");
    _back = _binder->Bind<Label>("item-back");
    _binder->Report();
    // Both extra lines start hidden. OnTranslation shows the mark when it has one, and
    // SetBackTranslation shows the other once a line has come back.
    ui::ElementExt::SetVisible(_mark, false);
    ui::ElementExt::SetVisible(_back, false);
}

namespace {
// "en-US" gives "en". Without a hyphen, find returns npos and substr returns the whole string, so
// "en" stays "en".
std::string LanguageOf(const std::string& locale) { return locale.substr(0, locale.find('-')); }
// Regions are ignored, so "en-US" matches "en-GB". An empty first code matches nothing, which
// keeps two unknown languages from counting as equal.
bool SameLanguage(const std::string& a, const std::string& b) { return !a.empty() && LanguageOf(a) == LanguageOf(b); }
} // namespace

// Picks what this half shows for one result, and runs again for every partial, replacing the
// earlier text, mark and fonts. The half is taken from initParam.pos, not from the unnamed
// argument.
void FaceSIItemView::OnTranslation(const speech::TranslateResult& result, Pos) {
    const auto& iso = data::Language::LauguageISO();
    auto* first = iso.TryGet(initParam.langParam.FirstLanguage);
    auto* second = iso.TryGet(initParam.langParam.SecondLanguage);
    bool sourceIsFirst = first && result.SourceLanguage == *first;
    // Bottom reads the first language and Top the second. With the pair de-DE and en-US, German
    // speech gives the source on Bottom and the translation on Top; English speech gives the
    // reverse.
    bool showSource = initParam.pos == Pos::Bottom ? sourceIsFirst : !sourceIsFirst;
    std::string text = showSource ? result.SourceText : result.TranslationText;
    std::string language = showSource ? result.SourceLanguage : result.TranslationLanguage;

    // A half reads in its reader's language; anything else carries a mark that says so.
    std::string reader = (initParam.pos == Pos::Bottom ? first : second) ? *(initParam.pos == Pos::Bottom ? first : second) : "";
    std::string mark;
    bool inPair = (first && SameLanguage(result.SourceLanguage, *first)) || (second && SameLanguage(result.SourceLanguage, *second));
    // A third language, such as fr-FR heard in a de-DE and en-US conversation, replaces the choice
    // above on both halves: each shows the source text under a mark in its own reader's language.
    if (!result.SourceLanguage.empty() && !inPair && !result.SourceText.empty()) {
        text = result.SourceText;
        language = result.SourceLanguage;
        mark = platform::text::Format(ReaderText::K(reader, "Heard as {0}, outside this conversation's languages"),
                                      ReaderText::LanguageNameOfLocale(reader, language));
    } else if (!reader.empty() && (text.empty() || !SameLanguage(language, reader)) && !result.SourceText.empty() &&
               !SameLanguage(result.SourceLanguage, reader)) {
        // Reached when this reader would get no text or text in another language, and the speech
        // was not in their language either. With en-US speech and an empty translation, a German
        // reader gets the English words marked as untranslated, which also covers a partial whose
        // translation has not come yet.
        text = result.SourceText;
        language = result.SourceLanguage;
        mark = language.empty() ? ReaderText::K(reader, "Untranslated")
                                : platform::text::Format(ReaderText::K(reader, "{0}, untranslated"),
                                                         ReaderText::LanguageNameOfLocale(reader, language));
    }
    // Recomputed on every result, so after a final it describes that final. The component reads it
    // through ShowsOwnLine to decide where a back-translation belongs.
    _ownLine = showSource && mark.empty() && !text.empty();
    _mark->SetText(mark);
    ui::ElementExt::SetVisible(_mark, !mark.empty());
    if (!mark.empty()) {
        // The mark is written in the reader's language while the content may be in another, so the
        // two labels look up their fonts separately.
        auto* readerFont = data::Language::FontsMap().TryGet(reader);
        SetFont(_mark, readerFont ? *readerFont : kDefaultFont);
    }

    // Looked up only now because the branches above may have changed language along with text.
    auto* font = data::Language::FontsMap().TryGet(language);
    SetFont(_content, font ? *font : kDefaultFont);
    // Final text is set plain. Before that it is wrapped in a color tag, so the reader can tell
    // that the line may still change.
    if (result.RecognizerType == speech::RecognizerType::Recognized) {
        _content->SetText(text);
    } else {
        _content->SetText("<color=" + translatingColor + ">" + text + "</color>");
    }
}

void FaceSIItemView::SetBackTranslation(const std::string& text, const std::string& language) {
    // The language here is the speaker's, the target of the back-translation, so the font can
    // differ from the one used for a translated line.
    auto* font = data::Language::FontsMap().TryGet(language);
    SetFont(_back, font ? *font : kDefaultFont);
    // Shown before its text is set: the text of a hidden element reaches the page only at the
    // end of the frame's changes, after the list has followed the line.
    ui::ElementExt::SetVisible(_back, !text.empty());
    _back->SetText(text);
}

void FaceSIItemView::SetGray() {
    // Earlier lines step back by size and a softer grey that still reads at AA on both halves.
    _content->AddToClassList("fs-item-earlier");
}

// --- the screen's logic ----------------------------------------------------------------------

const std::map<LanguageType, std::pair<std::string, std::string>>& FaceSIViewComponent::presetLang() {
    // Built on the first call and kept for the life of the program, so the returned reference and
    // the iterators into it stay valid.
    static const std::map<LanguageType, std::pair<std::string, std::string>> table = {
        {LanguageType::Chinese, {"请开始说话吧", "PingFang Regular"}},
        {LanguageType::English, {"Please start talking.", "msyhl"}},
        {LanguageType::Japanese, {"話を始めてください。", "YUGOTHR"}},
        {LanguageType::Korean, {"말씀해주세요.", "MALGUNSL"}},
        {LanguageType::Spanish, {"Por favor, comience a hablar.", "msyhl"}},
        {LanguageType::Russian, {"Пожалуйста, начните говорить.", "msyhl"}},
        {LanguageType::French, {"Veuillez commencer à parler.", "msyhl"}},
        {LanguageType::German, {"Bitte fangen Sie an zu sprechen.", ""}},
        {LanguageType::Arabic, {"الرجاء البدء في التحدث.", "SEGOEUIL"}},
        {LanguageType::Italian, {"Per favore, inizia a parlare.", ""}},
        {LanguageType::ChineseTraditional, {"請開始講話吧", ""}},
        {LanguageType::Czech, {"Prosím, začněte mluvit.", "msyhl"}},
        {LanguageType::Cantonese, {"請開始講嘢啦", ""}},
        {LanguageType::Dutch, {"Begin alstublieft met praten.", ""}},
        {LanguageType::Indonesian, {"Silakan mulai berbicara.", ""}},
        {LanguageType::Portuguese, {"Por favor, comece a falar.", ""}},
    };
    return table;
}

// Order matters here: an element passed as the second argument is the scope of the search and has
// to be bound first. Both halves contain a "scrollView", and only the scope tells the two lists
// apart.
void FaceSIViewComponent::Bind() {
    _binder = std::make_unique<ui::ViewBinder>(FaceSIView::AssetPath, Root);
    auto& b = *_binder;
    _root = b.Bind<Element>("face-si-root");
    _init = b.Bind<Element>("face-si-init");
    _top = b.Bind<Element>("face-si-top");
    _middle = b.Bind<Element>("face-si-middle");
    _bottom = b.Bind<Element>("face-si-bottom");
    _wavLeft = b.Bind<Element>("wavLeft", _middle);
    _wavRight = b.Bind<Element>("wavRight", _middle);
    _topContainer = b.Bind<Element>("top-container", _root);
    _topSpeaker = b.Bind<Element>("img-speaker", _topContainer);
    _topRecordContainer = b.Bind<Element>("face-si-top-record-container", _topContainer);
    _topList = b.Bind<ScrollView>("scrollView", _topRecordContainer);
    _initTopTip = b.Bind<Element>("face-si-init-top-tip");
    _initTop = b.Bind<Label>("face-si-init-top");
    _initBottom = b.Bind<Label>("face-si-init-bottom");
    _bottomContainer = b.Bind<Element>("bottom-container", _bottom);
    _bottomRecordContainer = b.Bind<Element>("face-si-bottom-record-container", _bottomContainer);
    _bottomList = b.Bind<ScrollView>("scrollView", _bottomRecordContainer);
    _speakerButton = b.Bind<Button>("btn-bottom-speaker-icon", _bottom);
    _speakerOpen = b.Bind<Element>("img-speaker-icon-open", _speakerButton);
    _speakerClosed = b.Bind<Element>("img-speaker-icon-close", _speakerButton);
    _backButton = b.Bind<Button>("btn-title-back");
    _rotateButton = b.Bind<Button>("btn-title-rotate");
    _firstLanguageButton = b.Bind<Button>("firstLanguage");
    _secondLanguageButton = b.Bind<Button>("secondLanguage");
    _switchButton = b.Bind<Button>("btnSwitch");
    _firstLanguageLabel = b.Bind<Label>("firstLanguageLabel");
    _secondLanguageLabel = b.Bind<Label>("secondLanguageLabel");
    _recordBottomTip = b.Bind<Label>("txt-record-bottom");
    _topCoverage = b.Bind<Label>("face-si-top-coverage", _topRecordContainer);
    _bottomCoverage = b.Bind<Label>("face-si-bottom-coverage", _bottomRecordContainer);
    b.Report();
}

void FaceSIViewComponent::Start() {
    auto* settings = platform::store::SettingsStore::Current();
    // Without a settings store the flag can be neither read nor written, so the first-open event
    // is logged on every opening.
    if (!settings || settings->GetInt(kFirstTranslateKey, 0) != 1) {
        bridge::PluginProxy::LogEvent(0, "first_open_translate");
        if (settings) settings->SetInt(kFirstTranslateKey, 1);
    }
    bridge::PluginProxy::LogEvent(0, "face_translate_event");

    _mainController = speech::MainController::Instance();
    auto item = VisualTreeAsset::Load(FaceSIItemView::AssetPath);
    if (!item) Log::Error("FaceSIView: " + item.error().text);
    // A failed load leaves this null. CreateNewItem then returns null and OnTranslation skips the
    // missing items, so the screen still opens but shows no lines.
    _itemResource = item ? *item : nullptr;
    // Everything below uses the bound elements, so this has to come before the callbacks, labels
    // and scheduled work.
    Bind();

    for (auto* list : {_topList, _bottomList}) {
        // The wait gives the page time to report the parent's size. A parent 300 high gives a list
        // of 260; at 40 or less the height is left alone, since the subtraction would give zero or
        // a negative value.
        list->ScheduleOnce(100, [list] {
            if (auto* parent = list->Parent(); parent && parent->Layout().layout.height > 40)
                list->SetStyle("height", ui::ElementExt::Px(parent->Layout().layout.height - 40));
        });
    }

    auto* view = UIViewHandle;
    view->SetButtonCallback(_speakerButton, [this] { OnPressBottomSpeaker(); });
    view->SetButtonCallback(_backButton, [this] { OnPressBack(); });
    view->SetButtonCallback(_firstLanguageButton, [this] { onPressChangeLanguage(); });
    view->SetButtonCallback(_secondLanguageButton, [this] { onPressChangeLanguage(); });
    view->SetButtonCallback(_switchButton, [this] { onPressSwitch(); });
    view->SetButtonCallback(_rotateButton, [this] { OnPressRotate(); });

    // The stored pair must be in place before the labels, prompts and coverage notices are written
    // from it.
    _firstLanguage = data::UserData::FirstLanguage();
    _secondLanguage = data::UserData::SecondLanguage();
    WriteLanguageLabels();
    SetPresetLang();

    // These are the four elements OnPressRotate turns, so a later change of angle plays as a
    // half-second turn instead of a jump.
    for (auto* e : {_topRecordContainer, static_cast<Element*>(_rotateButton), _topSpeaker, _initTopTip})
        e->SetStyle("transition", "rotate 0.5s ease-in-out");
    // The angle that means "not turned". OnPressRotate sets either this or this plus 180. The
    // page's reported rotation is preferred, and the element's own value serves until a layout is
    // known.
    _topDefaultRoate = _topContainer->Layout().known ? _topContainer->Layout().rotation : _topContainer->Rotate();

    if (_mainController) {
        // Both handlers capture this, so the returned ids are kept for OnDestroy to remove them.
        _translationSub = _mainController->OnTranslation.Add([this](const speech::TranslateResult& r) { OnTranslation(r); });
        _audioSub = _mainController->OnAudioRecording.Add([this](const std::vector<float>& s) { OnAudioRecording(s); });
    }

    // Runs after Start has returned, so currentTranslatePos already holds the Bottom set by
    // OnPressStartRecordButton at the end of Start, and the first language is passed first.
    _root->ScheduleOnce(100, [this] {
        if (!_mainController) return;
        _mainController->StartRecordData(data::TranslationType::SIMULTANEOUS_TRANSLATION);
        ModelDownloadView::ShowIfMissing();
        if (currentTranslatePos == Pos::Bottom) _mainController->StratRecognitionBilingual(_firstLanguage, _secondLanguage);
        else _mainController->StratRecognitionBilingual(_secondLanguage, _firstLanguage);
    });

    // While the speech model downloads, the notice says so; once it is here, it goes.
    _root->ScheduleEvery(2000, 2000, [this] {
        // ShowCoverage sets this flag itself, so once the model has arrived the timer finds it
        // false and does no more than this check.
        if (_coverageWaitsForModel) ShowCoverage();
    });

    // Kept for the session length that OnDestroy logs.
    startTime = platform::engine::Player::Instance().RealTime();
    OnPressStartRecordButton();
}

// Start calls this directly, so the conversation begins without a press.
void FaceSIViewComponent::OnPressStartRecordButton() {
    currentTranslatePos = Pos::Bottom;
    StartTranslate();
    if (_mainController) {
        _mainController->SetRecordType(speech::RecordType::All);
        // _speakerClose starts out true, so speech output stays off until the speaker button is
        // pressed.
        if (!_speakerClose) _mainController->StartSpeech();
    }
}

void FaceSIViewComponent::StartTranslate() {
    // Nothing sets this flag back to false, so the containers are shown once and later calls
    // return here.
    if (_bRecognizing) return;
    ui::ElementExt::SetVisible(_topContainer, true);
    ui::ElementExt::SetVisible(_bottomContainer, true);
    _bRecognizing = true;
}

void FaceSIViewComponent::Update() {
    // Nothing is bound until Start has called Bind. The icons are derived from _speakerClose on
    // each update, which is why OnPressBottomSpeaker changes only the flag.
    if (!_binder) return;
    ui::ElementExt::SetVisible(_speakerClosed, _speakerClose);
    ui::ElementExt::SetVisible(_speakerOpen, !_speakerClose);
}

void FaceSIViewComponent::ShowCoverage() {
    auto coverage = PairCoverage::For(_firstLanguage, _secondLanguage);
    // Each notice is worded for the person reading that half: the first language at the bottom,
    // the second at the top. An empty notice hides its label.
    for (auto [label, reader] : {std::pair{_bottomCoverage, _firstLanguage}, std::pair{_topCoverage, _secondLanguage}}) {
        auto text = coverage.Notice(reader);
        label->SetText(text);
        ui::ElementExt::SetVisible(label, !text.empty());
        auto* code = data::Language::LauguageISO().TryGet(reader);
        auto* font = code ? data::Language::FontsMap().TryGet(*code) : nullptr;
        SetFont(label, font ? *font : kDefaultFont);
    }
    // Keeps the timer from Start refreshing the notice only while the model is missing and the
    // pair is not fully covered.
    _coverageWaitsForModel = coverage.modelMissing && !coverage.Complete();
}

void FaceSIViewComponent::SetPresetLang() {
    if (_binder) ShowCoverage();
    auto& table = presetLang();
    // The second language belongs to the person opposite, so its prompt goes to the top label and
    // the first language's prompt to the bottom one.
    for (auto [lang, label] : {std::pair{_secondLanguage, _initTop}, std::pair{_firstLanguage, _initBottom}}) {
        auto it = table.find(lang);
        if (it == table.end()) continue;
        label->SetText(it->second.first);
        if (!it->second.second.empty()) SetFont(label, it->second.second);
    }
}

FaceSIItemView* FaceSIViewComponent::CreateNewItem(Pos pos) {
    // References to the member pointers, so one body serves both halves and the assignments at the
    // end update the right pair of fields.
    auto*& last = pos == Pos::Top ? _lastTopItem : _lastBottomItem;
    auto*& current = pos == Pos::Top ? _currentTopItem : _currentBottomItem;
    if (last) last->SetGray();
    auto* mgr = UIViewHandle ? UIViewHandle->Manager() : nullptr;
    if (!mgr || !_itemResource) return nullptr;
    ui::UIViewOption<FaceSIItemView> opt;
    opt.asset = _itemResource;
    opt.parent = pos == Pos::Top ? _topList : _bottomList;
    // The item gets a copy of the pair, so a later change reaches it only through Retarget.
    opt.initParam = FaceSIItemView::InitParamType{pos, {_firstLanguage, _secondLanguage}};
    auto* item = mgr->AddView(std::move(opt));
    current = item;
    // OnTranslation clears the current pointer after a final, but this one stays so that the next
    // item on this half can turn its predecessor grey.
    last = item;
    return item;
}

void FaceSIViewComponent::OnTranslation(const speech::TranslateResult& result) {
    ui::ElementExt::SetVisible(_init, false);
    ui::ElementExt::SetVisible(_recordBottomTip, false);
    // A missing current item means a new utterance. The sequence partial, partial, final, partial
    // therefore makes two items on each half: the first three results share one and the last opens
    // another.
    if (!_currentTopItem) CreateNewItem(Pos::Top);
    if (!_currentBottomItem) CreateNewItem(Pos::Bottom);
    bool partial = result.RecognizerType == speech::RecognizerType::Recognizeing;
    bool final = result.RecognizerType == speech::RecognizerType::Recognized;
    if (partial || final) {
        if (_currentTopItem) _currentTopItem->OnTranslation(result, Pos::Top);
        if (_currentBottomItem) _currentBottomItem->OnTranslation(result, Pos::Bottom);
        if (final) {
            // Both halves show the final first; what the other person read follows on its own.
            for (auto* item : {_currentTopItem, _currentBottomItem}) {
                // ShowsOwnLine reflects the final just applied, so this loop must follow both
                // OnTranslation calls. At most one item qualifies, because the two halves make
                // opposite choices between source and translation.
                if (item && item->ShowsOwnLine()) StartBackTranslation(item, result);
            }
            // Lets go of the finished pair so that the next result opens new items instead of
            // overwriting these. The items stay in their lists.
            _currentTopItem = nullptr;
            _currentBottomItem = nullptr;
        }
    }
    FollowNewest();
}

// Starts a back-translation unless the choice is off for this engine, a text or language is
// missing, or the direction has already failed.
void FaceSIViewComponent::StartBackTranslation(FaceSIItemView* item, const speech::TranslateResult& result) {
    const std::string engine = platform::speech::SpeechEngines::EngineForRegion(data::UserData::SpeechRegion());
    if (!data::SpeechChoices::BackTranslation(engine)) return;
    // The direction is reversed: for de-DE speech translated to en-US, the English text is sent
    // from en-US to de-DE.
    const auto& from = result.TranslationLanguage;
    const auto& to = result.SourceLanguage;
    if (result.TranslationText.empty() || from.empty() || to.empty() || SameLanguage(from, to)) return;
    if (_noBackRoute.count(from + ">" + to)) return;
    ++_backPending;
    // The coroutine takes its strings by value, so it does not depend on result once this call has
    // returned. The alive flag goes along so it can tell whether the component still exists.
    platform::engine::Player::Instance().Spawn(BackTranslate(Alive(), item, engine, from, to, result.TranslationText),
                                               "FaceSIView.BackTranslate");
}

// Runs on the main thread; the translation itself on a worker. A direction with no way back
// on this device shows nothing, not an empty line.
asio::awaitable<void> FaceSIViewComponent::BackTranslate(std::shared_ptr<const bool> alive, FaceSIItemView* item, std::string engine,
                                                         std::string from, std::string to, std::string text) {
    auto back = co_await platform::speech::TranslateTextAsync(engine, from, to, std::move(text));
    // The screen may have closed during the wait. The flag is tested first because the item
    // pointer and the members below may be used only while the component lives.
    if (!*alive || item->IsDestroyed()) co_return;
    --_backPending;
    // A missing translation becomes an empty string, and trimming makes one of only whitespace
    // empty too, so both take the same path below.
    std::string line = back.Text.value_or("");
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.erase(0, 1);
    if (line.empty()) {
        // insert reports true only for a new entry, so a failing direction is logged once even if
        // several lines were already waiting on it. StartBackTranslation then skips it.
        if (_noBackRoute.insert(from + ">" + to).second)
            Log::Info("FaceSIView: no back-translation from " + from + " to " + to + ": " + back.Error);
        co_return;
    }
    item->SetBackTranslation(line, to);
    // The added line makes the item taller, which could push it out of view.
    FollowNewest();
}

// Whether a list shows its newest line, or near enough that a reader has not scrolled back:
// the page's last report of its offset and size. A reversed list has its newest line at the start.
bool FaceSIViewComponent::AtNewest(ScrollView* list, bool reversed) const {
    const auto& g = list->Layout();
    // With no report from the page yet there is no sign that the reader scrolled back, so the list
    // is followed.
    if (!g.known) return true;
    constexpr float slack = 48;
    // Content 900 high in a list of 500 gives a range of 400: a normal list counts as at its
    // newest line from offset 352 up, a reversed one from -352 down. Content that fits gives 0, so
    // a list at rest passes both tests.
    float range = std::max(0.0f, g.contentHeight - g.layout.height);
    // Chromium counts a reversed list's offset from its end, so the start lies at -range.
    return reversed ? list->ScrollY() <= -range + slack : list->ScrollY() >= range - slack;
}

void FaceSIViewComponent::FollowNewest() {
    // Both halves keep the newest line in view, the rotated one too, unless its reader
    // scrolled back; the next line after they come back to it is followed again.
    if (_bottomList->ChildCount() && AtNewest(_bottomList, false))
        _bottomList->ScrollTo(_bottomList->ChildAt(_bottomList->ChildCount() - 1), ScrollAlign::Nearest, ScrollAlign::End, 0);
    // Whether the reader was at the newest line is decided by what the page showed before this
    // result grew the list.
    bool followTop = AtNewest(_topList, _isTopRotate);
    // The scroll is put off, so the lambda checks the alive flag before it touches a member, and
    // it reads _isTopRotate afresh in case the half was turned in between.
    _topList->ScheduleOnce(1, [this, alive = Alive(), followTop] {
        if (!*alive || !_topList->ChildCount() || !followTop) return;
        auto* newest = _topList->ChildAt(_topList->ChildCount() - 1);
        _topList->ScrollTo(newest, ScrollAlign::Nearest, _isTopRotate ? ScrollAlign::Start : ScrollAlign::End, 0);
    });
}

void FaceSIViewComponent::OnAudioRecording(const std::vector<float>& samples) {
    // The bars are built once, with the first block of samples, because their number depends on
    // the laid-out width of the row.
    if (!_samplesStarted) {
        _samplesStarted = true;
        CreateWavItem();
    }
    appendWav(samples);
}

void FaceSIViewComponent::CreateWavItem() {
    // The live meter on the left; on the right its quiet echo, which stays at rest.
    int count = BarCount(_wavLeft->Layout().layout.width);
    // Both rows use the count taken from the left one, so they match. Only _meter is ever pushed
    // to.
    _meter.Build(_wavLeft, count, ui::LevelMeter::Tone::Bright);
    _meterEcho.Build(_wavRight, count, ui::LevelMeter::Tone::Quiet);
}

void FaceSIViewComponent::appendWav(const std::vector<float>& samples) {
    // Each block adds one level, its largest sample. An empty block adds 0, since max_element
    // would return the end iterator, which must not be dereferenced.
    _meter.Push(samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end()));
}

void FaceSIViewComponent::OnPressRotate() {
    // Every press turns the half over or back: a press that changed nothing would read as broken.
    Element* rotated[] = {_topRecordContainer, _rotateButton, _topSpeaker, _initTopTip};
    // Flipped first, because the angle, the list direction and the scroll below all read the new
    // state.
    _isTopRotate = !_isTopRotate;
    // The angle is set from the base, not added to the last one, so repeated presses cannot build
    // up: a base of 0 gives 180, 0, 180.
    for (auto* e : rotated) e->SetRotate(_isTopRotate ? _topDefaultRoate + 180 : _topDefaultRoate);
    _topList->SetReversed(_isTopRotate);
    // The newest line stays in view through the turn.
    _topList->ScheduleOnce(1, [this, alive = Alive()] {
        if (!*alive || !_topList->ChildCount()) return;
        _topList->ScrollTo(_topList->ChildAt(_topList->ChildCount() - 1), ScrollAlign::Nearest,
                           _isTopRotate ? ScrollAlign::Start : ScrollAlign::End, 0);
    });
}

void FaceSIViewComponent::OnPressBottomSpeaker() {
    // Read before the flip, since it decides between starting and stopping. Without a controller
    // the flag still changes and Update still swaps the icons.
    bool wasClosed = _speakerClose;
    _speakerClose = !_speakerClose;
    if (!_mainController) return;
    if (wasClosed) _mainController->StartSpeech();
    else _mainController->StopSpeech();
}

void FaceSIViewComponent::OnPressBack() {
    // Copied first, so that nothing after Destroy has to read a member of this component.
    auto* controller = _mainController;
    if (UIViewHandle) UIViewHandle->Destroy();
    if (controller) {
        controller->StopRecognition();
        controller->StopSpeech();
    }
}

void FaceSIViewComponent::WriteLanguageLabels() {
    _firstLanguageLabel->SetText(LongName(_firstLanguage));
    _secondLanguageLabel->SetText(LongName(_secondLanguage));
}

void FaceSIViewComponent::StorePair() {
    // Start reads these two values back the next time the screen opens.
    data::UserData::SetFirstLanguage(_firstLanguage);
    data::UserData::SetSecondLanguage(_secondLanguage);
}

void FaceSIViewComponent::RetargetCurrentItems() {
    // The utterance in progress keeps its items: its next partial or its final replaces
    // what they show, read for the new pair, instead of leaving the partial behind.
    for (auto* item : {_currentTopItem, _currentBottomItem}) {
        if (item) item->Retarget({_firstLanguage, _secondLanguage});
    }
}

void FaceSIViewComponent::onPressSwitch() {
    // The same two languages stay in use and only trade halves. The recognizer is not restarted
    // here, while the items, prompts and labels are all rewritten from the swapped pair.
    std::swap(_firstLanguage, _secondLanguage);
    RetargetCurrentItems();
    StorePair();
    SetPresetLang();
    WriteLanguageLabels();
}

void FaceSIViewComponent::onPressChangeLanguage() {
    // Both language buttons open the same picker; a second press while it is open does nothing.
    if (_choosing) return;
    // Set before the coroutine is spawned, so a second press cannot get in between. The coroutine
    // clears it when there is no picker or when the choice is made.
    _choosing = true;
    platform::engine::Player::Instance().Spawn(ShowChooseLanguagePanel(Alive()), "FaceSIView.ShowChooseLanguagePanel");
}

asio::awaitable<void> FaceSIViewComponent::ShowChooseLanguagePanel(std::shared_ptr<const bool> alive) {
    auto* mgr = UIViewHandle ? UIViewHandle->Manager() : nullptr;
    NewChooseLanguageUIView* picker = nullptr;
    if (mgr) {
        ui::UIViewOption<NewChooseLanguageUIView> opt(NewChooseLanguageUIView::AssetPath);
        opt.parent = Root;
        picker = mgr->AddView(std::move(opt));
    }
    if (!picker) {
        // Without this reset both language buttons would stay dead after a picker that could not
        // be created.
        _choosing = false;
        co_return;
    }
    auto [first, second] = co_await picker->ChooseLanguage(_firstLanguage, _secondLanguage);
    // The screen may have closed while the picker was open, so no member is touched before this
    // check.
    if (!*alive) co_return;
    _choosing = false;
    // An unchanged choice leaves the running recognition and the stored pair alone.
    if (first == _firstLanguage && second == _secondLanguage) co_return;
    _firstLanguage = first;
    _secondLanguage = second;
    RetargetCurrentItems();
    SetPresetLang();
    if (_bRecognizing && _mainController) {
        // The recognizer was given the old pair when it started, so it is stopped and started
        // again with the new one.
        _mainController->StopRecognition();
        _mainController->StratRecognitionBilingual(_firstLanguage, _secondLanguage);
    }
    StorePair();
    WriteLanguageLabels();
}

void FaceSIViewComponent::OnDestroy() {
    // RealTime counts seconds, so 12.5 on this screen becomes 12500, and the cast below drops any
    // fraction of a millisecond.
    double ms = (platform::engine::Player::Instance().RealTime() - startTime) * 1000;
    bridge::PluginProxy::LogEvent(0, "face_translate_time_event", std::to_string(static_cast<long long>(ms)));
    // When the whole scene goes (quit), the controller may have gone before this view:
    // then there is nothing left to unsubscribe from or close.
    if (_mainController && speech::MainController::Instance() == _mainController) {
        _mainController->OnTranslation.Remove(_translationSub);
        _mainController->OnAudioRecording.Remove(_audioSub);
        _mainController->CloseCurrentTranslate();
    }
    // Runs however the view came to be destroyed, not only after the back button.
    app::GameManager::Instance().ShowTranslateView();
}

} // namespace parlivo::screens

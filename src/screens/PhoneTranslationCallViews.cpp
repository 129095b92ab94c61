/*
 * Plays a demonstration call in two screens: a dialing view that waits a fixed time and then puts
 * up a call view, which adds sample lines to a list until hang-up. Both views hold the same state
 * object, so a flag or language changed while dialing is in force when the call opens. Timed work
 * runs in coroutines that hold a raw view pointer and a shared wait state. Destroy closes the
 * waits, and a coroutine looks at them after a pause before it touches its view again. Hanging up
 * also writes the call to the stored history.
 */
#include "screens/PhoneTranslationCallViews.h"

#include "app/SceneManager.h"
#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "platform/text/Format.h"
#include "screens/PhoneTranslationLanguagePicker.h"
#include "ui/ElementExt.h"
#include "ui/Lang.h"
#include "ui/UIManager.h"
#include "ui/UIViewExtensions.h"

namespace parlivo::screens {

using data::GlobalUser::UserProgress;
using platform::Log;
using ui::ElementExt;
using namespace platform::ui;
using WaitState = std::shared_ptr<PhoneTranslationWaits::State>;

namespace {

// Without a current player the task is dropped before its first step, because an awaitable does
// not start until something runs it.
void Spawn(asio::awaitable<void> task, const char* what) {
    if (auto* player = platform::engine::Player::Current()) player->Spawn(std::move(task), what);
}

// The titled language picker of both call views; the answer goes into the call's state.
asio::awaitable<void> PickCallLanguage(ui::UIView& view, CallState state, WaitState waits, bool yours, Label* label) {
    auto current = yours ? state->yourLanguage : state->myLanguage;
    auto title = ui::Lang::K(yours ? "Your Language" : "My Language");
    auto picked = co_await PhoneTranslationLanguagePicker::Choose(view, current, title);
    // The view may have closed while the picker was open, and the label belongs to that view's
    // tree. The wait state is held by shared pointer in this coroutine, so it can still be asked;
    // the check must stay ahead of both writes below.
    if (waits->closed) co_return;
    (yours ? state->yourLanguage : state->myLanguage) = picked;
    // A language without a long name leaves the label's text as it was.
    if (auto name = LongName(picked)) label->SetText(*name);
}

} // namespace

// Returns null when there is no scene to hold the view, so the caller must check the result.
PhoneTranslationDialingView* StartCall(const PhoneTransDialState& state) {
    auto* mgr = app::SceneManager::Current();
    if (!mgr) {
        Log::Error("PhoneTranslation: no current scene to place the call view in");
        return nullptr;
    }
    ui::UIViewOption<PhoneTranslationDialingView> opt(PhoneTranslationDialingView::AssetPath);
    // The clone gives the call a state of its own: flags and languages changed during the call do
    // not reach the caller's object.
    opt.initParam = state.Clone<PhoneTransDialState>();
    return mgr->AddView(opt);
}

// --- dialing ---------------------------------------------------------------------------------

void PhoneTranslationDialingView::OnCreate() {
    // 1: the call's state.
    if (auto* p = std::any_cast<CallState>(&InitParam())) _initParam = *p;
    // The pointer form of any_cast yields null for another type instead of throwing. A view opened
    // without a CallState, or with an empty one, therefore runs on the defaults, and the code
    // below can dereference _initParam without asking again.
    if (!_initParam) _initParam = std::make_shared<PhoneTransDialState>(PhoneTransDialState::Defaults());
    _binder = std::make_unique<ui::ViewBinder>(AssetPath, Root());
    auto& b = *_binder;
    auto& state = *_initParam;
    // 2: who is called.
    b.Bind<Label>("contact-name-txt")->SetText("");
    b.Bind<Label>("contact-num-txt")->SetText(state.phoneRegion.RegionNumCode + " " + state.phoneNumber);
    b.Bind<Label>("pos-area-txt")->SetText(state.phoneRegion.RegionStr());
    // 3: hang up, redial and the two flags.
    SetButtonCallback(b.Bind<Button>("dialing-stop"), [this] { Destroy(); });
    SetButtonCallback(b.Bind<Button>("dail-cancel-btn"), [this] { Destroy(); });
    SetButtonCallback(b.Bind<Button>("dail-redail-btn"), [this] { Dial(); });
    auto* silence = b.Bind<Button>("dialing-silence");
    auto* speaker = b.Bind<Button>("dialing-speaker");
    // The state is toggled first and the "on" class is painted from it, so the button follows the
    // state and not its own earlier look.
    SetButtonCallback(silence, [this, silence] {
        _initParam->isSilence = !_initParam->isSilence;
        silence->EnableInClassList("on", _initParam->isSilence);
    });
    SetButtonCallback(speaker, [this, speaker] {
        _initParam->isSpeakerOn = !_initParam->isSpeakerOn;
        speaker->EnableInClassList("on", _initParam->isSpeakerOn);
    });
    // The state may arrive with a flag already set, so both buttons are painted once before any
    // tap.
    silence->EnableInClassList("on", state.isSilence);
    speaker->EnableInClassList("on", state.isSpeakerOn);
    // 4: the two languages.
    _yourLanguageLabel = b.Bind<Label>("yourLanguageLabel");
    _myLanguageLabel = b.Bind<Label>("myLanguageLabel");
    if (auto n = LongName(state.yourLanguage)) _yourLanguageLabel->SetText(*n);
    if (auto n = LongName(state.myLanguage)) _myLanguageLabel->SetText(*n);
    SetButtonCallback(b.Bind<Button>("yourLanguage"),
                      [this] { Spawn(ChooseLanguage(this, _waits->Share(), true), "dialing view: language picker"); });
    SetButtonCallback(b.Bind<Button>("myLanguage"),
                      [this] { Spawn(ChooseLanguage(this, _waits->Share(), false), "dialing view: language picker"); });
    // Dial touches these elements, so they have to be bound before it runs at the end of this
    // method.
    _posTimeNode = b.Bind("dail-pos-time-node");
    _dialing = b.Bind("dialing");
    _dialFail = b.Bind("dial-fail");
    _callingTxt = b.Bind<Label>("contact-calling-txt");
    b.Bind<Label>("demo-notice");
    b.Report();
    // 5.
    Dial();
}

// Serves the first dial and redial alike, so it sets all three elements and the text whatever was
// shown before. _dialId is raised before it is passed on by value: after one redial the first
// Connect still carries 1 while the field holds 2, and the connection comes DialSeconds after the
// latest tap.
void PhoneTranslationDialingView::Dial() {
    ElementExt::SetVisible(_posTimeNode, true);
    ElementExt::SetVisible(_dialing, true);
    ElementExt::SetVisible(_dialFail, false);
    _callingTxt->SetText(ui::Lang::K("Calling"));
    // A newer dial replaces the pending connection.
    Spawn(Connect(this, _waits->Share(), ++_dialId), "dialing view: connect");
}

asio::awaitable<void> PhoneTranslationDialingView::Connect(PhoneTranslationDialingView* self, WaitState waits,
                                                           std::uint64_t dialId) {
    // False means the waits were closed; self may be gone by then and must not be touched.
    if (!co_await PhoneTranslationWaits::Wait(waits, DialSeconds)) co_return;
    // A redial does not cancel the older wait. That one runs to its end and is discarded here by
    // its outdated number; without the test, two dials would open two call views.
    if (self->_dialId != dialId || self->IsDestroyed()) co_return;
    auto* mgr = self->Manager();
    if (!mgr) co_return;
    ui::UIViewOption<PhoneTranslationCallingView> opt(PhoneTranslationCallingView::AssetPath);
    // Shared this time, not cloned: the call view continues with what was set while dialing.
    opt.initParam = self->_initParam;
    mgr->AddView(opt);
    // Must stay the last step, since it closes the waits and takes down the view that self points
    // to.
    self->Destroy();
}

asio::awaitable<void> PhoneTranslationDialingView::ChooseLanguage(PhoneTranslationDialingView* self, WaitState waits,
                                                                  bool yours) {
    co_await PickCallLanguage(*self, self->_initParam, waits, yours, yours ? self->_yourLanguageLabel : self->_myLanguageLabel);
}

// The waits are closed before the base class tears the view down, so that pending coroutines find
// them closed when they resume. A repeated call returns at the guard.
void PhoneTranslationDialingView::Destroy() {
    if (IsDestroyed()) return;
    _waits->Close();
    ui::UIView::Destroy();
}

// --- the call ----------------------------------------------------------------------------------

std::mt19937& PhoneTranslationCallingView::Random() {
    // One generator for all call views, seeded on first use. It is handed out by reference, so
    // reseeding it affects the lines of a running call too.
    static std::mt19937 engine{std::random_device{}()};
    return engine;
}

namespace {

// "Hello world" in each language of the app, as a greeting and as an exclamation.
struct SampleGreeting {
    data::LanguageType language;
    const char* greeting;
    const char* exclamation;
};
// English must stay the second entry: SampleText starts from index 1 as its fallback.
constexpr SampleGreeting SampleGreetings[] = {
    {data::LanguageType::Chinese, "你好世界", "你好世界!"},
    {data::LanguageType::English, "Hello world", "Hello world!"},
    {data::LanguageType::Japanese, "こんにちは世界", "こんにちは世界！"},
    {data::LanguageType::Spanish, "Hola mundo", "¡Hola mundo!"},
    {data::LanguageType::German, "Hallo Welt", "Hallo Welt!"},
    {data::LanguageType::French, "Bonjour le monde", "Bonjour le monde\u202f!"},
    {data::LanguageType::Italian, "Ciao mondo", "Ciao mondo!"},
    {data::LanguageType::Russian, "Привет, мир", "Привет, мир!"},
    {data::LanguageType::Korean, "안녕하세요 세계", "안녕하세요 세계!"},
    {data::LanguageType::Arabic, "مرحبا بالعالم", "مرحبا بالعالم!"},
    {data::LanguageType::Czech, "Ahoj světe", "Ahoj světe!"},
    {data::LanguageType::Dutch, "Hallo wereld", "Hallo wereld!"},
    {data::LanguageType::Indonesian, "Halo dunia", "Halo dunia!"},
    {data::LanguageType::Portuguese, "Olá mundo", "Olá mundo!"},
    {data::LanguageType::ChineseTraditional, "你好世界", "你好世界！"},
    {data::LanguageType::Cantonese, "哈囉世界", "哈囉世界！"},
};

} // namespace

// Any index other than 0 gives the long text. In English that is "Hello world!" twelve times
// without separators, 12 x 12 = 144 characters.
std::string PhoneTranslationCallingView::SampleText(int index, data::LanguageType language) {
    const SampleGreeting* found = &SampleGreetings[1];
    for (const auto& g : SampleGreetings) {
        if (g.language == language) found = &g;
    }
    if (index == 0) return found->greeting;
    std::string text;
    for (int i = 0; i < 12; ++i) text += found->exclamation;
    return text;
}

speech::TranslateResult PhoneTranslationCallingView::SampleLine(int index, data::LanguageType spoken,
                                                                data::LanguageType translation) {
    speech::TranslateResult r;
    // Marks the result as final, so that OnResult adds the texts to the line's stored text.
    r.RecognizerType = speech::RecognizerType::Recognized;
    r.SourceText = SampleText(index, spoken);
    r.TranslationText = SampleText(index, translation);
    r.SourceLanguage = LongName(spoken).value_or(data::ToString(spoken));
    r.TranslationLanguage = LongName(translation).value_or(data::ToString(translation));
    return r;
}

namespace {
// Expects n of zero or more: 7 becomes "07", while 125 keeps its three digits.
std::string TwoDigits(int n) { return n < 10 ? "0" + std::to_string(n) : std::to_string(n); }
} // namespace

void PhoneTranslationCallingView::OnCreate() {
    // 1.
    if (auto* p = std::any_cast<CallState>(&InitParam())) _initParam = *p;
    if (!_initParam) _initParam = std::make_shared<PhoneTransDialState>(PhoneTransDialState::Defaults());
    // Taken when the call view opens, so the time spent dialing is not part of the recorded call.
    _startTime = NowMs();
    _binder = std::make_unique<ui::ViewBinder>(AssetPath, Root());
    auto& b = *_binder;
    // 2.
    SetButtonCallback(b.Bind<Button>("btn-stop"), [this] { HangUp(); });
    auto* silence = b.Bind<Button>("btn-silence");
    auto* speaker = b.Bind<Button>("btn-speaker");
    SetButtonCallback(silence, [this, silence] {
        _initParam->isSilence = !_initParam->isSilence;
        silence->EnableInClassList("on", _initParam->isSilence);
    });
    SetButtonCallback(speaker, [this, speaker] {
        _initParam->isSpeakerOn = !_initParam->isSpeakerOn;
        speaker->EnableInClassList("on", _initParam->isSpeakerOn);
    });
    silence->EnableInClassList("on", _initParam->isSilence);
    speaker->EnableInClassList("on", _initParam->isSpeakerOn);
    _yourLanguageLabel = b.Bind<Label>("yourLanguageLabel");
    _myLanguageLabel = b.Bind<Label>("myLanguageLabel");
    if (auto n = LongName(_initParam->yourLanguage)) _yourLanguageLabel->SetText(*n);
    if (auto n = LongName(_initParam->myLanguage)) _myLanguageLabel->SetText(*n);
    SetButtonCallback(b.Bind<Button>("yourLanguage"),
                      [this] { Spawn(ChooseLanguage(this, _waits->Share(), true), "call view: language picker"); });
    SetButtonCallback(b.Bind<Button>("myLanguage"),
                      [this] { Spawn(ChooseLanguage(this, _waits->Share(), false), "call view: language picker"); });
    b.Bind<Label>("contact-num-txt")->SetText(_initParam->phoneRegion.RegionNumCode + " " + _initParam->phoneNumber);
    // The call's running time, minutes and seconds, counted by the frame loop's clock.
    auto* timer = b.Bind<Label>("call-timer");
    timer->SetText("00:00");
    // The counter lives behind a shared pointer because the callback outlasts this method and must
    // keep its count between ticks.
    auto seconds = std::make_shared<int>(0);
    timer->ScheduleEvery(1000, 1000, [timer, seconds] {
        ++*seconds;
        // Minutes are not carried into hours: 75 seconds show as 01:15 and 3600 as 60:00.
        timer->SetText(platform::text::Format("{0}:{1}", TwoDigits(*seconds / 60), TwoDigits(*seconds % 60)));
    });
    // 3: the quick-input field; what is typed goes nowhere.
    auto* quick = b.Bind<TextField>("quick-input");
    auto label = ui::Lang::K("Type a number, an address or a note");
    quick->SetText(quick->Value().empty() ? label : "");
    SetTextFieldCallback(quick, [quick, label](UIEvent&) { quick->SetText(quick->Value().empty() ? label : ""); });
    _listView = b.Bind<ScrollView>("list-content");
    _listParent = b.Bind("scrollview-parent");
    _titleNode = b.Bind("title-node");
    b.Bind<Label>("demo-notice");
    b.Report();
    // 4.
    auto item = VisualTreeAsset::Load(ItemAsset);
    if (!item) Log::Error("PhoneTranslationCallingView: " + item.error().text);
    // Without the item layout the call still opens, runs its timer and can be hung up; AddLine
    // returns early on the null asset.
    translationItem = item ? *item : nullptr;
    // Started last, as the loop uses the list, its parent, the title and the item asset set above.
    Spawn(SampleLoop(this, _waits->Share()), "call view: sample loop");
}

// The short first wait gives the layout time to be computed before heights are read. Every wait
// that returns false ends the coroutine without touching self.
asio::awaitable<void> PhoneTranslationCallingView::SampleLoop(PhoneTranslationCallingView* self, WaitState waits) {
    // 1: the list fills what the title leaves of its parent.
    if (!co_await PhoneTranslationWaits::Wait(waits, SetUpSeconds)) co_return;
    auto* listParent = self->_listParent;
    auto* title = self->_titleNode;
    if (auto* outer = listParent->Parent()) {
        float h = outer->Layout().layout.height - title->Layout().layout.height;
        // Set only when the outer element has been laid out and the title leaves some room: 800
        // less a title of 120 gives "680.000000px".
        if (outer->Layout().known && h > 0) listParent->SetStyle("height", std::to_string(h) + "px");
    }
    // 2-4: a line a second until hang-up.
    self->isOver = false;
    // The wait comes before the line, so the first one appears about 1.1 seconds after opening:
    // SetUpSeconds plus LineSeconds.
    while (co_await PhoneTranslationWaits::Wait(waits, LineSeconds)) {
        if (self->isOver) co_return;
        self->AddLine();
        // Scrolling runs as a task of its own, so its delay does not lengthen the interval between
        // lines.
        Spawn(ScrollToNewest(self, waits), "call view: scroll");
    }
}

void PhoneTranslationCallingView::AddLine() {
    if (!translationItem) return;
    auto& rng = Random();
    // The sample is drawn before the side. Swapping the two draws would change the sequence a
    // seeded generator produces.
    int sample = std::uniform_int_distribution<int>(0, 1)(rng);
    bool mine = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
    ui::UIViewOption<PhoneTranslationCallingItemView> opt;
    opt.asset = translationItem;
    opt.parent = _listView;
    opt.initParam = PhoneTranslationCallingItemView::InitParamType{mine};
    auto* line = Manager()->AddView(opt);
    // The user speaks their own language and hears the other party's; the other side the reverse.
    auto mySide = _initParam->myLanguage, yourSide = _initParam->yourLanguage;
    // With English as my language and Spanish as yours, sample 0 on my side reads "Hello world"
    // over "Hola mundo"; on the other side the two are exchanged.
    if (line) line->OnResult(mine ? SampleLine(sample, mySide, yourSide) : SampleLine(sample, yourSide, mySide));
}

// The wait lets the layout place the new line first; scrolling at once would work with positions
// from before it was added.
asio::awaitable<void> PhoneTranslationCallingView::ScrollToNewest(PhoneTranslationCallingView* self, WaitState waits) {
    if (!co_await PhoneTranslationWaits::Wait(waits, ScrollSeconds)) co_return;
    auto* list = self->_listView;
    // An empty list would make the index below -1.
    if (list->ChildCount() == 0) co_return;
    list->ScrollTo(list->ChildAt(list->ChildCount() - 1), ScrollAlign::Nearest, ScrollAlign::End, ScrollAnimationMs, "ease-in-out");
}

asio::awaitable<void> PhoneTranslationCallingView::ChooseLanguage(PhoneTranslationCallingView* self, WaitState waits,
                                                                  bool yours) {
    co_await PickCallLanguage(*self, self->_initParam, waits, yours, yours ? self->_yourLanguageLabel : self->_myLanguageLabel);
}

void PhoneTranslationCallingView::HangUp() {
    // Both conditions are needed. During set-up isOver is still true although the call is live, so
    // testing it alone would ignore an early hang-up; after a real hang-up the waits are closed as
    // well, and a second tap adds no second entry.
    if (isOver && _waits->Closed()) return;
    // 1: no line after this.
    isOver = true;
    _waits->Close();
    // 2: one CallOut entry with the call's times and state, written at once.
    auto& store = UserProgress::Current();
    auto history = LoadUserState<PhoneTranslationDialHistory>();
    if (!history) history = std::make_shared<PhoneTranslationDialHistory>();
    HistoryItem item;
    item.callType = HistoryItem::CallType::CallOut;
    item.startTime = _startTime;
    item.endTime = NowMs();
    // Copies the state as it stands at hang-up, including languages changed during the call.
    item.dialDetail = *_initParam;
    history->historyList.push_back(std::move(item));
    store.SetUserState(history, true, "", "");
    // 3.
    Destroy();
}

// Also reached without HangUp, in which case no history entry is written. After HangUp the waits
// are closed a second time here.
void PhoneTranslationCallingView::Destroy() {
    if (IsDestroyed()) return;
    isOver = true;
    _waits->Close();
    if (auto* mgr = Manager()) {
        for (auto* view : mgr->Views()) {
            // The lines were added to the manager as views of their own, so they are sought out
            // and destroyed before this view goes. The parent test below leaves the lines of
            // another call view alone.
            if (view == this || view->IsDestroyed() || !dynamic_cast<PhoneTranslationCallingItemView*>(view)) continue;
            if (view->Root() && view->Root()->Parent() == _listView) view->Destroy();
        }
    }
    ui::UIView::Destroy();
}

// --- one line ----------------------------------------------------------------------------------

void PhoneTranslationCallingItemView::OnCreate() {
    // Without a matching parameter the line keeps the default and stands on the other party's
    // side.
    if (auto* p = std::any_cast<InitParamType>(&InitParam())) _param = *p;
    _binder = std::make_unique<ui::ViewBinder>(PhoneTranslationCallingView::ItemAsset, Root());
    auto& b = *_binder;
    auto* root = b.Bind("face-item-root");
    _recording = b.Bind("container-recording");
    auto* title = b.Bind("container-title");
    _first = b.Bind("container-first-lang");
    _second = b.Bind("container-2rd-lang");
    _firstContent = b.Bind<Label>("first-lang-content");
    _secondContent = b.Bind<Label>("second-lang-content");
    b.Report();
    ElementExt::SetVisible(title, false);
    ElementExt::SetVisible(_first, true);
    ElementExt::SetVisible(_second, true);
    if (_param.IsSecondLang) {
        root->SetStyle("align-self", "flex-end");
        root->AddToClassList("my-side");
    } else {
        root->AddToClassList("your-side");
    }
    // A line opens in its recording state, with both text blocks hidden until OnResult swaps them
    // in.
    ElementExt::SetVisible(_recording, true);
    ElementExt::SetVisible(_first, false);
    ElementExt::SetVisible(_second, false);
}

// An interim result is shown behind the stored text but not kept, so the next one replaces it; a
// final result is added to the store. With "Hello" stored, interim " wor" shows "Hello wor", and
// final " world" then stores "Hello world".
void PhoneTranslationCallingItemView::OnResult(const speech::TranslateResult& result) {
    ElementExt::SetVisible(_recording, false);
    ElementExt::SetVisible(_first, true);
    ElementExt::SetVisible(_second, true);
    if (result.RecognizerType == speech::RecognizerType::Recognizeing) {
        _firstContent->SetText(sourceSb + result.SourceText);
        _secondContent->SetText(translateSb + result.TranslationText);
    } else if (result.RecognizerType == speech::RecognizerType::Recognized) {
        sourceSb += result.SourceText;
        translateSb += result.TranslationText;
        _firstContent->SetText(sourceSb);
        _secondContent->SetText(translateSb);
    }
}

} // namespace parlivo::screens

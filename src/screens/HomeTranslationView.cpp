/*
 * Runs the home tab that starts a phone, face or meeting translation and shows the stored language
 * pair. A mode press locks the mode buttons and spawns a coroutine that checks the speech
 * configuration before it adds the screen. A press on the pair spawns another, which waits on the
 * two-wheel picker and writes its answer to UserData, where ShowPair reads it back. Both
 * coroutines can outlast the view, so they carry its alive token and test it after waiting.
 */
#include "screens/HomeTranslationView.h"

#include "app/GameManager.h"
#include "data/LanguageData.h"
#include "data/UserData.h"
#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "screens/FaceSIView.h"
#include "screens/LanguagePickers.h"
#include "screens/MeetingTranslationView.h"
#include "screens/PhoneTranslationView.h"
#include "screens/Toast.h"
#include "speech/MainController.h"
#include "ui/Lang.h"
#include "ui/UIManager.h"

namespace parlivo::screens {

using platform::Log;
using namespace platform::ui;

HomeTranslationView::~HomeTranslationView() { Dispose(); }

void HomeTranslationView::OnCreate() {
    _binder = std::make_unique<ui::ViewBinder>("UI/TranslationPageUILayout", Root());
    _phoneTranslationButton = _binder->Bind<Button>("phoneTranslation");
    _faceTranslationButton = _binder->Bind<Button>("faceTranslation");
    _meetingTranslationButton = _binder->Bind<Button>("meetingTranslation");
    _pairButton = _binder->Bind<Button>("home-pair");
    _pairFirst = _binder->Bind<Label>("home-pair-first");
    _pairSecond = _binder->Bind<Label>("home-pair-second");
    _binder->Report();
    SetButtonCallback(_pairButton, [this] {
        // _choosing allows one picker at a time; ChoosePair clears it when the picker could not be
        // opened or has answered.
        if (_choosing) return;
        _choosing = true;
        platform::engine::Player::Instance().Spawn(ChoosePair(Alive()), "HomeTranslationView.ChoosePair");
    });
    ShowPair();
    SetButtonCallback(_phoneTranslationButton, [this] { OnPressMode(Mode::Phone); });
    SetButtonCallback(_faceTranslationButton, [this] { OnPressMode(Mode::Face); });
    SetButtonCallback(_meetingTranslationButton, [this] { OnPressMode(Mode::Meeting); });
    // The callback captures this, so the id is kept for Dispose to remove it before the view goes.
    _showSubscription = app::GameManager::Instance().OnShowTranslateView.Add([this] { OnShowTranslateView(); });
}

// The destructor calls this as well; zeroing the id makes a second call do nothing.
void HomeTranslationView::Dispose() {
    if (_showSubscription) app::GameManager::Instance().OnShowTranslateView.Remove(_showSubscription);
    _showSubscription = 0;
}

void HomeTranslationView::SetModeButtonsEnabled(bool enabled) {
    for (auto* b : {_phoneTranslationButton, _faceTranslationButton, _meetingTranslationButton}) b->SetEnabled(enabled);
}

// Locks all three buttons for 2000 ms, so a double tap spawns one OpenMode. The timer does not
// depend on how OpenMode ends, so the modes can be pressed again after a failed check.
void HomeTranslationView::OnPressMode(Mode mode) {
    if (mode == Mode::Phone) Log::Info("OnPressPhoneTranslationButton");
    if (mode == Mode::Face) Log::Info("OnPressFaceTranslationButton");
    SetModeButtonsEnabled(false);
    if (Root()) Root()->ScheduleOnce(ModeButtonsDisabledMs, [this] { SetModeButtonsEnabled(true); });
    platform::engine::Player::Instance().Spawn(OpenMode(mode, Alive()), "HomeTranslationView.OpenMode");
}

asio::awaitable<void> HomeTranslationView::OpenMode(Mode mode, std::shared_ptr<const bool> alive) {
    try {
        bool ok = co_await checkConfig();
        // The token is tested first, because members must not be touched once it reads false. A
        // failed check ends quietly here since checkConfig has already shown its toast.
        if (!*alive || !ok) co_return;
        if (!OpenScreen(mode)) {
            Toast::Show(ui::Lang::K("This mode is not available yet"));
        }
    } catch (const std::exception& e) {
        Log::Error(std::string("opening a translation mode failed: ") + e.what());
    }
}

asio::awaitable<bool> HomeTranslationView::checkConfig() {
    auto alive = Alive();
    auto* controller = speech::MainController::Instance();
    bool ok = false;
    // Without a controller ok stays false, so that case gets the same toast as a failed request.
    if (controller) ok = co_await controller->IsGetConfig();
    if (!ok && *alive) {
        Toast::Show(ui::Lang::K("Failed to get configuration, please try again later"));
    }
    co_return ok;
}

bool HomeTranslationView::OpenScreen(Mode mode) {
    auto* mgr = Manager();
    if (!mgr) return false;
    switch (mode) {
    case Mode::Face:
        mgr->AddView(ui::UIViewOption<FaceSIView>(FaceSIView::AssetPath));
        return true;
    case Mode::Phone:
        return PhoneTranslationView::Open() != nullptr;
    case Mode::Meeting:
        return MeetingTranslationView::Open() != nullptr;
    }
    return false;
}

// MeetingTranslationUILayout::OnDestroy fires this event, and its ChangeLanguage may have stored
// another pair by then.
void HomeTranslationView::OnShowTranslateView() {
    _faceTranslationButton->SetEnabled(true);
    _meetingTranslationButton->SetEnabled(true);
    // A mode may have changed the pair.
    ShowPair();
}

void HomeTranslationView::ShowPair() {
    auto name = [](data::LanguageType t) {
        // A language without an entry in the name table falls back to its ToString name.
        auto* desc = data::Language::LanguageName().TryGet(t);
        return desc ? desc->LongStr() : data::ToString(t);
    };
    _pairFirst->SetText(name(data::UserData::FirstLanguage()));
    _pairSecond->SetText(name(data::UserData::SecondLanguage()));
}

asio::awaitable<void> HomeTranslationView::ChoosePair(std::shared_ptr<const bool> alive) {
    auto* mgr = Manager();
    NewChooseLanguageUIView* picker = nullptr;
    if (mgr) {
        ui::UIViewOption<NewChooseLanguageUIView> opt(NewChooseLanguageUIView::AssetPath);
        picker = mgr->AddView(std::move(opt));
    }
    if (!picker) {
        _choosing = false;
        co_return;
    }
    auto [first, second] = co_await picker->ChooseLanguage(data::UserData::FirstLanguage(), data::UserData::SecondLanguage());
    // _choosing is a member, so it is left alone when the view has gone. Closing the picker
    // unchanged answers the old pair, and storing that again alters nothing.
    if (!*alive) co_return;
    _choosing = false;
    data::UserData::SetFirstLanguage(first);
    data::UserData::SetSecondLanguage(second);
    ShowPair();
}

} // namespace parlivo::screens

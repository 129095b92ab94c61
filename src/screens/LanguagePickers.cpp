/*
 * Lets the user pick one language from a list or two from a pair of wheels, and hands the result
 * to a waiting coroutine. ChooseLanguage sets the starting choice, creates a pending answer and
 * waits; presses and scrolling change the stored names, and OnClose completes the answer with
 * them. Languages travel as names inside the views and are parsed back to LanguageType at the end.
 * The free functions at the bottom open a picker and wait on it, with a fallback when none can be
 * created.
 */
#include "screens/LanguagePickers.h"

#include <algorithm>
#include <cmath>

#include "app/SceneManager.h"
#include "data/UserData.h"
#include "platform/engine/Log.h"
#include "platform/speech/LanguageAbilities.h"
#include "platform/speech/SpeechEngine.h"
#include "screens/PhoneTranslationLanguagePicker.h"
#include "ui/UIManager.h"
#include "ui/UIViewExtensions.h"

namespace parlivo::screens {

using data::LanguageType;
using platform::Log;
using namespace platform::ui;

namespace {

// An unknown name is logged and replaced by the fallback, which the pickers set to the language
// they were opened with, so a mislabelled button cannot change the choice.
LanguageType ParseOr(const std::string& name, LanguageType fallback) {
    if (auto t = data::ParseLanguageType(name)) return *t;
    Log::Error("language picker: " + name + " names no language");
    return fallback;
}

// Marks the languages the speech engine in use cannot recognise (named by member name,
// with trailing characters after it allowed: the wheels' items end in "0").
void MarkUnheard(const std::vector<Button*>& buttons) {
    // What can be recognised depends on the engine of the stored speech region, so the marks are
    // worked out anew for each picker created. The class is switched both ways, which also clears
    // a mark already set in the layout.
    auto engine = platform::speech::SpeechEngines::EngineForRegion(data::UserData::SpeechRegion());
    for (auto* b : buttons) {
        for (auto& [type, code] : data::Language::LauguageISO()) {
            auto name = data::ToString(type);
            if (b->Name() != name && b->Name() != name + "0") continue;
            b->EnableInClassList("cannot-hear", !platform::speech::LanguageAbilities::Recognises(engine, code));
        }
    }
}

} // namespace

// --- one list ---------------------------------------------------------------------------------

void ChooseLanguageUIView::OnCreate() {
    _binder = std::make_unique<ui::ViewBinder>(AssetPath, Root());
    _languageList = _binder->Bind<Element>("languageList");
    _binder->Report();
    for (auto* b : ui::Query<Button>(this, "btnClose")) SetButtonCallback(b, [this] { OnClose(); });
    for (const char* cls : {"choose-button", "choose-right-button"}) {
        for (auto* b : ui::Query<Button>(this, "", {cls})) SetButtonCallback(b, [this, b] { OnPressLanguage(b); });
    }
    MarkUnheard(ui::Query<Button>(this, "", {"choose-button"}));
    // The pointer form of any_cast gives null when the parameter is absent or of another type; the
    // layout's own title then stays.
    if (auto* p = std::any_cast<InitParamType>(&InitParam()); p && !p->title.empty()) {
        if (auto* title = ui::Q<Label>(this, "txt-title")) title->SetText(p->title);
    }
}

// Disables the button of the current language and enables the others. Until a press replaces it,
// _language holds the current name, so closing without a pick answers the language passed in.
asio::awaitable<LanguageType> ChooseLanguageUIView::ChooseLanguage(LanguageType language) {
    _language = data::ToString(language);
    for (auto* b : QueryAll(_languageList, {"", {}, ElementKind::Button})) b->SetEnabled(b->Name() != _language);
    _task = std::make_shared<ui::PendingAnswer<std::string>>();
    auto task = _task;
    // OnClose clears _task and destroys the view, so this waits on a local copy of the pointer and
    // uses only locals afterwards.
    std::string answer = co_await task->Wait();
    co_return ParseOr(answer, language);
}

void ChooseLanguageUIView::OnPressLanguage(Button* button) {
    for (auto* b : QueryAll(_languageList, {"", {}, ElementKind::Button})) b->SetEnabled(b != button);
    _language = button->Name();
    OnClose();
}

// Taking the task out of the member before completing it means a second close cannot answer twice,
// and the local pointer keeps it alive during Complete.
void ChooseLanguageUIView::OnClose() {
    if (_task) {
        auto task = std::exchange(_task, nullptr);
        task->Complete(_language);
    }
    Destroy();
}

// --- two wheels -------------------------------------------------------------------------------

void NewChooseLanguageUIView::OnCreate() {
    _binder = std::make_unique<ui::ViewBinder>(AssetPath, Root());
    _firstLanguageList = _binder->Bind<ScrollView>("firstList");
    _secondLanguageList = _binder->Bind<ScrollView>("secondList");
    _binder->Report();
    for (auto* b : ui::Query<Button>(this, "btnClose")) SetButtonCallback(b, [this] { OnClose(); });
    for (const char* cls : {"choose-button", "choose-right-button"}) {
        for (auto* b : ui::Query<Button>(this, "", {cls})) SetButtonCallback(b, [this, b] { OnPressLanguage(b); });
    }
    MarkUnheard(ui::Query<Button>(this, "", {"choose-button"}));
    MarkUnheard(ui::Query<Button>(this, "", {"choose-right-button"}));
    for (auto* wheel : {_firstLanguageList, _secondLanguageList}) {
        wheel->RegisterCallback("scrollstopped", [this, wheel](UIEvent&) { OnScrollStopped(wheel); });
    }
}

asio::awaitable<std::pair<LanguageType, LanguageType>> NewChooseLanguageUIView::ChooseLanguage(LanguageType first,
                                                                                            LanguageType second) {
    _firstLanguage = data::ToString(first);
    _secondLanguage = data::ToString(second);
    if (Root()) {
        // The wheels jump to the starting pair without animation, as the duration is 0. The names
        // are read when the timer fires, and the added "0" matches the item names.
        Root()->ScheduleOnce(1, [this] {
            for (auto [wheel, name] : {std::pair{_firstLanguageList, _firstLanguage}, std::pair{_secondLanguageList, _secondLanguage}}) {
                wheel->ScrollTo(Q<Button>(wheel, name + "0"), ScrollAlign::Center, ScrollAlign::Center, 0);
            }
        });
    }
    _newTask = std::make_shared<ui::PendingAnswer<std::pair<std::string, std::string>>>();
    auto task = _newTask;
    auto [a, b] = co_await task->Wait();
    co_return std::pair{ParseOr(a, first), ParseOr(b, second)};
}

// Drops the last character of the item's name to get the language name, then scrolls the item to
// the centre over 300 ms. The parent's name tells which wheel it belongs to; a button under any
// other parent is ignored.
void NewChooseLanguageUIView::OnPressLanguage(Button* button) {
    if (button->Name().empty()) return;
    auto* parent = button->Parent();
    auto name = button->Name().substr(0, button->Name().size() - 1);
    if (parent && parent->Name() == "firstList") {
        _firstLanguage = name;
        _firstLanguageList->ScrollTo(button, ScrollAlign::Center, ScrollAlign::Center, 300, "ease-out-cubic");
    } else if (parent && parent->Name() == "secondList") {
        _secondLanguage = name;
        _secondLanguageList->ScrollTo(button, ScrollAlign::Center, ScrollAlign::Center, 300, "ease-out-cubic");
    }
}

void NewChooseLanguageUIView::OnScrollStopped(ScrollView* wheel) {
    // The page snaps offsets to device pixels, so an item's offset can arrive a fraction
    // below 100 x i: take the nearest item, kept inside the list over an overscroll.
    int index = static_cast<int>(std::floor(wheel->ScrollY() / ItemSpacing + 0.5f));
    // An offset of 299.6 gives floor(3.496) = 3. Overscrolls to -60 and 1570 give -1 and 16, which
    // the clamp brings to 0 and 15.
    index = std::clamp(index, 0, LanguageCount - 1);
    // Item 0 stands for enum value 1, so the items must follow the order of LanguageType.
    std::string name = data::ToString(static_cast<LanguageType>(index + 1));
    bool first = wheel == _firstLanguageList;
    const std::string& other = first ? _secondLanguage : _firstLanguage;
    if (name != other) {
        (first ? _firstLanguage : _secondLanguage) = name;
        return;
    }
    // The other wheel already holds this language, so this one moves on by one item, or back by
    // one from the last. The fillers shift the child index: item 3 goes to item 4, child 6, and
    // item 15 goes to item 14, child 16.
    int next = index == LanguageCount - 1 ? LanguageCount - 2 : index + 1;
    wheel->ScrollTo(wheel->ChildAt(static_cast<std::size_t>(next + LeadingFillers)), ScrollAlign::Center,
                    ScrollAlign::Center, 100, "ease-out-cubic");
}

void NewChooseLanguageUIView::OnClose() {
    if (_newTask) {
        auto task = std::exchange(_newTask, nullptr);
        task->Complete({_firstLanguage, _secondLanguage});
    }
    Destroy();
}

// The pair picker over parent; answers the pair it closed on.
asio::awaitable<std::optional<std::pair<data::LanguageType, data::LanguageType>>> ChooseLanguagePair(
    platform::ui::Element* parent, std::pair<data::LanguageType, data::LanguageType> current) {
    auto* mgr = app::SceneManager::Current();
    // An empty result means no picker opened; a picker closed without a change answers the current
    // pair instead.
    if (!mgr) co_return std::nullopt;
    ui::UIViewOption<NewChooseLanguageUIView> opt(NewChooseLanguageUIView::AssetPath);
    opt.parent = parent;
    auto* picker = mgr->AddView(std::move(opt));
    if (!picker) co_return std::nullopt;
    co_return co_await picker->ChooseLanguage(current.first, current.second);
}

asio::awaitable<data::LanguageType> PhoneTranslationLanguagePicker::Choose(ui::UIView& caller, data::LanguageType current,
                                                                         const std::string& title) {
    // ChooseLanguage takes the whole request when it is set; otherwise the standard list opens.
    if (ChooseLanguage) co_return co_await ChooseLanguage(caller, current, title);
    co_return co_await ChooseOneLanguage(caller, current, title);
}

// The single-language picker over the caller's root, with its title when one is given.
asio::awaitable<data::LanguageType> ChooseOneLanguage(ui::UIView& caller, data::LanguageType current,
                                                      const std::string& title) {
    auto* mgr = caller.Manager();
    // Failing to open a picker looks to the caller like closing it without a pick: both give back
    // current.
    if (!mgr) co_return current;
    ui::UIViewOption<ChooseLanguageUIView> opt(ChooseLanguageUIView::AssetPath);
    opt.parent = caller.Root();
    opt.initParam = ChooseLanguageUIView::InitParamType{title};
    auto* picker = mgr->AddView(std::move(opt));
    if (!picker) co_return current;
    co_return co_await picker->ChooseLanguage(current);
}

} // namespace parlivo::screens

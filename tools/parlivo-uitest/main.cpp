// parlivo-uitest: starts like `parlivo` (same options, same scene, same UI host) and reads
// commands from stdin, one per line, printing what happened on stdout:
//   toast TEXT | confirm | grid | lang CODE | label TEXT | longpress | many N | counter | lock SECONDS
//   copy TEXT | open URL | share FILE | system-language | mic on|off|read | speaker SECONDS | list | scrollto | field | quit
//   row-height N PX (a row of the list) | geom NAME (the layout the app knows of a probe element)
//   settings (the Settings tab's content in the home view's centre) | login-interval SECONDS
//   record-add | record-count (prints "event records N")
//   records (the Records tab over the whole screen, as the home screen's tab will host it)
//   meeting (the meeting screen, as the Translation tab's meeting button opens it)
//   meeting LOCALE,LOCALE | meeting stop (a bilingual meeting through the controller, without the screen)
//   bubbles N (N finished utterances handed to the open meeting screen, as the controller does)
//   phone (opens the phone screen; without an installed language picker a plain list stands in)
// Events are printed as "event NAME [ARGS]"; every command answers "done NAME".
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <thread>

#include "app/AppMain.h"
#include "app/AppOptions.h"
#include "app/GameManager.h"
#include "app/ProfileCheck.h"
#include "app/SceneManager.h"
#include "app/Startup.h"
#include "app/UIController.h"
#include "data/LanguageData.h"
#include "data/RecordData.h"
#include "platform/audio/AudioRegistry.h"
#include "platform/engine/DeviceServices.h"
#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "platform/http/HttpClient.h"
#include "platform/plugin/NativePluginProxyImpl.h"
#include "platform/store/Profile.h"
#include "platform/ui/VisualTreeAsset.h"
#include "screens/HomeView.h"
#include "screens/PhoneLoginView.h"
#include "screens/SettingsLayout.h"
#include "screens/MeetingTranslationView.h"
#include "screens/RecordLayout.h"
#include "screens/PhoneTranslationAnswer.h"
#include "screens/PhoneTranslationLanguagePicker.h"
#include "screens/PhoneTranslationView.h"
#include "speech/MainController.h"
#include "ui/UIViewExtensions.h"
#include "ui/Lang.h"
#include "ui/LongPressButton.h"
#include "ui/UIManager.h"
#include "screens/LanguagePickers.h"

using namespace parlivo;
using platform::ui::Element;

namespace {

// Starts the app with its normal scene and lets another program drive it by text lines. main opens
// the profile, builds the scene and runs the player, while a reader thread posts each line of
// stdin to the player's loop, where Run carries it out. Keeping Run on that loop lets it touch
// views without locks. Small probe elements share one layer from ProbeRoot, so a later command can
// find what an earlier one added. Answers go through Say; callbacks and coroutines print their
// events later, so an event may follow the "done" of its command.
void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Output to a pipe is held back in blocks by default; without the flush, a program waiting for
    // an answer could wait forever.
    std::fflush(stdout);
}

// Adds nothing to the base view; it gives AddView a type for layers whose content comes from the
// layout and from later commands.
struct ProbeView : ui::UIView {};

// A layout written here; null (and the reason said) when it does not parse.
std::shared_ptr<platform::ui::VisualTreeAsset> Layout(std::string_view xml, std::string name) {
    auto asset = platform::ui::VisualTreeAsset::Parse(xml, std::move(name));
    if (!asset) Say("layout: " + asset.error().text);
    return asset ? *asset : nullptr;
}

// Null until there is a scene manager, and possibly after. Run checks this before any command, and
// the helpers below count on that check.
ui::UIManager* Scene() {
    auto* sm = app::SceneManager::Instance();
    return sm ? sm->CurrentScene() : nullptr;
}

// Creates the probe layer on first use and returns the same element from then on. This is what
// lets "scrollto" find the list that "list" added.
Element* ProbeRoot() {
    static ui::UIView* probe = nullptr;
    if (!probe) {
        ui::UIViewOption<ProbeView> opt;
        opt.asset = Layout(
            R"(<UXML><VisualElement name="probe" style="position: absolute; left: 0; top: 200px; right: 0; padding: 20px;"/></UXML>)",
            "probe");
        probe = Scene()->AddView(opt);
    }
    return probe->Root();
}

// A plain single-language list for the phone screen when no picker is installed: one button
// per language named by its member name; btnClose answers the current language.
struct StandInLanguagePicker : ui::UIView {
    // Shared with the coroutine that waits for the choice, so the answer still exists when the
    // view is already destroyed.
    std::shared_ptr<screens::PhoneTranslationAnswer<data::LanguageType>> answer =
        std::make_shared<screens::PhoneTranslationAnswer<data::LanguageType>>();
    // Replaced by StandInChooseLanguage after AddView has returned. The close button therefore
    // reads it at the click and does not copy it in OnCreate.
    data::LanguageType current = data::LanguageType::Chinese;
    void OnCreate() override {
        if (auto* b = ui::Q<platform::ui::Button>(this, "btnClose")) SetButtonCallback(b, [this] { Finish(current); });
        for (auto* b : ui::Query<platform::ui::Button>(this, "", {"choose-button"})) {
            auto language = data::ParseLanguageType(b->Name());
            // The language is copied into the callback, because the parsed value lives for one
            // turn of the loop. A button whose name is not a language gets no callback.
            if (language) SetButtonCallback(b, [this, l = *language] { Finish(l); });
        }
    }
    // The order matters: Destroy also completes the answer, with the current language, so the
    // picked one has to be given first.
    void Finish(data::LanguageType l) {
        answer->Complete(l);
        Destroy();
    }
    // Answers here as well, so that closing the view in some other way does not leave the caller
    // waiting.
    void Destroy() override {
        answer->Complete(current);
        ui::UIView::Destroy();
    }
};

asio::awaitable<data::LanguageType> StandInChooseLanguage(ui::UIView& caller, data::LanguageType current, const std::string& title) {
    std::string xml = R"(<UXML><VisualElement name="stand-in-picker" style="position: absolute; left: 0; top: 0; right: 0; bottom: 0; background-color: #fff; color: #000; padding: 40px; z-index: 5;">)";
    xml += "<Label name=\"txt-title\" style=\"font-size: 34px;\" text=\"" + (title.empty() ? std::string("Language") : title) + "\"/>";
    xml += R"(<Button name="btnClose" text="Close" style="height: 88px;"/><VisualElement name="languageList" style="flex-direction: row; flex-wrap: wrap;">)";
    for (const auto& [type, desc] : data::Language::LanguageName()) {
        auto name = data::ToString(type);
        // The member name serves as the element name too, because OnCreate turns that name back
        // into a language.
        xml += "<Button name=\"" + name + "\" class=\"choose-button\" text=\"" + name + "\" style=\"width: 50%; height: 88px;\"/>";
    }
    xml += "</VisualElement></VisualElement></UXML>";
    ui::UIViewOption<StandInLanguagePicker> opt;
    opt.asset = Layout(xml, "stand-in picker");
    opt.parent = caller.Root();
    auto* view = Scene()->AddView(opt);
    // Without a view nobody could complete an answer, so the wait below must not begin.
    if (!view) co_return current;
    // Has to be set before the wait, as both closing paths of the view answer with it.
    view->current = current;
    auto picked = co_await screens::PhoneTranslationAnswer<data::LanguageType>::Await(view->answer);
    co_return picked.value_or(current);
}

// Searches the language table backwards, from code to type. The code must match exactly, including
// upper and lower case and any spaces; otherwise the result is empty.
std::optional<data::LanguageType> LanguageOfLocale(const std::string& locale) {
    for (auto& [type, code] : data::Language::LauguageISO()) {
        if (code == locale) return type;
    }
    return std::nullopt;
}

// A bilingual meeting through the controller on the chosen microphone, as the meeting
// screen starts one; each finished utterance is printed as "event utterance SOURCE\tTRANSLATION".
asio::awaitable<void> StartMeeting(std::string pair) {
    auto comma = pair.find(',');
    // "en-US,es-ES" splits at position 5 into the two codes. Without a comma the whole text
    // becomes the first code and the second stays empty, which the check below refuses.
    auto first = LanguageOfLocale(pair.substr(0, comma));
    auto second = comma == std::string::npos ? std::nullopt : LanguageOfLocale(pair.substr(comma + 1));
    if (!first || !second || *first == *second) {
        Say("event meeting failed: needs two different locales");
        co_return;
    }
    auto* controller = speech::MainController::Instance();
    // One subscription serves all meetings of the process; subscribing at each start would print
    // every utterance once per meeting started so far.
    static bool subscribed = false;
    if (!subscribed) {
        subscribed = true;
        controller->OnTranslation.Add([](const speech::TranslateResult& r) {
            // Interim results are passed over, so one utterance gives one line.
            if (r.RecognizerType == speech::RecognizerType::Recognized) {
                Say("event utterance " + r.SourceText + "\t" + r.TranslationText);
            }
        });
    }
    // Recognition needs the speech configuration, which may have to be fetched first; waiting here
    // leaves the player's loop free.
    if (!co_await controller->IsGetConfig()) {
        Say("event meeting failed: no speech configuration");
        co_return;
    }
    // The record is opened before recognition starts, so it is in place for the first utterance.
    // "meeting stop" closes it through CloseCurrentTranslate.
    controller->StartRecordData(data::TranslationType::MEETING_TRANSLATION);
    controller->StratRecognitionBilingual(*first, *second);
    Say("event meeting started");
}

// The microphone the mic command reads. A page microphone listens to the UI host, so it
// goes at the quit notice, before the scene (and the host with it) is torn down.
struct MicProbe : platform::engine::Component {
    std::unique_ptr<platform::audio::HostAudioBridge> mic;
    // Sum of the sizes of all reads since the start; switching the microphone off and on does not
    // set it back.
    std::size_t total = 0;
    void OnApplicationQuit() override { mic.reset(); }
    // Covers destruction without a quit notice. After a quit the pointer is already empty and the
    // reset does nothing.
    void OnDestroy() override { mic.reset(); }

    // Finds the probe by its object name and creates it at the first call, so every mic command
    // works on the same microphone and the same total.
    static MicProbe* Get() {
        auto& player = platform::engine::Player::Instance();
        if (auto* object = player.FindObject("MicProbe")) {
            if (auto* probe = object->GetComponent<MicProbe>()) return probe;
        }
        return &platform::engine::SceneObject::Create("MicProbe")->AddComponent<MicProbe>();
    }
};

// Carries out one command line on the player's loop. The first word selects the branch and the
// rest of the line is its argument. A branch that returns early has printed an "error" line and
// gives no "done"; a failed action that is reported as an event still gets its "done".
void Run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string rest;
    std::getline(in, rest);
    // Removes just the one separating space, so further leading spaces stay part of the text:
    // "toast  hi" with two spaces shows " hi".
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    auto* scene = Scene();
    if (!scene) {
        Say("error no scene");
        return;
    }
    if (cmd == "pick") {
        // The one-list language picker over the current screen, opened with English.
        ui::UIViewOption<screens::ChooseLanguageUIView> opt(screens::ChooseLanguageUIView::AssetPath);
        if (!rest.empty()) opt.initParam = screens::ChooseLanguageUIView::InitParamType{rest};
        if (auto* picker = scene->AddView(std::move(opt))) {
            // The choice may take any length of time, so the wait runs as its own coroutine and
            // Run can return. The picker is passed as a parameter and not captured: parameters are
            // kept in the coroutine, while captures would vanish with the temporary lambda.
            platform::engine::Player::Instance().Spawn(
                [](screens::ChooseLanguageUIView* p) -> asio::awaitable<void> {
                    auto chosen = co_await p->ChooseLanguage(data::LanguageType::English);
                    Say("event pick " + data::ToString(chosen));
                }(picker),
                "pick");
        }
    } else if (cmd == "toast") {
        scene->ShowToast(rest);
    } else if (cmd == "confirm") {
        ui::ConfirmDialogOption opts;
        opts.title = "Delete this record?";
        opts.content = "It cannot be restored.";
        opts.items = {{ui::ButtonItemOptionType::Negative, "Delete", [](int i) { Say("event dialog " + std::to_string(i)); }},
                      {ui::ButtonItemOptionType::Positive, "Cancel", [](int i) { Say("event dialog " + std::to_string(i)); }}};
        scene->ShowConfirmDialog(&opts);
    } else if (cmd == "grid") {
        ui::ConfirmPopGridOption opts;
        opts.title = "Menu";
        opts.onClose = [] { Say("event grid-close"); };
        opts.items = {{"", ui::Lang::K("Copy Source"), [](int i) { Say("event grid " + std::to_string(i)); }},
                      {"", ui::Lang::K("Copy Translation"), [](int i) { Say("event grid " + std::to_string(i)); }}};
        scene->ShowConfirmPopGrid(&opts);
    } else if (cmd == "lang") {
        // A failed switch is reported in the event; the command still ends with "done lang".
        Say(std::string("event lang ") + (ui::Lang::SwitchLanguage(rest, true) ? "ok" : "failed"));
    } else if (cmd == "label") {
        auto label = std::make_shared<platform::ui::Label>();
        label->SetName("probe-label");
        label->SetText(rest);
        ProbeRoot()->Add(label);
    } else if (cmd == "longpress") {
        auto button = std::make_shared<ui::LongPressButton>();
        button->SetName("probe-press");
        button->SetStyle("height", "160px");
        button->SetStyle("background-color", "#cfe0ff");
        button->SetText("Hold me");
        // Each of the three signals has its own event, so the driver can check their order as well
        // as their number.
        button->pressed.Add([] { Say("event pressed"); });
        button->raised.Add([] { Say("event raised"); });
        button->longPressed.Add([] { Say("event longPressed"); });
        ProbeRoot()->Add(button);
    } else if (cmd == "many") {
        // Missing or unreadable text counts as 0 and is raised to 1. The box is filled before it
        // joins the page, so all labels arrive as one subtree.
        int n = std::max(1, std::atoi(rest.c_str()));
        auto box = std::make_shared<Element>();
        box->SetName("many");
        for (int i = 0; i < n; ++i) {
            auto l = std::make_shared<platform::ui::Label>();
            l->AddToClassList("many-item");
            l->SetText("item " + std::to_string(i));
            box->Add(l);
        }
        ProbeRoot()->Add(box);
    } else if (cmd == "counter") {
        // A button whose clicks change a label: the page's click to applied change round trip.
        auto button = std::make_shared<platform::ui::Button>();
        button->SetName("probe-counter");
        button->SetStyle("height", "100px");
        button->SetStyle("background-color", "#dde");
        auto label = std::make_shared<platform::ui::Label>();
        label->SetName("probe-count");
        label->SetText("0");
        // A plain pointer is enough, because the label is added to the same layer as the button
        // and is owned there.
        auto* raw = label.get();
        // Held by pointer, so copies of the callback go on counting in the same place. The first
        // click shows 1.
        auto count = std::make_shared<int>(0);
        button->AddClicked([raw, count] { raw->SetText(std::to_string(++*count)); });
        ProbeRoot()->Add(button);
        ProbeRoot()->Add(label);
    } else if (cmd == "copy" || cmd == "open" || cmd == "share") {
        auto device = platform::engine::DeviceServices::Current();
        platform::engine::DeviceResult r;
        if (cmd == "copy") r = device->CopyToClipboard(rest);
        else if (cmd == "open") r = device->OpenUrl(rest);
        else r = device->ShareFile({rest, "application/zip", "Export Record", "Export Record:", "Share via"});
        // The device call gives its result at once, so here the event is printed before "done".
        Say("event " + cmd + " " + (r ? "ok" : "failed " + r.ErrorText()));
    } else if (cmd == "system-language") {
        Say("event system-language " + platform::engine::DeviceServices::Current()->SystemLanguage());
    } else if (cmd == "mic") {
        auto* probe = MicProbe::Get();
        auto& mic = probe->mic;
        auto& total = probe->total;
        // Opened by the first mic command, whichever it is, and kept for the later ones. If none
        // can be opened, the next command tries again.
        if (!mic) mic = platform::audio::AudioRegistry::OpenMicrophone();
        if (!mic) {
            Say("event mic none");
        } else if (rest == "on") {
            mic->startRecording();
        } else if (rest == "off") {
            mic->stopRecording();
        } else {
            // Any argument other than on and off reads, including none. The event carries the
            // running total, so a driver can tell that audio keeps arriving by comparing two
            // reads.
            total += mic->readData().size();
            Say("event mic " + mic->Describe() + " " + std::to_string(total));
        }
    } else if (cmd == "speaker") {
        // A 440 Hz tone of that many seconds, straight to the chosen speaker.
        constexpr int rate = 24000;
        // Bounded because the whole tone is built in memory before it is written. Missing or
        // unreadable text gives 0 and an empty buffer.
        double seconds = std::clamp(std::atof(rest.c_str()), 0.0, 60.0);
        // Frames are counted before doubling for left and right: 2 s give 48000 frames and 96000
        // values.
        std::vector<float> stereo(static_cast<std::size_t>(seconds * rate) * 2);
        for (std::size_t i = 0; i < stereo.size() / 2; ++i) {
            // A fifth of full level. At 24000 frames a second, one wave of 440 Hz takes about 54.5
            // frames.
            float v = 0.2f * static_cast<float>(std::sin(2 * 3.14159265358979 * 440.0 * static_cast<double>(i) / rate));
            // Left and right lie next to each other, so frame i uses places 2i and 2i + 1; both
            // get the same value.
            stereo[2 * i] = stereo[2 * i + 1] = v;
        }
        platform::audio::AudioRegistry::Speaker()->Write(stereo, rate);
        Say("event speaker " + platform::audio::AudioRegistry::Speaker()->Describe());
    } else if (cmd == "list") {
        // A scroll view of 60 rows; "scrollto N ALIGN [MS]" brings row N into view.
        auto list = std::make_shared<platform::ui::ScrollView>();
        list->SetName("probe-list");
        list->SetStyle("height", "400px");
        list->SetReversed(rest == "reversed");
        // Sixty rows of 80 px make 4800 px in a view of 400 px, so about five rows show at a time
        // and most targets need real scrolling.
        for (int i = 0; i < 60; ++i) {
            auto row = std::make_shared<platform::ui::Label>();
            row->SetName("row-" + std::to_string(i));
            row->SetStyle("height", "80px");
            row->SetText("row " + std::to_string(i));
            list->Add(row);
        }
        // The plain pointer avoids a cycle: the list keeps this callback, and a shared pointer
        // inside it would keep the list alive for good.
        list->RegisterCallback("scrollstopped", [raw = list.get()](platform::ui::UIEvent&) {
            Say("event scrollstopped " + std::to_string(static_cast<int>(raw->ScrollY())));
        });
        ProbeRoot()->Add(list);
    } else if (cmd == "scrollto") {
        auto* list = platform::ui::Q<platform::ui::ScrollView>(ProbeRoot(), "probe-list");
        std::istringstream args(rest);
        int row = 0;
        std::string align;
        double ms = 0;
        // "30 center 300" asks for row 30, centred, over 300 ms. Parts left out keep row 0, no
        // alignment word and 0 ms.
        args >> row >> align >> ms;
        // A missing or unknown word falls back to Nearest and is not an error.
        auto a = align == "start" ? platform::ui::ScrollAlign::Start
                 : align == "center" ? platform::ui::ScrollAlign::Center
                 : align == "end" ? platform::ui::ScrollAlign::End
                                  : platform::ui::ScrollAlign::Nearest;
        // Before "list" has been used there is nothing to scroll, and the command answers "done"
        // without effect.
        if (list) list->ScrollTo(platform::ui::QueryFirst(list, {"row-" + std::to_string(row), {}, std::nullopt}),
                                 platform::ui::ScrollAlign::Nearest, a, ms, "ease-in-out");
    } else if (cmd == "row-height") {
        std::istringstream args(rest);
        int row = 0, px = 0;
        args >> row >> px;
        // "3 120" sets row-3 to 120px. A row that does not exist is passed over without an error.
        if (auto* e = platform::ui::QueryFirst(ProbeRoot(), {"row-" + std::to_string(row), {}, std::nullopt}))
            e->SetStyle("height", std::to_string(px) + "px");
    } else if (cmd == "geom") {
        // What the app knows of an element's layout, as the page last reported it.
        auto* e = platform::ui::QueryFirst(ProbeRoot(), {rest, {}, std::nullopt});
        if (!e) {
            Say("error no element " + rest);
            return;
        }
        const auto& g = e->Layout();
        // known tells whether the numbers mean anything yet, so a driver can ask again until it is
        // 1. Fractions are cut off to keep the line simple: 199.6 prints as 199.
        Say("event geom " + rest + " known=" + std::to_string(g.known) + " y=" + std::to_string(int(g.layout.y)) +
            " h=" + std::to_string(int(g.layout.height)) + " content=" + std::to_string(int(g.contentHeight)) +
            " scroll=" + std::to_string(int(g.scrollY)));
    } else if (cmd == "field") {
        auto field = std::make_shared<platform::ui::TextField>();
        field->SetName("probe-field");
        field->SetStyle("height", "80px");
        field->SetAttribute("placeholder", "type here");
        // Prints the value carried by the event, which shows what text reached the app from the
        // page.
        field->RegisterCallback("change", [](platform::ui::UIEvent& e) { Say("event value " + e.value); });
        ProbeRoot()->Add(field);
    } else if (cmd == "settings") {
        // What the home view's Settings tab does with its content element.
        screens::HomeView* home = nullptr;
        // Views are told apart by their type; if several home views exist, the last one in the
        // list is used.
        for (auto* v : scene->Views()) {
            if (auto* h = dynamic_cast<screens::HomeView*>(v)) home = h;
        }
        // The settings go into the home view's centre, so both the view and that element must
        // exist.
        if (!home || !home->Center()) {
            Say("error no home view");
            return;
        }
        if (!screens::SettingsLayout::Attach(*home->Center())) {
            Say("error settings not opened");
            return;
        }
    } else if (cmd == "record-add") {
        data::RecordData::AddTranslationRecord(data::TranslationType::MEETING_TRANSLATION);
    } else if (cmd == "record-count") {
        Say("event records " + std::to_string(data::RecordData::GetTranslationRecords().size()));
    } else if (cmd == "login-interval") {
        // Sets a static default and not a field of one open view. Missing or unreadable text gives
        // 0.
        screens::PhoneLoginComponent::DefaultSendCodeInterval = static_cast<float>(std::atof(rest.c_str()));
    } else if (cmd == "records") {
        // The layer and its record layout are built once. Repeating the command adds no second
        // copy and just answers "done".
        static ui::UIView* host = nullptr;
        if (!host) {
            ui::UIViewOption<ProbeView> opt;
            opt.asset = Layout(
                R"(<UXML><VisualElement name="records-host" style="position: absolute; left: 0; top: 0; right: 0; bottom: 0; background-color: #f4f7fd;"/></UXML>)",
                "records-host");
            host = scene->AddView(opt);
            screens::RecordLayout::Attach(*host->Root());
        }
    } else if (cmd == "meeting" && rest == "stop") {
        auto record = speech::MainController::Instance()->CloseCurrentTranslate();
        // "nothing" means there was no record to close; an empty name means there was a record
        // without a file.
        Say("event meeting saved " + (record ? record->File.value_or("") : std::string("nothing")));
    } else if (cmd == "meeting" && !rest.empty()) {
        // Runs as a coroutine because it waits for the configuration, so "done meeting" does not
        // mean that the meeting has started; the driver waits for the "event meeting" line.
        platform::engine::Player::Instance().Spawn(StartMeeting(rest), "uitest meeting");
    } else if (cmd == "meeting") {
        screens::MeetingTranslationView::Open();
    } else if (cmd == "bubbles") {
        auto* controller = speech::MainController::Instance();
        if (!controller) {
            Say("error no controller");
            return;
        }
        // Goes on counting across commands, so every bubble has its own number: "bubbles 3" and
        // then "bubbles 2" make 1 to 3 and 4 to 5, and the second event prints 5.
        static int utterance = 0;
        for (long i = std::max(1L, std::atol(rest.c_str())); i > 0; --i) {
            ++utterance;
            std::string n = std::to_string(utterance);
            // Sent through the controller's own event, so every subscriber gets it like a real
            // final result. After a "meeting LOCALE,LOCALE" command, its printer reports these
            // utterances as well.
            controller->OnTranslation.Invoke({speech::RecognizerType::Recognized, "Utterance number " + n + " of the meeting.",
                                              "Frase número " + n + " de la reunión.", "en-US", "es-ES", 1500});
        }
        Say("event bubbles " + std::to_string(utterance));
    } else if (cmd == "phone") {
        if (!screens::PhoneTranslationLanguagePicker::ChooseLanguage) {
            screens::PhoneTranslationLanguagePicker::ChooseLanguage = &StandInChooseLanguage;
        }
        if (!screens::PhoneTranslationView::Open()) {
            Say("error no phone screen");
            return;
        }
    } else if (cmd == "lock") {
        // Calls the scene's handler directly with the given seconds, so the effect of a long lock
        // can be tried without waiting for it.
        scene->OnScreenLock(std::atoll(rest.c_str()));
    } else if (cmd == "quit") {
        platform::engine::Player::Instance().Quit(0);
    } else {
        // Unknown words, and an empty line too, end here with an error and no "done".
        Say("error unknown command " + cmd);
        return;
    }
    Say("done " + cmd);
}

std::string Usage() {
    return "usage: parlivo-uitest [the options of parlivo]\n"
           "Starts like parlivo, then reads commands from stdin, one per line:\n"
           "  toast TEXT | confirm | grid | lang CODE | label TEXT | longpress | many N | counter\n"
           "  lock SECONDS | copy TEXT | open URL | share FILE | system-language | mic on|off|read\n"
           "  list [reversed] | scrollto ROW start|center|end|nearest [MS] | field\n"
           "  meeting LOCALE,LOCALE | meeting stop | quit\n"
           "Events are printed as \"event NAME [ARGS]\"; every command answers \"done NAME\".\n"
           "The options of parlivo:\n" +
           app::AppUsage();
}

} // namespace

int main(int argc, char** argv) {
    auto options = app::ParseAppOptions(argc, argv);
    if (!options) {
        std::fprintf(stderr, "parlivo-uitest: %s\n%s", options.ErrorText().c_str(), Usage().c_str());
        return 2;
    }
    if (options->showHelp) {
        std::printf("%s", Usage().c_str());
        return 0;
    }
    // The options are published first, so that code run later can look them up.
    app::SetOptions(*options);
    // Without the verbose option stderr is limited to warnings and above; the log file is set
    // separately below.
    if (!options->verbose) platform::Log::SetStderrLevel(platform::LogLevel::Warning);
    // The profile comes before the log file and the plugin directory, since both take their paths
    // from it.
    auto profile = platform::store::Profile::Open(options->profileDir.empty() ? platform::store::Profile::DefaultDir()
                                                                              : std::filesystem::path(options->profileDir));
    platform::Log::SetFile(profile->LogFile());
    platform::plugin::NativePluginProxyImpl::SetProfileDir(profile->Dir());
    // As the app starts: what a crash left (temporary files, interrupted sessions) is put
    // right before anything reads the profile.
    for (auto& line : app::PrepareProfile()) std::fprintf(stderr, "parlivo-uitest: %s\n", line.c_str());
    platform::engine::Player player;
    int code = 0;
    // On failure BuildScene has put the exit code into code, and the player's loop is not entered.
    if (!app::BuildScene(*options, code)) return code;
    bool announced = false;
    // Looks at the state once per frame and announces the main screen a single time, even if the
    // app leaves it and comes back. A driver can wait for this line before it sends commands that
    // need the main screen.
    player.AddFrameHook(platform::engine::FramePhase::Update, [&announced] {
        auto* c = app::UIController::Instance();
        if (!announced && c && c->CurrentState() == app::UIController::State::Main) {
            announced = true;
            Say("event state Main");
        }
    });
    // getline blocks, so it has a thread of its own and does nothing there but read and post; the
    // posted work runs on the player's loop.
    std::thread reader([&player] {
        std::string line;
        while (std::getline(std::cin, line)) {
            // The line is copied into the posted work, because the next getline overwrites the
            // variable, perhaps before that work has run.
            asio::post(player.Io(), [line] { Run(line); });
        }
        // The end of stdin counts as a quit, so the app does not stay open after its driver has
        // closed the pipe or ended.
        asio::post(player.Io(), [&player] { player.Quit(0); });
    });
    // Detached because a thread blocked in getline cannot be told to stop; joining it after a quit
    // from the app itself would hang until more input came.
    reader.detach();
    // Blocks until someone calls Quit, and returns the exit code that main passes on after the
    // shutdown steps.
    code = player.Run();
    // As at the app's quit: requests in flight cancelled, upload loops stopped and joined
    // while the player still exists.
    platform::http::HttpClient::Instance().Shutdown();
    app::GameManager::Instance().StopUploads();
    return code;
}

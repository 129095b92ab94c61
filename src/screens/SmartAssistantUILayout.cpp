/*
 * Turns a recorded conversation into a to-do list or a summary by asking a chat service, and
 * shows, copies and exports the result. The view passes the record to its component, whose Start
 * binds the layout and opens the to-do tab. StartGenerate spawns a coroutine for one tab; AskChat
 * streams the answer into the list, and the coroutine then stores the final text in recordData and
 * redraws. One _busy flag covers both tabs, so a single request runs at a time. isTodo names the
 * tab on screen and may change during a request, so it is compared with the requested tab before
 * drawing.
 */
#include "screens/SmartAssistantUILayout.h"

#include <filesystem>

#include "app/SceneManager.h"
#include "bridge/MyUtils.h"
#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "platform/http/HttpClient.h"
#include "platform/store/Files.h"
#include "platform/store/Profile.h"
#include "platform/text/Format.h"
#include "platform/text/ZipWriter.h"
#include "screens/RequestFailure.h"
#include "screens/ResultText.h"
#include "screens/Toast.h"
#include "services/HttpRequest.h"
#include "ui/ElementExt.h"
#include "ui/Lang.h"
#include "ui/UIManager.h"

namespace parlivo::screens {

using platform::Log;
using platform::engine::Player;
using namespace platform::ui;
using ui::ElementExt;

namespace {

// A template that cannot be loaded gives null; the drawing methods test for that and leave the
// list empty.
std::shared_ptr<VisualTreeAsset> LoadAsset(const std::string& path) {
    auto asset = VisualTreeAsset::Load(path);
    if (!asset) Log::Error("SmartAssistantLayout: cannot load " + path + ": " + asset.error().text);
    return asset ? *asset : nullptr;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

// Why a chat call gave nothing, in a line for the user: what became of the exchange, else
// the chat service's own words for its refusal, else its status.
std::string Reason(const services::HttpResponse<services::GetChatGPTRsp>& r) {
    if (auto line = RequestFailure::ExchangeLine(r.errorCode, r.failure)) return *line;
    if (r.exception && !r.exception->message.empty()) return r.exception->message;
    return RequestFailure::Line(r, ui::Lang::K("Something went wrong"));
}

// The same failure with its details, for the log.
std::string Details(const services::HttpResponse<services::GetChatGPTRsp>& r) {
    return "code " + std::to_string(r.errorCode) + (r.exception ? ": " + r.exception->message : std::string());
}
} // namespace

// --- the view -----------------------------------------------------------------------------

SmartAssistantUILayout* SmartAssistantUILayout::Open(SmartAssistantPrarm param) {
    // The parameter is stored as a SmartAssistantPrarm, the type OnCreate casts back to.
    auto* ui = app::SceneManager::Current();
    if (!ui) return nullptr;
    ui::UIViewOption<SmartAssistantUILayout> opt(AssetPath);
    opt.initParam = std::move(param);
    return ui->AddView(opt);
}

void SmartAssistantUILayout::OnCreate() {
    auto* c = AddComponent<SmartAssistantLayout>();
    if (!c) return;
    if (const auto* p = std::any_cast<SmartAssistantPrarm>(&InitParam())) {
        c->recordData = p->message;
        c->name = p->name;
    }
    // The component uses recordData without null checks from Start on, so a view opened without a
    // record gets an empty one.
    if (!c->recordData) c->recordData = std::make_shared<data::MessageList>();
}

// --- the component ------------------------------------------------------------------------

void SmartAssistantLayout::Start() {
    _bind = ui::ViewBinder(SmartAssistantUILayout::AssetPath, Root);
    _btnBack = _bind.Bind<Button>("btn-back");
    _btnTodo = _bind.Bind<Button>("btn-todo");
    _btnSummary = _bind.Bind<Button>("btn-summary");
    _btnTodoDo = _bind.Bind<Button>("btn-todo-do");
    _btnSummaryDo = _bind.Bind<Button>("btn-summary-do");
    _todoTips = _bind.Bind("smart-todo-tips");
    _summaryTips = _bind.Bind("smart-summary-tips");
    _processing = _bind.Bind("processing");
    _loading = _bind.Bind("processing-loading");
    _empty = _bind.Bind("zwjl-view");
    _lblNoRecord = _bind.Bind<Label>("lbl-norecord");
    _content = _bind.Bind("smart-content");
    _list = Q<ScrollView>(_content, "");
    // The named list is bound only if the content query found no scroll view.
    if (!_list) _list = _bind.Bind<ScrollView>("smart-list");
    _btnMore = _bind.Bind<Button>("btn-more");
    _popMore = _bind.Bind("pop-more");
    _btnCloseMore = _bind.Bind<Button>("btn-close-more");
    _funcCopy = _bind.Bind("func-copy");
    _funcExport = _bind.Bind("func-export");
    _funcRetry = _bind.Bind("func-retry");
    _footer = _bind.Bind("smart-footer");
    _lblAnsweredBy = _bind.Bind<Label>("lbl-answered-by");
    _btnCancel = _bind.Bind<Button>("btn-cancel");
    _bind.Report();

    SetButtonCallback(_btnBack, [this] { Destroy(); });
    SetButtonCallback(_btnMore, [this] { ElementExt::SetVisible(_popMore, true); });
    SetButtonCallback(_btnTodo, [this] { OnClickTodo(); });
    SetButtonCallback(_btnSummary, [this] { OnClickSummary(); });
    SetButtonCallback(_btnTodoDo, [this] { StartGenerate(true); });
    SetButtonCallback(_btnSummaryDo, [this] { StartGenerate(false); });
    SetButtonCallback(_btnCloseMore, [this] { ElementExt::SetVisible(_popMore, false); });
    SetButtonCallback(_btnCancel, [this] { OnCancel(); });
    // Closes the menu when the tap lands on the surrounding panel itself. A tap on something
    // inside it has another target and is left to that element.
    _popMore->RegisterCallback("pointerup", [this](UIEvent& e) {
        if (e.target == _popMore) ElementExt::SetVisible(_popMore, false);
    });
    // Wires a menu entry to a member function. The event is stopped so that it does not travel on
    // to the panel's own handler, and the menu is hidden once the action has run.
    auto action = [this](Element* e, void (SmartAssistantLayout::*run)()) {
        e->RegisterCallback("pointerup", [this, run](UIEvent& ev) {
            ev.StopPropagation();
            (this->*run)();
            ElementExt::SetVisible(_popMore, false);
        });
    };
    action(_funcCopy, &SmartAssistantLayout::OnCopy);
    action(_funcExport, &SmartAssistantLayout::OnExport);
    action(_funcRetry, &SmartAssistantLayout::OnRetry);
    ElementExt::SetVisible(_popMore, false);
    ShowFooter();
    ResetUI();
    // Both templates must be loaded before OnClickTodo below, which may draw a stored list right
    // away.
    _todoItem = LoadAsset("UI/ToDoListItemLayoutUI");
    _summaryItem = LoadAsset("UI/SummaryItemLayoutUI");
    // One turn every 3 seconds.
    _spinStart = Player::Instance().Time();
    Root->ScheduleEvery(16, 16, [this] {
        if (_processing->DisplayIsNone()) return; // nothing turns while nobody sees it
        // The angle comes from the elapsed time, not from a count of ticks, so late ticks do not
        // slow the turning: 1.5 seconds give 180 degrees.
        _loading->SetRotate(float((Player::Instance().Time() - _spinStart) * 360.0 / 3.0));
    });
    OnClickTodo();
}

// Hides the panels that share the content area; the caller then shows the one it needs.
void SmartAssistantLayout::ResetUI() {
    for (auto* e : {_todoTips, _summaryTips, _processing, _empty, _content}) ElementExt::SetVisible(e, false);
}

// Switches to the to-do tab and draws what is stored for it. The button of the open tab is
// disabled, which also marks it as current.
void SmartAssistantLayout::OnClickTodo() {
    _btnTodo->SetEnabled(false);
    _btnSummary->SetEnabled(true);
    isTodo = true;
    ResetUI();
    // Entry 0 of tasks is a marker written by OnClickTodoDoAsync. No entries mean that no list was
    // generated yet, one entry means that the answer held no tasks, and real tasks start at the
    // second.
    if (recordData->tasks.empty()) {
        ElementExt::SetVisible(_todoTips, true);
    } else if (recordData->tasks.size() == 1) {
        ShowEmpty("No to Do");
    } else {
        DrawTodoList();
    }
}

void SmartAssistantLayout::OnClickSummary() {
    _btnTodo->SetEnabled(true);
    _btnSummary->SetEnabled(false);
    isTodo = false;
    ResetUI();
    // A summary has no such marker, so an empty one brings back the tips with the generate
    // button's panel.
    if (!recordData->summary().empty()) DrawSummary();
    else ElementExt::SetVisible(_summaryTips, true);
}

void SmartAssistantLayout::ShowEmpty(const char* key) {
    ElementExt::SetVisible(_empty, true);
    ElementExt::SetVisible(_content, false);
    _lblNoRecord->SetText(ui::Lang::K(key));
}

// The first record's language stands for the whole conversation, both in the request and for the
// font. Without records there is none and the default font is used.
std::optional<std::string> SmartAssistantLayout::ResultLanguage() const {
    return recordData->records.empty() ? std::nullopt : recordData->records.front().SourceLanguage;
}

std::string SmartAssistantLayout::ResultFont() const { return ResultText::FontName(ResultLanguage()); }

// Empties the list as well as showing it, so items of the other tab or of an earlier answer do not
// remain.
void SmartAssistantLayout::ShowResultList() {
    ResetUI();
    ElementExt::SetVisible(_content, true);
    _list->Clear();
    _list->SetScrollOffset(0, 0);
}

void SmartAssistantLayout::DrawTodoList() {
    ShowResultList();
    if (!_todoItem) return;
    const std::optional<std::string> lang = ResultLanguage();
    // Starts at 1 to pass over the marker. The index i therefore counts the marker, and the change
    // handler hands the same index to UpdateTask.
    for (std::size_t i = 1; i < recordData->tasks.size(); ++i) {
        int first = 0, count = 0;
        // CloneTree reports where the new children begin in the list and how many there are; with
        // none there is nothing to fill.
        _todoItem->CloneTree(_list, first, count);
        if (!count) continue;
        auto* item = Q<Toggle>(_list->ChildAt(std::size_t(first)), "item");
        if (!item) continue;
        ResultText::ApplyFont(item, lang);
        item->SetText(recordData->tasks[i].Content.value_or(""));
        // Putting in the stored state is not a change by the user, so no change event is raised
        // for it.
        item->SetValueWithoutNotify(recordData->tasks[i].IsDone ? "true" : "false");
        // The handler holds the record itself and not this component, so storing a tick does not
        // depend on the component.
        auto data = recordData;
        item->RegisterCallback("change", [data, i](UIEvent& e) {
            // A failed store is logged here so that the exception does not leave the event
            // handler.
            try {
                data->UpdateTask(int(i), e.value == "true");
            } catch (const std::exception& ex) {
                Log::Error(std::string("SmartAssistantLayout: the task cannot be stored: ") + ex.what());
            }
        });
    }
}

void SmartAssistantLayout::DrawSummary() {
    ShowResultList();
    if (!_summaryItem) return;
    const std::optional<std::string> lang = ResultLanguage();
    // Each line becomes its own item, empty lines included, which keeps the paragraph gaps.
    for (const auto& piece : SplitLines(recordData->summary())) {
        int first = 0, count = 0;
        _summaryItem->CloneTree(_list, first, count);
        if (!count) continue;
        if (auto* label = QueryFirst(_list->ChildAt(std::size_t(first)), {"item", {}, std::nullopt})) {
            ResultText::ApplyFont(label, lang);
            label->SetText(piece);
        }
    }
}

// Builds two messages: the instructions with the result language set between prompt and closing,
// and the transcript with one record per line. A record without source text adds an empty line.
std::vector<services::ChatMessage> SmartAssistantLayout::BuildRequest(bool todo) const {
    std::string lang = ResultLanguage().value_or("");
    std::string transcript = "内容如下: ";
    for (const auto& r : recordData->records) transcript += r.Source.value_or("") + "\n";
    std::string prompt = std::string(todo ? TodoPrompt : SummaryPrompt) + lang + (todo ? TodoClosing : SummaryClosing);
    return {services::ChatMessage{"system", prompt}, services::ChatMessage{"user", transcript}};
}

std::string SmartAssistantLayout::JoinChoices(const services::GetChatGPTRsp& rsp) {
    std::string text;
    for (const auto& c : rsp.choices) text += c.message.content.value_or("") + "\n";
    return text;
}

std::vector<std::string> SmartAssistantLayout::TodoLines(const std::string& answer) {
    auto lines = SplitLines(answer);
    std::vector<std::string> tasks;
    // Skips the first line and the last. "Tasks:\n1. Call\n2. Pay\n" splits into four lines, of
    // which the second and third become tasks. An answer of one line gives no tasks.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        // Drops a placeholder whose number equals its line index, such as "2. xxx" at index 2.
        if (lines[i].empty() || lines[i] == std::to_string(i) + ". xxx") continue;
        tasks.push_back(lines[i]);
    }
    return tasks;
}

// A request under way for either tab blocks a new one; AskChat sets and clears the flag.
void SmartAssistantLayout::StartGenerate(bool todo) {
    if (_busy) return;
    if (auto* player = Player::Current()) player->Spawn(todo ? OnClickTodoDoAsync() : OnClickSummaryDoAsync(), "smart assistant");
}

void SmartAssistantLayout::ChatFailed(bool todo, const std::string& reason, const std::string& details) {
    Log::Warning("SmartAssistantLayout: no answer from the chat service: " + details);
    Toast::Show(ui::Lang::K("Generation failed") + ": " + reason);
    // The toast appears whichever tab is open, but the tips return only if the user is still on
    // the tab that asked.
    if (isTodo != todo) return;
    ResetUI();
    ElementExt::SetVisible(todo ? _todoTips : _summaryTips, true);
}

// The footer holds the cancel button during a request and the name of the answering model
// afterwards. It reads _busy and the label's text, so it has to be called after either changes.
void SmartAssistantLayout::ShowFooter() {
    ElementExt::SetVisible(_btnCancel, _busy);
    ElementExt::SetVisible(_footer, _busy || !_lblAnsweredBy->Text().empty());
}

// An answer without a model name gives an empty line, which lets ShowFooter hide the footer. For
// the extractive summariser the local model's state picks the wording; a missing state counts as
// no model loaded.
std::string SmartAssistantLayout::AnsweredBy(const services::GetChatGPTRsp& rsp) {
    const std::string model = rsp.model.value_or("");
    if (model.empty()) return "";
    if (model == "extractive-summariser") {
        std::string state = rsp.local_model ? rsp.local_model->state.value_or("") : "";
        return ui::Lang::K(state == "downloading" || state == "loading" || state == "not-started"
                               ? "Answered by the extractive summariser while the local model downloads"
                               : "Answered by the extractive summariser: no local model could be loaded");
    }
    return platform::text::Format(ui::Lang::K("Answered by {0}"), model);
}

void SmartAssistantLayout::OnStreamText(const std::string& piece) {
    _streamText += piece;
    // While only spaces and newlines have come, the waiting panel stays. They are kept in
    // _streamText and drawn with the first real words.
    if (_streamText.find_first_not_of(" \n") == std::string::npos) return;
    if (_streamLines == 0) {
        // The first words: the waiting panel gives way to the answer.
        ShowResultList();
    }
    if (!_summaryItem) return;
    const std::optional<std::string> lang = ResultLanguage();
    // The whole text is split again for each piece, as a piece may end in the middle of a line.
    // With "A\nB" drawn, the piece "c\nD" gives "A", "Bc" and "D": the second item is rewritten
    // and a third is added.
    auto lines = SplitLines(_streamText);
    // The last line drawn may have grown; the lines after it are new.
    for (std::size_t i = _streamLines ? _streamLines - 1 : 0; i < lines.size(); ++i) {
        Element* label = nullptr;
        if (i >= _streamLines) {
            int first = 0, count = 0;
            _summaryItem->CloneTree(_list, first, count);
            if (!count) return;
            // Counted even if the clone has no "item" element, so the count stays level with the
            // children added to the list.
            ++_streamLines;
            label = QueryFirst(_list->ChildAt(std::size_t(first)), {"item", {}, std::nullopt});
            if (label) ResultText::ApplyFont(label, lang);
        } else {
            // Line i is looked up as child i, which requires that the list was emptied first and
            // that the template adds one child per clone.
            label = QueryFirst(_list->ChildAt(i), {"item", {}, std::nullopt});
        }
        if (label) label->SetText(lines[i]);
    }
}

// Only asks for the stop. AskChat does the tidying up when its awaited call returns.
void SmartAssistantLayout::OnCancel() {
    if (!_busy || !_cancel) return;
    platform::http::HttpClient::Instance().Cancel(_cancel);
}

// Sends one tab's prompt with the waiting panel shown, and shows the answer's lines as
// they form. The answer's text, or nothing when the call failed (ChatFailed has said why),
// was stopped (the tab shows what it had), or the view went while it was waiting.
asio::awaitable<std::optional<std::string>> SmartAssistantLayout::AskChat(bool todo) {
    // The component may be destroyed during the wait, so a shared flag is taken beforehand and
    // tested before any member is used.
    auto alive = Alive();
    _busy = true;
    _streamText.clear();
    _streamLines = 0;
    _cancel = std::make_shared<std::atomic<bool>>(false);
    // The local copy is still needed after _cancel has been reset below, to tell a stop from a
    // failure.
    auto cancel = _cancel;
    _lblAnsweredBy->SetText("");
    ShowFooter();
    ResetUI();
    auto request = BuildRequest(todo);
    ElementExt::SetVisible(todo ? _todoTips : _summaryTips, false);
    ElementExt::SetVisible(_processing, true);
    // Named, not a temporary of the co_await: GCC 12 destroys some temporaries of an
    // awaited call twice.
    std::function<void(const std::string&)> onText = [this, alive, todo](const std::string& piece) {
        // Pieces for a tab that is not on screen are not drawn. The stored result does not suffer,
        // as it is built from the finished answer and not from _streamText.
        if (*alive && _busy && isTodo == todo) OnStreamText(piece);
    };
    auto answer = co_await services::HttpRequest::GetChatGPTStream(std::move(request), std::move(onText), cancel);
    if (!*alive) co_return std::nullopt;
    _busy = false;
    _cancel.reset();
    ShowFooter();
    ElementExt::SetVisible(_processing, false);
    // Tested before the data, so that a stop by the user is not reported as a failed generation.
    // The open tab is drawn again from what is stored, which removes the partial text.
    if (cancel->load()) {
        Log::Info("SmartAssistantLayout: generation stopped");
        if (isTodo == todo) {
            if (todo) OnClickTodo();
            else OnClickSummary();
        }
        co_return std::nullopt;
    }
    if (!answer.data) {
        ChatFailed(todo, Reason(answer), Details(answer));
        co_return std::nullopt;
    }
    _lblAnsweredBy->SetText(AnsweredBy(*answer.data));
    // The label has its text only now, so the footer hidden a moment ago is shown again.
    ShowFooter();
    co_return JoinChoices(*answer.data);
}

asio::awaitable<void> SmartAssistantLayout::OnClickTodoDoAsync() {
    auto text = co_await AskChat(true);
    // Without an answer the method ends before clearing, so a failed or stopped request keeps the
    // earlier list. It also covers a destroyed component, whose members must not be touched.
    if (!text) co_return;
    auto lines = TodoLines(*text);
    recordData->tasks.clear();
    // The marker goes in first, so that a generated list without tasks differs from one never
    // generated.
    recordData->AddTask(true, "GetTask");
    for (auto& line : lines) recordData->AddTask(false, line);
    if (!isTodo) co_return; // the other tab is shown now; the list is stored all the same
    if (recordData->tasks.size() < 2) {
        ShowEmpty("No to Do");
    } else {
        ElementExt::SetVisible(_empty, false);
        DrawTodoList();
    }
    ElementExt::SetVisible(_todoTips, false);
}

asio::awaitable<void> SmartAssistantLayout::OnClickSummaryDoAsync() {
    auto text = co_await AskChat(false);
    if (!text) co_return;
    // Stored before the tab is checked, so the summary is there when the user comes back to it.
    recordData->SetSummary(*text);
    if (isTodo) co_return;
    if (recordData->summary().empty()) {
        ShowEmpty("No Summary");
    } else {
        ElementExt::SetVisible(_empty, false);
        DrawSummary();
    }
    ElementExt::SetVisible(_summaryTips, false);
}

// The text that copying and exporting use, taken from the stored record and not from what the list
// shows.
std::string SmartAssistantLayout::ActiveText() const {
    return isTodo ? recordData->GetExportTask() : recordData->summary();
}

void SmartAssistantLayout::OnCopy() {
    bridge::MyUtils::CopyToClipboard(ActiveText());
    Toast::Show(ui::Lang::K("Copy successful"));
}

void SmartAssistantLayout::OnExport() {
    auto* profile = platform::store::Profile::Current();
    // The name becomes part of two file names below, so it must be a plain name before a path is
    // built from it.
    if (!profile || !platform::store::IsPlainName(name)) {
        Log::Error("SmartAssistantLayout: no name to export under");
        Toast::Show(ui::Lang::K("Export failed"));
        return;
    }
    const auto folder = profile->DataDir() / "record_history";
    const std::string textName = name + "_export.txt";
    const auto zipPath = folder / (name + "_export.zip");
    const std::string text = ActiveText();
    try {
        std::filesystem::create_directories(folder);
        platform::store::WriteFileAtomic(folder / textName, text);
        platform::text::ZipWriter zip(zipPath);
        zip.AddText(textName, text);
        // Finished inside the try so that an error in closing the archive is reported as a failed
        // export. For a name "talk", talk_export.zip now holds talk_export.txt, and the plain text
        // file lies beside it.
        zip.Finish();
    } catch (const std::exception& e) {
        Log::Error(std::string("SmartAssistantLayout: export failed: ") + e.what());
        Toast::Show(ui::Lang::K("Export failed"));
        return;
    }
    // Handing the archive over is a separate step: if it throws, the error is logged and the
    // written files stay.
    try {
        bridge::MyUtils::ExportZipFile(zipPath.string());
    } catch (const std::exception& e) {
        Log::Error(std::string("ExportZipFile Exception:") + e.what());
    }
}

void SmartAssistantLayout::OnRetry() {
    ElementExt::SetVisible(_content, false);
    // Asks again for the tab on screen. The stored result is replaced only when a new answer
    // arrives.
    StartGenerate(isTodo);
}

} // namespace parlivo::screens

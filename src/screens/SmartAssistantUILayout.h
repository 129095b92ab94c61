#pragma once
#include <atomic>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "data/MessageData.h"
#include "platform/Asio.h"
#include "platform/ui/Element.h"
#include "platform/ui/VisualTreeAsset.h"
#include "ui/ViewBinder.h"
#include "services/Messages.h"
#include "ui/UIView.h"
#include "ui/UIViewComponent.h"

namespace parlivo::screens {

// The smart assistant's initial parameter: the record's name (or file) and its messages.
struct SmartAssistantPrarm {
    std::string name;
    std::shared_ptr<data::MessageList> message;
};

// The smart assistant screen: "UI/SmartAssistantLayoutUI" with a SmartAssistantLayout.
class SmartAssistantUILayout : public ui::UIView {
public:
    static constexpr const char* AssetPath = "UI/SmartAssistantLayoutUI";
    static SmartAssistantUILayout* Open(SmartAssistantPrarm param);
    void OnCreate() override;
};

// A record's to-do list and meeting summary from the chat service, stored in its message
// list so that reopening shows them without a new request.
class SmartAssistantLayout : public ui::UIViewComponent {
public:
    static constexpr const char* SummaryPrompt =
        "下面是一场会议的说话记录，请提取一下会议摘要, 以-xxx \n 1.xx \n\n -xxx \n 2.xxx的形式列出来，不需要其他额外的信息，用于文本显示，使用";
    static constexpr const char* SummaryClosing = "做为输出语言";
    static constexpr const char* TodoPrompt =
        "下面是一场会议的说话记录，请提取一下会议的待办事项，以待办事项如下:\n 1.xxx \n2.xxx\n的形式列出来，不需要其他额外的信息，用于文本显示，使用";
    static constexpr const char* TodoClosing = "回答";

    std::shared_ptr<data::MessageList> recordData;
    bool isTodo = true;
    std::string name;

    void OnClickTodo();
    void OnClickSummary();
    void ResetUI();
    void DrawTodoList();
    void DrawSummary();
    asio::awaitable<void> OnClickTodoDoAsync();
    asio::awaitable<void> OnClickSummaryDoAsync();
    asio::awaitable<std::optional<std::string>> AskChat(bool todo);
    void OnCopy();
    void OnExport();
    void OnRetry();

    // The two messages of a request: the prompt with the output language, then the transcript.
    std::vector<services::ChatMessage> BuildRequest(bool todo) const;
    // The task lines of an answer: the first and last lines never, empty lines and the
    // numbered placeholder line ("{i}. xxx" on line i) neither.
    static std::vector<std::string> TodoLines(const std::string& answer);
    // The answer's choices, each followed by a line break.
    static std::string JoinChoices(const services::GetChatGPTRsp& rsp);

    // Stops the answer being generated; the tab then shows what it had before.
    void OnCancel();
    // Who answered, in a line for the user ("" when the answer does not say).
    static std::string AnsweredBy(const services::GetChatGPTRsp& rsp);

    const ui::ViewBinder& Binder() const { return _bind; }
    bool Busy() const { return _busy; }
    // The text of the answer that is forming (empty when none is).
    const std::string& StreamingText() const { return _streamText; }

protected:
    void Start() override;

private:
    // The language of the record's first line: the results' language and font.
    std::optional<std::string> ResultLanguage() const;
    std::string ResultFont() const;
    // Hides the other panels and shows the result panel with an empty list at its top.
    void ShowResultList();
    std::string ActiveText() const;
    void ShowEmpty(const char* key);
    // Says why the chat call gave nothing and offers to generate again; a stored result stays.
    void ChatFailed(bool todo, const std::string& reason, const std::string& details);
    void StartGenerate(bool todo);
    // Shows a piece of the forming answer: the waiting panel gives way to its lines.
    void OnStreamText(const std::string& piece);
    void ShowFooter();

    ui::ViewBinder _bind;
    platform::ui::Button *_btnBack, *_btnTodo, *_btnSummary, *_btnTodoDo, *_btnSummaryDo, *_btnMore, *_btnCloseMore;
    platform::ui::Element *_todoTips, *_summaryTips, *_processing, *_loading, *_empty, *_lblNoRecord, *_content;
    platform::ui::ScrollView* _list;
    platform::ui::Element *_popMore, *_funcCopy, *_funcExport, *_funcRetry;
    platform::ui::Element* _footer;
    platform::ui::Label* _lblAnsweredBy;
    platform::ui::Button* _btnCancel;
    std::shared_ptr<std::atomic<bool>> _cancel; // the running request's stop flag
    std::string _streamText;
    std::size_t _streamLines = 0; // summary items drawn for it so far
    std::shared_ptr<platform::ui::VisualTreeAsset> _todoItem, _summaryItem;
    bool _busy = false;
    double _spinStart = 0;
};

} // namespace parlivo::screens

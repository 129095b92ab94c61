#include "AssistantPrompts.h"

#include <cctype>
#include <map>

namespace parlivo::devserver {
namespace {

const std::string TodoMark = "会议的待办事项";
const std::string SummaryMark = "会议摘要";
const std::string LanguageMark = "使用";
const std::string Lead = "内容如下:";

std::string Trim(std::string s) {
    auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && space(static_cast<unsigned char>(s.front()))) s.erase(s.begin());
    while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool Chinese(const std::string& locale) { return locale.rfind("zh", 0) == 0 || locale.rfind("yue", 0) == 0; }

std::string TodoHeading(const std::string& locale) { return Chinese(locale) ? "待办事项如下:" : "To-do items:"; }

// A numbered item line ("1. ...", "2) ..."), its text; nothing for any other line.
std::optional<std::string> ItemText(const std::string& line) {
    std::string t = Trim(line);
    std::size_t digits = 0;
    while (digits < t.size() && std::isdigit(static_cast<unsigned char>(t[digits]))) ++digits;
    if (digits == 0 || digits > 3 || digits >= t.size() || (t[digits] != '.' && t[digits] != ')')) return std::nullopt;
    std::string text = Trim(t.substr(digits + 1));
    if (text.empty()) return std::nullopt;
    std::string lower = Lower(text);
    // "1. None": the model's way of saying there is nothing to do.
    for (const char* nothing : {"none", "none.", "n/a", "no action items", "no action items."}) {
        if (lower == nothing) return std::nullopt;
    }
    return text;
}

class AssistantPromptGenerator final : public ChatGenerator {
public:
    explicit AssistantPromptGenerator(std::shared_ptr<const ChatGenerator> model) : _model(std::move(model)) {}
    const std::string& Name() const override { return _model->Name(); }
    int ContextLength() const override { return _model->ContextLength(); }
    int CountTokens(const std::vector<ChatTurn>& messages) const override {
        auto task = RecogniseAssistantTask(messages);
        return _model->CountTokens(task ? Instruction(*task) : messages);
    }
    Generated Generate(const std::vector<ChatTurn>& messages, const GenerateOptions& options,
                       const std::function<void(const std::string&)>& onText) const override {
        auto task = RecogniseAssistantTask(messages);
        if (!task) return _model->Generate(messages, options, onText);
        if (task->kind == AssistantTask::Kind::Summary) return _model->Generate(Instruction(*task), options, onText);
        // A to-do list: its heading once the model writes (the waiting panel stays while it
        // reads the transcript), then each numbered item once its line is complete.
        std::string text;
        auto head = [&] {
            if (!text.empty()) return;
            text = TodoHeading(task->locale) + "\n";
            if (onText) onText(text);
        };
        std::string pending;
        int number = 0;
        auto takeLine = [&](const std::string& line) {
            auto item = ItemText(line);
            if (!item) return;
            std::string out = std::to_string(++number) + ". " + *item + "\n";
            text += out;
            if (onText) onText(out);
        };
        auto r = _model->Generate(Instruction(*task), options, [&](const std::string& piece) {
            head();
            pending += piece;
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                takeLine(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        });
        if (r.finishReason != "cancelled") {
            head();
            takeLine(pending);
        }
        r.text = text;
        return r;
    }

private:
    static std::vector<ChatTurn> Instruction(const AssistantTask& task) {
        std::string language = LanguageName(task.locale);
        std::string answerIn = language.empty() ? "" : " Answer in " + language + ".";
        std::string ask = task.kind == AssistantTask::Kind::Todo
                              ? "List the action items from this meeting, one per line, numbered 1., 2., 3. If there are "
                                "none, answer None."
                              : "Summarise this meeting: what topics were discussed and what was decided? Answer in a few "
                                "short bullet points, in your own words.";
        return {{"user", "Meeting transcript:\n" + Trim(task.transcript) + "\n\n" + ask + answerIn}};
    }

    std::shared_ptr<const ChatGenerator> _model;
};

} // namespace

std::optional<AssistantTask> RecogniseAssistantTask(const std::vector<ChatTurn>& messages) {
    if (messages.size() != 2 || messages[0].role != "system" || messages[1].role != "user") return std::nullopt;
    const std::string& prompt = messages[0].content;
    AssistantTask task{AssistantTask::Kind::Todo, "", ""};
    if (prompt.find(TodoMark) != std::string::npos) {
        task.kind = AssistantTask::Kind::Todo;
    } else if (prompt.find(SummaryMark) != std::string::npos) {
        task.kind = AssistantTask::Kind::Summary;
    } else {
        return std::nullopt;
    }
    // The locale code that follows the last "使用".
    if (auto at = prompt.rfind(LanguageMark); at != std::string::npos) {
        for (std::size_t i = at + LanguageMark.size(); i < prompt.size(); ++i) {
            char c = prompt[i];
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') task.locale += c;
            else break;
        }
    }
    const std::string& content = messages[1].content;
    task.transcript = content.rfind(Lead, 0) == 0 ? content.substr(Lead.size()) : content;
    return task;
}

std::string LanguageName(const std::string& locale) {
    static const std::map<std::string, std::string> names{
        {"zh-CN", "Chinese (Simplified)"}, {"zh-TW", "Chinese (Traditional)"}, {"zh-HK", "Cantonese (Traditional Chinese)"},
        {"yue", "Cantonese (Traditional Chinese)"}, {"en", "English"}, {"ja", "Japanese"}, {"es", "Spanish"},
        {"de", "German"}, {"fr", "French"}, {"it", "Italian"}, {"ru", "Russian"}, {"ko", "Korean"}, {"ar", "Arabic"},
        {"cs", "Czech"}, {"nl", "Dutch"}, {"id", "Indonesian"}, {"pt", "Portuguese"}, {"th", "Thai"}, {"zh", "Chinese"}};
    if (auto it = names.find(locale); it != names.end()) return it->second;
    auto it = names.find(locale.substr(0, locale.find('-')));
    return it == names.end() ? "" : it->second;
}

std::shared_ptr<const ChatGenerator> AssistantPromptsFor(std::shared_ptr<const ChatGenerator> model) {
    return std::make_shared<AssistantPromptGenerator>(std::move(model));
}

} // namespace parlivo::devserver

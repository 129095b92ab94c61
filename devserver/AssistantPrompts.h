#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChatGenerator.h"

namespace parlivo::devserver {

// The smart assistant's two requests, recognised by their fixed system prompts: a to-do
// list or a meeting summary of a transcript, in the language whose locale code the prompt
// names.
struct AssistantTask {
    enum class Kind { Todo, Summary } kind;
    std::string locale;     // "en-US", "zh-CN", ... ("" when the prompt names none)
    std::string transcript; // the user message without its lead
};
std::optional<AssistantTask> RecogniseAssistantTask(const std::vector<ChatTurn>& messages);

// The English name of a locale's language for an instruction ("Chinese (Simplified)");
// "" when unknown.
std::string LanguageName(const std::string& locale);

// A small instruction-tuned model follows a short English instruction after the
// transcript far better than the assistant's prompts, which were written for a large
// model. This generator puts the assistant's requests to the model in that form and shapes
// the answer to the layout the assistant reads, line by line as it forms:
// - the transcript is read in parts of a few minutes of talk, so that the first lines come
//   within seconds however long the meeting, and the parts' lines are put together with
//   the repeats left out;
// - a to-do list starts with its heading line and keeps only numbered items that stand on
//   a sentence of the transcript that reads as a task (narration and invented items go);
// - a summary keeps its bullet points, and a part whose points only quote the transcript
//   is asked again what it is about.
// Any other request passes through unchanged.
std::shared_ptr<const ChatGenerator> AssistantPromptsFor(std::shared_ptr<const ChatGenerator> model);

} // namespace parlivo::devserver

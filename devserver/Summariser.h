#pragma once
#include <string>
#include <utility>
#include <vector>

namespace parlivo::devserver {

// The local stand-in for a chat model: an extractive summariser that reads the smart
// assistant's prompt (to-do list or meeting summary, output language) and answers in the
// requested layout with sentences taken from the transcript.
struct ChatTurn {
    std::string role;
    std::string content;
};

struct Summary {
    std::string content;
    int promptTokens = 0;
    int completionTokens = 0;
};

Summary Summarise(const std::vector<ChatTurn>& messages);

// What the summariser reads a transcript with, for the answers of a model to be checked
// against what was said.
// The transcript's sentences (a line break or an end mark ends one), each said once.
std::vector<std::string> TranscriptSentences(const std::string& transcript);
// The lower-case words (and pairs of CJK characters) of a text that carry a topic.
std::vector<std::string> TopicTerms(const std::string& text);
// Every word of a text written in letters, in lower case ("the", "und", "meeting").
std::vector<std::string> LowerWords(const std::string& text);
// Whether a sentence reads as a task: a commitment ("I will", "we need to"), a request
// ("please", "let's") or an imperative; what a chair says to run the meeting itself
// ("let's start", "let's move on") is none.
bool ReadsAsTask(const std::string& sentence);

} // namespace parlivo::devserver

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

} // namespace parlivo::devserver

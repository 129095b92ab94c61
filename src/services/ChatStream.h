#pragma once
#include <functional>
#include <optional>
#include <string>

#include "services/Messages.h"

namespace parlivo::services {

// Reads a chat answer streamed as server-sent events ("data: {chunk}" events, then
// "data: [DONE]"), as the chat-completion API streams: each content delta goes to onText
// as it comes, and the whole answer is put together in the shape of an unstreamed one. A
// service that answers the streamed request whole (one JSON answer) is read as that.
class ChatStream {
public:
    explicit ChatStream(std::function<void(const std::string&)> onText) : _onText(std::move(onText)) {}
    // A piece of the body as it arrived (events may be split anywhere).
    void Feed(const std::string& piece);
    // After the body ended: the answer, or nothing with a one-line reason when the stream
    // broke off before its end, carried an error, or could not be read.
    std::optional<GetChatGPTRsp> Finish(std::string* error);

    static constexpr std::size_t MaxEventBytes = 1u << 20;
    static constexpr std::size_t MaxWholeBytes = 4u << 20; // a whole answer instead of a stream

private:
    void Event(const std::string& data);

    std::function<void(const std::string&)> _onText;
    std::string _pending;
    std::string _whole; // the body while it may be a plain JSON answer
    bool _sawEvent = false;
    bool _done = false;
    std::string _error;
    GetChatGPTRsp _answer;
    std::string _text;
    std::optional<std::string> _finish;
};

} // namespace parlivo::services

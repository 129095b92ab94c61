// A streamed chat answer read as it arrives: pieces cut anywhere give the same text, in
// order; a whole answer instead of a stream is read as one; a stream that breaks off or
// reports an error gives no answer and says why.
#include <gtest/gtest.h>

#include "services/ChatStream.h"

namespace parlivo::test {
namespace {

using services::ChatStream;

// Holds the kinds of event the reader has to get through: text with a role, a comment line
// starting with a colon, an event ended by CR LF, an empty delta with the finish reason and
// local_model, a usage event with no choices, and the closing [DONE].
const std::string Stream =
    "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":7,\"model\":\"m\",\"choices\":[{\"index\":0,"
    "\"delta\":{\"role\":\"assistant\",\"content\":\"To-do items:\\n\"},\"finish_reason\":null}]}\n\n"
    ": waiting\n\n"
    "data: {\"id\":\"c1\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"1. Book the 房间\"},"
    "\"finish_reason\":null}]}\r\n\r\n"
    "data: {\"id\":\"c1\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],"
    "\"local_model\":{\"name\":\"m\",\"state\":\"ready\"}}\n\n"
    "data: {\"id\":\"c1\",\"model\":\"m\",\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4,"
    "\"total_tokens\":7}}\n\n"
    "data: [DONE]\n\n";

TEST(ChatStream, PiecesCutAnywhereGiveTheWholeAnswerInOrder) {
    // Size 1 cuts between CR and LF and inside the three UTF-8 bytes of 房, so the reader must hold
    // on to incomplete input; the full size feeds all events at once. substr shortens the last
    // piece.
    for (std::size_t size : {Stream.size(), std::size_t(1), std::size_t(2), std::size_t(7), std::size_t(64)}) {
        SCOPED_TRACE(size);
        std::vector<std::string> pieces;
        ChatStream stream([&](const std::string& text) { pieces.push_back(text); });
        for (std::size_t at = 0; at < Stream.size(); at += size) stream.Feed(Stream.substr(at, size));
        std::string error;
        auto answer = stream.Finish(&error);
        ASSERT_TRUE(answer) << error;
        // Callbacks follow the events, not the pieces fed: two texts at each size, and no call for
        // the empty delta.
        EXPECT_EQ(pieces, (std::vector<std::string>{"To-do items:\n", "1. Book the 房间"}));
        // The usage event's empty choices must not wipe the choice built so far.
        ASSERT_EQ(answer->choices.size(), 1u);
        EXPECT_EQ(answer->choices[0].message.content, "To-do items:\n1. Book the 房间");
        EXPECT_EQ(answer->choices[0].finish_reason, "stop");
        EXPECT_EQ(answer->model, "m");
        EXPECT_EQ(answer->usage.total_tokens, 7);
        ASSERT_TRUE(answer->local_model);
        EXPECT_EQ(answer->local_model->state, "ready");
    }
}

TEST(ChatStream, AWholeAnswerIsReadAsOne) {
    std::string text;
    ChatStream stream([&](const std::string& piece) { text += piece; });
    // There is no data: prefix, and the JSON is cut in the middle of an object, so it can be read
    // only once both pieces are in; the callback gets its content too.
    stream.Feed(R"({"id":"up","object":"chat.completion","created":1,"model":"big","choices":[{"index":0,)");
    stream.Feed(R"("message":{"role":"assistant","content":"whole answer"},"finish_reason":"stop"}]})");
    std::string error;
    auto answer = stream.Finish(&error);
    ASSERT_TRUE(answer) << error;
    EXPECT_EQ(text, "whole answer");
    EXPECT_EQ(answer->model, "big");
}

TEST(ChatStream, ABrokenOrFailedStreamGivesNoAnswerAndSaysWhy) {
    struct Case {
        std::string body;
        std::string reason;
    } cases[] = {
        {Stream.substr(0, Stream.find("data: [DONE]")), "broke off"},
        {"data: {\"error\":{\"message\":\"the generation failed\",\"type\":\"server_error\"}}\n\n", "the generation failed"},
        {"data: not json\n\n", "not JSON"},
        {"<html>busy</html>", "cannot be read"},
        {"data: " + std::string(ChatStream::MaxEventBytes + 10, 'x'), "too long"},
    };
    // Feed's outcome is not looked at: the reason must still be there in Finish, and a null
    // callback is allowed. The first case has its finish reason and usage but no [DONE], which
    // counts as broken off.
    for (auto& c : cases) {
        ChatStream stream(nullptr);
        stream.Feed(c.body);
        std::string error;
        EXPECT_FALSE(stream.Finish(&error)) << c.reason;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

} // namespace
} // namespace parlivo::test

// The devserver's chat endpoint over loopback: answers within their limits from the local
// model, the same text streamed and whole, refusals of prompts too long for the model, a
// queue that runs one generation at a time, and a client's close stopping its generation.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "AssistantPrompts.h"
#include "Backend.h"
#include "ChatService.h"
#include "HttpServer.h"
#include "platform/models/ModelFiles.h"
#include "platform/text/Json.h"
#include "support/TestSupport.h"

namespace parlivo::test {
namespace {

using devserver::Backend;
using devserver::ChatService;
using devserver::LocalChatModel;
using platform::text::Json;
using Clock = std::chrono::steady_clock;

const std::string TodoPrompt =
    "下面是一场会议的说话记录，请提取一下会议的待办事项，以待办事项如下:\n 1.xxx \n2.xxx\n的形式列出来，不需要其他额外的信息，用于文本显示，使用en-US回答";
const std::string Meeting =
    "内容如下: Good morning everyone.\nWe must book the room for the offsite.\nNice weather today, is it not?\n"
    "Anna, please send the budget report by Friday.\nI love this coffee.\nI will call the caterer tomorrow.\n";

const std::string SummaryPrompt =
    "下面是一场会议的说话记录，请提取一下会议摘要, 以-xxx \n 1.xx \n\n -xxx \n 2.xxx的形式列出来，不需要其他额外的信息，用于文本显示，使用en-US做为输出语言";
const std::string Reading =
    "内容如下: And Mr. John Dashwood had then leisure to consider how much there might be prudently in his power to do for them.\n"
    "He was not an ill-disposed young man, unless to be rather cold-hearted and rather selfish is to be ill-disposed.\n"
    "Had he married a more amiable woman, he might have been made still more respectable than he was.\n";

const std::string Chair = "内容如下: Okay, let us start with the launch.\nMaria will book the venue for the launch party.\n";
const std::string ChineseMeeting = "内容如下: 大家早上好。\n请小王明天预订会议室。\n";

// A devserver backend and HTTP server on a loopback port of this process.
class ChatServer {
public:
    explicit ChatServer(std::shared_ptr<ChatService> chat) {
        auto config = services::BackendConfig::LoadFile(std::filesystem::path(PARLIVO_SOURCE_DIR) / "config" / "parlivo.conf");
        token = config.chatToken;
        backend = std::make_unique<Backend>(Backend::Options{_dir.Path(), config, "", chat});
        std::promise<unsigned short> bound;
        devserver::StartHttpServer(io, "127.0.0.1", 0, *backend, [&](unsigned short p) { bound.set_value(p); });
        port = bound.get_future().get();
        _thread = std::thread([this] { io.run(); });
    }
    ~ChatServer() {
        _work.reset();
        io.stop();
        _thread.join();
    }
    std::string Request(const Json& body) const {
        std::string text = body.dump();
        return "POST /api/openai/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
    }

    asio::io_context io;
    std::unique_ptr<Backend> backend;
    unsigned short port = 0;
    std::string token;

private:
    TempDir _dir;
    asio::executor_work_guard<asio::io_context::executor_type> _work{io.get_executor()};
    std::thread _thread;
};

// One HTTP exchange on its own connection, read as it comes.
class Connection {
public:
    explicit Connection(int port) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(::connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        timeval tv{120, 0};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Connection() { Close(); }
    void Send(const std::string& data) { ::send(_fd, data.data(), data.size(), MSG_NOSIGNAL); }
    // Reads until text appears (or the connection ends); false when it did not appear.
    bool ReadUntil(const std::string& text) {
        char buf[4096];
        while (received.find(text) == std::string::npos) {
            ssize_t n = ::recv(_fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            received.append(buf, std::size_t(n));
        }
        return true;
    }
    void ReadAll() { ReadUntil(std::string(1, '\0') + "never"); }
    void Close() {
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }
    int Status() const { return received.size() > 12 ? std::atoi(received.c_str() + 9) : 0; }
    std::string Body() const {
        auto at = received.find("\r\n\r\n");
        return at == std::string::npos ? "" : received.substr(at + 4);
    }
    // The body of a chunked answer, put together.
    std::string Unchunked() const {
        std::string body = Body(), out;
        std::size_t at = 0;
        while (at < body.size()) {
            std::size_t eol = body.find("\r\n", at);
            if (eol == std::string::npos) break;
            std::size_t size = std::stoul(body.substr(at, eol - at), nullptr, 16);
            if (size == 0) break;
            out += body.substr(eol + 2, size);
            at = eol + 2 + size + 2;
        }
        return out;
    }
    std::string received;

private:
    int _fd = -1;
};

// The events of a server-sent event stream: the JSON of each "data:" line, until [DONE].
struct Events {
    std::vector<Json> chunks;
    bool done = false;
    std::string Text() const {
        std::string text;
        for (auto& c : chunks) {
            if (c.contains("choices") && !c["choices"].empty() && c["choices"][0]["delta"].contains("content")) {
                text += c["choices"][0]["delta"]["content"].get<std::string>();
            }
        }
        return text;
    }
};
Events ParseEvents(const std::string& stream) {
    Events events;
    std::size_t at = 0;
    while ((at = stream.find("data: ", at)) != std::string::npos) {
        std::size_t end = stream.find("\n\n", at);
        std::string data = stream.substr(at + 6, end - at - 6);
        at = end;
        if (data == "[DONE]") {
            events.done = true;
            break;
        }
        events.chunks.push_back(Json::parse(data));
    }
    return events;
}

// The test model, fetched once for the program (the machine's cache, or the hub).
std::shared_ptr<ChatService> ModelService(ChatService::Options options = {}) {
    auto model = std::make_shared<LocalChatModel>(platform::models::TestChatModel, 2, devserver::ModelStoreFetcher(),
                                                  devserver::NeuralChatLoader());
    model->Prepare();
    auto until = Clock::now() + std::chrono::minutes(10);
    while (Clock::now() < until && (model->Current() == LocalChatModel::State::Downloading ||
                                    model->Current() == LocalChatModel::State::Loading)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(model->Current(), LocalChatModel::State::Ready) << model->Reason();
    return std::make_shared<ChatService>(options, model);
}

Json Ask(const std::string& prompt, int maxTokens) {
    return Json{{"messages", Json::array({Json{{"role", "user"}, {"content", prompt}}})}, {"max_tokens", maxTokens}};
}

Json TodoRequest() {
    return Json{{"messages", Json::array({Json{{"role", "system"}, {"content", TodoPrompt}},
                                          Json{{"role", "user"}, {"content", Meeting}}})}};
}

class ChatEndpoint : public ::testing::Test {
protected:
    static void SetUpTestSuite() { _server = new ChatServer(ModelService()); }
    static void TearDownTestSuite() {
        delete _server;
        _server = nullptr;
    }
    static ChatServer& Server() { return *_server; }
    static Json Whole(const Json& body) {
        Connection c(Server().port);
        c.Send(Server().Request(body));
        c.ReadAll();
        EXPECT_EQ(c.Status(), 200) << c.received;
        return Json::parse(c.Body());
    }
    static Events Streamed(Json body) {
        body["stream"] = true;
        Connection c(Server().port);
        c.Send(Server().Request(body));
        c.ReadAll();
        EXPECT_EQ(c.Status(), 200) << c.received;
        EXPECT_NE(c.received.find("Content-Type: text/event-stream"), std::string::npos);
        return ParseEvents(c.Unchunked());
    }
    static bool WaitIdle(std::chrono::milliseconds limit) {
        auto until = Clock::now() + limit;
        while (!Server().backend->Chats().Idle()) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    static inline ChatServer* _server = nullptr;
};

TEST_F(ChatEndpoint, TheModelAnswersWithinTheRequestsLimits) {
    auto answer = Whole(Ask("Name three colours of the rainbow.", 24));
    EXPECT_EQ(answer["model"], platform::models::TestChatModel);
    EXPECT_EQ(answer["local_model"]["state"], "ready");
    auto text = answer["choices"][0]["message"]["content"].get<std::string>();
    EXPECT_FALSE(text.empty());
    EXPECT_GT(answer["usage"]["prompt_tokens"].get<int>(), 5);
    EXPECT_GE(answer["usage"]["completion_tokens"].get<int>(), 1);
    EXPECT_LE(answer["usage"]["completion_tokens"].get<int>(), 24);
    EXPECT_EQ(answer["usage"]["total_tokens"].get<int>(),
              answer["usage"]["prompt_tokens"].get<int>() + answer["usage"]["completion_tokens"].get<int>());
    std::string finish = answer["choices"][0]["finish_reason"];
    EXPECT_TRUE(finish == "stop" || finish == "length") << finish;

    // The assistant's to-do request: its heading line, then numbered items from the meeting.
    auto todo = Whole(TodoRequest())["choices"][0]["message"]["content"].get<std::string>();
    EXPECT_EQ(todo.rfind("To-do items:\n1. ", 0), 0u) << todo;
    int found = 0;
    for (const char* item : {"room", "budget", "caterer"}) found += todo.find(item) != std::string::npos;
    EXPECT_GE(found, 2) << todo;
}

// A reading from a novel is no meeting: its to-do list is honestly empty, and its summary
// does not tell of the model (whose own system prompt names it and its maker).
TEST_F(ChatEndpoint, AReadingHasNoActionItemsAndASummaryOfItsOwn) {
    auto request = [](const std::string& prompt) {
        return Json{{"messages", Json::array({Json{{"role", "system"}, {"content", prompt}},
                                              Json{{"role", "user"}, {"content", Reading}}})}};
    };
    EXPECT_EQ(Whole(request(TodoPrompt))["choices"][0]["message"]["content"], "To-do items:\n");
    auto summary = Whole(request(SummaryPrompt))["choices"][0]["message"]["content"].get<std::string>();
    EXPECT_FALSE(summary.empty());
    for (const char* self : {"SmolLM", "Hugging Face"}) EXPECT_EQ(summary.find(self), std::string::npos) << summary;
}

TEST_F(ChatEndpoint, AStreamedAnswerIsTheWholeAnswerInPieces) {
    for (const Json& request : {Ask("Write a haiku about the sea.", 48), TodoRequest()}) {
        auto whole = Whole(request)["choices"][0]["message"]["content"].get<std::string>();
        auto events = Streamed(request);
        EXPECT_TRUE(events.done);
        ASSERT_GE(events.chunks.size(), 3u);
        EXPECT_GT(events.chunks.size(), 3u) << "the answer came in one piece";
        EXPECT_EQ(events.chunks.front()["object"], "chat.completion.chunk");
        EXPECT_EQ(events.chunks.front()["choices"][0]["delta"]["role"], "assistant");
        EXPECT_EQ(events.chunks.front()["model"], platform::models::TestChatModel);
        EXPECT_FALSE(events.chunks.back()["choices"][0]["finish_reason"].is_null());
        EXPECT_EQ(events.Text(), whole);
    }
}

TEST_F(ChatEndpoint, APromptLongerThanTheContextIsRefusedWithItsReason) {
    // One message with no line to cut at, longer than the model's 8192 tokens.
    std::string words;
    for (int i = 0; i < 9000; ++i) words += "meeting" + std::to_string(i) + " ";
    Connection c(Server().port);
    c.Send(Server().Request(Ask(words, 64)));
    c.ReadAll();
    EXPECT_EQ(c.Status(), 413) << c.received.substr(0, 300);
    auto error = Json::parse(c.Body())["error"];
    EXPECT_EQ(error["code"], "context_length_exceeded");
    EXPECT_EQ(error["type"], "invalid_request_error");
    EXPECT_NE(error["message"].get<std::string>().find("tokens"), std::string::npos) << error;
    EXPECT_TRUE(Server().backend->Chats().Idle());
}

TEST_F(ChatEndpoint, RequestsWaitTheirTurnAndGetTheSameGreedyAnswer) {
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 3; ++i) {
        answers.push_back(std::async(std::launch::async, [] {
            return Whole(Ask("Count from one to ten in words.", 40))["choices"][0]["message"]["content"].get<std::string>();
        }));
    }
    bool queued = false;
    auto until = Clock::now() + std::chrono::seconds(30);
    while (!queued && Clock::now() < until) {
        queued = Server().backend->Chats().Waiting() >= 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(queued) << "no request waited while another ran";
    auto first = answers[0].get();
    EXPECT_FALSE(first.empty());
    for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_EQ(answers[i].get(), first);
}

TEST_F(ChatEndpoint, AClientThatClosesStopsItsGeneration) {
    for (bool streamed : {true, false}) {
        SCOPED_TRACE(streamed ? "streamed" : "whole");
        Json request = Ask("Tell a long story about a lighthouse keeper and the sea.", 480);
        request["stream"] = streamed;
        Connection c(Server().port);
        c.Send(Server().Request(request));
        if (streamed) {
            // A few pieces of the answer first: the generation is under way.
            ASSERT_TRUE(c.ReadUntil("\"content\""));
            ASSERT_TRUE(c.ReadUntil("data: ") && c.ReadUntil("\"content\""));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
        }
        ASSERT_FALSE(Server().backend->Chats().Idle());
        const double cpuBefore = ProcessCpuSeconds();
        c.Close();
        ASSERT_TRUE(WaitIdle(std::chrono::seconds(20)));
        // The work after the close, in CPU time (a busy machine stretches real time): a token
        // or two on the model's two threads, where the rest of the answer would take seconds.
        const double cpu = ProcessCpuSeconds() - cpuBefore;
        EXPECT_LT(cpu, 0.2) << "the worker used " << cpu << " CPU seconds after the close";
    }
}

TEST(ChatLimits, AGenerationStopsAtTheTimeLimit) {
    ChatService::Options options;
    options.timeLimitSeconds = 0.3;
    ChatServer server(ModelService(options));
    Connection c(server.port);
    const double cpuBefore = ProcessCpuSeconds();
    c.Send(server.Request(Ask("Tell a long story about a lighthouse keeper and the sea.", 480)));
    c.ReadAll();
    // The work done, in CPU time, which a busy machine does not stretch as it does real time:
    // 0.3 s on the model's two threads and a token, where the whole answer takes many seconds.
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    ASSERT_EQ(c.Status(), 200);
    auto answer = Json::parse(c.Body());
    EXPECT_EQ(answer["choices"][0]["finish_reason"], "length");
    EXPECT_LT(answer["usage"]["completion_tokens"].get<int>(), 480);
    EXPECT_LT(cpu, 1.5);
}

// The extractive summariser reads a transcript longer than its context in parts, and its
// to-do list holds what each part asked for.
TEST(ChatParts, ALongTranscriptIsReadInPartsAndCombined) {
    ChatService chat({}, std::make_shared<LocalChatModel>("none", 2, nullptr, nullptr));
    std::string transcript = ChatService::TranscriptLead;
    transcript += "Please book the conference room for Monday.\n";
    for (int i = 0; i < 4000; ++i) transcript += "Filler talk number " + std::to_string(i) + " about the weather and lunch.\n";
    transcript += "We must send the signed contract to the supplier.\n";
    std::promise<devserver::ChatAnswer> done;
    devserver::ChatRequest request;
    request.messages = {{"system", TodoPrompt}, {"user", transcript}};
    ASSERT_FALSE(chat.Submit(std::move(request), [&](devserver::ChatAnswer a) { done.set_value(std::move(a)); }));
    auto answer = done.get_future().get();
    EXPECT_EQ(answer.model, devserver::ExtractiveName);
    EXPECT_GE(answer.parts, 2);
    EXPECT_NE(answer.text.find("conference room"), std::string::npos) << answer.text;
    EXPECT_NE(answer.text.find("signed contract"), std::string::npos) << answer.text;

    // A transcript of one line that long cannot be cut: refused with the reason.
    devserver::ChatRequest oneLine;
    std::string line(200000, 'a');
    oneLine.messages = {{"system", TodoPrompt}, {"user", ChatService::TranscriptLead + line}};
    auto refused = chat.Submit(std::move(oneLine), [](devserver::ChatAnswer) { ADD_FAILURE() << "answered"; });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    EXPECT_NE(refused->message.find("line"), std::string::npos) << refused->message;
}

} // namespace
} // namespace parlivo::test

namespace parlivo::test {
namespace {

// A generator that answers with a text chosen by what it was asked, in pieces, and records
// each request.
class ScriptedGenerator final : public devserver::ChatGenerator {
public:
    using Script = std::function<std::string(const std::string& question)>;
    explicit ScriptedGenerator(std::string answer) : _script([a = std::move(answer)](const std::string&) { return a; }) {}
    explicit ScriptedGenerator(Script script) : _script(std::move(script)) {}
    const std::string& Name() const override { return _name; }
    int ContextLength() const override { return 4096; }
    // About a token a word, as a model counts.
    int CountTokens(const std::vector<devserver::ChatTurn>& m) const override {
        int n = 0;
        for (auto& turn : m) n += 4 + static_cast<int>(std::count(turn.content.begin(), turn.content.end(), ' '));
        return n;
    }
    devserver::Generated Generate(const std::vector<devserver::ChatTurn>& messages, const devserver::GenerateOptions&,
                                  const std::function<void(const std::string&)>& onText) const override {
        asked.push_back(messages);
        std::string answer = _script(messages.back().content);
        for (std::size_t at = 0; at < answer.size(); at += 3) {
            if (onText) onText(answer.substr(at, 3));
        }
        return {answer, 1, 1, "stop"};
    }
    mutable std::vector<std::vector<devserver::ChatTurn>> asked;

private:
    Script _script;
    std::string _name = "scripted";
};

std::string PromptIn(const std::string& locale, const std::string& prompt = TodoPrompt) {
    return prompt.substr(0, prompt.rfind("en-US")) + locale + prompt.substr(prompt.rfind("en-US") + 5);
}

TEST(AssistantPrompts, AToDoListKeepsOnlyItemsThatWereSaidAsTasks) {
    struct Case {
        const char* what;
        const char* locale;
        const std::string* transcript;
        const char* answer;
        const char* shaped;
    } cases[] = {
        {"numbered items said as tasks", "en-US", &Meeting, "1. Book the room\n2. Send the budget report\n",
         "To-do items:\n1. Book the room\n2. Send the budget report\n"},
        // Lines that are not numbered items go; the numbering is the list's own.
        {"the list's own numbering", "en-US", &Meeting, "Here are the action items:\n\n3) Book the room\n- a remark\n7. Call the caterer",
         "To-do items:\n1. Book the room\n2. Call the caterer\n"},
        // "None" is no task: the heading alone, which the assistant shows as no to-dos.
        {"none", "en-US", &Meeting, "1. None", "To-do items:\n"},
        // Narration read as to-dos: nobody in it is asked or agrees to do anything.
        {"a reading", "en-US", &Reading,
         "1. Mr. Dashwood had leisure to consider how much might be in his power to do for them.\n"
         "2. He was not an ill-disposed young man.\n3. Had he married a more amiable woman.\n",
         "To-do items:\n"},
        // Said, but not as a task; and something nobody said.
        {"chatter and invention", "en-US", &Meeting, "1. Enjoy the nice weather today\n2. Email the lawyers about the lease\n3. Send Anna's budget report\n",
         "To-do items:\n1. Send Anna's budget report\n"},
        // The chair running the meeting.
        {"running the meeting", "en-US", &Chair, "1. Start with the launch\n2. Book the venue\n",
         "To-do items:\n1. Book the venue\n"},
        // Two items standing on one sentence are one task told twice.
        {"one task told twice", "en-US", &Meeting, "1. Send the budget report\n2. Anna sends the report by Friday\n",
         "To-do items:\n1. Send the budget report\n"},
        // A task that was said, with things added that nobody said.
        {"a task with additions", "en-US", &Meeting, "1. Send the budget report and the weather forecast to the lawyers\n",
         "To-do items:\n"},
        // A whole utterance copied as an item: its task, without the talk round it.
        {"an utterance copied whole", "en-US", &Meeting,
         "1. Nice weather today, is it not? Anna, please send the budget report by Friday. I love this coffee.\n",
         "To-do items:\n1. Anna, please send the budget report by Friday.\n"},
        {"a Chinese meeting", "zh-CN", &ChineseMeeting, "1. 小王预订会议室\n",
         "待办事项如下:\n1. 小王预订会议室\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto scripted = std::make_shared<ScriptedGenerator>(c.answer);
        auto generator = devserver::AssistantPromptsFor(scripted);
        std::string streamed;
        auto r = generator->Generate({{"system", PromptIn(c.locale)}, {"user", *c.transcript}}, {},
                                     [&](const std::string& p) { streamed += p; });
        EXPECT_EQ(r.text, c.shaped);
        EXPECT_EQ(streamed, c.shaped);
        ASSERT_EQ(scripted->asked.size(), 1u);
        // The model is asked plainly, after the transcript.
        auto& asked = scripted->asked[0];
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].role, "user");
        std::string first = c.transcript->substr(c.transcript->find(' ') + 1);
        first = first.substr(0, first.find('\n') + 1);
        EXPECT_EQ(asked[0].content.rfind("Meeting transcript:\n" + first, 0), 0u) << asked[0].content;
        EXPECT_NE(asked[0].content.find(std::string("Answer in ") + (c.locale[0] == 'z' ? "Chinese (Simplified)." : "English.")),
                  std::string::npos)
            << asked[0].content;
    }
    // Any other request reaches the model as it came, and so does its answer.
    auto scripted = std::make_shared<ScriptedGenerator>("Blue.");
    auto generator = devserver::AssistantPromptsFor(scripted);
    std::vector<devserver::ChatTurn> plain{{"system", "Be brief."}, {"user", "Name a colour."}};
    EXPECT_EQ(generator->Generate(plain, {}, {}).text, "Blue.");
    ASSERT_EQ(scripted->asked.size(), 1u);
    ASSERT_EQ(scripted->asked[0].size(), 2u);
    EXPECT_EQ(scripted->asked[0][1].content, "Name a colour.");
}

// Each part of a long meeting is checked against its own sentences: a task said first in
// the second part is not taken for the task said first in the first.
TEST(AssistantPrompts, EachPartOfALongMeetingKeepsItsOwnTasks) {
    std::string transcript = ChatService::TranscriptLead;
    for (int i = 0; i < 40; ++i) {
        transcript += "Please book parcel" + std::to_string(i) +
                      " before the courier comes round on the usual morning route through the quiet town.\n";
    }
    auto scripted = std::make_shared<ScriptedGenerator>([](const std::string& question) -> std::string {
        // The first line of the part asked about, as its one task.
        auto at = question.find("parcel");
        return "1. Book " + question.substr(at, question.find(' ', at) - at) + "\n";
    });
    auto generator = devserver::AssistantPromptsFor(scripted);
    auto r = generator->Generate({{"system", TodoPrompt}, {"user", transcript}}, {}, {});
    ASSERT_GE(r.parts, 2);
    std::string expected = "To-do items:\n";
    for (std::size_t k = 0; k < scripted->asked.size(); ++k) {
        auto& question = scripted->asked[k].back().content;
        auto at = question.find("parcel");
        expected += std::to_string(k + 1) + ". Book " + question.substr(at, question.find(' ', at) - at) + "\n";
    }
    EXPECT_EQ(r.text, expected);
}

// A long meeting is read in parts: the first part's points reach the screen before the
// second part is read, a point made again by a later part is left out, and a part whose
// points only quote the transcript is asked what it is about instead.
TEST(AssistantPrompts, ASummaryIsMadeInPartsThatStreamAsTheyAreRead) {
    std::string transcript = ChatService::TranscriptLead;
    for (int i = 0; i < 60; ++i) {
        transcript += "Line " + std::to_string(i) + ": we talked about the venue, the catering and the guest list for the spring party.\n";
    }
    transcript += "And Mr. John Dashwood had then leisure to consider how much there might be prudently in his power to do.\n";
    std::string streamed;
    std::vector<std::size_t> streamedWhenAsked;
    auto scripted = std::make_shared<ScriptedGenerator>([&](const std::string& question) -> std::string {
        streamedWhenAsked.push_back(streamed.size());
        if (question.find("What is this transcript about?") != std::string::npos) return "A man wonders what he can do for his family.";
        if (question.find("Dashwood") != std::string::npos) {
            // The part copied out line by line.
            std::string copied;
            std::size_t from = question.find('\n') + 1;
            for (std::size_t nl; (nl = question.find('\n', from)) != std::string::npos && nl > from; from = nl + 1) {
                copied += "- " + question.substr(from, nl - from) + "\n";
            }
            return copied;
        }
        // The same point twice, and a line of things nobody said, as a small model writes
        // when a part gives it little to say.
        return "- The team planned the spring party: venue, catering and guests.\n* The team planned the spring party: the venue, the catering and the guests\n"
               "- The meeting was held in April at the university, attended by representatives of the government.\n";
    });
    auto generator = devserver::AssistantPromptsFor(scripted);
    auto r = generator->Generate({{"system", SummaryPrompt}, {"user", transcript}}, {},
                                 [&](const std::string& p) { streamed += p; });
    EXPECT_EQ(r.text, streamed);
    EXPECT_GE(r.parts, 2);
    ASSERT_GE(scripted->asked.size(), 3u);
    EXPECT_EQ(streamedWhenAsked[0], 0u);
    EXPECT_GT(streamedWhenAsked[1], 0u) << "the first part's points came only at the end";
    // Every part was asked once, and the quoting one a second time.
    EXPECT_EQ(scripted->asked.size(), static_cast<std::size_t>(r.parts) + 1);
    EXPECT_EQ(r.text, "- The team planned the spring party: venue, catering and guests.\n"
                      "A man wonders what he can do for his family.\n");
}

// What reads as a task, in the app's languages: a commitment, a request or an imperative,
// and none of the words that only look like one.
TEST(AssistantPrompts, WhatReadsAsATask) {
    struct Case {
        const char* sentence;
        bool task;
    } cases[] = {
        {"I will call the caterer tomorrow.", true},
        {"Anna, please send the budget report by Friday.", true},
        {"Book the room for the offsite.", true},
        {"Let's start with the launch.", false},
        {"Nice weather today, is it not?", false},
        {"María reservará el local para la fiesta.", true},
        {"Yo pediré los portátiles nuevos.", true},
        {"Tomás, por favor envía el comunicado de prensa.", true},
        {"Buenos días a todos.", false},
        {"Muy bien, eso es todo por hoy.", false},
        {"La máquina de café está rota otra vez.", false},
        {"Marco prenoterà la sala domani.", true},
        {"Però il caffè era buono.", false},
        {"O João enviará o relatório amanhã.", true},
        {"Ich werde morgen den Raum buchen.", true},
        {"请小王明天预订会议室。", true},
    };
    for (auto& c : cases) EXPECT_EQ(devserver::ReadsAsTask(c.sentence), c.task) << c.sentence;
}

// A small model asked for the talk's language may answer in English: its lines are not
// taken for invention for having words the talk never says in that language.
TEST(AssistantPrompts, ASummaryInAnotherLanguageThanTheTalkIsShown) {
    const std::string line = "- The team will book a room for the trip and send the budget to the office by Friday.\n";
    const std::string talks[] = {
        "内容如下: Buenos días a todos.\nTenemos que reservar la sala para el viaje.\nAna, por favor envía el presupuesto a la oficina el viernes.\n",
        "内容如下: Доброе утро всем.\nНам нужно забронировать зал для поездки.\nАнна, пожалуйста, отправь бюджет в офис в пятницу.\n",
        ChineseMeeting,
    };
    for (auto& talk : talks) {
        SCOPED_TRACE(talk);
        auto scripted = std::make_shared<ScriptedGenerator>(line);
        auto r = devserver::AssistantPromptsFor(scripted)->Generate({{"system", SummaryPrompt}, {"user", talk}}, {}, {});
        EXPECT_EQ(r.text, line);
    }
}

// A summary that only quotes: a few sentences picked out of the talk are shown as said; the
// talk copied out is asked for again, as what it is about.
TEST(AssistantPrompts, QuotesPickedOutStayAndATextCopiedOutIsAskedWhatItIsAbout) {
    struct Case {
        const char* what;
        const char* answer;
        const char* shown;
        std::size_t asked;
    } cases[] = {
        {"two of six sentences", "- We must book the room for the offsite.\n- I will call the caterer tomorrow.\n",
         "- We must book the room for the offsite.\n- I will call the caterer tomorrow.\n", 1},
        {"all of them", "- Good morning everyone.\n- We must book the room for the offsite.\n- Nice weather today, is it not?\n"
                        "- Anna, please send the budget report by Friday.\n- I love this coffee.\n- I will call the caterer tomorrow.\n",
         "The team plans an offsite.\n", 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto scripted = std::make_shared<ScriptedGenerator>([&](const std::string& question) -> std::string {
            return question.find("What is this transcript about?") != std::string::npos ? "The team plans an offsite." : c.answer;
        });
        auto r = devserver::AssistantPromptsFor(scripted)->Generate({{"system", SummaryPrompt}, {"user", Meeting}}, {}, {});
        EXPECT_EQ(r.text, c.shown);
        EXPECT_EQ(scripted->asked.size(), c.asked);
    }
}

} // namespace
} // namespace parlivo::test

namespace parlivo::test {
namespace {

// While the model downloads, the extractive summariser answers and the answer says so;
// once the model cannot be had, the answer says that instead.
TEST(ChatModelFetch, TheSummariserAnswersWhileTheModelDownloadsAndSaysSo) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> fetches{0};
    auto fetch = [&fetches, released](const std::string&, const std::function<void(double)>&, const std::atomic<bool>&,
                                      std::string* error) -> std::optional<std::filesystem::path> {
        ++fetches;
        released.wait();
        *error = "the hub answered 404";
        return std::nullopt;
    };
    auto model = std::make_shared<LocalChatModel>("org/absent-model", 2, fetch, devserver::NeuralChatLoader());
    ChatServer server(std::make_shared<ChatService>(ChatService::Options{}, model));
    auto ask = [&] {
        Connection c(server.port);
        c.Send(server.Request(TodoRequest()));
        c.ReadAll();
        EXPECT_EQ(c.Status(), 200) << c.received;
        return Json::parse(c.Body());
    };
    auto first = ask();
    EXPECT_EQ(first["model"], devserver::ExtractiveName);
    EXPECT_EQ(first["local_model"]["name"], "org/absent-model");
    EXPECT_EQ(first["local_model"]["state"], "downloading");
    EXPECT_NE(first["choices"][0]["message"]["content"].get<std::string>().find("book the room"), std::string::npos);
    release.set_value();
    auto until = Clock::now() + std::chrono::seconds(10);
    while (model->Current() != LocalChatModel::State::Unavailable && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(model->Reason(), "the hub answered 404");
    auto later = ask();
    EXPECT_EQ(later["model"], devserver::ExtractiveName);
    EXPECT_EQ(later["local_model"]["state"], "unavailable");
    // A failed fetch is not tried again at every request.
    EXPECT_EQ(fetches.load(), 1);
}

} // namespace
} // namespace parlivo::test

#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChatGenerator.h"

namespace parlivo::devserver {

// The local model of the chat endpoint, fetched by name on first need and loaded once.
// While it downloads or loads, and when it cannot be had, Generator() is null and the
// extractive summariser answers.
class LocalChatModel {
public:
    enum class State { NotStarted, Downloading, Loading, Ready, Unavailable };
    // Reads a model's folder into a generator; null and a one-line reason when it cannot.
    using Loader = std::function<std::shared_ptr<const ChatGenerator>(const std::filesystem::path& folder, int threads,
                                                                      std::string* error)>;
    // Fetches a model by name into a folder (through the model store); nothing and a reason
    // when it cannot. progress receives the fraction downloaded.
    using Fetcher = std::function<std::optional<std::filesystem::path>(
        const std::string& name, const std::function<void(double)>& progress, const std::atomic<bool>& cancel,
        std::string* error)>;

    // name "" (or "none") never loads a model.
    LocalChatModel(std::string name, int threads, Fetcher fetch, Loader load);
    ~LocalChatModel();
    LocalChatModel(const LocalChatModel&) = delete;
    LocalChatModel& operator=(const LocalChatModel&) = delete;

    // Starts the fetch and load in the background unless it runs, is done, or failed less
    // than RetryAfter ago.
    void Prepare();
    std::shared_ptr<const ChatGenerator> Generator() const;
    State Current() const;
    const std::string& Name() const { return _name; }
    std::string Reason() const; // why it is Unavailable
    static const char* StateName(State state);
    static constexpr std::chrono::seconds RetryAfter{300};

private:
    std::string _name;
    int _threads;
    Fetcher _fetch;
    Loader _load;
    mutable std::mutex _mutex;
    State _state = State::NotStarted;
    std::string _reason;
    std::chrono::steady_clock::time_point _failedAt;
    std::shared_ptr<const ChatGenerator> _generator;
    std::thread _worker;
    std::atomic<bool> _cancel{false};
};

// One chat request as the endpoint hands it over.
struct ChatRequest {
    std::vector<ChatTurn> messages;
    int maxTokens = 0; // 0: the default answer budget
    float temperature = 0;
    float topP = 1;
    std::uint32_t seed = 0;
    // Pieces of the final answer as they form; called on the generating thread.
    std::function<void(const std::string&)> onText;
    // Set when the client went away: the request is dropped from the queue or its
    // generation stops within a token.
    std::shared_ptr<std::atomic<bool>> cancel;
};

struct ChatAnswer {
    std::string model;        // the generator that answered
    std::string modelState;   // the local model's state then: "ready", "downloading", ...
    std::string text;
    int promptTokens = 0;
    int completionTokens = 0;
    std::string finishReason;
    int parts = 1; // the transcript was read in this many parts
};

// Refusal of a request before it is queued: HTTP status, OpenAI error type and code, and
// the reason in a line.
struct ChatRefusal {
    int status = 400;
    std::string type = "invalid_request_error";
    std::string code;
    std::string message;
};

// Runs chat generations one at a time on a worker thread, the others queued in order.
// A request whose prompt does not fit the answering generator's context (less the answer
// budget) is refused, except the assistant's own shape (a system prompt and one transcript
// message), whose transcript is read in parts that fit, the parts' answers then combined
// by the same prompt.
class ChatService {
public:
    struct Options {
        int defaultMaxTokens = 512;
        double timeLimitSeconds = 300; // one request, all its parts, from when it starts
        std::size_t maxQueued = 8;     // waiting requests beyond the running one
        int maxParts = 16;
    };
    ChatService(Options options, std::shared_ptr<LocalChatModel> model);
    ~ChatService();
    ChatService(const ChatService&) = delete;
    ChatService& operator=(const ChatService&) = delete;

    // Checks and queues a request; done is called once, on the worker thread, unless the
    // request was cancelled while it waited (then it is called with finishReason
    // "cancelled" and no text). A refusal comes back at once and done is never called.
    std::optional<ChatRefusal> Submit(ChatRequest request, std::function<void(ChatAnswer)> done);

    // Starts fetching the local model in the background (see LocalChatModel::Prepare).
    void PrepareModel() { _model->Prepare(); }
    // No generation runs and none waits.
    bool Idle() const;
    std::size_t Waiting() const;
    // The generator a request would get now, and the local model's state.
    std::shared_ptr<const ChatGenerator> Answerer() const;
    const LocalChatModel& Model() const { return *_model; }

    // The transcript message's lead, as the assistant writes it.
    static constexpr const char* TranscriptLead = "内容如下: ";

private:
    struct Job {
        ChatRequest request;
        std::shared_ptr<const ChatGenerator> generator;
        std::string modelState;
        int maxTokens = 0;
        std::vector<std::vector<ChatTurn>> parts; // empty: one generation of request.messages
        std::function<void(ChatAnswer)> done;
    };
    void Run();
    ChatAnswer Execute(Job& job);
    // The transcript of messages in parts that fit budget tokens, each part a full request;
    // empty when it cannot be split so (no transcript shape, a line too long, too many parts).
    std::vector<std::vector<ChatTurn>> Split(const ChatGenerator& generator, const std::vector<ChatTurn>& messages,
                                             int budget, std::string* why) const;

    Options _options;
    std::shared_ptr<LocalChatModel> _model;
    std::shared_ptr<const ChatGenerator> _extractive;
    mutable std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<Job> _queue;
    bool _running = false; // a job is being executed
    bool _stopping = false;
    std::thread _worker;
};

} // namespace parlivo::devserver

namespace parlivo::devserver {

// A chat model's files fetched by name through the model store (the hub cache, a user's
// models folder, or a download), with the download's progress.
LocalChatModel::Fetcher ModelStoreFetcher();
// Reads a chat model's folder with the neural engine's decoder-only model.
LocalChatModel::Loader NeuralChatLoader();

} // namespace parlivo::devserver

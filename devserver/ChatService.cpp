/*
 * Runs chat requests one at a time on a worker thread, with the local model once it is loaded and
 * the extractive summariser until then. Submit picks the generator, fixes the answer budget, cuts
 * a prompt that is too long into parts and queues the job; Run takes jobs in order, and Execute
 * generates the answer, which goes to the job's done callback. The model is fetched and loaded on
 * a thread of its own, started by Prepare, so a request never waits for it. Each class guards the
 * state its threads share with its own mutex, and each destructor joins its thread before the
 * members go.
 */
#include "ChatService.h"

#include <algorithm>

#include "platform/engine/Log.h"

namespace parlivo::devserver {

using platform::Log;

// --- the local model ----------------------------------------------------------------------

LocalChatModel::LocalChatModel(std::string name, int threads, Fetcher fetch, Loader load)
    : _name(name == "none" ? "" : std::move(name)), _threads(threads), _fetch(std::move(fetch)), _load(std::move(load)) {
    // Without a name Prepare returns at once, so this state is final and the fetcher is never
    // called.
    if (_name.empty()) {
        _state = State::Unavailable;
        _reason = "no local chat model is configured";
    }
}

// The worker uses this object's members, so it must end first. The flag reaches only the fetch; a
// load already under way is waited for.
LocalChatModel::~LocalChatModel() {
    _cancel = true;
    if (_worker.joinable()) _worker.join();
}

const char* LocalChatModel::StateName(State state) {
    switch (state) {
    case State::NotStarted: return "not-started";
    case State::Downloading: return "downloading";
    case State::Loading: return "loading";
    case State::Ready: return "ready";
    case State::Unavailable: return "unavailable";
    }
    return "unknown";
}

// Starts at most one attempt at a time. Submit calls this for every request, so a failed attempt
// is repeated by the first request that comes after RetryAfter has passed.
void LocalChatModel::Prepare() {
    std::lock_guard lock(_mutex);
    if (_name.empty() || _state == State::Downloading || _state == State::Loading || _state == State::Ready) return;
    if (_state == State::Unavailable && std::chrono::steady_clock::now() - _failedAt < RetryAfter) return;
    // Assigning to a thread that is still joinable would terminate the program. Joining under the
    // lock cannot deadlock: the worker sets Unavailable in its last locked section, so it needs
    // the mutex no more.
    if (_worker.joinable()) _worker.join(); // a finished earlier attempt
    _state = State::Downloading;
    _worker = std::thread([this] {
        std::string why;
        auto folder = _fetch ? _fetch(_name, {}, _cancel, &why) : std::nullopt;
        if (!folder && why.empty()) why = "cannot fetch " + _name;
        std::shared_ptr<const ChatGenerator> generator;
        if (folder) {
            {
                std::lock_guard lock(_mutex);
                _state = State::Loading;
            }
            auto started = std::chrono::steady_clock::now();
            generator = _load ? _load(*folder, _threads, &why) : nullptr;
            if (generator) {
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
                Log::Info("devserver chat: loaded " + _name + " in " + std::to_string(ms.count()) + " ms");
            } else if (why.empty()) {
                why = "cannot load " + _name;
            }
        }
        // Generator, state and reason change under one lock, so no reader sees Ready without a
        // generator.
        std::lock_guard lock(_mutex);
        _generator = generator;
        if (generator) {
            _state = State::Ready;
        } else {
            _state = State::Unavailable;
            _reason = why;
            _failedAt = std::chrono::steady_clock::now();
            Log::Warning("devserver chat: the extractive summariser answers: " + why);
        }
    });
}

std::shared_ptr<const ChatGenerator> LocalChatModel::Generator() const {
    std::lock_guard lock(_mutex);
    return _generator;
}

LocalChatModel::State LocalChatModel::Current() const {
    std::lock_guard lock(_mutex);
    return _state;
}

std::string LocalChatModel::Reason() const {
    std::lock_guard lock(_mutex);
    return _reason;
}

// --- the queue ----------------------------------------------------------------------------

ChatService::ChatService(Options options, std::shared_ptr<LocalChatModel> model)
    : _options(options), _model(std::move(model)), _extractive(MakeExtractiveGenerator()) {
    _worker = std::thread([this] { Run(); });
}

// Queued jobs are flagged rather than dropped: Run still takes each one and calls its done with
// "cancelled". The job already running has left the queue, so its flag is not set here and the
// join waits for it to end.
ChatService::~ChatService() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
        for (auto& job : _queue) {
            if (job.request.cancel) *job.request.cancel = true;
        }
    }
    _wake.notify_all();
    if (_worker.joinable()) _worker.join();
}

std::shared_ptr<const ChatGenerator> ChatService::Answerer() const {
    if (auto g = _model->Generator()) return g;
    return _extractive;
}

// Run removes a job and sets _running under one lock, so a job in passage is never missed here.
bool ChatService::Idle() const {
    std::lock_guard lock(_mutex);
    return !_running && _queue.empty();
}

std::size_t ChatService::Waiting() const {
    std::lock_guard lock(_mutex);
    return _queue.size();
}

// Cuts the transcript at line ends into requests that each fit the budget, every one repeating the
// system prompts and the lead. An empty result means it cannot be done; the callers test for that
// and show why.
std::vector<std::vector<ChatTurn>> ChatService::Split(const ChatGenerator& generator, const std::vector<ChatTurn>& messages,
                                                      int budget, std::string* why) const {
    // The assistant's shape: system prompts, then one user message with the transcript.
    std::size_t user = messages.size();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].role == "system") continue;
        // The value messages.size() stands for no user message found yet, so a second message that
        // is not a system prompt, or a first one of another role, ends here.
        if (user != messages.size() || messages[i].role != "user") {
            *why = "only a system prompt and one transcript can be read in parts";
            return {};
        }
        user = i;
    }
    if (user == messages.size()) {
        *why = "the system prompt alone is longer than the model's context";
        return {};
    }
    const std::string& content = messages[user].content;
    std::string lead;
    std::string transcript = content;
    // The lead is taken off the transcript and put before each part; otherwise only the first part
    // would carry it.
    if (content.rfind(TranscriptLead, 0) == 0) {
        lead = TranscriptLead;
        transcript = content.substr(lead.size());
    }
    std::vector<ChatTurn> frame = messages;
    frame[user].content = lead;
    const int frameTokens = generator.CountTokens(frame);
    const int emptyUser = generator.CountTokens({{"user", ""}});
    // This is what remains for transcript lines after the repeated frame. It may be zero or
    // negative, and then the first line is refused below, because a line counts at least 1.
    const int room = budget - frameTokens;
    std::vector<std::vector<ChatTurn>> parts;
    std::string part;
    int partTokens = 0;
    auto flush = [&] {
        if (part.empty()) return;
        auto request = frame;
        request[user].content = lead + part;
        parts.push_back(std::move(request));
        part.clear();
        partTokens = 0;
    };
    std::size_t at = 0;
    while (at < transcript.size()) {
        std::size_t nl = transcript.find('\n', at);
        std::size_t end = nl == std::string::npos ? transcript.size() : nl + 1;
        std::string line = transcript.substr(at, end - at);
        at = end;
        // The cost of an empty user message is subtracted, as the frame already holds it, and 1 is
        // added as a margin. With the extractive estimate a 40-byte line counts 13 - 3 + 1 = 11,
        // so with room for 25 a part takes two such lines and the third starts the next part.
        int tokens = std::max(1, generator.CountTokens({{"user", line}}) - emptyUser + 1);
        if (tokens > room) {
            *why = "one line of the transcript is longer than the model's context";
            return {};
        }
        if (partTokens + tokens > room) flush();
        part += line;
        partTokens += tokens;
    }
    flush();
    if (static_cast<int>(parts.size()) > _options.maxParts) {
        *why = "the transcript needs " + std::to_string(parts.size()) + " parts, at most " +
               std::to_string(_options.maxParts) + " are read";
        return {};
    }
    return parts;
}

// Returns nothing when the job is accepted; done is then called later on the worker thread. After
// a refusal done is not called.
std::optional<ChatRefusal> ChatService::Submit(ChatRequest request, std::function<void(ChatAnswer)> done) {
    if (request.messages.empty()) return ChatRefusal{400, "invalid_request_error", "", "expected at least one message"};
    _model->Prepare();
    Job job;
    // The job keeps this generator to its end, even if the model becomes ready meanwhile, because
    // the budget and the parts are counted with its tokens.
    job.generator = Answerer();
    job.modelState = LocalChatModel::StateName(_model->Current());
    const int context = job.generator->ContextLength();
    // An answer may take at most half the context, so the prompt keeps the other half. With a
    // context of 32768, a request for 20000 tokens gets 16384, and one for 1000 leaves a budget of
    // 31768.
    job.maxTokens = std::clamp(request.maxTokens > 0 ? request.maxTokens : _options.defaultMaxTokens, 1,
                               std::max(1, context / 2));
    const int budget = context - job.maxTokens;
    const int promptTokens = job.generator->CountTokens(request.messages);
    if (promptTokens > budget) {
        std::string why;
        job.parts = Split(*job.generator, request.messages, budget, &why);
        if (job.parts.empty()) {
            return ChatRefusal{413, "invalid_request_error", "context_length_exceeded",
                               "the prompt has " + std::to_string(promptTokens) + " tokens; " + job.generator->Name() +
                                   " takes at most " + std::to_string(budget) + " with an answer of " +
                                   std::to_string(job.maxTokens) + ": " + why};
        }
    }
    // Run and the destructor's loop rely on each queued job having a flag; Run reads it without a
    // null check.
    if (!request.cancel) request.cancel = std::make_shared<std::atomic<bool>>(false);
    job.request = std::move(request);
    job.done = std::move(done);
    {
        std::lock_guard lock(_mutex);
        if (_stopping) return ChatRefusal{503, "server_error", "", "the server is stopping"};
        // Only waiting jobs count, so one more may be running besides these.
        if (_queue.size() >= _options.maxQueued) {
            return ChatRefusal{503, "server_error", "queue_full",
                               "too many chat requests are waiting: try again shortly"};
        }
        _queue.push_back(std::move(job));
    }
    _wake.notify_one();
    return std::nullopt;
}

void ChatService::Run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(_mutex);
            _wake.wait(lock, [this] { return _stopping || !_queue.empty(); });
            // The wait also ends on stopping, but the worker leaves only once the queue is
            // drained, so that every accepted job gets its answer.
            if (_queue.empty()) return;
            job = std::move(_queue.front());
            _queue.pop_front();
            _running = true;
        }
        ChatAnswer answer;
        if (job.request.cancel->load()) {
            answer.model = job.generator->Name();
            answer.modelState = job.modelState;
            answer.finishReason = "cancelled";
        } else {
            // An exception leaving the thread would end the process, so it becomes an answer with
            // the reason "error" and the worker goes on to the next job.
            try {
                answer = Execute(job);
            } catch (const std::exception& e) {
                Log::Error(std::string("devserver chat: generation failed: ") + e.what());
                answer.model = job.generator->Name();
                answer.modelState = job.modelState;
                answer.finishReason = "error";
            }
        }
        if (answer.finishReason == "cancelled") {
            Log::Info("devserver chat: cancelled after " + std::to_string(answer.completionTokens) + " tokens");
        }
        // The job (and what its callbacks hold) goes before the worker counts as free.
        auto done = std::move(job.done);
        job = Job{};
        // The callback runs without the lock, so it can call Submit or Waiting; Idle stays false
        // until it returns.
        if (done) done(std::move(answer));
        std::lock_guard lock(_mutex);
        _running = false;
    }
}

ChatAnswer ChatService::Execute(Job& job) {
    const auto& generator = *job.generator;
    GenerateOptions options;
    options.maxTokens = job.maxTokens;
    options.temperature = job.request.temperature;
    options.topP = job.request.topP;
    options.seed = job.request.seed;
    // One deadline covers all parts, all rounds and the final answer together, not each
    // generation.
    options.deadline = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<std::int64_t>(_options.timeLimitSeconds * 1000));
    options.cancel = job.request.cancel.get();
    ChatAnswer answer;
    answer.model = generator.Name();
    answer.modelState = job.modelState;
    auto messages = job.request.messages;
    auto parts = std::move(job.parts);
    const int budget = generator.ContextLength() - job.maxTokens;
    // Each round reads the parts and puts their answers together as one transcript for the
    // same prompt; a round whose answers still do not fit is read in parts again.
    if (!parts.empty()) answer.parts = static_cast<int>(parts.size());
    for (int round = 0; !parts.empty(); ++round) {
        std::string joined;
        for (auto& part : parts) {
            // Answers to parts are intermediate, so they are not passed to onText; the client
            // receives only the final text.
            auto r = generator.Generate(part, options, {});
            answer.promptTokens += r.promptTokens;
            answer.completionTokens += r.completionTokens;
            if (r.finishReason == "cancelled" || r.finishReason == "timeout") {
                answer.finishReason = r.finishReason;
                return answer;
            }
            joined += r.text;
            // The line end keeps two answers from running together and gives Split a place to cut
            // if another round is needed.
            if (!joined.empty() && joined.back() != '\n') joined += '\n';
        }
        std::vector<ChatTurn> combined;
        for (auto& m : messages) {
            if (m.role == "system") combined.push_back(m);
        }
        combined.push_back({"user", std::string(TranscriptLead) + joined});
        messages = std::move(combined);
        parts.clear();
        if (generator.CountTokens(messages) > budget) {
            std::string why = "still too long after three rounds";
            // Rounds 0 and 1 may split again; after round 2 the parts stay empty, and the joined
            // answers are returned as they are with the reason "length". The same happens when
            // Split itself gives up.
            if (round < 2) parts = Split(generator, messages, budget, &why);
            if (parts.empty()) {
                Log::Warning("devserver chat: the parts' answers cannot be combined: " + why);
                answer.finishReason = "length";
                answer.text = joined;
                if (job.request.onText) job.request.onText(joined);
                return answer;
            }
        }
    }
    auto r = generator.Generate(messages, options, job.request.onText);
    // A generator that reads the prompt in one go reports 1, so the maximum keeps the count of the
    // first round: five parts and one final generation give 5.
    answer.parts = std::max(answer.parts, r.parts);
    answer.text = r.text;
    answer.promptTokens += r.promptTokens;
    answer.completionTokens += r.completionTokens;
    answer.finishReason = r.finishReason;
    return answer;
}

} // namespace parlivo::devserver

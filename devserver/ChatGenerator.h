#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Summariser.h"

namespace parlivo::devserver {

// What one generation may do: its answer budget, its sampling (greedy at temperature 0),
// when it must stop and the flag that stops it early.
struct GenerateOptions {
    int maxTokens = 512;
    float temperature = 0;
    float topP = 1;
    std::uint32_t seed = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline; // finishReason "timeout"
    const std::atomic<bool>* cancel = nullptr;                      // finishReason "cancelled"
};

struct Generated {
    std::string text;
    int promptTokens = 0;
    int completionTokens = 0;
    std::string finishReason; // "stop", "length", "timeout" or "cancelled"
    int parts = 1;            // the prompt was read in this many generations
};

// Something that answers a chat: the local model, or the extractive summariser when no
// model can be loaded. Generate may be called from any one thread at a time per request;
// onText receives the answer's text in pieces, in order, on the generating thread.
class ChatGenerator {
public:
    virtual ~ChatGenerator() = default;
    // The name the answer carries in its "model" field.
    virtual const std::string& Name() const = 0;
    // Tokens of prompt and answer together that one generation can hold.
    virtual int ContextLength() const = 0;
    virtual int CountTokens(const std::vector<ChatTurn>& messages) const = 0;
    virtual Generated Generate(const std::vector<ChatTurn>& messages, const GenerateOptions& options,
                               const std::function<void(const std::string&)>& onText) const = 0;
};

// The extractive summariser as a generator. Its "tokens" are estimates (four bytes each);
// its context is what it reads in one pass before a transcript is taken in parts.
std::unique_ptr<ChatGenerator> MakeExtractiveGenerator();
inline constexpr const char* ExtractiveName = "extractive-summariser";

} // namespace parlivo::devserver

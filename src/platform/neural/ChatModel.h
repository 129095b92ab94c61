#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/neural/BpeTokenizer.h"
#include "platform/neural/Safetensors.h"

namespace parlivo::platform::neural {

// The sizes of a decoder-only checkpoint of the Llama or Qwen2 family, from its config.json.
struct ChatConfig {
    std::string ModelType;       // "llama" | "qwen2"
    int Hidden = 0;              // hidden_size
    int Layers = 0;              // num_hidden_layers
    int Heads = 0;               // num_attention_heads
    int KvHeads = 0;             // num_key_value_heads (grouped-query attention)
    int HeadDim = 0;             // head_dim, else hidden_size / num_attention_heads
    int Intermediate = 0;        // intermediate_size of the SwiGLU feed-forward
    int Vocab = 0;               // vocab_size
    int MaxPositions = 0;        // max_position_embeddings: the context
    float RmsEps = 1e-6f;        // rms_norm_eps
    double RopeTheta = 10000;    // rope_theta
    bool TiedEmbeddings = false; // tie_word_embeddings: the output layer is the embedding
};

struct ChatMessage {
    std::string Role;    // "system" | "user" | "assistant"
    std::string Content;
};

struct ChatOptions {
    int MaxTokens = 512;   // new tokens at most
    float Temperature = 0; // 0: greedy
    float TopP = 1;
    std::uint32_t Seed = 0;
    std::optional<std::chrono::steady_clock::time_point> Deadline; // stops with FinishReason "timeout"
    // Checked between tokens and between the layers of the prompt pass; FinishReason "cancelled".
    const std::atomic<bool>* Cancel = nullptr;
};

struct ChatResult {
    std::string Text;
    int PromptTokens = 0;
    int CompletionTokens = 0;
    std::string FinishReason; // "stop" | "length" | "timeout" | "cancelled"
    // Set (with FinishReason "length" and no text) when the prompt leaves no room in the
    // context for a single new token: one line, with both counts.
    std::string Error;
    std::vector<int> Tokens;  // the new tokens, the stop token left out
    double PromptSeconds = 0, GenerateSeconds = 0; // the prompt pass; the tokens after it
};

// A decoder-only transformer (Llama, Qwen2) with its byte-level BPE tokenizer, speaking
// ChatML: "<|im_start|>role\ncontent<|im_end|>\n" per message, then the assistant's opener.
class ChatModel {
public:
    // Reads config.json, tokenizer.json, tokenizer_config.json, generation_config.json (if
    // there) and model.safetensors of a folder. Null with a one-line reason in *error, also
    // for a chat format other than ChatML.
    static std::unique_ptr<ChatModel> Load(const std::filesystem::path& folder, std::string* error);
    ~ChatModel();

    // The model's repository ("HuggingFaceTB/SmolLM2-360M-Instruct") for a folder of the
    // hub's cache, else the folder's name.
    const std::string& Name() const { return _name; }
    int ContextLength() const { return _config.MaxPositions; }
    const ChatConfig& Config() const { return _config; }
    const BpeTokenizer& Tokenizer() const { return *_tokenizer; }

    // The prompt's ids: the messages in ChatML and the assistant's opener. When the first
    // message is not a system message, the system message the model's chat template puts
    // there (SmolLM2's "You are a helpful AI assistant named SmolLM...") comes first, as
    // the model was tuned. Message text is read as plain text: a "<|im_end|>" in it is
    // not the special token.
    std::vector<int> PromptIds(const std::vector<ChatMessage>& messages) const;
    int CountTokens(const std::vector<ChatMessage>& messages) const { return static_cast<int>(PromptIds(messages).size()); }

    // The assistant's answer. onText receives each new piece of UTF-8 text as it forms
    // (never a split character); it may be null. Generation stops at the model's end of
    // message ("stop"), after options.MaxTokens or at the end of the context ("length"),
    // at options.Deadline ("timeout") or on options.Cancel ("cancelled"). Thread-safe:
    // every call has its own cache.
    ChatResult Generate(const std::vector<ChatMessage>& messages, const ChatOptions& options,
                        const std::function<void(const std::string&)>& onText) const;
    // The same from prompt ids.
    ChatResult GenerateFromIds(const std::vector<int>& prompt, const ChatOptions& options,
                               const std::function<void(const std::string&)>& onText) const;

private:
    struct Layer {
        const float *InputNorm = nullptr, *PostNorm = nullptr;
        const float *QW = nullptr, *QB = nullptr, *KW = nullptr, *KB = nullptr, *VW = nullptr, *VB = nullptr;
        const float* OW = nullptr;
        const float* GateUpW = nullptr; // [2 · Intermediate, Hidden]: gate_proj's rows, then up_proj's
        const float* DownW = nullptr;
    };
    class Session;

    ChatModel() = default;
    bool Bind(std::string* error);
    const float* Weight(const std::string& name, std::vector<std::int64_t> shape, std::string* error, bool optional = false);

    std::string _name;
    ChatConfig _config;
    std::unique_ptr<BpeTokenizer> _tokenizer;
    std::unique_ptr<SafetensorsFile> _weights;
    std::vector<std::vector<float>> _converted; // weights that were not F32 in the file, and joined ones
    std::vector<float> _inverseFrequencies;     // [HeadDim / 2]
    std::string _defaultSystem;                 // from the chat template; empty: none
    int _imStart = -1, _imEnd = -1;
    std::vector<int> _stopIds;

    const float* _embedding = nullptr; // [Vocab, Hidden]
    std::vector<Layer> _layers;
    const float* _finalNorm = nullptr;
    const float* _lmHead = nullptr;    // [Vocab, Hidden]; the embedding when tied
};

} // namespace parlivo::platform::neural

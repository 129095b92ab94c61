/*
 * Loads a Llama or Qwen2 checkpoint folder and answers ChatML conversations with it on the CPU.
 * Load checks the configuration and tokenizer before it opens the weights, then Bind ties each
 * tensor to a pointer that later passes only read. Generate turns messages into token ids and
 * hands them to GenerateFromIds, which feeds the prompt to a Session in chunks, then alternates
 * between choosing a token from the last logits and running that token as the next step. Each call
 * builds its own Session, so the key-value cache and scratch buffers belong to one answer while
 * the weights are shared.
 */
#include "platform/neural/ChatModel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <numeric>
#include <random>

#include <nlohmann/json.hpp>

#include "platform/neural/Checkpoint.h"
#include "platform/neural/Kernels.h"

namespace parlivo::platform::neural {
namespace {

using Clock = std::chrono::steady_clock;

// The prompt pass runs in chunks of this many tokens: the attention scores of a chunk
// ([chunk, context] per head) stay a few megabytes even at the end of a long context, and
// a cancel, seen between the halves of a layer, waits for at most half a layer's time of a
// chunk (some 30 ms for SmolLM2-360M on two threads).
constexpr int PromptChunk = 256;

// A missing key, null or a string gives the fallback; a JSON integer counts as a number and is
// converted to double.
double NumberOf(const nlohmann::json& json, const char* key, double fallback) {
    auto it = json.find(key);
    return it != json.end() && it->is_number() ? it->get<double>() : fallback;
}

// The repository of a folder in the hub's cache layout (…/models--org--name/snapshots/commit).
std::string NameOf(const std::filesystem::path& folder) {
    std::filesystem::path clean = folder.lexically_normal();
    // A path written with a trailing slash has an empty last component after normalizing, so the
    // real folder name is one level up.
    if (clean.filename().empty()) clean = clean.parent_path();
    std::filesystem::path repoFolder = clean.parent_path().parent_path();
    std::string repo = repoFolder.filename().string();
    if (clean.parent_path().filename() == "snapshots" && repo.rfind("models--", 0) == 0) {
        repo = repo.substr(8);
        // Only the first "--" becomes the slash: models--org--a--b gives "org/a--b". A repository
        // folder without a second separator falls through to the folder's own name.
        if (auto sep = repo.find("--"); sep != std::string::npos) return repo.substr(0, sep) + "/" + repo.substr(sep + 2);
    }
    return clean.filename().string();
}

// The system message a ChatML template writes when the conversation has none: the first
// literal "<|im_start|>system\n…<|im_end|>" of the template whose text is plain (no
// expression inside it). Newlines may be written as such or as the escape \n.
std::string DefaultSystemOf(const std::string& tmpl) {
    const std::string open = "<|im_start|>system";
    for (std::size_t at = tmpl.find(open); at != std::string::npos; at = tmpl.find(open, at + 1)) {
        std::size_t from = at + open.size();
        // The newline must follow directly, otherwise this match is not a literal message and the
        // search moves on. from is at most the template's size, a position compare accepts, so a
        // template ending right after the opener is simply no match.
        if (tmpl.compare(from, 1, "\n") == 0) from += 1;
        else if (tmpl.compare(from, 2, "\\n") == 0) from += 2;
        else continue;
        std::size_t end = tmpl.find("<|im_end|>", from);
        if (end == std::string::npos) continue;
        std::string text = tmpl.substr(from, end - from);
        // A quote, brace or plus sign means the span runs through template code, as in "' +
        // content + '", so a later occurrence is tried. An empty result tells PromptIds to add no
        // system message.
        if (text.empty() || text.find_first_of("'\"{}+") != std::string::npos) continue;
        return text;
    }
    return {};
}

// The length of the longest prefix of bytes that ends on a whole UTF-8 character (a
// character cut by a token boundary waits for the next token).
std::size_t WholeCharacters(const std::string& bytes) {
    const std::size_t n = bytes.size();
    // Looks back for the last lead byte, at most four bytes because no UTF-8 character is longer.
    // For "a" followed by C3, the lead C3 announces 2 bytes but only 1 is there, so the result is
    // 1; once A9 arrives, back is 2 and all 3 bytes count.
    for (std::size_t back = 1; back <= std::min<std::size_t>(4, n); ++back) {
        unsigned char c = static_cast<unsigned char>(bytes[n - back]);
        if ((c & 0xc0) == 0x80) continue; // a continuation byte: look further back
        // A byte that cannot lead a character gets length 1, so it counts as complete and goes out
        // at once instead of holding up the stream.
        int length = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 1;
        return back >= std::size_t(length) ? n : n - back;
    }
    // Reached when bytes is empty or its tail is nothing but continuation bytes; no further token
    // could complete those, so none are held back.
    return n;
}

} // namespace

namespace {
// Picks the kernel by how the matrix is stored: Bf16 when that pointer is set, F32 otherwise. x is
// [rows, in], y is [rows, out], and Bind asks for weights shaped [out, in]. A null bias stands for
// a projection without one.
template <typename M>
void Project(const float* x, int rows, int in, const M& w, const float* bias, int out, float* y) {
    if (w.Bf16) LinearBf16(x, rows, in, w.Bf16, bias, out, y);
    else Linear(x, rows, in, w.F32, bias, out, y);
}
// Same choice as Project, but the product is added to what y already holds. Step uses it for the
// residual connections, so y must contain the layer's input beforehand.
template <typename M>
void ProjectAdd(const float* x, int rows, int in, const M& w, const float* bias, int out, float* y) {
    if (w.Bf16) LinearAddBf16(x, rows, in, w.Bf16, bias, out, y);
    else LinearAdd(x, rows, in, w.F32, bias, out, y);
}
} // namespace

// One conversation's state: the key-value cache, sized for the prompt and the answer up
// front, and the activations of one pass.
class ChatModel::Session {
public:
    // Holds references into the model, which must outlive the session. Each layer gets capacity
    // rows of KvHeads · HeadDim floats for keys and as many for values: with 3 heads of 64 and a
    // capacity of 1000, that is 192,000 floats each. Callers keep Position() + n within capacity,
    // since Step writes its rows straight into these buffers.
    Session(const ChatModel& model, int capacity) : _m(model), _c(model._config), _capacity(capacity) {
        const std::size_t kvWidth = std::size_t(_c.KvHeads) * _c.HeadDim;
        _k.assign(_c.Layers, std::vector<float>(std::size_t(capacity) * kvWidth));
        _v.assign(_c.Layers, std::vector<float>(std::size_t(capacity) * kvWidth));
    }

    int Position() const { return _position; }

    // Runs tokens at the next positions; the logits [Vocab] of the last one. False when
    // stop() held between layers (the cache is then not extended).
    bool Step(const int* tokens, int n, std::vector<float>& logits, const std::function<bool()>& stop) {
        const int d = _c.Hidden, hd = _c.HeadDim, start = _position;
        const int qWidth = _c.Heads * hd, kvWidth = _c.KvHeads * hd, ffn = _c.Intermediate;
        // The sizes must match n exactly, because the feed-forward loop runs over _gate.size().
        // Shrinking a vector keeps its storage, so the one-token steps after the prompt reuse the
        // memory of the larger chunks.
        _x.resize(std::size_t(n) * d);
        _h.resize(std::size_t(n) * d);
        _q.resize(std::size_t(n) * qWidth);
        _a.resize(std::size_t(n) * qWidth);
        _gate.resize(std::size_t(n) * ffn);
        _up.resize(std::size_t(n) * ffn);
        // One row per new token and one column per position visible so far, so this grows with the
        // context even when n is 1.
        _scores.resize(std::size_t(n) * (start + n));
        for (int i = 0; i < n; ++i) {
            float* x = _x.data() + std::size_t(i) * d;
            const std::size_t row = std::size_t(tokens[i]) * d;
            if (_m._embedding.Bf16) {
                // A bfloat16 is the upper half of a 32-bit float, so shifting it up by 16 bits
                // restores the value exactly: 0x3F80 becomes 0x3F800000, which is 1.0.
                for (int j = 0; j < d; ++j) x[j] = std::bit_cast<float>(std::uint32_t(_m._embedding.Bf16[row + j]) << 16);
            } else {
                std::copy_n(_m._embedding.F32 + row, d, x);
            }
        }
        for (int l = 0; l < _c.Layers; ++l) {
            // Stopping here may leave new rows in the caches of earlier layers. They lie past
            // _position, which has not moved, so they do not count as context and a later Step
            // would overwrite them.
            if (stop()) return false;
            const Layer& layer = _m._layers[l];
            float* kCache = _k[l].data();
            float* vCache = _v[l].data();
            // Attention: this step's keys and values extend the cache, rotated to their positions.
            RmsNorm(_x.data(), n, d, layer.InputNorm, _c.RmsEps, _h.data());
            Project(_h.data(), n, d, layer.QW, layer.QB, qWidth, _q.data());
            // The new keys and values go right behind the start rows already cached. With 256
            // tokens cached, a one-token step writes row 256 and leaves the earlier rows alone.
            Project(_h.data(), n, d, layer.KW, layer.KB, kvWidth, kCache + std::size_t(start) * kvWidth);
            Project(_h.data(), n, d, layer.VW, layer.VB, kvWidth, vCache + std::size_t(start) * kvWidth);
            Rotary(_q.data(), n, _c.Heads, hd, start, _m._inverseFrequencies.data());
            // Only the new rows are rotated. Cached keys were rotated to their own positions when
            // they were written, and turning them again would shift them. Values carry no position
            // and are not rotated.
            Rotary(kCache + std::size_t(start) * kvWidth, n, _c.KvHeads, hd, start, _m._inverseFrequencies.data());
            // The new queries score against all start + n cached rows, which is how a single token
            // sees the whole conversation without running it again.
            GroupedAttention(_q.data(), n, kCache, vCache, start + n, kvWidth, _c.Heads, _c.KvHeads, hd, start, _a.data(),
                             _scores.data());
            ProjectAdd(_a.data(), n, qWidth, layer.OW, nullptr, d, _x.data());
            if (stop()) return false;
            // SwiGLU feed-forward: down(silu(gate · x) ⊙ up · x).
            RmsNorm(_x.data(), n, d, layer.PostNorm, _c.RmsEps, _h.data());
            Project(_h.data(), n, d, layer.GateW, nullptr, ffn, _gate.data());
            Project(_h.data(), n, d, layer.UpW, nullptr, ffn, _up.data());
            Silu(_gate.data(), _gate.size());
            // _gate serves as both input and result, so SiLU has to be applied before this product
            // and not after it.
            for (std::size_t j = 0; j < _gate.size(); ++j) _gate[j] *= _up[j];
            ProjectAdd(_gate.data(), n, ffn, layer.DownW, nullptr, d, _x.data());
        }
        // Moves only after the last layer, so that every layer's cache holds the same number of
        // valid rows whenever Step returns true.
        _position += n;
        // Only the last position's logits are ever read.
        float* last = _x.data() + std::size_t(n - 1) * d;
        // The normalized row lands at the start of _h, not at row n - 1, and the output projection
        // below reads it from there as a single row.
        RmsNorm(last, 1, d, _m._finalNorm, _c.RmsEps, _h.data());
        logits.resize(_c.Vocab);
        Project(_h.data(), 1, d, _m._lmHead, nullptr, _c.Vocab, logits.data());
        return true;
    }

private:
    const ChatModel& _m;
    const ChatConfig& _c;
    int _capacity;
    int _position = 0;
    std::vector<std::vector<float>> _k, _v; // kv_k[layer], kv_v[layer]: [capacity, KvHeads · HeadDim]
    std::vector<float> _x, _h, _q, _a, _gate, _up, _scores;
};

ChatModel::~ChatModel() = default;

// Returns null on failure and puts the reason in error, which may itself be null. The cheap checks
// on the JSON files come first, so an unsupported model is refused before its weights are opened.
std::unique_ptr<ChatModel> ChatModel::Load(const std::filesystem::path& folder, std::string* error) {
    std::string why;
    auto fail = [&](std::string reason) -> std::unique_ptr<ChatModel> {
        if (error) *error = std::move(reason);
        return nullptr;
    };
    auto readConfig = ReadJson(folder / "config.json");
    if (!readConfig) return fail(readConfig.error().text);
    const nlohmann::json& config = *readConfig;
    auto model = std::unique_ptr<ChatModel>(new ChatModel);
    model->_name = NameOf(folder);
    auto& c = model->_config;
    c.ModelType = config.value("model_type", "");
    if (c.ModelType != "llama" && c.ModelType != "qwen2") {
        return fail("config.json: model_type \"" + c.ModelType + "\" is not a Llama or Qwen2 model");
    }
    c.Hidden = IntOf(config, "hidden_size", 0);
    c.Layers = IntOf(config, "num_hidden_layers", 0);
    c.Heads = IntOf(config, "num_attention_heads", 0);
    // Without this key each query head has its own key-value head, which is ordinary multi-head
    // attention.
    c.KvHeads = IntOf(config, "num_key_value_heads", c.Heads);
    // Without head_dim the width is split evenly: 576 over 9 heads gives 64. The test on Heads
    // avoids a division by zero before the sizes are checked below.
    c.HeadDim = IntOf(config, "head_dim", c.Heads > 0 ? c.Hidden / c.Heads : 0);
    c.Intermediate = IntOf(config, "intermediate_size", 0);
    c.Vocab = IntOf(config, "vocab_size", 0);
    c.MaxPositions = IntOf(config, "max_position_embeddings", 0);
    c.RmsEps = static_cast<float>(NumberOf(config, "rms_norm_eps", 1e-6));
    c.RopeTheta = NumberOf(config, "rope_theta", 10000);
    c.TiedEmbeddings = config.value("tie_word_embeddings", false);
    // HeadDim must be even because rotary positions turn the values in pairs. Heads must be a
    // multiple of KvHeads because each key-value head serves an equal group of query heads: 9 and
    // 3 make groups of three, while 9 and 4 are refused.
    if (c.Hidden <= 0 || c.Layers <= 0 || c.Heads <= 0 || c.KvHeads <= 0 || c.HeadDim <= 0 || c.HeadDim % 2 != 0 ||
        c.Heads % c.KvHeads != 0 || c.Intermediate <= 0 || c.Vocab <= 0 || c.MaxPositions <= 0 || c.RopeTheta <= 0) {
        return fail("config.json: sizes missing or inconsistent");
    }
    if (config.value("hidden_act", "silu") != "silu") return fail("config.json: hidden_act other than silu is not supported");
    // Scaled rotary positions (Llama 3's, YaRN) change every angle; none of the supported
    // checkpoints uses them, and a silent mismatch would read as a poor model.
    if (auto scaling = config.find("rope_scaling"); scaling != config.end() && !scaling->is_null()) {
        return fail("config.json: rope_scaling is not supported");
    }

    auto tokenizer = BpeTokenizer::Load(folder / "tokenizer.json");
    if (!tokenizer) return fail(tokenizer.error().text);
    model->_tokenizer = *std::move(tokenizer);
    // A vocabulary that can only decode is not enough here, since every prompt has to be encoded
    // first.
    if (!model->_tokenizer->CanEncode()) return fail(model->_tokenizer->EncodeError());
    const auto& tok = *model->_tokenizer;

    // The chat format: ChatML, named by the tokenizer's special tokens and the template.
    auto readTokenizerConfig = ReadJson(folder / "tokenizer_config.json");
    if (!readTokenizerConfig) return fail(readTokenizerConfig.error().text);
    const nlohmann::json& tokenizerConfig = *readTokenizerConfig;
    std::string tmpl;
    if (auto t = tokenizerConfig.find("chat_template"); t != tokenizerConfig.end() && t->is_string()) tmpl = t->get<std::string>();
    // Token ids are not negative, so -1 marks a missing token, and the check below refuses the
    // model when either one is absent.
    model->_imStart = tok.Id("<|im_start|>").value_or(-1);
    model->_imEnd = tok.Id("<|im_end|>").value_or(-1);
    if (tmpl.find("<|im_start|>") == std::string::npos || model->_imStart < 0 || model->_imEnd < 0) {
        return fail("tokenizer_config.json: the chat format is not ChatML (<|im_start|>), the only one supported");
    }
    model->_defaultSystem = DefaultSystemOf(tmpl);

    // The end of an answer: the generation config's end tokens, and ChatML's end of message.
    model->_stopIds.push_back(model->_imEnd);
    // This file is optional: if it cannot be read, ChatML's end of message remains the only stop
    // token. eos_token_id may be one id or a list, and an id listed twice does no harm because the
    // ids are only searched.
    if (auto generation = ReadJson(folder / "generation_config.json")) {
        if (auto eos = generation->find("eos_token_id"); eos != generation->end()) {
            if (eos->is_number_integer()) model->_stopIds.push_back(eos->get<int>());
            if (eos->is_array()) {
                for (auto& id : *eos) {
                    if (id.is_number_integer()) model->_stopIds.push_back(id.get<int>());
                }
            }
        }
    }

    auto weights = SafetensorsFile::Open(folder / "model.safetensors");
    if (!weights) return fail(weights.error().text);
    model->_weights = *std::move(weights);
    if (!model->Bind(&why)) return fail("model.safetensors: " + why);
    model->_inverseFrequencies = RotaryFrequencies(c.HeadDim, c.RopeTheta);
    return model;
}

// Finds a tensor as 32-bit floats, or returns null. Only the first problem is kept in error, so
// the message names the tensor that failed first. optional excuses a tensor that is absent, but
// not one that is present with the wrong shape.
const float* ChatModel::Weight(const std::string& name, std::vector<std::int64_t> shape, std::string* error, bool optional) {
    const TensorView* view = _weights->Find(name);
    if (!view) {
        if (!optional && error->empty()) *error = "tensor " + name + " missing";
        return nullptr;
    }
    if (view->Shape != shape) {
        if (error->empty()) *error = "tensor " + name + " has an unexpected shape";
        return nullptr;
    }
    // Aligned F32 data is used in place, so the pointer is valid only while _weights is. Other
    // types and misaligned data are converted below into a buffer that _converted keeps for the
    // model.
    if (view->Type == DType::F32 && reinterpret_cast<std::uintptr_t>(view->Data) % alignof(float) == 0) {
        return reinterpret_cast<const float*>(view->Data);
    }
    _converted.push_back(view->ToFloat());
    return _converted.back().data();
}

// Keeps aligned BF16 matrices in their stored form, at half the memory of floats. Everything else
// goes through Weight, which also reports a missing tensor or a wrong shape; the Matrix then has
// both pointers null.
ChatModel::Matrix ChatModel::MatrixOf(const std::string& name, std::vector<std::int64_t> shape, std::string* error,
                                      bool optional) {
    const TensorView* view = _weights->Find(name);
    if (view && view->Shape == shape && view->Type == DType::BF16 &&
        reinterpret_cast<std::uintptr_t>(view->Data) % alignof(std::uint16_t) == 0) {
        return Matrix{nullptr, reinterpret_cast<const std::uint16_t*>(view->Data)};
    }
    return Matrix{Weight(name, std::move(shape), error, optional), nullptr};
}

// Looks up all tensors before it reports, carrying the first error in why. A layer with null
// pointers may be stored along the way, but the false result makes Load discard the model.
bool ChatModel::Bind(std::string* error) {
    const auto& c = _config;
    const std::int64_t d = c.Hidden, q = std::int64_t(c.Heads) * c.HeadDim, kv = std::int64_t(c.KvHeads) * c.HeadDim;
    const std::int64_t ffn = c.Intermediate;
    std::string why;
    _embedding = MatrixOf("model.embed_tokens.weight", {c.Vocab, d}, &why);
    for (int l = 0; l < c.Layers; ++l) {
        const std::string p = "model.layers." + std::to_string(l);
        Layer layer;
        layer.InputNorm = Weight(p + ".input_layernorm.weight", {d}, &why);
        layer.PostNorm = Weight(p + ".post_attention_layernorm.weight", {d}, &why);
        layer.QW = MatrixOf(p + ".self_attn.q_proj.weight", {q, d}, &why);
        layer.KW = MatrixOf(p + ".self_attn.k_proj.weight", {kv, d}, &why);
        layer.VW = MatrixOf(p + ".self_attn.v_proj.weight", {kv, d}, &why);
        // Qwen2 has biases on the query, key and value projections; Llama's attention_bias
        // checkpoints too.
        layer.QB = Weight(p + ".self_attn.q_proj.bias", {q}, &why, true);
        layer.KB = Weight(p + ".self_attn.k_proj.bias", {kv}, &why, true);
        layer.VB = Weight(p + ".self_attn.v_proj.bias", {kv}, &why, true);
        layer.OW = MatrixOf(p + ".self_attn.o_proj.weight", {d, q}, &why);
        layer.GateW = MatrixOf(p + ".mlp.gate_proj.weight", {ffn, d}, &why);
        layer.UpW = MatrixOf(p + ".mlp.up_proj.weight", {ffn, d}, &why);
        layer.DownW = MatrixOf(p + ".mlp.down_proj.weight", {d, ffn}, &why);
        _layers.push_back(layer);
    }
    _finalNorm = Weight("model.norm.weight", {d}, &why);
    _lmHead = c.TiedEmbeddings ? _embedding : MatrixOf("lm_head.weight", {c.Vocab, d}, &why, true);
    // An absent lm_head leaves why empty and falls back to the embedding, even when the
    // configuration does not say they are tied. One with a wrong shape has set why and is refused
    // instead.
    if (!_lmHead && why.empty()) _lmHead = _embedding; // checkpoints that leave the tied copy out
    if (!why.empty()) {
        *error = why;
        return false;
    }
    return true;
}

// Lays the conversation out as ids. Without a default system text, a single user message "Hi"
// becomes im_start, "user\nHi", im_end, "\n", im_start, "assistant\n"; the last message is left
// open so that the model continues it as the answer.
std::vector<int> ChatModel::PromptIds(const std::vector<ChatMessage>& messages) const {
    std::vector<int> ids;
    auto message = [&](const std::string& role, const std::string& content) {
        ids.push_back(_imStart);
        // Because special tokens in the text are read as plain characters, the markers around a
        // message must be pushed as ids and cannot be part of the encoded string.
        auto text = _tokenizer->Encode(role + "\n" + content, false);
        ids.insert(ids.end(), text.begin(), text.end());
        ids.push_back(_imEnd);
        auto newline = _tokenizer->Encode("\n", false);
        ids.insert(ids.end(), newline.begin(), newline.end());
    };
    if (!_defaultSystem.empty() && (messages.empty() || messages.front().Role != "system")) message("system", _defaultSystem);
    for (const auto& m : messages) message(m.Role, m.Content);
    ids.push_back(_imStart);
    auto opener = _tokenizer->Encode("assistant\n", false);
    ids.insert(ids.end(), opener.begin(), opener.end());
    return ids;
}

ChatResult ChatModel::Generate(const std::vector<ChatMessage>& messages, const ChatOptions& options,
                               const std::function<void(const std::string&)>& onText) const {
    return GenerateFromIds(PromptIds(messages), options, onText);
}

// Failures are told through the result: Error for a prompt that cannot run, FinishReason for how
// the answer ended. A cancel or timeout during the answer keeps the tokens produced so far, while
// one during the prompt pass returns no text.
ChatResult ChatModel::GenerateFromIds(const std::vector<int>& prompt, const ChatOptions& options,
                                      const std::function<void(const std::string&)>& onText) const {
    ChatResult result;
    const auto began = Clock::now();
    const int promptLength = static_cast<int>(prompt.size());
    result.PromptTokens = promptLength;
    // A prompt that fills the context exactly is refused too, as it would leave no position for an
    // answer.
    if (promptLength == 0 || promptLength >= _config.MaxPositions) {
        result.FinishReason = "length";
        result.Error = "the prompt has " + std::to_string(promptLength) + " tokens; the model's context holds " +
                       std::to_string(_config.MaxPositions) + " with the answer";
        return result;
    }
    // Step uses each id as a row number in the embedding without checking it, so the range has to
    // be established here.
    for (int id : prompt) {
        if (id < 0 || id >= _config.Vocab) {
            result.FinishReason = "stop";
            result.Error = "the prompt has a token outside the vocabulary";
            return result;
        }
    }
    const int maxTokens = std::max(0, options.MaxTokens);
    const int capacity = std::min(_config.MaxPositions, promptLength + maxTokens);
    Session session(*this, capacity);
    auto cancelled = [&] { return options.Cancel && options.Cancel->load(); };
    auto late = [&] { return options.Deadline && Clock::now() > *options.Deadline; };
    // Seen between layers: a long prompt pass stops within a layer's time.
    const std::function<bool()> stop = [&] { return cancelled() || late(); };
    // When both conditions hold, the cancel is the reason reported.
    auto stopReason = [&] { return cancelled() ? "cancelled" : "timeout"; };

    // The prompt pass, a chunk at a time.
    std::vector<float> logits;
    // Each chunk overwrites logits, so after the loop they belong to the prompt's last token and
    // the first answer token can be chosen without another pass. A prompt of 600 tokens runs as
    // 256, 256 and 88.
    for (int at = 0; at < promptLength; at += PromptChunk) {
        int n = std::min(PromptChunk, promptLength - at);
        if (stop() || !session.Step(prompt.data() + at, n, logits, stop)) {
            result.FinishReason = stopReason();
            return result;
        }
    }
    const auto prompted = Clock::now();
    result.PromptSeconds = std::chrono::duration<double>(prompted - began).count();

    std::mt19937 random(options.Seed);
    std::vector<std::pair<float, int>> ranked;
    std::string bytes;           // the answer's bytes so far
    std::size_t emitted = 0;     // of which onText has had this many
    result.FinishReason = "length";
    while (static_cast<int>(result.Tokens.size()) < maxTokens) {
        int token;
        // Zero or negative temperature takes the likeliest token, the lowest id on a tie, and also
        // keeps the division below from meeting zero.
        if (options.Temperature <= 0) {
            token = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        } else {
            // Temperature, then the smallest set of likeliest tokens whose probability
            // reaches top_p.
            const float inv = 1.0f / options.Temperature;
            const float max = *std::max_element(logits.begin(), logits.end());
            ranked.resize(logits.size());
            double sum = 0;
            for (std::size_t i = 0; i < logits.size(); ++i) {
                // Subtracting the maximum makes the largest weight 1 and keeps exp from
                // overflowing. The weights are not normalized; sum takes that role below. Logits 2
                // and 1 at temperature 0.5 give 1 and about 0.135.
                float p = std::exp((logits[i] - max) * inv);
                ranked[i] = {p, static_cast<int>(i)};
                sum += p;
            }
            // The likeliest first, sorted only as far as top_p reaches: a whole sort of the
            // vocabulary each token held SmolLM2-135M's sampling at 55 tokens/s, 69 without.
            const double topP = std::clamp(double(options.TopP), 0.0, 1.0);
            std::size_t keep = ranked.size();
            double mass = sum;
            if (topP < 1) {
                auto more = [](auto& a, auto& b) { return a.first > b.first; };
                // Sorts the top 64, then 256, then 1024 and so on, until the sorted part holds
                // enough mass or is the whole vocabulary. For weights 1, 0.5, 0.3 and 0.2 with
                // top_p 0.7, the target is 1.4 of 2.0, so two tokens are kept with mass 1.5. The
                // keep == 0 test retains one token even when top_p is 0.
                for (std::size_t sorted = std::min<std::size_t>(64, ranked.size());; sorted = std::min(ranked.size(), sorted * 4)) {
                    std::partial_sort(ranked.begin(), ranked.begin() + sorted, ranked.end(), more);
                    keep = 0;
                    mass = 0;
                    while (keep < sorted && (keep == 0 || mass < topP * sum)) mass += ranked[keep++].first;
                    if (mass >= topP * sum || sorted == ranked.size()) break;
                }
            }
            // Drawing up to mass instead of 1 renormalizes over the kept tokens. With weights 1
            // and 0.5, a pick of 1.2 passes the first and lands on the second. With top_p at 1
            // nothing was sorted, which is fine because the draw does not depend on order.
            std::uniform_real_distribution<double> uniform(0.0, mass);
            double pick = uniform(random), run = 0;
            // The last kept token is the fallback for a pick that rounding leaves at or above the
            // final running sum.
            token = ranked[keep - 1].second;
            for (std::size_t i = 0; i < keep; ++i) {
                run += ranked[i].first;
                if (pick < run) {
                    token = ranked[i].second;
                    break;
                }
            }
        }
        // Tested before the token is stored, so the end marker appears neither in Tokens nor in
        // the text.
        if (std::find(_stopIds.begin(), _stopIds.end(), token) != _stopIds.end()) {
            result.FinishReason = "stop";
            break;
        }
        result.Tokens.push_back(token);
        // Raw bytes are collected because a character may be split over two tokens; replacing
        // partial characters token by token would ruin both halves.
        bytes += _tokenizer->DecodeBytes({token});
        if (onText) {
            std::size_t whole = WholeCharacters(bytes);
            if (whole > emitted) {
                onText(SanitizeUtf8(bytes.substr(emitted, whole - emitted)));
                emitted = whole;
            }
        }
        // The newest token has been chosen but not run, so it needs no cache row yet. With a
        // context of 4096 and a prompt of 4090, the seventh token is chosen at position 4096 and
        // ends the answer here.
        if (session.Position() >= capacity) break; // "length": the context or MaxTokens is full
        if (cancelled()) {
            result.FinishReason = "cancelled";
            break;
        }
        if (late()) {
            result.FinishReason = "timeout";
            break;
        }
        // Leaves before a pass whose logits nobody would read, which spares one Step on answers
        // that reach MaxTokens.
        if (static_cast<int>(result.Tokens.size()) >= maxTokens) break;
        if (!session.Step(&token, 1, logits, stop)) {
            result.FinishReason = stopReason();
            break;
        }
    }
    // Bytes still held back belong to a character that never got completed, so they go out now as
    // U+FFFD and the streamed pieces cover the same bytes as Text.
    if (onText && emitted < bytes.size()) onText(SanitizeUtf8(bytes.substr(emitted)));
    result.Text = SanitizeUtf8(bytes);
    result.CompletionTokens = static_cast<int>(result.Tokens.size());
    result.GenerateSeconds = std::chrono::duration<double>(Clock::now() - prompted).count();
    return result;
}

} // namespace parlivo::platform::neural

/*
 * Runs T5 encoder-decoder translation on the CPU. Load reads the sizes, the task prefixes, the
 * SentencePiece model and the weights, and Bind resolves the weight pointers that the rest relies
 * on. Translate then turns prefix and text into ids, encodes them once, and lets the beam search
 * drive a Decoder one token at a time before joining the ids back into text. Position enters
 * through a learned bias on the attention scores, not through the embeddings. The model is not
 * changed by translating; the state of a run lives in its Decoder.
 */
#include "platform/neural/T5Model.h"

#include <algorithm>
#include <cmath>

#include <cblas.h>
#include <nlohmann/json.hpp>

#include "platform/neural/BeamSearch.h"
#include "platform/neural/Kernels.h"

namespace parlivo::platform::neural {
namespace {

using Clock = std::chrono::steady_clock;

// The bucket of a relative position (key − query): exact buckets for small distances,
// logarithmic ones up to maxDistance; a bidirectional model spends half the buckets on
// keys after the query. The arithmetic is float32, as the buckets were made in training.
int RelativeBucket(int relative, bool bidirectional, int buckets, int maxDistance) {
    // With 32 buckets and distance 128, a bidirectional model has 16 per side, 8 of them exact.
    // Key 3 before the query gives bucket 3, key 3 after it gives 16 + 3 = 19.
    int bucket = 0;
    if (bidirectional) {
        buckets /= 2;
        if (relative > 0) bucket += buckets;
        relative = std::abs(relative);
    } else {
        // In one direction, keys after the query all fall to distance 0.
        relative = -std::min(relative, 0);
    }
    const int exact = buckets / 2;
    if (relative < exact) return bucket + relative;
    // Continuing the example, 20 before the query gives log(20/8) / log(128/8) * 8 = 2.6, cut to
    // 2, so bucket 8 + 2 = 10. At distance 128 and beyond the result would be 16 or more, and the
    // clamp below holds it at 15.
    float scaled = std::log(static_cast<float>(relative) / static_cast<float>(exact)) /
                   std::log(static_cast<float>(maxDistance) / static_cast<float>(exact)) *
                   static_cast<float>(buckets - exact);
    int large = exact + static_cast<int>(scaled);
    return bucket + std::min(large, buckets - 1);
}

// Attention without the 1/sqrt(d) scaling and with an additive bias per head [heads, tq,
// tk] (null: none), over k, v rows of stride ld.
void BiasedAttention(const float* q, int tq, int ldq, const float* k, const float* v, int tk, int ld, int heads,
                     int headDim, const float* bias, float* out, int ldo, std::vector<float>& scores) {
    // Holds one head's scores at a time; the caller passes the buffer in so that it is reused
    // between calls.
    scores.resize(std::size_t(tq) * tk);
    for (int h = 0; h < heads; ++h) {
        // Heads lie side by side within a row, so head h starts h * headDim columns in, and the
        // full row stride skips over the others.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, tq, tk, headDim, 1.0f, q + h * headDim, ldq, k + h * headDim,
                    ld, 0.0f, scores.data(), tk);
        if (bias) {
            const float* b = bias + std::size_t(h) * tq * tk;
            for (std::size_t i = 0; i < scores.size(); ++i) scores[i] += b[i];
        }
        // The bias has to be in before the softmax, since it shifts the scores and not the
        // finished weights.
        SoftmaxRows(scores.data(), tq, tk);
        // Writes this head's columns only; after the last head, out holds them joined, ready for
        // the output projection.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, tq, headDim, tk, 1.0f, scores.data(), tk, v + h * headDim, ld,
                    0.0f, out + h * headDim, ldo);
    }
}

// The tanh approximation of GELU that the gated T5 checkpoints were trained with.
void GeluTanh(float* x, std::size_t count) {
    constexpr float c = 0.7978845608028654f; // sqrt(2 / pi)
    for (std::size_t i = 0; i < count; ++i) {
        float v = x[i];
        x[i] = 0.5f * v * (1.0f + std::tanh(c * (v + 0.044715f * v * v * v)));
    }
}

// "translation_en_to_de" → ("en", "de").
std::optional<std::pair<std::string, std::string>> TaskDirection(const std::string& task) {
    constexpr std::string_view head = "translation_";
    if (!task.starts_with(head)) return std::nullopt;
    auto rest = task.substr(head.size());
    auto to = rest.find("_to_");
    // Both sides must be non-empty: "translation_en_to_" leaves nothing after the separator and is
    // rejected.
    if (to == std::string::npos || to == 0 || to + 4 >= rest.size()) return std::nullopt;
    return std::make_pair(rest.substr(0, to), rest.substr(to + 4));
}

} // namespace

T5Model::~T5Model() = default;

Result<std::unique_ptr<T5Model>> T5Model::Load(const std::filesystem::path& folder) {
    auto fail = [](std::string why) { return Error{ErrorKind::Invalid, std::move(why)}; };
    auto configs = ReadGenerationConfigs(folder);
    if (!configs) return configs.error();
    const nlohmann::json& config = configs->Config;
    std::unique_ptr<T5Model> m(new T5Model);
    // The sizes without a usable default fall back to 0, so a key missing from config.json is
    // caught by the range check below.
    m->_d = IntOf(config, "d_model", 0);
    m->_kv = IntOf(config, "d_kv", 0);
    m->_ff = IntOf(config, "d_ff", 0);
    m->_heads = IntOf(config, "num_heads", 0);
    m->_encoderLayers = IntOf(config, "num_layers", 0);
    m->_decoderLayers = IntOf(config, "num_decoder_layers", m->_encoderLayers);
    m->_vocab = IntOf(config, "vocab_size", 0);
    m->_buckets = IntOf(config, "relative_attention_num_buckets", 32);
    m->_maxDistance = IntOf(config, "relative_attention_max_distance", 128);
    m->_eps = FloatOf(config, "layer_norm_epsilon", 1e-6f);
    m->_tied = config.value("tie_word_embeddings", true);
    m->_pad = IntOf(config, "pad_token_id", 0);
    m->_eos = IntOf(config, "eos_token_id", 1);
    m->_decoderStart = configs->Setting("decoder_start_token_id", m->_pad);
    const std::string ff = config.value("feed_forward_proj", "relu");
    // The gated form has two input projections in place of one, which changes both the tensors
    // Bind asks for and the path through FeedForward.
    if (ff == "gated-gelu") m->_gated = true;
    else if (ff != "relu") return fail("config.json: feed-forward " + ff + " is not supported");
    // At least 4 buckets leaves one exact bucket after RelativeBucket has halved the number twice,
    // so it does not divide by zero. The end and start ids must lie within the vocabulary, as the
    // start token indexes the embedding table.
    if (m->_d <= 0 || m->_d > 8192 || m->_kv <= 0 || m->_heads <= 0 || m->_ff <= 0 || m->_encoderLayers <= 0 ||
        m->_decoderLayers <= 0 || m->_vocab <= 0 || m->_buckets < 4 || m->_maxDistance <= m->_buckets / 4 ||
        m->_eos < 0 || m->_eos >= m->_vocab || m->_decoderStart < 0 || m->_decoderStart >= m->_vocab) {
        return fail("config.json: sizes out of range");
    }
    if (auto tasks = config.find("task_specific_params"); tasks != config.end() && tasks->is_object()) {
        for (auto& [task, params] : tasks->items()) {
            auto direction = TaskDirection(task);
            // Other tasks, such as summarization, are passed over.
            if (!direction || !params.is_object()) continue;
            // The pairs recorded here are the ones the model claims to translate; see PrefixFor.
            m->_prefixes[*direction] = params.value("prefix", "");
            if (params.contains("max_length") && params["max_length"].is_number_integer()) {
                // There is one limit for the whole model, so a later task's max_length replaces an
                // earlier one.
                m->_maxLength = params["max_length"].get<int>();
            }
        }
    }
    auto spm = SentencePiece::Load(folder / "spiece.model");
    if (!spm) return spm.error();
    m->_spm = *std::move(spm);
    // -1 matches no token id, so the filter in Translate then has no unknown piece to drop.
    m->_unk = m->_spm->IdOf("<unk>").value_or(-1);
    auto weights = Checkpoint::OpenFolder(folder);
    if (!weights) return weights.error();
    m->_weights = *std::move(weights);
    // Comes last because it needs the open checkpoint as well as the sizes that give the expected
    // shapes.
    if (std::string why; !m->Bind(&why)) return fail("weights: " + why);
    return m;
}

bool T5Model::Bind(std::string* error) {
    // The attention width is heads * d_kv and need not equal d_model, so the projections go from d
    // to inner and back. 8 heads of 64 make an inner width of 512.
    const std::int64_t d = _d, inner = std::int64_t(_heads) * _kv, ff = _ff;
    // Shared by the lookups below and tested once at the end, so the pointers may be used only if
    // Bind returns true.
    std::string why;
    auto& w = *_weights;
    const std::vector<std::string> none{""};
    auto attention = [&](const std::string& p) {
        return Attention{w.Weight(p + ".q.weight", {inner, d}, &why, none), w.Weight(p + ".k.weight", {inner, d}, &why, none),
                         w.Weight(p + ".v.weight", {inner, d}, &why, none), w.Weight(p + ".o.weight", {d, inner}, &why, none)};
    };
    auto norm = [&](const std::string& p) { return w.Weight(p + ".layer_norm.weight", {d}, &why, none); };
    auto feedForward = [&](Layer& l, const std::string& p) {
        l.FfnNorm = norm(p);
        if (_gated) {
            l.Wi = w.Weight(p + ".DenseReluDense.wi_0.weight", {ff, d}, &why, none);
            l.Wi1 = w.Weight(p + ".DenseReluDense.wi_1.weight", {ff, d}, &why, none);
        } else {
            l.Wi = w.Weight(p + ".DenseReluDense.wi.weight", {ff, d}, &why, none);
        }
        l.Wo = w.Weight(p + ".DenseReluDense.wo.weight", {d, ff}, &why, none);
    };
    _embed = w.Weight("shared.weight", {_vocab, d}, &why, none);
    // Without an output matrix of its own, the model reuses the embedding table, which has the
    // same [vocab, d] shape.
    _lmHead = _tied || !w.Has("lm_head.weight") ? _embed : w.Weight("lm_head.weight", {_vocab, d}, &why, none);
    const std::int64_t buckets = _buckets, heads = _heads;
    // Only block 0 carries a bias table, one row per bucket and one column per head; all layers of
    // that stack share it.
    _encoderBias = w.Weight("encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight", {buckets, heads}, &why, none);
    _decoderBias = w.Weight("decoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight", {buckets, heads}, &why, none);
    for (int i = 0; i < _encoderLayers; ++i) {
        const std::string p = "encoder.block." + std::to_string(i) + ".layer.";
        Layer l;
        l.SelfNorm = norm(p + "0");
        l.Self = attention(p + "0.SelfAttention");
        feedForward(l, p + "1");
        _encoder.push_back(l);
    }
    // Decoder blocks put cross-attention at sublayer 1, which moves the feed-forward part from 1
    // to 2.
    for (int i = 0; i < _decoderLayers; ++i) {
        const std::string p = "decoder.block." + std::to_string(i) + ".layer.";
        Layer l;
        l.SelfNorm = norm(p + "0");
        l.Self = attention(p + "0.SelfAttention");
        l.CrossNorm = norm(p + "1");
        l.Cross = attention(p + "1.EncDecAttention");
        feedForward(l, p + "2");
        _decoder.push_back(l);
    }
    _encoderNorm = w.Weight("encoder.final_layer_norm.weight", {d}, &why, none);
    _decoderNorm = w.Weight("decoder.final_layer_norm.weight", {d}, &why, none);
    if (!why.empty()) {
        *error = why;
        return false;
    }
    return true;
}

void T5Model::PositionBias(const float* table, bool bidirectional, int queries, int first, int keys,
                           std::vector<float>& out) const {
    // Laid out as [heads, queries, keys], the order in which BiasedAttention steps through it.
    out.resize(std::size_t(_heads) * queries * keys);
    for (int i = 0; i < queries; ++i) {
        for (int j = 0; j < keys; ++j) {
            // first is the position of the first query, while keys count from 0. A decoder step at
            // position 5 asks for one query and 6 keys, giving relative positions -5 to 0.
            int bucket = RelativeBucket(j - (first + i), bidirectional, _buckets, _maxDistance);
            for (int h = 0; h < _heads; ++h) {
                // The table is stored by bucket, then head: bucket 5 and head 2 of 8 read entry
                // 42.
                out[(std::size_t(h) * queries + i) * keys + j] = table[std::size_t(bucket) * _heads + h];
            }
        }
    }
}

// Takes the normalised rows in `in` and adds its result to x, so x must still hold the values from
// before the norm.
void T5Model::FeedForward(const Layer& l, const float* in, int rows, float* x) const {
    std::vector<float> h(std::size_t(rows) * _ff);
    Linear(in, rows, _d, l.Wi, nullptr, _ff, h.data());
    if (_gated) {
        std::vector<float> gate(h.size());
        Linear(in, rows, _d, l.Wi1, nullptr, _ff, gate.data());
        GeluTanh(h.data(), h.size());
        // Only the first projection goes through GELU; the second stays linear and scales it
        // element by element.
        for (std::size_t i = 0; i < h.size(); ++i) h[i] *= gate[i];
    } else {
        Relu(h.data(), h.size());
    }
    LinearAdd(h.data(), rows, _ff, l.Wo, nullptr, _d, x);
}

std::vector<float> T5Model::Encode(const std::vector<int>& tokens, const std::atomic<bool>* cancel) const {
    const int t = static_cast<int>(tokens.size()), d = _d, inner = _heads * _kv;
    std::vector<float> x(std::size_t(t) * d);
    // The embeddings go in unscaled and without position vectors.
    for (int i = 0; i < t; ++i) std::copy_n(_embed + std::size_t(tokens[i]) * d, d, x.begin() + std::size_t(i) * d);
    std::vector<float> bias, scores;
    // Depends on the length alone, so it is computed once and serves all the layers.
    PositionBias(_encoderBias, true, t, 0, t, bias);
    std::vector<float> n(x.size()), q(std::size_t(t) * inner), k(q.size()), v(q.size()), a(q.size());
    for (auto& l : _encoder) {
        // Cancelling is noticed between layers. The empty result is the signal: a real one is not
        // empty, because SourceTokens appends an end token.
        if (cancel && cancel->load()) return {};
        // Each block normalises into n and adds its output to the untouched x, so the residual
        // path itself is not normalised until after the last layer.
        RmsNorm(x.data(), t, d, l.SelfNorm, _eps, n.data());
        Linear(n.data(), t, d, l.Self.Q, nullptr, inner, q.data());
        Linear(n.data(), t, d, l.Self.K, nullptr, inner, k.data());
        Linear(n.data(), t, d, l.Self.V, nullptr, inner, v.data());
        BiasedAttention(q.data(), t, inner, k.data(), v.data(), t, inner, _heads, _kv, bias.data(), a.data(), inner, scores);
        LinearAdd(a.data(), t, inner, l.Self.O, nullptr, d, x.data());
        RmsNorm(x.data(), t, d, l.FfnNorm, _eps, n.data());
        FeedForward(l, n.data(), t, x.data());
    }
    RmsNorm(x.data(), t, d, _encoderNorm, _eps, x.data());
    return x;
}

// Decodes one token per hypothesis at each Step. Keys and values of the source are projected once,
// in the constructor, and shared by all rows, since the hypotheses translate the same source.
// Those of the target are cached per row and grow by one entry a step. Steps must come in order,
// because the position is counted here and not passed in.
class T5Model::Decoder final : public StepDecoder {
public:
    Decoder(const T5Model& m, const std::vector<float>& encoded, int sourceLength)
        : _m(m), _source(sourceLength), _layers(m._decoder.size()) {
        const int d = m._d, inner = m._heads * m._kv;
        for (std::size_t i = 0; i < _layers.size(); ++i) {
            auto& l = m._decoder[i];
            _layers[i].crossK.resize(std::size_t(sourceLength) * inner);
            _layers[i].crossV.resize(std::size_t(sourceLength) * inner);
            Linear(encoded.data(), sourceLength, d, l.Cross.K, nullptr, inner, _layers[i].crossK.data());
            Linear(encoded.data(), sourceLength, d, l.Cross.V, nullptr, inner, _layers[i].crossV.data());
        }
    }

    int Vocab() const override { return _m._vocab; }

    void Step(const std::vector<int>& tokens, const std::vector<int>& parents, std::vector<float>& logits) override {
        const int rows = static_cast<int>(tokens.size()), d = _m._d, inner = _m._heads * _m._kv;
        // Must come before any Append: a row may continue a different hypothesis than it held in
        // the last step, and its cached keys and values have to be that parent's.
        for (auto& layer : _layers) layer.self.Follow(parents);
        std::vector<float> x(std::size_t(rows) * d);
        for (int r = 0; r < rows; ++r) std::copy_n(_m._embed + std::size_t(tokens[r]) * d, d, x.begin() + std::size_t(r) * d);
        // The cache will include the current token, so the third step, at position 2, attends over
        // 3 keys.
        const int length = _position + 1;
        std::vector<float> bias, scores;
        // Hypotheses are all at the same position, so one bias serves every row.
        _m.PositionBias(_m._decoderBias, false, 1, _position, length, bias);
        std::vector<float> n(x.size()), q(std::size_t(rows) * inner), k(q.size()), v(q.size()), a(q.size());
        for (std::size_t i = 0; i < _layers.size(); ++i) {
            auto& l = _m._decoder[i];
            auto& cache = _layers[i];
            RmsNorm(x.data(), rows, d, l.SelfNorm, _m._eps, n.data());
            Linear(n.data(), rows, d, l.Self.Q, nullptr, inner, q.data());
            Linear(n.data(), rows, d, l.Self.K, nullptr, inner, k.data());
            Linear(n.data(), rows, d, l.Self.V, nullptr, inner, v.data());
            for (int r = 0; r < rows; ++r) {
                auto from = std::size_t(r) * inner;
                // Appended before attending, so the token also sees itself. No causal mask is
                // needed, as the cache holds no later tokens.
                cache.self.Append(r, k.data(), v.data(), inner);
                BiasedAttention(q.data() + from, 1, inner, cache.self.K[r].data(), cache.self.V[r].data(), length, inner,
                                _m._heads, _m._kv, bias.data(), a.data() + from, inner, scores);
            }
            LinearAdd(a.data(), rows, inner, l.Self.O, nullptr, d, x.data());
            RmsNorm(x.data(), rows, d, l.CrossNorm, _m._eps, n.data());
            Linear(n.data(), rows, d, l.Cross.Q, nullptr, inner, q.data());
            for (int r = 0; r < rows; ++r) {
                auto from = std::size_t(r) * inner;
                // Cross-attention has no position bias, and the rows read the same source keys and
                // values.
                BiasedAttention(q.data() + from, 1, inner, cache.crossK.data(), cache.crossV.data(), _source, inner,
                                _m._heads, _m._kv, nullptr, a.data() + from, inner, scores);
            }
            LinearAdd(a.data(), rows, inner, l.Cross.O, nullptr, d, x.data());
            RmsNorm(x.data(), rows, d, l.FfnNorm, _m._eps, n.data());
            _m.FeedForward(l, n.data(), rows, x.data());
        }
        RmsNorm(x.data(), rows, d, _m._decoderNorm, _m._eps, x.data());
        // Tied embeddings read the output at the embeddings' scale.
        if (_m._tied) {
            // For d = 512 the factor is about 0.044. It evens out the logits' scale, which beam
            // scores depend on, though the order within a row would be the same without it.
            const float scale = 1.0f / std::sqrt(static_cast<float>(d));
            for (auto& value : x) value *= scale;
        }
        logits.resize(std::size_t(rows) * _m._vocab);
        Linear(x.data(), rows, d, _m._lmHead, nullptr, _m._vocab, logits.data());
        // Advanced only after all layers have used the old value for their bias and length.
        ++_position;
    }

private:
    struct LayerCache {
        HypothesisCache self;
        std::vector<float> crossK, crossV;
    };
    // A reference, so the model must outlive the decoder; the encoded source is needed only during
    // construction.
    const T5Model& _m;
    int _source;
    int _position = 0;
    std::vector<LayerCache> _layers;
};

// Null means the pair is not supported. A supported pair whose prefix is empty still gives a
// pointer, so callers must test the pointer and not the text.
const std::string* T5Model::PrefixFor(const std::string& from, const std::string& to) const {
    auto it = _prefixes.find({LanguageOf(from), LanguageOf(to)});
    return it == _prefixes.end() ? nullptr : &it->second;
}

bool T5Model::Translates(const std::string& from, const std::string& to) const { return PrefixFor(from, to) != nullptr; }

Result<std::vector<int>> T5Model::SourceTokens(const std::string& text, const std::string& from,
                                               const std::string& to) const {
    auto prefix = PrefixFor(from, to);
    if (!prefix) return Error{ErrorKind::Invalid, "the model does not translate from " + from + " to " + to};
    // Prefix and text are split as one string, so the pieces at the join are those of the whole
    // sentence.
    auto tokens = _spm->Ids(*prefix + text);
    // The end token closes the source, which also means the encoder gets at least one token.
    tokens.push_back(_eos);
    return tokens;
}

TranslateResult T5Model::Translate(const std::string& text, const std::string& from, const std::string& to,
                                   const TranslateOptions& options) const {
    TranslateResult result;
    // Blank text gives an empty result with no flag set and without running the model.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return result;
    const auto began = Clock::now();
    auto sourceTokens = SourceTokens(text, from, to);
    // An unsupported pair also ends in an empty result with no error, so callers that need to tell
    // should ask Translates or SourceTokens first.
    if (!sourceTokens) return result;
    const auto& source = *sourceTokens;
    result.InputTokens = static_cast<int>(source.size());
    auto encoded = Encode(source, options.Cancel);
    if (encoded.empty()) {
        result.Cancelled = true;
        return result;
    }
    Decoder decoder(*this, encoded, result.InputTokens);
    SearchOptions search;
    search.Beam = std::max(1, options.Beam);
    // A caller can lower the limit but not raise it: with a model limit of 300, a request for 1000
    // gives 300 and one for 50 gives 50.
    search.MaxTokens = options.MaxTokens > 0 ? std::min(options.MaxTokens, _maxLength)
                                             : DefaultMaxTokens(result.InputTokens, _maxLength);
    search.LengthPenalty = options.LengthPenalty;
    search.StopLoops = options.StopLoops;
    search.EndAtLimit = false; // T5 ends where it ends, or at the limit
    search.End = _eos;
    search.Deadline = options.Deadline;
    search.Cancel = options.Cancel;
    auto found = Search(decoder, _decoderStart, search);
    result.Tokens = found.Tokens;
    result.Cancelled = found.Cancelled;
    result.TimedOut = found.TimedOut;
    result.Looped = found.Looped;
    std::vector<int> textIds;
    for (int id : found.Tokens) {
        // Special tokens (the end, padding, the unknown piece) are not text.
        if (id != _eos && id != _pad && id != _unk && id < _spm->Size()) textIds.push_back(id);
    }
    result.Text = _spm->FromIds(textIds);
    // Covers tokenising, encoding, search and joining; the early returns above leave it unset.
    result.Seconds = std::chrono::duration<double>(Clock::now() - began).count();
    return result;
}

} // namespace parlivo::platform::neural

/*
 * Loads an encoder-decoder translation model from a folder and translates text with it. Load reads
 * the settings, builds the token tables, opens the tokenizers and has Bind look up the weights, so
 * the sizes must be known before the later steps run. Translate turns text into ids, encodes them
 * once, lets the beam search drive a Decoder one token at a time and joins the resulting pieces
 * into text. What changes during a translation lives in that Decoder and in local buffers, not in
 * the model. The family decides how languages are marked and how positions are computed, and it
 * helps decide whether normalisation comes before or after each sublayer.
 */
#include "platform/neural/MarianModel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/neural/BeamSearch.h"
#include "platform/neural/Kernels.h"

namespace parlivo::platform::neural {
namespace {

using Clock = std::chrono::steady_clock;
// Added to the variance, so a row of equal values does not divide by zero.
constexpr float NormEps = 1e-5f;

// The codes a language goes by in target-language tokens, most specific first: opus-mt
// writes ISO 639-3 with a script (>>cmn_Hans<<), M2M100 ISO 639-1 (__zh__).
std::vector<std::string> LanguageCodes(const std::string& locale) {
    // Order matters within each list, because lookups stop at the first code the model has a token
    // for. Traditional Chinese thus tries its own script before the general "zh".
    static const std::map<std::string, std::vector<std::string>> codes{
        {"zh-CN", {"cmn_Hans", "zho_Hans", "zh"}}, {"zh-TW", {"cmn_Hant", "zho_Hant", "zh"}},
        {"zh-HK", {"yue_Hant", "yue", "cmn_Hant", "zh"}}, {"zh", {"cmn_Hans", "zho_Hans", "zh"}},
        {"en", {"eng", "en"}}, {"ja", {"jpn", "ja"}}, {"es", {"spa", "es"}}, {"de", {"deu", "de"}},
        {"fr", {"fra", "fr"}}, {"it", {"ita", "it"}}, {"ru", {"rus", "ru"}}, {"ko", {"kor", "ko"}},
        {"ar", {"ara", "arb", "ar"}}, {"cs", {"ces", "cs"}}, {"nl", {"nld", "nl"}}, {"id", {"ind", "id"}},
        {"pt", {"por", "pt"}}, {"vi", {"vie", "vi"}}, {"th", {"tha", "th"}},
    };
    // The exact locale is tried before its language, so zh-TW keeps its own list rather than the
    // one for zh. A language missing from the table stands for itself.
    if (auto it = codes.find(locale); it != codes.end()) return it->second;
    if (auto it = codes.find(LanguageOf(locale)); it != codes.end()) return it->second;
    return {LanguageOf(locale)};
}

// ">>cmn_Hans<<" → "cmn_Hans"; "__en__" → "en".
std::optional<std::string> LanguageTokenCode(const std::string& piece) {
    // More than four characters are required so that something remains between the markers: ">><<"
    // alone is no language token.
    if (piece.size() > 4 && piece.starts_with(">>") && piece.ends_with("<<")) return piece.substr(2, piece.size() - 4);
    if (piece.size() > 4 && piece.starts_with("__") && piece.ends_with("__")) return piece.substr(2, piece.size() - 4);
    return std::nullopt;
}

} // namespace

MarianModel::~MarianModel() = default;

// Any failing step returns its error and drops the partly filled model, so a caller receives a
// model only after Bind has succeeded.
Result<std::unique_ptr<MarianModel>> MarianModel::Load(const std::filesystem::path& folder, const std::string& family) {
    auto fail = [](std::string why) { return Error{ErrorKind::Invalid, std::move(why)}; };
    auto configs = ReadGenerationConfigs(folder);
    if (!configs) return configs.error();
    const nlohmann::json& config = configs->Config;
    auto readTokenizerConfig = ReadOptionalJson(folder / "tokenizer_config.json");
    if (!readTokenizerConfig) return readTokenizerConfig.error();
    const nlohmann::json& tokenizerConfig = *readTokenizerConfig;

    std::unique_ptr<MarianModel> m(new MarianModel);
    m->_family = family;
    // M2M100 uses pre-norm whatever the config says; other families follow normalize_before.
    m->_preNorm = family == "m2m_100" || config.value("normalize_before", false);
    m->_d = IntOf(config, "d_model", 0);
    m->_encoderLayers = IntOf(config, "encoder_layers", 0);
    m->_decoderLayers = IntOf(config, "decoder_layers", 0);
    m->_encoderHeads = IntOf(config, "encoder_attention_heads", 0);
    m->_decoderHeads = IntOf(config, "decoder_attention_heads", 0);
    m->_encoderFfn = IntOf(config, "encoder_ffn_dim", 0);
    m->_decoderFfn = IntOf(config, "decoder_ffn_dim", 0);
    m->_vocab = IntOf(config, "vocab_size", 0);
    m->_decoderVocab = IntOf(config, "decoder_vocab_size", m->_vocab);
    m->_maxPositions = IntOf(config, "max_position_embeddings", 0);
    // Multiplies token embeddings before the positions are added, in the encoder and the decoder
    // alike. With d_model 512 the factor is about 22.6.
    m->_embedScale = config.value("scale_embedding", false) ? std::sqrt(static_cast<float>(m->_d)) : 1.0f;
    const std::string activation = config.value("activation_function", "swish");
    m->_relu = activation == "relu";
    m->_gelu = activation == "gelu";
    // "swish" and "silu" name the same function, so neither needs a flag: Activate uses Silu when
    // both flags are false.
    if (!m->_relu && !m->_gelu && activation != "swish" && activation != "silu") {
        return fail("config.json: activation " + activation + " is not supported");
    }
    m->_pad = IntOf(config, "pad_token_id", -1);
    m->_eos = IntOf(config, "eos_token_id", -1);
    m->_decoderStart = configs->Setting("decoder_start_token_id", m->_pad);
    m->_maxLength = configs->Setting("max_length", 512);
    m->_defaultBeam = configs->Setting("num_beams", 1);
    // Only the presence of a forced end token is kept; the search is given _eos as its end token.
    m->_forcedEnd = configs->Setting("forced_eos_token_id", -1) >= 0;
    m->_renormalize = configs->Generation.value("renormalize_logits", false);
    const int d = m->_d;
    // Missing sizes were read as 0 and are rejected here. The model width must divide evenly by
    // both head counts because attention works on d / heads floats per head, and the end and start
    // ids must be valid rows of the decoder's vocabulary.
    if (d <= 0 || d > 8192 || m->_encoderLayers <= 0 || m->_decoderLayers <= 0 || m->_encoderHeads <= 0 ||
        m->_decoderHeads <= 0 || d % m->_encoderHeads || d % m->_decoderHeads || m->_vocab <= 0 ||
        m->_decoderVocab <= 0 || m->_maxPositions <= 8 || m->_encoderFfn <= 0 || m->_decoderFfn <= 0 ||
        m->_eos < 0 || m->_eos >= m->_decoderVocab || m->_decoderStart < 0 || m->_decoderStart >= m->_decoderVocab) {
        return fail("config.json: sizes out of range");
    }

    // The vocabulary: vocab.json, and for M2M100 the language tokens added after it.
    auto readVocab = ReadJson(folder / "vocab.json");
    if (!readVocab) return readVocab.error();
    const nlohmann::json& vocab = *readVocab;
    // One table serves source and target ids, so it takes the larger vocabulary. An id that no
    // file names keeps an empty piece.
    m->_pieces.assign(std::max(m->_vocab, m->_decoderVocab), "");
    m->_special.assign(m->_pieces.size(), false);
    // Records a piece in both directions. Ids outside the table are ignored, and a repeated piece
    // takes the later id. Anything shaped like a language token is marked special even when it
    // comes from vocab.json, which keeps it out of the translated text.
    auto add = [&](const std::string& piece, int id, bool special) {
        if (id < 0 || id >= static_cast<int>(m->_pieces.size())) return;
        m->_ids[piece] = id;
        m->_pieces[id] = piece;
        if (special) m->_special[id] = true;
        if (auto code = LanguageTokenCode(piece)) {
            m->_languageTokens[*code] = id;
            m->_special[id] = true;
        }
    };
    for (auto& [piece, id] : vocab.items()) {
        if (id.is_number_integer()) add(piece, id.get<int>(), false);
    }
    if (auto added = tokenizerConfig.find("added_tokens_decoder"); added != tokenizerConfig.end() && added->is_object()) {
        for (auto& [id, token] : added->items()) {
            if (!token.is_object() || !token.contains("content") || !token["content"].is_string()) continue;
            // In this file the ids are the JSON object's keys, hence strings.
            int value = std::atoi(id.c_str());
            add(token["content"].get<std::string>(), value, token.value("special", true));
        }
    }
    // M2M100 numbers its language tokens after vocab.json, in the order of the tokenizer's
    // additional special tokens (__af__, __am__, …), where no file gives their ids.
    if (auto extra = tokenizerConfig.find("additional_special_tokens"); extra != tokenizerConfig.end() && extra->is_array()) {
        // If vocab.json has 1000 entries, the first token not yet known gets id 1000 and the next
        // unknown one 1001. Tokens that already have an id keep it and use up no number.
        int next = static_cast<int>(vocab.size());
        for (auto& token : *extra) {
            if (!token.is_string()) continue;
            auto piece = token.get<std::string>();
            if (!m->_ids.count(piece)) add(piece, next++, true);
        }
    }
    // Read after the numbering above, so an id stated in this file replaces one that was counted
    // out for the same piece.
    auto addedTokens = ReadOptionalJson(folder / "added_tokens.json");
    if (!addedTokens) return addedTokens.error();
    for (auto& [piece, id] : addedTokens->items()) {
        if (id.is_number_integer()) add(piece, id.get<int>(), true);
    }
    // The tokenizer config may give the token as a plain string or as an object with its text
    // under "content". Without an entry the usual spelling is tried, and -1 means the vocabulary
    // lacks the piece.
    auto specialId = [&](const char* key, const char* fallback) {
        std::string piece = fallback;
        if (auto it = tokenizerConfig.find(key); it != tokenizerConfig.end()) {
            if (it->is_string()) piece = it->get<std::string>();
            else if (it->is_object() && it->contains("content")) piece = (*it)["content"].get<std::string>();
        }
        auto id = m->_ids.find(piece);
        return id == m->_ids.end() ? -1 : id->second;
    };
    m->_unk = specialId("unk_token", "<unk>");
    // Detokenize skips ids marked here. Tokens the model does not have are -1 and are passed over.
    for (int id : {m->_pad, m->_eos, m->_unk, specialId("bos_token", "<s>")}) {
        if (id >= 0 && id < static_cast<int>(m->_special.size())) m->_special[id] = true;
    }
    // Marian models bring one tokenizer per side; the other family opens the same file for both,
    // so later code needs no distinction.
    const bool marian = family == "marian";
    auto sourceSpm = SentencePiece::Load(folder / (marian ? "source.spm" : "sentencepiece.bpe.model"));
    if (!sourceSpm) return sourceSpm.error();
    auto targetSpm = SentencePiece::Load(folder / (marian ? "target.spm" : "sentencepiece.bpe.model"));
    if (!targetSpm) return targetSpm.error();
    m->_sourceSpm = *std::move(sourceSpm);
    m->_targetSpm = *std::move(targetSpm);
    // SourceTokens falls back to this id for pieces the vocabulary lacks, and Encode uses it to
    // index the embedding table, so it cannot stay at -1.
    if (m->_unk < 0) return fail("vocab.json: no unknown-token entry");

    auto weights = Checkpoint::OpenFolder(folder);
    if (!weights) return weights.error();
    m->_weights = *std::move(weights);
    if (std::string why; !m->Bind(&why)) return fail("weights: " + why);
    return m;
}

// Looks up each tensor by name and expected shape. The lookups share one message, which is tested
// once at the end, so the pointers gathered on the way count as usable only when Bind returns
// true. They are raw pointers obtained from _weights, which the model holds alongside them.
bool MarianModel::Bind(std::string* error) {
    const std::int64_t d = _d;
    std::string why;
    auto& w = *_weights;
    auto attention = [&](const std::string& p) {
        // The initialisers are positional: query, key, value, then output, each as weight and
        // bias. Changing the order would swap projections of the same shape without any shape
        // check noticing.
        return Attention{w.Weight(p + ".q_proj.weight", {d, d}, &why), w.Weight(p + ".q_proj.bias", {d}, &why),
                         w.Weight(p + ".k_proj.weight", {d, d}, &why), w.Weight(p + ".k_proj.bias", {d}, &why),
                         w.Weight(p + ".v_proj.weight", {d, d}, &why), w.Weight(p + ".v_proj.bias", {d}, &why),
                         w.Weight(p + ".out_proj.weight", {d, d}, &why), w.Weight(p + ".out_proj.bias", {d}, &why)};
    };
    auto norm = [&](const std::string& p) { return Norm{w.Weight(p + ".weight", {d}, &why), w.Weight(p + ".bias", {d}, &why)}; };
    // Fills either stack. Only decoder layers have cross-attention, so encoder layers leave Cross
    // and CrossNorm untouched, and Encode does not read them.
    auto layers = [&](const std::string& side, int count, std::int64_t ffn, bool cross, std::vector<Layer>& out) {
        for (int i = 0; i < count; ++i) {
            const std::string p = side + ".layers." + std::to_string(i);
            Layer l;
            l.Self = attention(p + ".self_attn");
            l.SelfNorm = norm(p + ".self_attn_layer_norm");
            if (cross) {
                l.Cross = attention(p + ".encoder_attn");
                l.CrossNorm = norm(p + ".encoder_attn_layer_norm");
            }
            // Weights are [out, in]: the first product widens d to ffn and the second brings it
            // back to d, so the result can be added to the residual.
            l.Fc1W = w.Weight(p + ".fc1.weight", {ffn, d}, &why);
            l.Fc1B = w.Weight(p + ".fc1.bias", {ffn}, &why);
            l.Fc2W = w.Weight(p + ".fc2.weight", {d, ffn}, &why);
            l.Fc2B = w.Weight(p + ".fc2.bias", {d}, &why);
            l.FinalNorm = norm(p + ".final_layer_norm");
            out.push_back(l);
        }
    };
    // Shared embeddings are stored once as "shared"; checkpoints with their own decoder
    // vocabulary keep both tables.
    const std::int64_t vocab = _vocab, decoderVocab = _decoderVocab;
    if (w.Has("encoder.embed_tokens.weight")) _sourceEmbed = w.Weight("encoder.embed_tokens.weight", {vocab, d}, &why);
    else _sourceEmbed = w.Weight("shared.weight", {vocab, d}, &why);
    // Without a decoder table of its own, the decoder embeds tokens with the table the encoder
    // uses.
    if (w.Has("decoder.embed_tokens.weight")) _targetEmbed = w.Weight("decoder.embed_tokens.weight", {decoderVocab, d}, &why);
    else _targetEmbed = _sourceEmbed;
    // Without a separate output matrix, the target embeddings also score the output: each logit is
    // the dot product of the decoder state with that token's embedding.
    if (w.Has("lm_head.weight")) _lmHead = w.Weight("lm_head.weight", {decoderVocab, d}, &why, {""});
    else _lmHead = _targetEmbed;
    // Starts at zero, so Step can pass a bias whether or not the checkpoint holds one.
    _logitsBias.assign(_decoderVocab, 0.0f);
    if (w.Has("final_logits_bias")) {
        if (auto* bias = w.Weight("final_logits_bias", {1, decoderVocab}, &why, {"", "model."})) {
            std::copy(bias, bias + _decoderVocab, _logitsBias.begin());
        }
    }
    layers("encoder", _encoderLayers, _encoderFfn, false, _encoder);
    layers("decoder", _decoderLayers, _decoderFfn, true, _decoder);
    // With pre-norm the last layer ends in a plain residual sum, which still needs normalising;
    // post-norm layers have already done so themselves.
    if (_preNorm) {
        _encoderNorm = norm("encoder.layer_norm");
        _decoderNorm = norm("decoder.layer_norm");
    }
    if (!why.empty()) {
        *error = why;
        return false;
    }
    return true;
}

// Writes rows for positions first to first + count - 1. Encode asks for the whole sentence from 0,
// the decoder for one row at its current step.
void MarianModel::Positions(int count, int first, std::vector<float>& out) const {
    // Sinusoids, sines in the first half of each row and cosines in the second. Marian
    // spaces the frequencies by 10000^(-i/half) from position 0; M2M100 by
    // 10000^(-i/(half-1)) from position pad + 1.
    const int half = _d / 2;
    out.assign(std::size_t(count) * _d, 0.0f);
    const bool fairseq = _family == "m2m_100";
    // With pad id 1, the first token sits at position 2.
    const int offset = fairseq ? _pad + 1 : 0;
    for (int t = 0; t < count; ++t) {
        const double position = first + t + offset;
        float* row = out.data() + std::size_t(t) * _d;
        for (int i = 0; i < half; ++i) {
            if (fairseq) { // a float32 table, as fairseq computes it
                // The frequencies fall from 1 at i = 0 to 1/10000 at i = half - 1. The max avoids
                // a division by zero when half is 1.
                float frequency = std::exp(static_cast<float>(i) * -(std::log(10000.0f) / std::max(1, half - 1)));
                float angle = static_cast<float>(position) * frequency;
                row[i] = std::sin(angle);
                row[half + i] = std::cos(angle);
            } else { // Marian's, in double precision
                // The exponent 2i/d equals i/half for an even d, so the frequencies stop just
                // short of 1/10000.
                double angle = position / std::pow(10000.0, 2.0 * i / _d);
                row[i] = static_cast<float>(std::sin(angle));
                row[half + i] = static_cast<float>(std::cos(angle));
            }
        }
    }
}

void MarianModel::Activate(float* x, std::size_t count) const {
    if (_relu) Relu(x, count);
    else if (_gelu) Gelu(x, count);
    else Silu(x, count);
}

// Tells whether the pair can be translated, which is worth asking before Translate, since that
// returns an empty-handed result for a missing language token. M2M100 needs tokens for both
// languages: the source token opens the input and the target token opens the output.
bool MarianModel::Translates(const std::string& from, const std::string& to) const {
    if (LanguageOf(from) == LanguageOf(to)) return false;
    if (_family == "m2m_100") {
        auto has = [&](const std::string& locale) {
            for (auto& code : LanguageCodes(locale)) {
                if (_languageTokens.count(code)) return true;
            }
            return false;
        };
        return has(from) && has(to);
    }
    // Without language tokens the model has a single target, and the matching pair is enough; with
    // them, the wanted target must be among them.
    if (_from.empty()) return false;
    if (LanguageOf(from) != LanguageOf(_from) || LanguageOf(to) != LanguageOf(_to)) return false;
    return _languageTokens.empty() || TargetToken(to).has_value();
}

std::optional<int> MarianModel::TargetToken(const std::string& to) const {
    // For zh-HK this tries yue_Hant, then yue, then cmn_Hant, then zh, and returns the first one
    // present.
    for (auto& code : LanguageCodes(to)) {
        if (auto it = _languageTokens.find(code); it != _languageTokens.end()) return it->second;
    }
    return std::nullopt;
}

// Builds the encoder's input: an optional language token, the text's pieces and the end token.
// Even without pieces the result holds the end token, so Encode has at least one row to work on.
Result<std::vector<int>> MarianModel::SourceTokens(const std::string& text, const std::string& from,
                                                   const std::string& to) const {
    std::vector<int> tokens;
    if (_family == "m2m_100") {
        // __src__ text </s>
        std::optional<int> source;
        for (auto& code : LanguageCodes(from)) {
            if (auto it = _languageTokens.find(code); it != _languageTokens.end()) {
                source = it->second;
                break;
            }
        }
        if (!source) return Error{ErrorKind::Invalid, "the model has no language token for " + from};
        tokens.push_back(*source);
    } else if (!_languageTokens.empty()) {
        // A model with several targets reads the one wanted as its first token.
        auto target = TargetToken(to);
        if (!target) return Error{ErrorKind::Invalid, "the model has no target token for " + to};
        tokens.push_back(*target);
    }
    for (auto& piece : _sourceSpm->Pieces(text)) {
        auto it = _ids.find(piece);
        tokens.push_back(it == _ids.end() ? _unk : it->second);
    }
    tokens.push_back(_eos);
    return tokens;
}

// Returns one row of d floats per token. An empty vector means the run was cancelled, and
// Translate relies on that meaning.
std::vector<float> MarianModel::Encode(const std::vector<int>& tokens, const std::atomic<bool>* cancel) const {
    const int t = static_cast<int>(tokens.size()), d = _d, heads = _encoderHeads;
    std::vector<float> x(std::size_t(t) * d), positions;
    Positions(t, 0, positions);
    for (int i = 0; i < t; ++i) {
        const float* e = _sourceEmbed + std::size_t(tokens[i]) * d;
        for (int j = 0; j < d; ++j) x[std::size_t(i) * d + j] = e[j] * _embedScale + positions[std::size_t(i) * d + j];
    }
    // Allocated once and reused by every layer. n holds the normalised copy, q, k, v and a the
    // attention's inputs and output, and h the widened feed-forward rows.
    std::vector<float> n(x.size()), q(x.size()), k(x.size()), v(x.size()), a(x.size()), scratch(std::size_t(t) * t),
        h(std::size_t(t) * _encoderFfn);
    for (auto& l : _encoder) {
        // Cancellation is noticed between layers, so a layer already begun is finished first.
        if (cancel && cancel->load()) return {};
        const float* in = x.data();
        // Pre-norm normalises into n and leaves x as it was, because x is the residual that the
        // sublayer's output is added to. Post-norm reads x directly and normalises it in place
        // after that addition.
        if (_preNorm) {
            LayerNorm(x.data(), t, d, l.SelfNorm.W, l.SelfNorm.B, NormEps, n.data());
            in = n.data();
        }
        Linear(in, t, d, l.Self.QW, l.Self.QB, d, q.data());
        Linear(in, t, d, l.Self.KW, l.Self.KB, d, k.data());
        Linear(in, t, d, l.Self.VW, l.Self.VB, d, v.data());
        // Not causal: every source token attends to the whole sentence.
        neural::Attention(q.data(), t, k.data(), v.data(), t, d, heads, d / heads, false, 0, a.data(), scratch.data());
        LinearAdd(a.data(), t, d, l.Self.OW, l.Self.OB, d, x.data());
        if (!_preNorm) LayerNorm(x.data(), t, d, l.SelfNorm.W, l.SelfNorm.B, NormEps, x.data());
        in = x.data();
        if (_preNorm) {
            LayerNorm(x.data(), t, d, l.FinalNorm.W, l.FinalNorm.B, NormEps, n.data());
            in = n.data();
        }
        Linear(in, t, d, l.Fc1W, l.Fc1B, _encoderFfn, h.data());
        Activate(h.data(), h.size());
        LinearAdd(h.data(), t, _encoderFfn, l.Fc2W, l.Fc2B, d, x.data());
        if (!_preNorm) LayerNorm(x.data(), t, d, l.FinalNorm.W, l.FinalNorm.B, NormEps, x.data());
    }
    if (_preNorm) LayerNorm(x.data(), t, d, _encoderNorm.W, _encoderNorm.B, NormEps, x.data());
    return x;
}

// The decoder over one encoding, with a self-attention cache per hypothesis and the
// cross-attention keys and values computed once for all of them.
class MarianModel::Decoder final : public StepDecoder {
public:
    // The cross-attention keys and values depend only on the encoding, so they are projected here
    // and not at each step. The encoding is not kept afterwards, but the model is held by
    // reference and must outlive the decoder.
    Decoder(const MarianModel& m, const std::vector<float>& encoded, int sourceLength)
        : _m(m), _source(sourceLength), _layers(m._decoder.size()) {
        const int d = m._d;
        for (std::size_t i = 0; i < _layers.size(); ++i) {
            auto& l = m._decoder[i];
            _layers[i].crossK.resize(std::size_t(sourceLength) * d);
            _layers[i].crossV.resize(std::size_t(sourceLength) * d);
            Linear(encoded.data(), sourceLength, d, l.Cross.KW, l.Cross.KB, d, _layers[i].crossK.data());
            Linear(encoded.data(), sourceLength, d, l.Cross.VW, l.Cross.VB, d, _layers[i].crossV.data());
        }
    }

    int Vocab() const override { return _m._decoderVocab; }

    // Feeds one token per hypothesis and leaves a row of raw scores over the decoder vocabulary
    // for each. The caches must be realigned with the parents before anything is appended, or a
    // hypothesis would continue another one's history.
    void Step(const std::vector<int>& tokens, const std::vector<int>& parents, std::vector<float>& logits) override {
        const int rows = static_cast<int>(tokens.size()), d = _m._d, heads = _m._decoderHeads, hd = d / heads;
        const int ffn = _m._decoderFfn;
        // The caches follow the hypotheses the search kept.
        for (auto& layer : _layers) layer.self.Follow(parents);
        std::vector<float> x(std::size_t(rows) * d), positions;
        // All hypotheses have the same length at a given step, so one position row serves them
        // all.
        _m.Positions(1, _position, positions);
        for (int r = 0; r < rows; ++r) {
            const float* e = _m._targetEmbed + std::size_t(tokens[r]) * d;
            for (int j = 0; j < d; ++j) x[std::size_t(r) * d + j] = e[j] * _m._embedScale + positions[j];
        }
        // The cached tokens plus the one being fed: 1 at the first step, 2 at the second.
        const int length = _position + 1;
        std::vector<float> n(x.size()), q(x.size()), k(x.size()), v(x.size()), a(x.size()), h(std::size_t(rows) * ffn);
        // Attention is called with a single query, which needs one float per key; the larger of
        // the two key counts lets self-attention and cross-attention share the buffer.
        std::vector<float> scratch(std::max(length, _source));
        for (std::size_t i = 0; i < _layers.size(); ++i) {
            auto& l = _m._decoder[i];
            auto& cache = _layers[i];
            const float* in = x.data();
            if (_m._preNorm) {
                LayerNorm(x.data(), rows, d, l.SelfNorm.W, l.SelfNorm.B, NormEps, n.data());
                in = n.data();
            }
            Linear(in, rows, d, l.Self.QW, l.Self.QB, d, q.data());
            Linear(in, rows, d, l.Self.KW, l.Self.KB, d, k.data());
            Linear(in, rows, d, l.Self.VW, l.Self.VB, d, v.data());
            // Each hypothesis has its own history, so self-attention runs row by row. The new key
            // and value go in first because a token also attends to itself. No causal mask is
            // needed, as the cache holds nothing later than the current token.
            for (int r = 0; r < rows; ++r) {
                cache.self.Append(r, k.data(), v.data(), d);
                neural::Attention(q.data() + std::size_t(r) * d, 1, cache.self.K[r].data(), cache.self.V[r].data(), length, d,
                                  heads, hd, false, 0, a.data() + std::size_t(r) * d, scratch.data());
            }
            LinearAdd(a.data(), rows, d, l.Self.OW, l.Self.OB, d, x.data());
            if (!_m._preNorm) LayerNorm(x.data(), rows, d, l.SelfNorm.W, l.SelfNorm.B, NormEps, x.data());

            in = x.data();
            if (_m._preNorm) {
                LayerNorm(x.data(), rows, d, l.CrossNorm.W, l.CrossNorm.B, NormEps, n.data());
                in = n.data();
            }
            Linear(in, rows, d, l.Cross.QW, l.Cross.QB, d, q.data());
            // The rows share the same source keys and values and differ only in their query.
            for (int r = 0; r < rows; ++r) {
                neural::Attention(q.data() + std::size_t(r) * d, 1, cache.crossK.data(), cache.crossV.data(), _source, d,
                                  heads, hd, false, 0, a.data() + std::size_t(r) * d, scratch.data());
            }
            LinearAdd(a.data(), rows, d, l.Cross.OW, l.Cross.OB, d, x.data());
            if (!_m._preNorm) LayerNorm(x.data(), rows, d, l.CrossNorm.W, l.CrossNorm.B, NormEps, x.data());

            in = x.data();
            if (_m._preNorm) {
                LayerNorm(x.data(), rows, d, l.FinalNorm.W, l.FinalNorm.B, NormEps, n.data());
                in = n.data();
            }
            Linear(in, rows, d, l.Fc1W, l.Fc1B, ffn, h.data());
            _m.Activate(h.data(), h.size());
            LinearAdd(h.data(), rows, ffn, l.Fc2W, l.Fc2B, d, x.data());
            if (!_m._preNorm) LayerNorm(x.data(), rows, d, l.FinalNorm.W, l.FinalNorm.B, NormEps, x.data());
        }
        if (_m._preNorm) LayerNorm(x.data(), rows, d, _m._decoderNorm.W, _m._decoderNorm.B, NormEps, x.data());
        logits.resize(std::size_t(rows) * _m._decoderVocab);
        // Projects the last state onto the decoder vocabulary. These are scores, not
        // probabilities; no softmax is applied here.
        Linear(x.data(), rows, d, _m._lmHead, _m._logitsBias.data(), _m._decoderVocab, logits.data());
        // Moves on once per step and is not reset, so each translation needs a new Decoder.
        ++_position;
    }

private:
    // One per decoder layer. The self part grows with each step and is reordered with the
    // hypotheses, while the cross part stays as the constructor filled it.
    struct LayerCache {
        HypothesisCache self;
        std::vector<float> crossK, crossV;            // [source, d]
    };
    const MarianModel& _m;
    int _source;
    int _position = 0;
    std::vector<LayerCache> _layers;
};

std::string MarianModel::Detokenize(const std::vector<int>& tokens) const {
    std::vector<std::string> pieces;
    for (int id : tokens) {
        // The range test comes first because it guards the index into _special. Special ids cover
        // the end token and the language tokens, so neither shows up in the text.
        if (id < 0 || id >= static_cast<int>(_pieces.size()) || _special[id]) continue;
        pieces.push_back(_pieces[id]);
    }
    return _targetSpm->FromPieces(pieces);
}

// Runs the whole path from text to text. Blank text, or a language without the token it needs,
// returns the default result before any model work.
TranslateResult MarianModel::Translate(const std::string& text, const std::string& from, const std::string& to,
                                       const TranslateOptions& options) const {
    TranslateResult result;
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return result;
    const auto began = Clock::now();
    auto sourceTokens = SourceTokens(text, from, to);
    if (!sourceTokens) return result;
    auto& source = *sourceTokens;
    // The encoder's positions end where the model's table ends.
    if (static_cast<int>(source.size()) > _maxPositions) {
        // With 512 positions, an overlong input keeps its first 511 tokens and gets a new end
        // token as the 512th, since the cut removed the original one.
        source.resize(_maxPositions - 1);
        source.push_back(_eos);
    }
    result.InputTokens = static_cast<int>(source.size());
    auto encoded = Encode(source, options.Cancel);
    if (encoded.empty()) {
        result.Cancelled = true;
        return result;
    }
    Decoder decoder(*this, encoded, static_cast<int>(source.size()));
    SearchOptions search;
    // A beam of zero or less selects the model's own setting.
    search.Beam = options.Beam > 0 ? options.Beam : _defaultBeam;
    // One position is left for the start token: with both maxima at 512, at most 511 tokens are
    // generated.
    const int limit = std::min(_maxLength, _maxPositions) - 1;
    // A caller's limit can lower the model's but not raise it; without one, the limit is derived
    // from the input length.
    search.MaxTokens = options.MaxTokens > 0 ? std::min(options.MaxTokens, limit) : DefaultMaxTokens(result.InputTokens, limit);
    search.LengthPenalty = options.LengthPenalty;
    search.StopLoops = options.StopLoops;
    search.EndAtLimit = _forcedEnd;
    search.Renormalize = _renormalize;
    search.End = _eos;
    // Padding is no valid output. Where it shares its id with the end token it must stay allowed,
    // or no hypothesis could finish.
    if (_pad >= 0 && _pad != _eos) search.Banned.push_back(_pad);
    if (_family == "m2m_100") {
        // M2M100 learns the target language from the first output token, so that token is forced.
        // Marian models have already read it at the start of the source.
        if (auto target = TargetToken(to)) search.Forced.push_back(*target);
    }
    search.Deadline = options.Deadline;
    search.Cancel = options.Cancel;
    auto found = Search(decoder, _decoderStart, search);
    result.Tokens = found.Tokens;
    result.Cancelled = found.Cancelled;
    result.TimedOut = found.TimedOut;
    result.Looped = found.Looped;
    result.Text = Detokenize(found.Tokens);
    // Covers tokenizing through detokenizing; the earlier returns leave Seconds unset.
    result.Seconds = std::chrono::duration<double>(Clock::now() - began).count();
    return result;
}

} // namespace parlivo::platform::neural

/*
 * Turns at most 30 seconds of audio into text with a Whisper encoder-decoder. Load fills the
 * configuration, special tokens, tokenizer and weights, and the const methods work from those.
 * Transcribe computes a log-mel spectrogram, runs the encoder over it and gives the resulting
 * Encoded to Decode, which settles the language, generates tokens at one temperature after another
 * and keeps the first attempt that passes its checks. Decoder carries the state of token
 * generation, while the cross-attention keys and values live in the Encoded, so language detection
 * and decoding share them.
 */
#include "platform/neural/Whisper.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "platform/neural/BeamSearch.h"
#include "platform/neural/Checkpoint.h"
#include "platform/neural/Kernels.h"

namespace parlivo::platform::neural {
namespace {

using Clock = std::chrono::steady_clock;
// The value of a forbidden logit: after a softmax its probability is zero, so neither the greedy
// choice nor the sampler picks it while another token remains.
constexpr float NegInf = -std::numeric_limits<float>::infinity();
// Whisper's layer norms use torch's default epsilon.
constexpr float NormEps = 1e-5f;
constexpr int WindowSamples = 30 * LogMel::SampleRate;
constexpr int WindowFrames = WindowSamples / LogMel::Hop;

} // namespace

// Bytes of text per byte of zlib output. Repetitive text compresses well and scores high, so 300
// bytes packed into 100 give 3, and Decode treats a high ratio as a sign of a bad transcript.
// Empty text, or a failed compression, gives 0.
float CompressionRatio(const std::string& text) {
    if (text.empty()) return 0;
    // compressBound is the worst case, so the output buffer has room whatever the text; compress2
    // then overwrites size with the length really used.
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> out(size);
    if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 9) != Z_OK) {
        return 0;
    }
    return static_cast<float>(text.size()) / static_cast<float>(size);
}

// One decoding pass over one encoder output: the self-attention cache grows with each
// token; the cross-attention keys and values are computed once per encoder output.
class WhisperModel::Decoder {
public:
    // Gives the self-attention caches their full length at once, so that Step can write new rows
    // at an offset without moving the earlier ones. The model and the Encoded are held by
    // reference or pointer and must outlive the Decoder.
    Decoder(const WhisperModel& model, const Encoded& encoded) : _m(model), _c(model._config) {
        const int d = _c.DModel;
        _sourceLength = encoded.Positions;
        _selfK.assign(_c.DecoderLayers, std::vector<float>(std::size_t(_c.MaxTargetPositions) * d));
        _selfV.assign(_c.DecoderLayers, std::vector<float>(std::size_t(_c.MaxTargetPositions) * d));
        // The first Decoder over an Encoded fills its cross-attention cache, although the
        // reference is const; later ones find the right layer count and skip the work. Because of
        // this hidden write, two threads must not both build the first Decoder over one Encoded.
        if (encoded.CrossK.size() != std::size_t(_c.DecoderLayers)) {
            encoded.CrossK.assign(_c.DecoderLayers, {});
            encoded.CrossV.assign(_c.DecoderLayers, {});
            for (int l = 0; l < _c.DecoderLayers; ++l) {
                const auto& cross = _m._decoderLayers[l].Cross;
                encoded.CrossK[l].resize(std::size_t(_sourceLength) * d);
                encoded.CrossV[l].resize(std::size_t(_sourceLength) * d);
                Linear(encoded.States.data(), _sourceLength, d, cross.KW, nullptr, d, encoded.CrossK[l].data());
                Linear(encoded.States.data(), _sourceLength, d, cross.VW, cross.VB, d, encoded.CrossV[l].data());
            }
        }
        _crossK = &encoded.CrossK;
        _crossV = &encoded.CrossV;
    }

    // Rewinding the position is enough: the old cache rows stay in memory, but attention reads
    // just the rows below start + n, and Step has rewritten those by then.
    void Reset() { _position = 0; }
    int Position() const { return _position; }

    // Runs tokens at the next positions; logits[rows.size(), vocab] for the rows asked for
    // (indexes into tokens).
    void Step(const std::vector<int>& tokens, const std::vector<int>& rows, std::vector<float>& logits) {
        // The caller must keep start + n within MaxTargetPositions, since both the position table
        // and the self-attention caches end there. Decode checks Position() before it generates
        // another token.
        const int d = _c.DModel, n = static_cast<int>(tokens.size()), start = _position;
        const int ffn = _c.DecoderFfn;
        _x.resize(std::size_t(n) * d);
        _h.resize(std::size_t(n) * d);
        _q.resize(std::size_t(n) * d);
        _a.resize(std::size_t(n) * d);
        _f.resize(std::size_t(n) * ffn);
        // Self-attention and cross-attention share this scratch space, so it is sized for the
        // longer of the two key sequences.
        _scores.resize(std::size_t(n) * std::max(_sourceLength, start + n));
        for (int i = 0; i < n; ++i) {
            const float* embedding = _m._tokenEmbedding + std::size_t(tokens[i]) * d;
            const float* position = _m._decoderPositions + std::size_t(start + i) * d;
            float* x = _x.data() + std::size_t(i) * d;
            for (int j = 0; j < d; ++j) x[j] = embedding[j] + position[j];
        }
        for (int l = 0; l < _c.DecoderLayers; ++l) {
            const Layer& layer = _m._decoderLayers[l];
            // Self-attention over the cache, which this step extends.
            LayerNorm(_x.data(), n, d, layer.SelfNorm.W, layer.SelfNorm.B, NormEps, _h.data());
            Linear(_h.data(), n, d, layer.Self.QW, layer.Self.QB, d, _q.data());
            // New keys go right behind the cached ones. After a prompt of 4 tokens, a step with
            // one token has start = 4, writes row 4 and then attends over rows 0 to 4.
            Linear(_h.data(), n, d, layer.Self.KW, nullptr, d, _selfK[l].data() + std::size_t(start) * d);
            Linear(_h.data(), n, d, layer.Self.VW, layer.Self.VB, d, _selfV[l].data() + std::size_t(start) * d);
            // The queries cover the n new tokens alone, while the keys and values span start + n
            // rows. This is what saves running the earlier tokens again.
            neural::Attention(_q.data(), n, _selfK[l].data(), _selfV[l].data(), start + n, d, _c.DecoderHeads,
                              d / _c.DecoderHeads, true, start, _a.data(), _scores.data());
            // The result is added onto _x, which still holds the input from before the layer norm:
            // the residual connection. That is why the norms write to _h and leave _x untouched.
            LinearAdd(_a.data(), n, d, layer.Self.OW, layer.Self.OB, d, _x.data());
            // Cross-attention over the audio.
            LayerNorm(_x.data(), n, d, layer.CrossNorm.W, layer.CrossNorm.B, NormEps, _h.data());
            Linear(_h.data(), n, d, layer.Cross.QW, layer.Cross.QB, d, _q.data());
            // The audio keys and values don't depend on the tokens, so each step reads the same
            // _sourceLength rows and adds nothing to them.
            neural::Attention(_q.data(), n, (*_crossK)[l].data(), (*_crossV)[l].data(), _sourceLength, d, _c.DecoderHeads,
                              d / _c.DecoderHeads, false, 0, _a.data(), _scores.data());
            LinearAdd(_a.data(), n, d, layer.Cross.OW, layer.Cross.OB, d, _x.data());
            // Feed-forward.
            LayerNorm(_x.data(), n, d, layer.FinalNorm.W, layer.FinalNorm.B, NormEps, _h.data());
            Linear(_h.data(), n, d, layer.Fc1W, layer.Fc1B, ffn, _f.data());
            Gelu(_f.data(), _f.size());
            LinearAdd(_f.data(), n, ffn, layer.Fc2W, layer.Fc2B, d, _x.data());
        }
        // The position moves on only after the last layer, because each layer must write its cache
        // rows at the same start.
        _position += n;
        logits.resize(rows.size() * std::size_t(_c.Vocab));
        // Projecting onto the whole vocabulary is costly, so it is done just for the rows asked
        // for. The norm writes to the first row of _h and leaves _x as it was, so rows may come in
        // any order or repeat.
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const float* x = _x.data() + std::size_t(rows[r]) * d;
            LayerNorm(x, 1, d, _m._decoderNorm.W, _m._decoderNorm.B, NormEps, _h.data());
            // The output projection is the token embedding, transposed (tied weights).
            Linear(_h.data(), 1, d, _m._tokenEmbedding, nullptr, _c.Vocab, logits.data() + r * _c.Vocab);
        }
    }

private:
    const WhisperModel& _m;
    const WhisperConfig& _c;
    int _sourceLength = 0;
    int _position = 0;
    // One buffer per decoder layer, with MaxTargetPositions rows of DModel floats; the rows below
    // _position are the valid ones.
    std::vector<std::vector<float>> _selfK, _selfV;
    const std::vector<std::vector<float>>* _crossK = nullptr;
    const std::vector<std::vector<float>>* _crossV = nullptr;
    // Scratch buffers kept between steps, so that generating one token at a time doesn't allocate
    // them anew. Their contents mean nothing once Step has returned.
    std::vector<float> _x, _h, _q, _a, _f, _scores;
};

WhisperModel::~WhisperModel() = default;

// Reads the files in the order in which they depend on each other: the sizes first, then the
// special tokens checked against the vocabulary size, then the weights checked against the sizes.
// The first failure ends the load, and the half-filled model is destroyed with its unique_ptr.
Result<std::unique_ptr<WhisperModel>> WhisperModel::Load(const std::filesystem::path& folder) {
    auto fail = [](std::string why) { return Error{ErrorKind::Invalid, std::move(why)}; };
    auto readConfig = ReadJson(folder / "config.json");
    if (!readConfig) return readConfig.error();
    const nlohmann::json& config = *readConfig;
    if (!config.contains("model_type") || config["model_type"] != "whisper") return fail("config.json: not a Whisper model");
    auto readGeneration = ReadJson(folder / "generation_config.json");
    if (!readGeneration) return readGeneration.error();
    const nlohmann::json& generation = *readGeneration;

    std::unique_ptr<WhisperModel> model(new WhisperModel);
    auto& c = model->_config;
    c.MelBins = IntOf(config, "num_mel_bins", 80);
    c.DModel = IntOf(config, "d_model", 0);
    c.EncoderLayers = IntOf(config, "encoder_layers", 0);
    c.DecoderLayers = IntOf(config, "decoder_layers", 0);
    c.EncoderHeads = IntOf(config, "encoder_attention_heads", 0);
    c.DecoderHeads = IntOf(config, "decoder_attention_heads", 0);
    c.EncoderFfn = IntOf(config, "encoder_ffn_dim", 0);
    c.DecoderFfn = IntOf(config, "decoder_ffn_dim", 0);
    c.Vocab = IntOf(config, "vocab_size", 0);
    c.MaxSourcePositions = IntOf(config, "max_source_positions", 1500);
    c.MaxTargetPositions = IntOf(config, "max_target_positions", 448);
    // DModel must divide evenly among the heads, as the attention calls use DModel / heads as the
    // head width. The encoder's second convolution halves the frames, hence positions * 2 must
    // equal the window: 1500 * 2 = 3000. More than 8 target positions leave room for the prompt,
    // which has at most four tokens.
    if (c.DModel <= 0 || c.DModel > 8192 || c.EncoderLayers <= 0 || c.DecoderLayers <= 0 || c.EncoderHeads <= 0 ||
        c.DecoderHeads <= 0 || c.DModel % c.EncoderHeads || c.DModel % c.DecoderHeads || c.Vocab <= 0 ||
        c.MaxSourcePositions * 2 != WindowFrames || c.MaxTargetPositions <= 8 || c.MelBins <= 0 || c.MelBins > 512) {
        return fail("config.json: sizes out of range");
    }

    auto tokenizer = BpeTokenizer::Load(folder / "tokenizer.json");
    if (!tokenizer) return tokenizer.error();
    model->_tokenizer = *std::move(tokenizer);
    const auto& tok = *model->_tokenizer;
    auto& s = model->_special;
    s.StartOfTranscript = IntOf(generation, "decoder_start_token_id", -1);
    s.EndOfText = IntOf(generation, "eos_token_id", -1);
    s.NoTimestamps = IntOf(generation, "no_timestamps_token_id", -1);
    // Counted in timestamp steps of 20 ms, so the default of 50 lets the first timestamp lie at
    // most 1 second into the window.
    s.MaxInitialTimestampIndex = IntOf(generation, "max_initial_timestamp_index", 50);
    s.Suppress = IntsOf(generation, "suppress_tokens");
    s.BeginSuppress = IntsOf(generation, "begin_suppress_tokens");
    if (auto tasks = generation.find("task_to_id"); tasks != generation.end() && tasks->is_object()) {
        s.Transcribe = IntOf(*tasks, "transcribe", -1);
        s.Translate = IntOf(*tasks, "translate", -1);
    }
    // Entries that don't open with the marker, or whose id is not an integer, are skipped. The
    // length test leaves at least one character for the code once two characters are cut from both
    // ends.
    if (auto langs = generation.find("lang_to_id"); langs != generation.end() && langs->is_object()) {
        for (auto& [token, id] : langs->items()) {
            // "<|en|>" → "en"
            if (token.size() > 4 && token.rfind("<|", 0) == 0 && id.is_number_integer()) {
                s.Languages[token.substr(2, token.size() - 4)] = id.get<int>();
            }
        }
    }
    // The tokenizer names the first timestamp and the no-speech token.
    s.TimestampBegin = tok.Id("<|0.00|>").value_or(s.NoTimestamps >= 0 ? s.NoTimestamps + 1 : -1);
    // Two names are tried for the same token. If the tokenizer has neither, the id is -1 and
    // Decode leaves the no-speech probability at 0.
    s.NoSpeech = tok.Id("<|nospeech|>").value_or(tok.Id("<|nocaptions|>").value_or(-1));
    // Decode uses these ids as indexes into the logits and the embedding table and as bounds for
    // its fills, so a missing or outlying one must stop the load.
    for (int id : {s.StartOfTranscript, s.EndOfText, s.NoTimestamps, s.TimestampBegin}) {
        if (id < 0 || id >= c.Vocab) return fail("generation_config.json: special tokens missing or out of range");
    }
    // Only the upper bound is checked here, because a negative id is allowed: it means that the
    // model has no such token, and Decode then leaves it out.
    if (s.Transcribe >= c.Vocab || s.Translate >= c.Vocab || s.NoSpeech >= c.Vocab) {
        return fail("generation_config.json: task tokens out of range");
    }
    // DetectLanguage indexes the logits with these ids, and Decode feeds the chosen one to the
    // decoder.
    for (auto& [code, id] : s.Languages) {
        if (id < 0 || id >= c.Vocab) return fail("generation_config.json: language token out of range");
    }

    auto weights = Checkpoint::Open(folder / "model.safetensors");
    if (!weights) return weights.error();
    model->_weights = *std::move(weights);
    // Bind needs both _config, for the expected shapes, and _weights, so it has to come after
    // them.
    if (std::string why; !model->Bind(&why)) return fail("model.safetensors: " + why);
    model->_mel = std::make_unique<LogMel>(c.MelBins);
    return model;
}

const float* WhisperModel::Weight(const std::string& name, std::vector<std::int64_t> shape, std::string* error) {
    return _weights->Weight(name, shape, error); // with or without the "model." prefix
}

// Looks up each tensor by name with the shape that the configuration demands and keeps raw
// pointers to the data. The lookups run on after a problem, which is left in why and tested once
// at the end; after a false result the pointers must not be used.
bool WhisperModel::Bind(std::string* error) {
    const auto& c = _config;
    const std::int64_t d = c.DModel;
    std::string why;
    auto attention = [&](const std::string& prefix) {
        Attention a;
        a.QW = Weight(prefix + ".q_proj.weight", {d, d}, &why);
        a.QB = Weight(prefix + ".q_proj.bias", {d}, &why);
        a.KW = Weight(prefix + ".k_proj.weight", {d, d}, &why); // the key projection has no bias
        a.VW = Weight(prefix + ".v_proj.weight", {d, d}, &why);
        a.VB = Weight(prefix + ".v_proj.bias", {d}, &why);
        a.OW = Weight(prefix + ".out_proj.weight", {d, d}, &why);
        a.OB = Weight(prefix + ".out_proj.bias", {d}, &why);
        return a;
    };
    auto norm = [&](const std::string& prefix) {
        return Norm{Weight(prefix + ".weight", {d}, &why), Weight(prefix + ".bias", {d}, &why)};
    };
    // Convolution weights are shaped output channels, input channels, kernel width: the first maps
    // the mel bins to DModel channels, the second keeps DModel.
    _conv1W = Weight("encoder.conv1.weight", {d, c.MelBins, 3}, &why);
    _conv1B = Weight("encoder.conv1.bias", {d}, &why);
    _conv2W = Weight("encoder.conv2.weight", {d, d, 3}, &why);
    _conv2B = Weight("encoder.conv2.bias", {d}, &why);
    _encoderPositions = Weight("encoder.embed_positions.weight", {c.MaxSourcePositions, d}, &why);
    // A layer's self-attention and feed-forward, named alike in the encoder and the decoder.
    auto layerOf = [&](const std::string& p, int ffn) {
        Layer layer;
        layer.SelfNorm = norm(p + ".self_attn_layer_norm");
        layer.Self = attention(p + ".self_attn");
        layer.FinalNorm = norm(p + ".final_layer_norm");
        layer.Fc1W = Weight(p + ".fc1.weight", {ffn, d}, &why);
        layer.Fc1B = Weight(p + ".fc1.bias", {ffn}, &why);
        layer.Fc2W = Weight(p + ".fc2.weight", {d, ffn}, &why);
        layer.Fc2B = Weight(p + ".fc2.bias", {d}, &why);
        return layer;
    };
    for (int l = 0; l < c.EncoderLayers; ++l) {
        // Encoder layers have no cross-attention, so Cross and CrossNorm stay unset in them.
        // Layers are appended in the order in which they run.
        _encoderLayers.push_back(layerOf("encoder.layers." + std::to_string(l), c.EncoderFfn));
    }
    _encoderNorm = norm("encoder.layer_norm");
    // Used twice in Decoder::Step: to look up the input tokens and, as tied weights, to turn the
    // last hidden state into logits.
    _tokenEmbedding = Weight("decoder.embed_tokens.weight", {c.Vocab, d}, &why);
    _decoderPositions = Weight("decoder.embed_positions.weight", {c.MaxTargetPositions, d}, &why);
    for (int l = 0; l < c.DecoderLayers; ++l) {
        std::string p = "decoder.layers." + std::to_string(l);
        Layer layer = layerOf(p, c.DecoderFfn);
        layer.CrossNorm = norm(p + ".encoder_attn_layer_norm");
        layer.Cross = attention(p + ".encoder_attn");
        _decoderLayers.push_back(layer);
    }
    _decoderNorm = norm("decoder.layer_norm");
    if (!why.empty()) {
        *error = why;
        return false;
    }
    return true;
}

// Audio beyond the window is dropped. Shorter audio still gives a spectrogram for the full window,
// a layout that Encode depends on when it finds bin m at m * WindowFrames.
std::vector<float> WhisperModel::Mel(std::span<const float> audio) const {
    return _mel->Compute(audio.subspan(0, std::min<std::size_t>(audio.size(), WindowSamples)), WindowSamples);
}

int WhisperModel::TrimmedFrames(std::size_t samples) const {
    // The model was trained on 30 s windows whose end it sees: on a window cut just after
    // the speech it reads the speech again and again. Half a window, with at least a
    // second of silence after the speech, costs about half the encoder's time and kept
    // the full window's transcripts of base and small (TrimKeepsTranscripts).
    constexpr int half = WindowFrames / 2;
    // Rounds the samples up to whole frames of 10 ms and adds 100 frames, the second of silence.
    // Speech of 14 s needs 1400 + 100 = 1500 frames and fits the half window; 14.5 s needs 1550
    // and takes the full 3000.
    int needed = static_cast<int>((samples + LogMel::Hop - 1) / LogMel::Hop) + 100;
    return needed <= half ? half : WindowFrames;
}

// Runs the two convolutions and the encoder layers over the first frames of the spectrogram. The
// result holds one row of DModel floats per position, a position being two frames.
WhisperModel::Encoded WhisperModel::Encode(const std::vector<float>& mel, int frames, const std::atomic<bool>* cancel) const {
    const auto& c = _config;
    const int d = c.DModel, ffn = c.EncoderFfn;
    // Makes the count even for the convolution of stride 2 and keeps it between 2 and the window:
    // 1501 becomes 1500, and 1 becomes 2.
    frames = std::clamp(frames / 2 * 2, 2, WindowFrames);
    // The first frames of each mel bin, contiguous.
    std::vector<float> input(std::size_t(c.MelBins) * frames);
    for (int m = 0; m < c.MelBins; ++m) {
        // The bins lie WindowFrames apart in mel but must lie frames apart for the convolution, so
        // a trimmed window can't be passed on in place.
        std::copy_n(mel.data() + std::size_t(m) * WindowFrames, frames, input.data() + std::size_t(m) * frames);
    }
    // Kernel 3, stride 2 and padding 1 halve the length: 3000 frames give 1500 positions, a half
    // window of 1500 gives 750.
    const int positions = Conv1dOutLength(frames, 3, 2, 1);
    std::vector<float> col(std::size_t(frames) * d * 3);
    std::vector<float> conv1(std::size_t(frames) * d);
    Conv1d(input.data(), c.MelBins, frames, _conv1W, _conv1B, d, 3, 1, 1, conv1.data(), col.data());
    Gelu(conv1.data(), conv1.size());
    Encoded out;
    out.Positions = positions;
    auto& x = out.States;
    x.resize(std::size_t(positions) * d);
    // This convolution writes one row per position instead of one per channel, the layout that the
    // position table and the layers below use.
    Conv1dTimeMajor(conv1.data(), d, frames, _conv2W, _conv2B, d, 3, 2, 1, x.data(), col.data());
    Gelu(x.data(), x.size());
    // A trimmed window takes the first rows of the position table, so its positions mean the same
    // times as in a full window.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += _encoderPositions[i];

    std::vector<float> h(x.size()), q(x.size()), k(x.size()), v(x.size()), a(x.size());
    std::vector<float> f(std::size_t(positions) * ffn);
    // One score for each pair of positions, so a half window needs a quarter of the full window's
    // memory here.
    std::vector<float> scores(std::size_t(positions) * positions);
    for (const Layer& layer : _encoderLayers) {
        // Cancelling takes effect between layers. The states are then unfinished, and the caller
        // must look at Cancelled before using them.
        if (cancel && cancel->load()) {
            out.Cancelled = true;
            return out;
        }
        LayerNorm(x.data(), positions, d, layer.SelfNorm.W, layer.SelfNorm.B, NormEps, h.data());
        Linear(h.data(), positions, d, layer.Self.QW, layer.Self.QB, d, q.data());
        Linear(h.data(), positions, d, layer.Self.KW, nullptr, d, k.data());
        Linear(h.data(), positions, d, layer.Self.VW, layer.Self.VB, d, v.data());
        neural::Attention(q.data(), positions, k.data(), v.data(), positions, d, c.EncoderHeads, d / c.EncoderHeads, false,
                          0, a.data(), scores.data());
        LinearAdd(a.data(), positions, d, layer.Self.OW, layer.Self.OB, d, x.data());
        LayerNorm(x.data(), positions, d, layer.FinalNorm.W, layer.FinalNorm.B, NormEps, h.data());
        Linear(h.data(), positions, d, layer.Fc1W, layer.Fc1B, ffn, f.data());
        Gelu(f.data(), f.size());
        LinearAdd(f.data(), positions, ffn, layer.Fc2W, layer.Fc2B, d, x.data());
    }
    // Normalizes in place: no residual follows, so the unnormalized states aren't needed any more.
    LayerNorm(x.data(), positions, d, _encoderNorm.W, _encoderNorm.B, NormEps, x.data());
    return out;
}

// Feeds the start token alone and compares the logits of the language tokens that could follow it.
// Empty candidates mean every language of the model; codes it doesn't know are passed over, and if
// none is left the result is empty. The likeliest language comes first.
std::vector<std::pair<std::string, float>> WhisperModel::DetectLanguage(const Encoded& encoded,
                                                                         const std::vector<std::string>& candidates) const {
    std::vector<std::pair<std::string, int>> languages;
    for (auto& [code, id] : _special.Languages) {
        if (candidates.empty() || std::find(candidates.begin(), candidates.end(), code) != candidates.end()) {
            languages.emplace_back(code, id);
        }
    }
    std::vector<std::pair<std::string, float>> out;
    if (languages.empty()) return out;
    // This Decoder also fills the cross-attention cache in encoded, so the one that Decode builds
    // afterwards starts without that cost.
    Decoder decoder(*this, encoded);
    std::vector<float> logits;
    decoder.Step({_special.StartOfTranscript}, {0}, logits);
    // A softmax over the candidate language tokens alone.
    float max = NegInf;
    // Subtracting the maximum makes the largest exponential exp(0) = 1, so none can overflow.
    // Logits of 12 and 10 become 1 and 0.135, which is 0.88 and 0.12 after dividing by the sum.
    for (auto& [code, id] : languages) max = std::max(max, logits[id]);
    double sum = 0;
    for (auto& [code, id] : languages) sum += std::exp(double(logits[id] - max));
    for (auto& [code, id] : languages) out.emplace_back(code, static_cast<float>(std::exp(double(logits[id] - max)) / sum));
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.second > b.second; });
    return out;
}

WhisperModel::Encoded WhisperModel::EncodeAudio(std::span<const float> audio, bool trim, const std::atomic<bool>* cancel) const {
    // Cut before the trim decision, so that the frames are counted from the samples that Mel uses.
    audio = audio.subspan(0, std::min<std::size_t>(audio.size(), WindowSamples));
    return Encode(Mel(audio), trim ? TrimmedFrames(audio.size()) : WindowFrames, cancel);
}

WhisperResult WhisperModel::Transcribe(std::span<const float> audio, const WhisperOptions& options) const {
    const auto began = Clock::now();
    // EncodeAudio cuts the audio as well, but the duration given to Decode below is taken from
    // this span and must not exceed the window.
    audio = audio.subspan(0, std::min<std::size_t>(audio.size(), WindowSamples));
    Encoded encoded = EncodeAudio(audio, options.TrimEncoder.value_or(TrimKeepsTranscripts()), options.Cancel);
    // A cancelled encoding holds unfinished states, so nothing is decoded from it and the result
    // carries just the flag.
    if (encoded.Cancelled) {
        WhisperResult cancelled;
        cancelled.Cancelled = true;
        return cancelled;
    }
    double encodeSeconds = std::chrono::duration<double>(Clock::now() - began).count();
    WhisperResult result = Decode(encoded, double(audio.size()) / LogMel::SampleRate, options);
    result.EncodeSeconds = encodeSeconds;
    return result;
}

// Settles the language, builds the prompt, then decodes at each temperature in turn until an
// attempt is accepted. If none is, the best of those that didn't loop stands. Text, times and the
// no-speech verdict come from the attempt that was kept.
WhisperResult WhisperModel::Decode(const Encoded& encoded, double duration, const WhisperOptions& options) const {
    WhisperResult result;
    const auto encodedAt = Clock::now();
    const auto& s = _special;
    const int vocab = _config.Vocab;
    result.EncoderFrames = encoded.Positions * 2;

    // The language: the one asked for, or the likeliest of the candidates.
    result.Language = options.Language;
    // A requested language that the model doesn't know is treated like no request and detected
    // from the audio.
    if (Multilingual() && (result.Language.empty() || !HasLanguage(result.Language))) {
        auto ranked = DetectLanguage(encoded, options.Candidates);
        // None of the candidates is known to the model, so the choice is opened to its whole list.
        if (ranked.empty()) ranked = DetectLanguage(encoded, {});
        if (!ranked.empty()) {
            result.Language = ranked.front().first;
            result.LanguageProbability = ranked.front().second;
        }
    }

    // The order is the one Whisper was trained on: start, language, task, then the token that
    // turns timestamps off. With timestamps on, that last one is left out and the first generated
    // token is a timestamp.
    std::vector<int> prompt{s.StartOfTranscript};
    if (Multilingual()) {
        if (auto it = s.Languages.find(result.Language); it != s.Languages.end()) prompt.push_back(it->second);
        int task = options.Translate ? s.Translate : s.Transcribe;
        if (task >= 0) prompt.push_back(task);
    }
    if (!options.Timestamps) prompt.push_back(s.NoTimestamps);

    // The last timestamp the window allows: 30 s in steps of 20 ms.
    const int lastTimestamp = std::min(vocab - 1, s.TimestampBegin + WindowSamples / 320);
    // One Decoder serves the passes at all temperatures; decode rewinds it at the start.
    Decoder decoder(*this, encoded);
    std::vector<float> logits, logprobs;
    // Seeded once, outside the passes: the same seed repeats the whole series of attempts, yet a
    // retry goes on in the random sequence and can draw other tokens.
    std::mt19937 random(options.Seed);

    // What one attempt produced. The end token is not in tokens, but its log-probability is in
    // sumLogProb.
    struct Pass {
        std::vector<int> tokens;
        float sumLogProb = 0, noSpeech = 0;
        bool loop = false, timedOut = false, cancelled = false;
    };
    auto decode = [&](float temperature) {
        Pass pass;
        decoder.Reset();
        // Row 0 follows the start token, where the no-speech probability is read; the last row
        // predicts the first token of the transcript. With a prompt of one token both are the same
        // row.
        decoder.Step(prompt, {0, static_cast<int>(prompt.size()) - 1}, logits);
        if (s.NoSpeech >= 0) {
            LogSoftmax(logits.data(), vocab, logprobs);
            pass.noSpeech = std::exp(logprobs[s.NoSpeech]);
        }
        std::vector<float> next(logits.begin() + vocab, logits.begin() + 2 * vocab);
        // The position test guards the Step at the end of the loop, which needs one more free row
        // in the caches and the position table.
        for (int step = 0; step < options.MaxTokens && decoder.Position() < _config.MaxTargetPositions; ++step) {
            if (options.Cancel && options.Cancel->load()) {
                pass.cancelled = true;
                break;
            }
            // Looked at before each token, so a pass may overrun by the time of one step; the
            // tokens found so far are kept.
            if (options.Deadline && Clock::now() > *options.Deadline) {
                pass.timedOut = true;
                break;
            }
            // The decoding rules, as the model was trained to be decoded.
            for (int id : s.Suppress) {
                if (id >= 0 && id < vocab) next[id] = NegInf;
            }
            if (step == 0) {
                for (int id : s.BeginSuppress) {
                    if (id >= 0 && id < vocab) next[id] = NegInf;
                }
            }
            if (options.Timestamps) {
                next[s.NoTimestamps] = NegInf;
                const auto& seq = pass.tokens;
                // Timestamps come in pairs, the end of one segment and the start of the next. A
                // sequence with fewer than two tokens counts as having a timestamp before it, so
                // the single opening timestamp is followed by text.
                bool last = !seq.empty() && seq.back() >= s.TimestampBegin;
                bool penultimate = seq.size() < 2 || seq[seq.size() - 2] >= s.TimestampBegin;
                if (last) {
                    if (penultimate) { // a pair is closed: text comes next
                        std::fill(next.begin() + s.TimestampBegin, next.end(), NegInf);
                    } else {           // a timestamp opened: another, or the end
                        std::fill(next.begin(), next.begin() + s.EndOfText, NegInf);
                    }
                }
                int lastSeen = -1;
                for (int t : seq) {
                    if (t >= s.TimestampBegin) lastSeen = t;
                }
                if (lastSeen >= 0) { // timestamps never go back
                    // Right after a segment's end the same time may come again, as the next
                    // segment's start. After text the time must be later, so a segment opened at
                    // 2.00 s can close at 2.02 s at the earliest.
                    int from = (last && !penultimate) ? lastSeen : lastSeen + 1;
                    std::fill(next.begin() + s.TimestampBegin, next.begin() + std::min(from, vocab), NegInf);
                }
                if (step == 0) { // the first token is a timestamp, early in the window
                    std::fill(next.begin(), next.begin() + s.TimestampBegin, NegInf);
                    int latest = s.TimestampBegin + s.MaxInitialTimestampIndex;
                    if (latest + 1 < vocab) std::fill(next.begin() + latest + 1, next.end(), NegInf);
                }
                // The vocabulary may have ids past the window's last timestamp; these are ruled
                // out.
                if (lastTimestamp + 1 < vocab) std::fill(next.begin() + lastTimestamp + 1, next.end(), NegInf);
                // When timestamps are likelier in sum than any text token, one comes next.
                LogSoftmax(next.data(), vocab, logprobs);
                double tsSum = 0;
                float tsMax = NegInf;
                for (int i = s.TimestampBegin; i < vocab; ++i) tsMax = std::max(tsMax, logprobs[i]);
                // With the timestamps all ruled out the maximum is minus infinity, and subtracting
                // it from itself would give NaN, so the comparison is skipped.
                if (tsMax != NegInf) {
                    for (int i = s.TimestampBegin; i < vocab; ++i) tsSum += std::exp(double(logprobs[i] - tsMax));
                    float tsLog = tsMax + static_cast<float>(std::log(tsSum));
                    float textMax = *std::max_element(logprobs.begin(), logprobs.begin() + s.TimestampBegin);
                    // Timestamps of 0.2, 0.15 and 0.1 sum to 0.45 and beat a best text token of
                    // 0.4, though none does so alone. Neighbouring times share their probability,
                    // which a plain maximum would miss.
                    if (tsLog > textMax) std::fill(next.begin(), next.begin() + s.TimestampBegin, NegInf);
                }
            }
            // Taken again after the last masking, so the score added below is the token's
            // probability among those still allowed.
            LogSoftmax(next.data(), vocab, logprobs);
            int token;
            if (temperature <= 0) {
                token = static_cast<int>(std::max_element(next.begin(), next.end()) - next.begin());
            } else {
                std::vector<double> weights(vocab);
                // Dividing the log-probability by the temperature raises the probability to the
                // power 1 / temperature. At 0.5, tokens of 0.6 and 0.3 weigh 0.36 and 0.09, so 2
                // to 1 becomes 4 to 1. The distribution scales the weights to a sum of 1 itself.
                for (int i = 0; i < vocab; ++i) weights[i] = next[i] == NegInf ? 0.0 : std::exp(double(logprobs[i]) / temperature);
                token = std::discrete_distribution<int>(weights.begin(), weights.end())(random);
            }
            // Added before the test for the end, so the end token counts in the average too. The
            // score is the one without temperature, which keeps attempts at different temperatures
            // comparable.
            pass.sumLogProb += logprobs[token];
            if (token == s.EndOfText) break;
            pass.tokens.push_back(token);
            // Ends a pass caught in repetition early instead of letting it run to MaxTokens; the
            // loop flag makes the attempt fail below.
            if (RepeatsAtEnd(pass.tokens)) {
                pass.loop = true;
                break;
            }
            decoder.Step({token}, {0}, logits);
            next.assign(logits.begin(), logits.begin() + vocab);
        }
        return pass;
    };

    auto textOf = [&](const std::vector<int>& tokens) {
        std::vector<int> text;
        for (int t : tokens) {
            // Text tokens have ids below EndOfText, so this drops the timestamps and other special
            // tokens before decoding.
            if (t < s.EndOfText) text.push_back(t);
        }
        std::string out = _tokenizer->Decode(text);
        auto first = out.find_first_not_of(' ');
        return first == std::string::npos ? std::string() : out.substr(first);
    };

    // An empty list of temperatures means a single greedy pass.
    const std::vector<float> fallbackFree{0.0f};
    const auto& temperatures = options.Temperatures.empty() ? fallbackFree : options.Temperatures;
    Pass pass;
    // When every temperature fails its checks, the attempt with the best average
    // log-probability stands: sampling at high temperature is a search, not an answer.
    std::optional<std::pair<WhisperResult, Pass>> best;
    bool accepted = false;
    for (float temperature : temperatures) {
        pass = decode(temperature);
        WhisperResult attempt = result;
        attempt.Temperature = temperature;
        attempt.Text = textOf(pass.tokens);
        attempt.Tokens = pass.tokens;
        attempt.NoSpeechProb = pass.noSpeech;
        // The extra one stands for the end token and keeps the divisor above zero when no token
        // was generated. Nine tokens and the end with a sum of -5 average -0.5.
        attempt.AvgLogProb = pass.sumLogProb / static_cast<float>(pass.tokens.size() + 1);
        attempt.CompressionRatio = CompressionRatio(attempt.Text);
        // Out of time or cancelled: the partial text is taken without checks, as another
        // temperature would only meet the same stop.
        if (pass.cancelled || pass.timedOut) {
            result = attempt;
            accepted = true;
            break;
        }
        // An attempt fails when it loops, when its text is too repetitive, or when the model was
        // too unsure of its tokens.
        bool failed = pass.loop || attempt.CompressionRatio > options.CompressionRatioThreshold ||
                      attempt.AvgLogProb < options.LogProbThreshold;
        // Silence is not retried: a likely "no speech" with a weak transcript stays as it is.
        if (attempt.NoSpeechProb > options.NoSpeechThreshold && attempt.AvgLogProb < options.LogProbThreshold) failed = false;
        if (!failed) {
            result = attempt;
            accepted = true;
            break;
        }
        // A looped attempt is not a candidate, however probable its tokens: repetition tends to
        // score well.
        if (!pass.loop && (!best || attempt.AvgLogProb > best->first.AvgLogProb)) best.emplace(attempt, pass);
    }
    if (!accepted) {
        if (best) {
            result = best->first;
            // pass must match the chosen result, as the flags and the segment times below are read
            // from it.
            pass = best->second;
        } else { // every attempt looped
            // The text stays empty; the tokens of the last attempt are kept in the result.
            result.Temperature = temperatures.back();
            result.Tokens = pass.tokens;
            result.NoSpeechProb = pass.noSpeech;
        }
    }
    result.TimedOut = pass.timedOut;
    result.Cancelled = pass.cancelled;
    // Both conditions must hold, so a confident transcript survives a high no-speech probability.
    // The text is cleared, while Tokens keeps what was generated.
    if (result.NoSpeechProb > options.NoSpeechThreshold && result.AvgLogProb < options.LogProbThreshold) {
        result.NoSpeech = true;
        result.Text.clear();
    }
    if (!accepted && !best) {
        // Every attempt fell into a loop: that is not speech.
        result.Text.clear();
    }

    result.Start = 0;
    // Without timestamps the result spans the whole audio.
    result.End = duration;
    if (options.Timestamps) {
        int first = -1, last = -1;
        for (int t : pass.tokens) {
            if (t >= s.TimestampBegin) {
                if (first < 0) first = t;
                last = t;
            }
        }
        if (first >= 0) {
            // With first at 50 steps and last at 400, speech runs from 1.0 s to 8.0 s; if the
            // audio lasts 6.5 s, the end becomes 6.5. Capping Start at the duration also keeps the
            // clamp's lower bound from passing its upper one.
            result.Start = std::min(duration, (first - s.TimestampBegin) * 0.02);
            result.End = std::clamp((last - s.TimestampBegin) * 0.02, result.Start, duration);
        }
    }
    // Includes the language detection, since the clock was read before it.
    result.DecodeSeconds = std::chrono::duration<double>(Clock::now() - encodedAt).count();
    return result;
}

} // namespace parlivo::platform::neural

#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/neural/Checkpoint.h"
#include "platform/neural/SentencePiece.h"
#include "platform/neural/TranslationModel.h"

namespace parlivo::platform::neural {

// T5: pre-norm layers with RMS norms and no biases, relative position buckets added to
// the attention scores (no scaling of the scores), a ReLU or gated-GELU feed-forward.
// The directions it translates are the translation tasks of config.json's
// task_specific_params, each with the prefix the model was trained with ("translate
// English to German: ").
class T5Model final : public TranslationModel {
public:
    static Result<std::unique_ptr<T5Model>> Load(const std::filesystem::path& folder);
    ~T5Model() override;

    const std::string& Family() const override { return _family; }
    bool Translates(const std::string& from, const std::string& to) const override;
    Result<std::vector<int>> SourceTokens(const std::string& text, const std::string& from,
                                          const std::string& to) const override;
    TranslateResult Translate(const std::string& text, const std::string& from, const std::string& to,
                              const TranslateOptions& options) const override;
    std::size_t Bytes() const override { return _weights->Bytes(); }

private:
    struct Attention {
        const float *Q, *K, *V, *O;
    };
    struct Layer {
        const float* SelfNorm = nullptr;
        Attention Self{};
        const float* CrossNorm = nullptr;
        Attention Cross{};
        const float* FfnNorm = nullptr;
        const float *Wi = nullptr, *Wi1 = nullptr, *Wo = nullptr; // Wi1: the gate's second half
    };
    class Decoder;

    T5Model() = default;
    bool Bind(std::string* error);
    std::vector<float> Encode(const std::vector<int>& tokens, const std::atomic<bool>* cancel) const;
    // The bias [heads, queries, keys] of relative positions for queries at first.. and keys 0..
    void PositionBias(const float* table, bool bidirectional, int queries, int first, int keys, std::vector<float>& out) const;
    void FeedForward(const Layer& l, const float* in, int rows, float* x) const;
    const std::string* PrefixFor(const std::string& from, const std::string& to) const;

    std::string _family = "t5";
    int _d = 0, _kv = 0, _ff = 0, _heads = 0, _encoderLayers = 0, _decoderLayers = 0, _vocab = 0;
    int _buckets = 32, _maxDistance = 128;
    float _eps = 1e-6f;
    bool _gated = false, _tied = true;
    int _pad = 0, _eos = 1, _unk = -1, _decoderStart = 0;
    int _maxLength = 512;
    std::map<std::pair<std::string, std::string>, std::string> _prefixes; // (en, de) → "translate English to German: "

    std::unique_ptr<Checkpoint> _weights;
    std::unique_ptr<SentencePiece> _spm;
    const float *_embed = nullptr, *_lmHead = nullptr;
    const float *_encoderBias = nullptr, *_decoderBias = nullptr; // [buckets, heads]
    std::vector<Layer> _encoder, _decoder;
    const float *_encoderNorm = nullptr, *_decoderNorm = nullptr;
};

} // namespace parlivo::platform::neural

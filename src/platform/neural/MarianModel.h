#pragma once
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/neural/Checkpoint.h"
#include "platform/neural/SentencePiece.h"
#include "platform/neural/TranslationModel.h"

namespace parlivo::platform::neural {

// The fairseq-style translation transformers: Marian (the opus-mt pairs: post-norm layers,
// a SentencePiece model per side and one vocab.json, target-language tokens such as
// >>cmn_Hans<< in models with several targets) and M2M100 (pre-norm layers, one
// SentencePiece model, __en__-style language tokens that open the source and, forced,
// the translation).
class MarianModel final : public TranslationModel {
public:
    static Result<std::unique_ptr<MarianModel>> Load(const std::filesystem::path& folder, const std::string& family);
    ~MarianModel() override;

    const std::string& Family() const override { return _family; }
    bool Translates(const std::string& from, const std::string& to) const override;
    Result<std::vector<int>> SourceTokens(const std::string& text, const std::string& from,
                                          const std::string& to) const override;
    TranslateResult Translate(const std::string& text, const std::string& from, const std::string& to,
                              const TranslateOptions& options) const override;
    std::size_t Bytes() const override { return _weights->Bytes(); }

    // The target-language token of the model's vocabulary for a language, if it has them.
    std::optional<int> TargetToken(const std::string& to) const;

private:
    struct Attention {
        const float *QW, *QB, *KW, *KB, *VW, *VB, *OW, *OB;
    };
    struct Norm {
        const float *W, *B;
    };
    struct Layer {
        Attention Self{}, Cross{};
        Norm SelfNorm{}, CrossNorm{}, FinalNorm{};
        const float *Fc1W = nullptr, *Fc1B = nullptr, *Fc2W = nullptr, *Fc2B = nullptr;
    };
    class Decoder;

    MarianModel() = default;
    bool Bind(std::string* error);
    std::vector<float> Encode(const std::vector<int>& tokens, const std::atomic<bool>* cancel) const;
    void Positions(int count, int first, std::vector<float>& out) const;
    void Activate(float* x, std::size_t count) const;
    std::string Detokenize(const std::vector<int>& tokens) const;

    std::string _family;
    bool _preNorm = false;       // M2M100: norm before each block and after the last
    int _d = 0, _encoderLayers = 0, _decoderLayers = 0, _encoderHeads = 0, _decoderHeads = 0;
    int _encoderFfn = 0, _decoderFfn = 0, _vocab = 0, _decoderVocab = 0, _maxPositions = 0;
    float _embedScale = 1;
    bool _relu = false;          // the activation: relu, else swish (SiLU) or gelu
    bool _gelu = false;
    int _pad = -1, _eos = -1, _unk = -1, _decoderStart = -1;
    int _maxLength = 512, _defaultBeam = 1;
    bool _forcedEnd = false, _renormalize = false; // generation_config.json's rules

    std::unique_ptr<Checkpoint> _weights;
    const float *_sourceEmbed = nullptr, *_targetEmbed = nullptr, *_lmHead = nullptr;
    std::vector<float> _logitsBias;
    std::vector<Layer> _encoder, _decoder;
    Norm _encoderNorm{}, _decoderNorm{}; // pre-norm models only

    // Tokens: pieces of the SentencePiece models mapped through vocab.json.
    std::unique_ptr<SentencePiece> _sourceSpm, _targetSpm;
    std::unordered_map<std::string, int> _ids;
    std::vector<std::string> _pieces;               // by id
    std::vector<bool> _special;                     // by id
    std::map<std::string, int> _languageTokens;     // "cmn_Hans" (from >>cmn_Hans<<) or "en" (from __en__)
};

} // namespace parlivo::platform::neural

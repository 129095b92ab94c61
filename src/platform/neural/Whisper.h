#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/neural/BpeTokenizer.h"
#include "platform/neural/Checkpoint.h"
#include "platform/neural/LogMel.h"
#include "platform/neural/Safetensors.h"

namespace parlivo::platform::neural {

// The sizes of a Whisper checkpoint, from its config.json.
struct WhisperConfig {
    int MelBins = 80;
    int DModel = 0;
    int EncoderLayers = 0, DecoderLayers = 0;
    int EncoderHeads = 0, DecoderHeads = 0;
    int EncoderFfn = 0, DecoderFfn = 0;
    int Vocab = 0;
    int MaxSourcePositions = 1500; // encoder positions: 30 s of audio at two mel frames each
    int MaxTargetPositions = 448;
};

// The special tokens, from generation_config.json and the tokenizer; they differ between
// checkpoints (large-v3 shifts them), so none is a constant.
struct WhisperSpecialTokens {
    int StartOfTranscript = -1, EndOfText = -1, Transcribe = -1, Translate = -1;
    int NoTimestamps = -1, TimestampBegin = -1, NoSpeech = -1;
    std::map<std::string, int> Languages; // "en" → id of <|en|>
    std::vector<int> Suppress, BeginSuppress;
    int MaxInitialTimestampIndex = 50;
};

struct WhisperOptions {
    std::string Language;                // Whisper's code ("zh"); empty: identified
    std::vector<std::string> Candidates; // identification among these only (empty: all)
    bool Translate = false;              // the model's own translation into English
    bool Timestamps = false;             // decode with timestamp tokens
    // Run the encoder on half a window for short audio; unset: where the model keeps its
    // transcripts so (WhisperModel::TrimKeepsTranscripts).
    std::optional<bool> TrimEncoder;
    std::vector<float> Temperatures{0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
    float CompressionRatioThreshold = 2.4f;
    float LogProbThreshold = -1.0f;
    float NoSpeechThreshold = 0.6f;
    int MaxTokens = 224;                 // half the decoder's context, as the model was trained
    std::uint32_t Seed = 0;              // for sampling at temperatures above zero
    // Decoding stops (Result.TimedOut) once this passes: partial results keep a budget.
    std::optional<std::chrono::steady_clock::time_point> Deadline;
    const std::atomic<bool>* Cancel = nullptr;
};

struct WhisperResult {
    std::string Text;
    std::string Language;          // the code decoded with
    float LanguageProbability = 1; // when identified, among the candidates
    std::vector<int> Tokens;       // sampled tokens, without the start sequence
    float AvgLogProb = 0, NoSpeechProb = 0, CompressionRatio = 0, Temperature = 0;
    double Start = 0, End = 0;     // seconds into the audio (from timestamps when decoded with them)
    bool NoSpeech = false;         // the no-speech gate held: Text is empty
    bool TimedOut = false, Cancelled = false;
    double EncodeSeconds = 0, DecodeSeconds = 0;
    int EncoderFrames = 0;         // mel frames the encoder ran on
};

class WhisperModel {
public:
    // Reads config.json, generation_config.json, tokenizer.json and model.safetensors of a
    // folder. An error with a one-line reason: NotFound when a file is missing, Invalid when
    // one is not what a Whisper checkpoint holds, Io when one cannot be read.
    static Result<std::unique_ptr<WhisperModel>> Load(const std::filesystem::path& folder);
    ~WhisperModel();

    const WhisperConfig& Config() const { return _config; }
    const WhisperSpecialTokens& Special() const { return _special; }
    const BpeTokenizer& Tokenizer() const { return *_tokenizer; }
    bool Multilingual() const { return _special.Languages.size() > 1; }
    bool HasLanguage(const std::string& code) const { return _special.Languages.count(code) != 0; }

    // Recognises up to 30 s of 16 kHz mono audio. Thread-safe: every call has its own state.
    WhisperResult Transcribe(std::span<const float> audio, const WhisperOptions& options) const;

    // The steps, for tests and benchmarks.
    struct Encoded {
        std::vector<float> States; // [Frames / 2, DModel]
        int Positions = 0;
        bool Cancelled = false;
        // Every decoder layer's cross-attention keys and values of these states, made by
        // the first decoding and reused by the next (language identification, the
        // transcript, its translation). One thread decodes one encoding at a time.
        mutable std::vector<std::vector<float>> CrossK, CrossV;
    };
    // The log-mel of the audio padded to 30 s: [MelBins, 3000].
    std::vector<float> Mel(std::span<const float> audio) const;
    // The encoder on the first frames of a mel [MelBins, 3000] (frames even, ≤ 3000). A
    // cancel seen between layers gives an Encoded marked Cancelled.
    Encoded Encode(const std::vector<float>& mel, int frames, const std::atomic<bool>* cancel = nullptr) const;
    // Language probabilities among candidates (Whisper codes; empty: all), best first.
    std::vector<std::pair<std::string, float>> DetectLanguage(const Encoded& encoded,
                                                              const std::vector<std::string>& candidates) const;
    // The mel frames the encoder runs on for samples of audio when trimmed.
    int TrimmedFrames(std::size_t samples) const;
    // Whether trimming keeps this model's transcripts: measured against the full window
    // by tests/bench/whisper-peers.sh --check on six recordings, base and small gave the
    // same tokens; tiny changed one word of one, so tiny keeps the full window.
    bool TrimKeepsTranscripts() const { return _config.DModel >= 512; }
    // The encoder's output for audio, trimmed or not.
    Encoded EncodeAudio(std::span<const float> audio, bool trim, const std::atomic<bool>* cancel = nullptr) const;
    // Decodes an encoder output of audio that lasted duration seconds (a second task, such
    // as the translation of what was just transcribed, reuses the encoding).
    WhisperResult Decode(const Encoded& encoded, double duration, const WhisperOptions& options) const;

private:
    struct Attention {
        const float *QW = nullptr, *QB = nullptr, *KW = nullptr, *VW = nullptr, *VB = nullptr, *OW = nullptr, *OB = nullptr;
    };
    struct Norm {
        const float *W = nullptr, *B = nullptr;
    };
    struct Layer {
        Norm SelfNorm;
        Attention Self;
        Norm CrossNorm; // decoder only
        Attention Cross;
        Norm FinalNorm;
        const float *Fc1W = nullptr, *Fc1B = nullptr, *Fc2W = nullptr, *Fc2B = nullptr;
    };
    class Decoder;

    WhisperModel() = default;
    bool Bind(std::string* error);
    const float* Weight(const std::string& name, std::vector<std::int64_t> shape, std::string* error);

    WhisperConfig _config;
    WhisperSpecialTokens _special;
    std::unique_ptr<BpeTokenizer> _tokenizer;
    std::unique_ptr<Checkpoint> _weights;
    std::unique_ptr<LogMel> _mel;

    const float *_conv1W = nullptr, *_conv1B = nullptr, *_conv2W = nullptr, *_conv2B = nullptr;
    const float* _encoderPositions = nullptr;
    std::vector<Layer> _encoderLayers;
    Norm _encoderNorm;
    const float *_tokenEmbedding = nullptr, *_decoderPositions = nullptr;
    std::vector<Layer> _decoderLayers;
    Norm _decoderNorm;
};

// zlib's compression ratio of a text: repetitive (hallucinated) text compresses far better
// than speech does.
float CompressionRatio(const std::string& text);

} // namespace parlivo::platform::neural

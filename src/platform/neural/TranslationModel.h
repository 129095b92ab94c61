#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Result.h"

// A text translation model on the device: an encoder-decoder transformer with its
// SentencePiece vocabulary, read from a model folder (config.json, model.safetensors and
// the tokenizer files). The family comes from config.json's model_type: "marian" (the
// opus-mt pairs), "m2m_100" (many languages in one model) or "t5".
namespace parlivo::platform::neural {

struct TranslateOptions {
    int Beam = 1;
    int MaxTokens = 0;         // generated tokens at most; 0: from the input's length
    float LengthPenalty = 1;
    bool StopLoops = true;     // end a translation caught in a loop (off: the reference check)
    std::optional<std::chrono::steady_clock::time_point> Deadline;
    const std::atomic<bool>* Cancel = nullptr;
};

struct TranslateResult {
    std::string Text;
    std::vector<int> Tokens; // generated, without the decoder's start token
    int InputTokens = 0;
    bool Cancelled = false, TimedOut = false, Looped = false;
    double Seconds = 0;
};

class TranslationModel {
public:
    // An error with a one-line reason: NotFound when a file it needs is missing, Invalid
    // when the folder holds no model this engine runs or a file is malformed.
    static Result<std::unique_ptr<TranslationModel>> Load(const std::filesystem::path& folder);
    virtual ~TranslationModel() = default;

    virtual const std::string& Family() const = 0;
    // Whether it translates between these languages (codes such as "en", "zh-TW"). A pair
    // model knows only the direction its folder was fetched for; the caller asks it
    // (SetDirection) when the files do not say.
    virtual bool Translates(const std::string& from, const std::string& to) const = 0;
    // The source tokens the encoder reads for text (for tests and the benchmark).
    virtual Result<std::vector<int>> SourceTokens(const std::string& text, const std::string& from,
                                                  const std::string& to) const = 0;
    // Thread-safe: every call keeps its own state. An empty text gives an empty result.
    virtual TranslateResult Translate(const std::string& text, const std::string& from, const std::string& to,
                                      const TranslateOptions& options) const = 0;
    // Bytes its weights take in memory.
    virtual std::size_t Bytes() const = 0;
    // For pair models whose files name no languages: the one direction they serve.
    void SetDirection(std::string from, std::string to) {
        _from = std::move(from);
        _to = std::move(to);
    }

protected:
    std::string _from, _to;
};

// The language part of a locale ("zh-TW" → "zh").
std::string LanguageOf(const std::string& locale);
// Generated tokens at most for an input of n tokens when the caller gives no limit: room
// for scripts that take more tokens than the source (English into Chinese characters).
int DefaultMaxTokens(int inputTokens, int modelLimit);

} // namespace parlivo::platform::neural

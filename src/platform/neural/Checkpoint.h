#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/Result.h"
#include "platform/neural/Safetensors.h"
#include "platform/neural/TorchCheckpoint.h"

// What every model family reads the same way: its JSON files and its weights.
namespace parlivo::platform::neural {

// Reads a JSON object: NotFound with "<file>: missing", Invalid with "<file>: not a JSON
// object", so that a caller can do without an optional file but not with a broken one.
Result<nlohmann::json> ReadJson(const std::filesystem::path& path);
// A file that only changes defaults: an empty object when it is missing, still an error
// when it is there but broken (a model read with half its settings would misbehave quietly).
Result<nlohmann::json> ReadOptionalJson(const std::filesystem::path& path);
int IntOf(const nlohmann::json& json, const char* key, int fallback);
float FloatOf(const nlohmann::json& json, const char* key, float fallback);
std::vector<int> IntsOf(const nlohmann::json& json, const char* key);

// An encoder-decoder's config.json and its optional generation_config.json, whose
// settings come first where both have one (as the reference generate() reads them).
struct GenerationConfigs {
    nlohmann::json Config, Generation;
    int Setting(const char* key, int fallback) const { return IntOf(Generation, key, IntOf(Config, key, fallback)); }
};
Result<GenerationConfigs> ReadGenerationConfigs(const std::filesystem::path& folder);

// log(softmax(logits)) of n values into out; -inf stays -inf.
void LogSoftmax(const float* logits, int n, std::vector<float>& out);

// The weights of a checkpoint's model.safetensors, bound by name and checked by shape. F32
// tensors are used in place in the mapped file; F16 and BF16 ones are converted once.
class Checkpoint {
public:
    static Result<std::unique_ptr<Checkpoint>> Open(const std::filesystem::path& file);
    // A model folder's weights: model.safetensors, else pytorch_model.bin (read by
    // TorchCheckpoint, which runs nothing from the file). NotFound when it has neither.
    static Result<std::unique_ptr<Checkpoint>> OpenFolder(const std::filesystem::path& folder);

    // The tensor under name, or under one of prefixes + name (checkpoints differ in
    // whether they write "model."). Null when missing or shaped otherwise; the first such
    // fault goes into *error, so that a caller binds every weight and reports once.
    const float* Weight(const std::string& name, const std::vector<std::int64_t>& shape, std::string* error,
                        const std::vector<std::string>& prefixes = {"model.", ""});
    bool Has(const std::string& name) const;
    // Bytes the weights take in memory (mapped and converted).
    std::size_t Bytes() const;

private:
    Checkpoint() = default;
    const TensorView* Find(const std::string& name) const;
    std::unique_ptr<SafetensorsFile> _file;
    std::unique_ptr<TorchCheckpoint> _torch;
    std::vector<std::vector<float>> _converted;
};

} // namespace parlivo::platform::neural

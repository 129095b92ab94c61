/*
 * Reads a model folder's JSON settings and hands out its weights as float arrays. Failures to read
 * or open come back as Result errors, while the number readers fall back to a default or an empty
 * list. Open and OpenFolder fill either _file or _torch, and the lookups go to whichever is set.
 * Weight returns pointers into that file or into _converted, so they must not outlive the
 * Checkpoint.
 */
#include "platform/neural/Checkpoint.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

namespace parlivo::platform::neural {

Result<nlohmann::json> ReadJson(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error{ErrorKind::NotFound, path.filename().string() + ": missing"};
    // With exceptions turned off, bad syntax yields a discarded value, which the next line turns
    // into Invalid.
    auto json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return Error{ErrorKind::Invalid, path.filename().string() + ": not a JSON object"};
    return json;
}

Result<nlohmann::json> ReadOptionalJson(const std::filesystem::path& path) {
    auto json = ReadJson(path);
    if (!json && json.error().kind == ErrorKind::NotFound) return nlohmann::json::object();
    return json;
}

int IntOf(const nlohmann::json& json, const char* key, int fallback) {
    auto it = json.find(key);
    // A number written as 512.0 is not an integer to the parser, so it gives the fallback, as null
    // or a string does.
    return it != json.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

float FloatOf(const nlohmann::json& json, const char* key, float fallback) {
    auto it = json.find(key);
    return it != json.end() && it->is_number() ? it->get<float>() : fallback;
}

Result<GenerationConfigs> ReadGenerationConfigs(const std::filesystem::path& folder) {
    auto config = ReadJson(folder / "config.json");
    if (!config) return config.error();
    auto generation = ReadOptionalJson(folder / "generation_config.json");
    if (!generation) return generation.error();
    return GenerationConfigs{*std::move(config), *std::move(generation)};
}

std::vector<int> IntsOf(const nlohmann::json& json, const char* key) {
    std::vector<int> out;
    auto it = json.find(key);
    if (it == json.end() || !it->is_array()) return out;
    for (auto& v : *it) {
        // Other entries are skipped, so positions in the result may not match those in the array.
        if (v.is_number_integer()) out.push_back(v.get<int>());
    }
    return out;
}

void LogSoftmax(const float* logits, int n, std::vector<float>& out) {
    constexpr float NegInf = -std::numeric_limits<float>::infinity();
    out.resize(n);
    float max = NegInf;
    for (int i = 0; i < n; ++i) max = std::max(max, logits[i]);
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        // Taking off the maximum keeps exp at 1 or below: logits {1000, 1000} give sum 2, logSum
        // about 1000.693 and outputs of -0.693, where exp(1000) would overflow. Skipping -inf
        // avoids -inf minus -inf, a NaN, when every logit is masked.
        if (logits[i] != NegInf) sum += std::exp(double(logits[i] - max));
    }
    const float logSum = max + static_cast<float>(std::log(sum));
    for (int i = 0; i < n; ++i) out[i] = logits[i] == NegInf ? NegInf : logits[i] - logSum;
}

Result<std::unique_ptr<Checkpoint>> Checkpoint::Open(const std::filesystem::path& file) {
    auto weights = SafetensorsFile::Open(file);
    if (!weights) return weights.error();
    // The constructor is private, so make_unique could not call it.
    auto checkpoint = std::unique_ptr<Checkpoint>(new Checkpoint);
    checkpoint->_file = *std::move(weights);
    return checkpoint;
}

Result<std::unique_ptr<Checkpoint>> Checkpoint::OpenFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::exists(folder / "model.safetensors", ec)) return Open(folder / "model.safetensors");
    if (!std::filesystem::exists(folder / "pytorch_model.bin", ec)) {
        return Error{ErrorKind::NotFound, "neither model.safetensors nor pytorch_model.bin is in the folder"};
    }
    auto torch = TorchCheckpoint::Open(folder / "pytorch_model.bin");
    if (!torch) return torch.error();
    auto checkpoint = std::unique_ptr<Checkpoint>(new Checkpoint);
    checkpoint->_torch = *std::move(torch);
    return checkpoint;
}

const TensorView* Checkpoint::Find(const std::string& name) const {
    return _file ? _file->Find(name) : _torch->Find(name);
}

const float* Checkpoint::Weight(const std::string& name, const std::vector<std::int64_t>& shape, std::string* error,
                                const std::vector<std::string>& prefixes) {
    const TensorView* view = nullptr;
    for (auto& prefix : prefixes) {
        // The first prefix that matches wins, and only that tensor's shape is checked.
        if ((view = Find(prefix + name))) break;
    }
    if (!view) {
        if (error->empty()) *error = "tensor " + name + " missing";
        return nullptr;
    }
    if (view->Shape != shape) {
        if (error->empty()) *error = "tensor " + name + " has an unexpected shape";
        return nullptr;
    }
    // A float pointer needs an aligned address, so F32 data at an odd offset is copied like the
    // other types.
    if (view->Type == DType::F32 && reinterpret_cast<std::uintptr_t>(view->Data) % alignof(float) == 0) {
        return reinterpret_cast<const float*>(view->Data);
    }
    // When _converted grows, its inner vectors move but keep their buffers, so pointers returned
    // earlier stay valid.
    _converted.push_back(view->ToFloat());
    return _converted.back().data();
}

bool Checkpoint::Has(const std::string& name) const {
    return Find(name) || Find("model." + name);
}

std::size_t Checkpoint::Bytes() const {
    std::size_t bytes = 0;
    if (_torch) bytes += _torch->Bytes();
    else {
        for (auto& [name, view] : _file->Tensors()) {
            // Other types count only after Weight has converted them, so the total can grow while
            // weights are being bound.
            if (view.Type == DType::F32) bytes += view.Bytes;
        }
    }
    for (auto& c : _converted) bytes += c.size() * sizeof(float);
    return bytes;
}

} // namespace parlivo::platform::neural

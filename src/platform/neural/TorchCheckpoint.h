#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/Result.h"
#include "platform/neural/Safetensors.h"

namespace parlivo::platform::neural {

// The tensors of a PyTorch checkpoint (pytorch_model.bin as torch.save writes it: a zip
// holding data.pkl and one file per storage). The pickle is read by a small interpreter
// that knows only what a state dict needs: containers, numbers, strings, storages named
// by persistent ids, and three constructors (an ordered dict, a tensor over a storage, a
// parameter around a tensor). Any other global it names is refused: no code from the
// file ever runs.
class TorchCheckpoint {
public:
    // An error with a one-line reason: NotFound or Io when the file cannot be opened,
    // Invalid when it is not such a checkpoint or names what is refused.
    static Result<std::unique_ptr<TorchCheckpoint>> Open(const std::filesystem::path& path);
    // The same over bytes in memory (the fuzz target; tests). The bytes are copied.
    static Result<std::unique_ptr<TorchCheckpoint>> FromBytes(std::span<const std::uint8_t> bytes);

    const TensorView* Find(const std::string& name) const;
    const std::map<std::string, TensorView>& Tensors() const { return _tensors; }
    // Bytes of the storages (tensors sharing one, as tied embeddings do, count once).
    std::size_t Bytes() const;

private:
    TorchCheckpoint() = default;
    bool Parse(std::span<const std::uint8_t> bytes, std::string* error);

    std::map<std::string, std::vector<float>> _storages; // by key; float elements keep the data aligned
    std::map<std::string, TensorView> _tensors;
};

} // namespace parlivo::platform::neural

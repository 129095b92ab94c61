#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace parlivo::platform::neural {

enum class DType { F32, F16, BF16 };

std::size_t DTypeSize(DType type);

// One tensor of a safetensors file: a view into the mapped file, valid while the file is.
struct TensorView {
    DType Type = DType::F32;
    std::vector<std::int64_t> Shape;
    const std::uint8_t* Data = nullptr;
    std::size_t Bytes = 0;

    std::int64_t Elements() const;
    // The values as float: F32 in place when aligned, F16 and BF16 converted.
    std::vector<float> ToFloat() const;
};

// A safetensors file mapped read-only. Every tensor's offsets and shape are checked against
// the header and the file size when the file is opened, so a view never reaches outside it.
class SafetensorsFile {
public:
    // An error with a one-line reason: NotFound when there is no such file, Io when it
    // cannot be opened or mapped, Invalid when it is malformed.
    static Result<std::unique_ptr<SafetensorsFile>> Open(const std::filesystem::path& path);
    // The same checks over bytes in memory (the fuzz target; tests). The bytes must outlive
    // the object.
    static Result<std::unique_ptr<SafetensorsFile>> FromBytes(std::span<const std::uint8_t> bytes);
    ~SafetensorsFile();
    SafetensorsFile(const SafetensorsFile&) = delete;
    SafetensorsFile& operator=(const SafetensorsFile&) = delete;

    const TensorView* Find(const std::string& name) const;
    const std::map<std::string, TensorView>& Tensors() const { return _tensors; }
    const std::map<std::string, std::string>& Metadata() const { return _metadata; }

private:
    SafetensorsFile() = default;
    bool Parse(std::span<const std::uint8_t> bytes, std::string* error);

    void* _map = nullptr;
    std::size_t _mapSize = 0;
    std::map<std::string, TensorView> _tensors;
    std::map<std::string, std::string> _metadata;
};

// IEEE half and bfloat16 to float.
float HalfToFloat(std::uint16_t h);
float BFloat16ToFloat(std::uint16_t b);

} // namespace parlivo::platform::neural

/*
 * Reads a safetensors container: eight bytes of header length, a JSON header, then the raw tensor
 * data. Open maps a file and FromBytes borrows a buffer; both hand the bytes to Parse, which fills
 * the tensor and metadata maps or stops at the first malformed entry. A tensor's view points into
 * those bytes, so the mapping or the buffer has to stay alive while views are in use. Values
 * become floats when ToFloat is called on a view, by way of the two 16-bit converters.
 */
#include "platform/neural/Safetensors.h"

#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace parlivo::platform::neural {
namespace {

// A header larger than this is not a model's: the biggest real ones are a few MB.
constexpr std::uint64_t MaxHeaderBytes = 100u << 20;

// Other dtypes give nullopt, which Parse turns into an error for the whole file, even if nobody
// would read that tensor.
std::optional<DType> ParseDType(const std::string& name) {
    if (name == "F32") return DType::F32;
    if (name == "F16") return DType::F16;
    if (name == "BF16") return DType::BF16;
    return std::nullopt;
}

// Always returns false, so a check in Parse can set the reason and leave in one statement.
bool Fail(std::string* error, std::string message) {
    if (error) *error = std::move(message);
    return false;
}

} // namespace

std::size_t DTypeSize(DType type) { return type == DType::F32 ? 4 : 2; }

// Widens by moving the fields: the 5-bit exponent is rebiased from 15 to 127 and the 10-bit
// mantissa moves up 13 bits. 0x3C00 has exponent 15, which becomes 127, so the result is 1.0.
float HalfToFloat(std::uint16_t h) {
    std::uint32_t sign = (h & 0x8000u) << 16;
    std::uint32_t exponent = (h >> 10) & 0x1f;
    std::uint32_t mantissa = h & 0x3ffu;
    std::uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else { // subnormal: renormalise
            // Starts from the exponent of the smallest normal half, 113, and lowers it once per
            // shift until the implicit leading bit appears. For 0x0001 that takes ten shifts,
            // giving exponent 103 and the value 2^-24.
            exponent = 127 - 15 + 1;
            while (!(mantissa & 0x400u)) {
                mantissa <<= 1;
                --exponent;
            }
            mantissa &= 0x3ffu;
            bits = sign | (exponent << 23) | (mantissa << 13);
        }
    } else if (exponent == 0x1f) {
        // An all-ones exponent stays all ones: a zero mantissa is infinity, and a NaN keeps its
        // payload bits.
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else {
        bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// A bfloat16 is the upper half of a float32, so the shift alone is exact: 0x3F80 becomes
// 0x3F800000, which is 1.0.
float BFloat16ToFloat(std::uint16_t b) {
    std::uint32_t bits = std::uint32_t(b) << 16;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// An empty shape is a scalar and counts as one element; a zero dimension makes the count zero.
std::int64_t TensorView::Elements() const {
    std::int64_t n = 1;
    for (auto d : Shape) n *= d;
    return n;
}

// The result is a fresh copy for F32 too, so it stays valid after the file is gone.
std::vector<float> TensorView::ToFloat() const {
    std::size_t n = static_cast<std::size_t>(Elements());
    std::vector<float> out(n);
    if (n == 0) return out;
    switch (Type) {
    case DType::F32: std::memcpy(out.data(), Data, n * 4); break;
    case DType::F16:
        for (std::size_t i = 0; i < n; ++i) {
            std::uint16_t h;
            // Copied bytewise because data_offsets need not be even, and a direct 16-bit load
            // requires alignment.
            std::memcpy(&h, Data + 2 * i, 2);
            out[i] = HalfToFloat(h);
        }
        break;
    case DType::BF16:
        for (std::size_t i = 0; i < n; ++i) {
            std::uint16_t h;
            std::memcpy(&h, Data + 2 * i, 2);
            out[i] = BFloat16ToFloat(h);
        }
        break;
    }
    return out;
}

Result<std::unique_ptr<SafetensorsFile>> SafetensorsFile::Open(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        return Error{code == ENOENT ? ErrorKind::NotFound : ErrorKind::Io,
                     name + ": cannot open (" + std::strerror(code) + ")"};
    }
    struct stat st {};
    // The length prefix alone takes 8 bytes, and mmap refuses an empty range, so short files stop
    // here.
    if (::fstat(fd, &st) != 0 || st.st_size < 8) {
        ::close(fd);
        return Error{ErrorKind::Invalid, name + ": not a safetensors file (too short)"};
    }
    std::size_t size = static_cast<std::size_t>(st.st_size);
    // The mapping outlives the descriptor, which can therefore be closed whether or not mmap
    // succeeded.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return Error{ErrorKind::Io, name + ": cannot map (" + std::strerror(errno) + ")"};
    std::unique_ptr<SafetensorsFile> file(new SafetensorsFile);
    // The object owns the mapping before Parse runs, so a parse error unmaps it through the
    // destructor.
    file->_map = map;
    file->_mapSize = size;
    std::string why;
    if (!file->Parse({static_cast<const std::uint8_t*>(map), size}, &why)) return Error{ErrorKind::Invalid, name + ": " + why};
    return file;
}

Result<std::unique_ptr<SafetensorsFile>> SafetensorsFile::FromBytes(std::span<const std::uint8_t> bytes) {
    std::unique_ptr<SafetensorsFile> file(new SafetensorsFile);
    if (std::string why; !file->Parse(bytes, &why)) return Error{ErrorKind::Invalid, why};
    return file;
}

SafetensorsFile::~SafetensorsFile() {
    // Objects made by FromBytes have no mapping and leave the caller's buffer alone.
    if (_map) ::munmap(_map, _mapSize);
}

// The pointer refers to an entry of the map and lives as long as this object; null means there is
// no such tensor.
const TensorView* SafetensorsFile::Find(const std::string& name) const {
    auto it = _tensors.find(name);
    return it == _tensors.end() ? nullptr : &it->second;
}

bool SafetensorsFile::Parse(std::span<const std::uint8_t> bytes, std::string* error) {
    if (bytes.size() < 8) return Fail(error, "not a safetensors file (too short)");
    std::uint64_t headerSize = 0;
    // The length is little-endian, so the loop starts at the highest byte: 10 01 followed by six
    // zeros gives 0x0110, or 272.
    for (int i = 7; i >= 0; --i) headerSize = (headerSize << 8) | bytes[i];
    // Subtracting 8 cannot wrap after the size check above, and comparing this way avoids adding
    // to an untested 64-bit length.
    if (headerSize > MaxHeaderBytes || headerSize > bytes.size() - 8) {
        return Fail(error, "header length " + std::to_string(headerSize) + " does not fit the file");
    }
    const char* text = reinterpret_cast<const char*>(bytes.data() + 8);
    // With exceptions turned off, a syntax error comes back as a discarded value, tested on the
    // next line.
    nlohmann::json header = nlohmann::json::parse(text, text + headerSize, nullptr, false);
    if (header.is_discarded() || !header.is_object()) return Fail(error, "header is not a JSON object");
    const std::uint8_t* data = bytes.data() + 8 + headerSize;
    const std::uint64_t dataSize = bytes.size() - 8 - headerSize;

    for (auto& [name, entry] : header.items()) {
        if (name == "__metadata__") {
            if (!entry.is_object()) return Fail(error, "__metadata__ is not an object");
            for (auto& [key, value] : entry.items()) {
                // Metadata values that are not strings are skipped rather than failing the file.
                if (value.is_string()) _metadata[key] = value.get<std::string>();
            }
            continue;
        }
        if (!entry.is_object()) return Fail(error, "tensor " + name + ": entry is not an object");
        auto dtype = entry.find("dtype");
        auto shape = entry.find("shape");
        auto offsets = entry.find("data_offsets");
        if (dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array() ||
            offsets == entry.end() || !offsets->is_array() || offsets->size() != 2) {
            return Fail(error, "tensor " + name + ": needs dtype, shape and two data_offsets");
        }
        auto type = ParseDType(dtype->get<std::string>());
        if (!type) return Fail(error, "tensor " + name + ": dtype " + dtype->get<std::string>() + " is not supported");
        TensorView view;
        view.Type = *type;
        // The element count is checked against the byte range as it grows, so no product
        // of dimensions can overflow.
        std::uint64_t elements = 1;
        for (auto& d : *shape) {
            if (!d.is_number_unsigned()) return Fail(error, "tensor " + name + ": shape holds a non-count");
            std::uint64_t dim = d.get<std::uint64_t>();
            // With 24 data bytes and shape [2, 3], the tests are 1 <= 12 and then 2 <= 8, leaving
            // 6 elements. This bounds elements, not bytes; the exact byte count is compared
            // further down. A zero dimension skips the division.
            if (dim != 0 && elements > dataSize / dim) return Fail(error, "tensor " + name + ": shape exceeds the file");
            elements *= dim;
            view.Shape.push_back(static_cast<std::int64_t>(dim));
        }
        if (!(*offsets)[0].is_number_unsigned() || !(*offsets)[1].is_number_unsigned()) {
            return Fail(error, "tensor " + name + ": data_offsets are not counts");
        }
        std::uint64_t begin = (*offsets)[0].get<std::uint64_t>();
        std::uint64_t end = (*offsets)[1].get<std::uint64_t>();
        // Testing the order first keeps end - begin from wrapping in the next check.
        if (begin > end || end > dataSize) return Fail(error, "tensor " + name + ": data_offsets outside the file");
        // The range must match exactly: 6 elements take 24 bytes as F32 and 12 as F16 or BF16.
        // ToFloat relies on this, as it reads by element count and does not look at Bytes.
        if (end - begin != elements * DTypeSize(view.Type)) {
            return Fail(error, "tensor " + name + ": " + std::to_string(end - begin) + " bytes for " +
                                   std::to_string(elements) + " elements");
        }
        view.Data = data + begin;
        view.Bytes = static_cast<std::size_t>(end - begin);
        _tensors.emplace(name, std::move(view));
    }
    return true;
}

} // namespace parlivo::platform::neural

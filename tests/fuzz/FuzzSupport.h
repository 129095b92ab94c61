#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace parlivo::fuzz {

// The input as text (bytes kept as they are).
inline std::string Text(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Reads every tensor of a weights file in full (up to a million elements each), so that a
// view outside the file's bytes shows in the sanitizers.
template <typename Weights>
void ReadEveryTensor(const Weights& file) {
    double sum = 0;
    for (auto& [name, view] : file.Tensors()) {
        if (view.Elements() > (1 << 20)) continue;
        for (float v : view.ToFloat()) sum += v;
    }
    static volatile double sink;
    sink = sum;
}

// Silences the log (a fuzzer runs millions of inputs; each refused one would print a line).
void QuietLog();

// A scratch folder of this process, removed at exit.
const std::filesystem::path& ScratchDir();

// Writes bytes to the file name in the scratch folder and returns its path.
std::filesystem::path WriteScratch(const std::string& name, std::string_view bytes);

// A profile in the scratch folder, opened once and current for the rest of the process.
void OpenScratchProfile();

} // namespace parlivo::fuzz

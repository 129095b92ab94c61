/*
 * Gives fuzz targets a quiet log and one scratch folder per process, created on first use, that
 * holds both their input files and a shared profile.
 */
#include "FuzzSupport.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <unistd.h>

#include "platform/engine/Log.h"
#include "platform/store/Profile.h"

namespace parlivo::fuzz {

void QuietLog() { platform::Log::SetStderr(false); }

namespace {
struct Scratch {
    std::filesystem::path dir;
    Scratch() {
        // The process id keeps fuzzers running side by side out of each other's folders.
        dir = std::filesystem::temp_directory_path() / ("parlivo-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    ~Scratch() {
        // With an error code, a failed removal cannot throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};
} // namespace

const std::filesystem::path& ScratchDir() {
    static Scratch scratch;
    return scratch.dir;
}

std::filesystem::path WriteScratch(const std::string& name, std::string_view bytes) {
    auto path = ScratchDir() / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return path;
}

void OpenScratchProfile() {
    static std::unique_ptr<platform::store::Profile> profile;
    if (!profile) profile = platform::store::Profile::Open(ScratchDir() / "profile");
}

} // namespace parlivo::fuzz

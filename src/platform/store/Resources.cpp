/*
 * Finds the assets folder and the files in it. The root is settled at the first request and then
 * kept in a global under a mutex; SetRoot can replace it at any time. Find joins a path to that
 * root, refuses what lands outside and tries the name as given before the known extensions.
 * LoadText reads the file that Find returns.
 */
#include "platform/store/Resources.h"

#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include "platform/store/Files.h"

namespace parlivo::platform::store {
namespace {

std::mutex g_mutex;
std::filesystem::path g_root;

std::filesystem::path ExecutableDir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

std::filesystem::path DetectRoot() {
    if (const char* env = std::getenv("PARLIVO_ASSETS"); env && *env) return env;
    auto exeDir = ExecutableDir();
    if (!exeDir.empty()) {
        auto installed = exeDir.parent_path() / "share" / "parlivo" / "assets";
        if (std::filesystem::is_directory(installed)) return installed;
    }
    return std::filesystem::path(PARLIVO_SOURCE_DIR) / "assets";
}

// Compares the paths as text, without touching the disk: under /a, /a/x/../y comes out as "y" and
// passes, while /a/../b comes out as "../b" and is refused.
bool Inside(const std::filesystem::path& root, const std::filesystem::path& p) {
    auto rel = p.lexically_normal().lexically_relative(root.lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
}

} // namespace

std::filesystem::path Resources::Root() {
    std::lock_guard lock(g_mutex);
    if (g_root.empty()) g_root = DetectRoot();
    return g_root;
}

void Resources::SetRoot(std::filesystem::path root) {
    std::lock_guard lock(g_mutex);
    g_root = std::move(root);
}

std::optional<std::filesystem::path> Resources::Find(const std::string& path) {
    auto root = Root();
    auto base = root / path;
    if (!Inside(root, base)) return std::nullopt;
    if (std::filesystem::is_regular_file(base)) return base;
    static const char* extensions[] = {".json", ".uxml", ".xml", ".txt", ".css", ".png", ".ttf", ".otf"};
    // The order decides when names share a stem: with a.json and a.txt both there, "a" gives
    // a.json.
    for (const char* ext : extensions) {
        auto candidate = base;
        candidate += ext;
        if (std::filesystem::is_regular_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> Resources::LoadText(const std::string& path) {
    auto file = Find(path);
    if (!file) return std::nullopt;
    return ReadFile(*file);
}

} // namespace parlivo::platform::store

#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace parlivo::test {

// The subsystems under src, bottom to top. A file may include its own subsystem and the
// ones below it; "platform" covers every folder under src/platform.
inline const std::vector<std::string>& LayerOrder() {
    static const std::vector<std::string> order = {"platform", "data",  "services", "bridge",
                                                   "speech",   "ui",    "app",      "screens"};
    return order;
}

// Reads every source file under srcRoot and the allow-list, and returns one line per
// problem: an upward include the list does not allow, an entry without the call it
// serves, an entry that matches no include (or no upward one), an entry for the
// platform (which includes nothing above it), a source file that defines names in the
// namespace of a layer below its own (a declaration there whose definition lives higher
// up). Empty when the tree keeps the order.
std::vector<std::string> CheckLayers(const std::filesystem::path& srcRoot, const std::filesystem::path& allowList);

} // namespace parlivo::test

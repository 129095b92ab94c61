/*
 * Checks the include order of the source tree by reading its files as text, without a compiler.
 * CheckLayers first loads the allow-list, then walks the sources in sorted order and compares the
 * rank of each file's folder with the rank of what it includes or, in a source file, of the
 * namespace it opens. An upward include is looked up in the list and marks its entry as used;
 * entries left unmarked at the end are reported too. Problems are gathered as text, so one run
 * shows them together.
 */
#include "LayerCheck.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace parlivo::test {
namespace fs = std::filesystem;

namespace {

// The position in LayerOrder(), 0 for "platform" up to 7 for "screens", or -1 for a name that is
// no layer. Callers lean on -1 being below all real ranks.
int Rank(const std::string& layer) {
    const auto& order = LayerOrder();
    auto it = std::find(order.begin(), order.end(), layer);
    return it == order.end() ? -1 : static_cast<int>(it - order.begin());
}

// The subsystem of a path relative to src ("ui/Lang.cpp", "platform/engine/Log.h").
std::string LayerOf(const std::string& relative) {
    // A path without a slash, such as "main.cpp" or an include of "Local.h", gives an empty layer,
    // which Rank turns into -1.
    auto slash = relative.find('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

bool IsSource(const fs::path& p) {
    auto ext = p.extension().string();
    return ext == ".h" || ext == ".hpp" || ext == ".cpp" || ext == ".cc";
}

struct Entry {
    int line = 0;
    std::string file, include, call;
    // Set through the lookup map in CheckLayers once an include matches; an entry still false
    // after the scan is stale.
    bool used = false;
};

// Reads lines of the form "file header call", where the call may contain spaces. A faulty entry is
// reported and left out of the result, so it permits nothing and the include it was meant for is
// reported as well.
std::vector<Entry> ReadAllowList(const fs::path& allowList, std::vector<std::string>& problems) {
    std::vector<Entry> entries;
    std::ifstream in(allowList);
    if (!in) {
        problems.push_back("cannot read the allow-list " + allowList.string());
        return entries;
    }
    std::string text;
    for (int n = 1; std::getline(in, text); ++n) {
        // Cuts the comment before splitting into words, so a "#" may also follow an entry on the
        // same line.
        auto hash = text.find('#');
        if (hash != std::string::npos) text.erase(hash);
        std::istringstream words(text);
        Entry e;
        e.line = n;
        // Blank and comment-only lines end here without a problem, though they still count towards
        // the line numbers in messages.
        if (!(words >> e.file)) continue;
        words >> e.include;
        std::getline(words, e.call);
        // For a call of nothing but blanks the search gives npos, which min() reduces to the size,
        // so the text is emptied. On the next line npos + 1 wraps to 0, which is right for an
        // empty string; "\r" covers files with Windows line ends.
        e.call.erase(0, std::min(e.call.find_first_not_of(" \t"), e.call.size()));
        e.call.erase(e.call.find_last_not_of(" \t\r") + 1);
        std::string where = allowList.filename().string() + ":" + std::to_string(n) + ": ";
        if (e.include.empty() || e.call.empty()) {
            problems.push_back(where + e.file + " " + e.include + ": an entry names the file, the included header " +
                               "and the call it serves");
            continue;
        }
        // Has to come before the rank test, which would accept a platform entry because its
        // include does point upward.
        if (LayerOf(e.file) == "platform") {
            problems.push_back(where + e.file + ": the platform includes nothing above it; no entry can allow it");
            continue;
        }
        int from = Rank(LayerOf(e.file)), to = Rank(LayerOf(e.include));
        if (from < 0 || to < 0 || to <= from) {
            problems.push_back(where + e.file + " -> " + e.include + " is not an upward include; remove the entry");
            continue;
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

} // namespace

std::vector<std::string> CheckLayers(const fs::path& srcRoot, const fs::path& allowList) {
    std::vector<std::string> problems;
    auto entries = ReadAllowList(allowList, problems);
    std::map<std::pair<std::string, std::string>, Entry*> allowed;
    // The map points into the vector, so nothing may be added to entries from here on. If a pair
    // is listed twice, the later entry takes the key and the earlier one is reported as unused.
    for (auto& e : entries) allowed[{e.file, e.include}] = &e;

    std::vector<fs::path> files;
    std::error_code ec;
    // Listing errors go into ec and end the loop, so a missing root becomes a reported problem.
    for (fs::recursive_directory_iterator it(srcRoot, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file() && IsSource(it->path())) files.push_back(it->path());
    }
    if (ec) problems.push_back("cannot list " + srcRoot.string() + ": " + ec.message());
    // Directory order is unspecified; sorting keeps the report the same from run to run.
    std::sort(files.begin(), files.end());

    // Matches quoted includes at the start of a line, spaces allowed. Angle-bracket includes and
    // lines that begin with "//" do not match.
    static const std::regex includeLine(R"re(^\s*#\s*include\s*"([^"]+)")re");
    // A source file that opens a lower layer's namespace defines what that layer declares:
    // a call upward through the linker, which no include shows.
    static const std::regex namespaceLine(R"re(^\s*namespace\s+parlivo::(\w+))re");
    for (const auto& path : files) {
        // Forward slashes on any platform, so the path matches the allow-list's spelling.
        std::string relative = path.lexically_relative(srcRoot).generic_string();
        std::string layer = LayerOf(relative);
        int from = Rank(layer);
        if (from < 0) continue; // a program's entry (src/main.cpp) belongs to no subsystem
        std::ifstream in(path);
        std::string text;
        // Headers are exempt from the namespace rule, since a forward declaration there opens
        // another layer's namespace legitimately.
        bool isSourceFile = path.extension() == ".cpp" || path.extension() == ".cc";
        for (int n = 1; std::getline(in, text); ++n) {
            std::smatch m;
            if (isSourceFile && std::regex_search(text, m, namespaceLine)) {
                std::string other = m[1];
                int rank = Rank(other);
                if (rank >= 0 && rank < from) {
                    problems.push_back("src/" + relative + ":" + std::to_string(n) + ": " + layer +
                                       " defines names of the " + other + " namespace, declared below it; define " +
                                       "them in " + other + ", or call through a hook the " + other +
                                       " layer owns (filled in app::InstallLayers)");
                }
                continue;
            }
            if (!std::regex_search(text, m, includeLine)) continue;
            std::string include = m[1];
            std::string target = LayerOf(include);
            int to = Rank(target);
            // Speech (4) including data (1) passes and including ui (5) goes on to the lookup. A
            // local or unknown header ranks -1 and passes as well.
            if (to <= from) continue;
            auto found = allowed.find({relative, include});
            if (found != allowed.end()) {
                found->second->used = true;
                continue;
            }
            problems.push_back("src/" + relative + ":" + std::to_string(n) + ": " + layer + " includes \"" + include +
                               "\" of " + target + ", which is above it; call through a hook the " + layer +
                               " layer owns (filled in app::InstallLayers), or add \"" + relative + " " + include +
                               " <the call it serves>\" to " + allowList.filename().string());
        }
    }
    for (const auto& e : entries) {
        if (!e.used) {
            problems.push_back(allowList.filename().string() + ":" + std::to_string(e.line) + ": " + e.file + " no longer includes " +
                               e.include + "; remove the entry");
        }
    }
    return problems;
}

} // namespace parlivo::test

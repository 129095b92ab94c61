/*
 * Renames an unreadable file out of the way and queues a line about it until the program collects
 * the reports. The queue is shared by the whole process under one mutex, which is not held during
 * the file work.
 */
#include "platform/store/DamagedFiles.h"

#include <mutex>
#include <utility>

#include "platform/engine/Log.h"

namespace parlivo::platform::store {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_reports;

} // namespace

std::filesystem::path KeepAside(const std::filesystem::path& file, const std::string& reason) {
    std::error_code ec;
    std::filesystem::path kept = file.string() + ".unreadable";
    // With a.db.unreadable taken, the next tries are a.db.unreadable-2, then a.db.unreadable-3.
    for (int n = 2; std::filesystem::exists(kept, ec); ++n) kept = file.string() + ".unreadable-" + std::to_string(n);
    std::filesystem::rename(file, kept, ec);
    std::string line;
    if (ec) {
        line = file.string() + " cannot be read (" + reason + ") nor be moved aside (" + ec.message() +
               "); it is left as it is";
        kept.clear();
    } else {
        line = file.string() + " cannot be read (" + reason + "); kept as " + kept.filename().string() +
               ", started afresh";
    }
    Log::Error(line);
    std::lock_guard lock(g_mutex);
    g_reports.push_back(std::move(line));
    return kept;
}

std::vector<std::string> TakeDamageReports() {
    std::lock_guard lock(g_mutex);
    // Swapping in an empty list under the lock hands each report out once.
    return std::exchange(g_reports, {});
}

} // namespace parlivo::platform::store

#include "data/LocalData.h"

#include <stdexcept>
#include <system_error>

#include "platform/engine/Log.h"
#include "platform/store/Files.h"
#include "platform/store/Profile.h"

namespace parlivo::data {
namespace {

using platform::Log;
namespace store = platform::store;

std::function<void()> g_beforeReplace;

std::filesystem::path PathOf(const std::string& name) {
    // Names come from stored records too; only plain names stay inside the data folder.
    if (!store::IsPlainName(name)) throw std::invalid_argument("not a plain file name: \"" + name + "\"");
    return LocalData::DataFolder() / name;
}

} // namespace

std::filesystem::path LocalData::DataFolder() {
    auto* profile = store::Profile::Current();
    if (!profile) throw std::runtime_error("no profile is open, so there is no data folder");
    return profile->DataDir();
}

void LocalData::SaveData(const std::string& name, const std::string& jsonData) {
    auto path = PathOf(name);
    // The path and size only: the text is the user's conversation, which must not outlive
    // its deletion in the log.
    Log::Info("=== save data ===" + path.string() + " (" + std::to_string(jsonData.size()) + " bytes)");
    store::WriteFileAtomic(path, jsonData, g_beforeReplace);
}

std::string LocalData::LoadData(const std::string& name) {
    auto path = PathOf(name);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return "";
    auto text = store::ReadFile(path);
    if (!text) throw std::runtime_error("cannot read " + path.string());
    return *text;
}

bool LocalData::Exists(const std::string& name) {
    std::error_code ec;
    return std::filesystem::exists(PathOf(name), ec);
}

void LocalData::SetBeforeReplaceForTests(std::function<void()> hook) { g_beforeReplace = std::move(hook); }

} // namespace parlivo::data

#include "data/UserProgress.h"

#include <cxxabi.h>
#include <cstdlib>
#include <vector>

#include "platform/engine/Log.h"
#include "platform/store/SettingsStore.h"

namespace parlivo::data::GlobalUser {
namespace {

using platform::Log;
using platform::store::SettingsStore;

std::unique_ptr<UserProgress> g_current;

} // namespace

namespace detail {

std::string TypeKeyFromTypeName(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    // __cxa_demangle allocates its result with malloc, so it is released with free, which also
    // accepts the null of a failed call. The name was copied before this.
    std::free(demangled);

    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto pos = name.find("::", start);
        parts.push_back(name.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) break;
        start = pos + 2;
    }
    // Namespaces are lower case ("parlivo", "screens", "(anonymous namespace)"); types are not.
    std::size_t first = 0;
    // Stops before the last part, so the key keeps at least that one even if it is lower case. For
    // example "parlivo::screens::Login::State" skips two parts and gives "Login-State".
    while (first + 1 < parts.size() && (parts[first].empty() || parts[first][0] == '(' ||
                                        (parts[first][0] >= 'a' && parts[first][0] <= 'z'))) {
        ++first;
    }
    std::string key;
    for (std::size_t i = first; i < parts.size(); ++i) {
        if (!key.empty()) key += '-';
        key += parts[i];
    }
    return key;
}

bool StoreHasKey(const std::string& key) {
    auto* store = SettingsStore::Current();
    return store && store->HasKey(key);
}

std::string StoreRead(const std::string& key) {
    auto* store = SettingsStore::Current();
    return store ? store->GetString(key) : std::string();
}

void StoreWrite(const std::string& key, const std::string& text) {
    auto* store = SettingsStore::Current();
    if (!store) {
        Log::Warning("=== no settings store: state " + key + " kept in memory only");
        return;
    }
    store->SetString(key, text);
}

void LogReadError(const std::string& key, const std::string& error) {
    Log::Error("=== UserProgress cannot read state " + key + ": " + error);
}

} // namespace detail

UserProgress& UserProgress::Current() {
    if (g_current) return *g_current;
    auto* store = SettingsStore::Current();
    std::string text = store ? store->GetString(UserProgressKey, "{}") : "{}";
    Log::Info("UserProgress : " + text);
    // The persisted form holds nothing of the cache; reading it only checks that it is JSON.
    if (auto json = platform::text::TryFromJson<platform::text::Json>(text); !json) {
        Log::Warning("=== UserProgress text is not JSON, starting empty: " + json.error().text);
    }
    g_current.reset(new UserProgress());
    return *g_current;
}

void UserProgress::SaveUserState(const std::string& id) {
    auto it = userStates.find(id);
    // An unknown id or an empty entry is ignored, leaving any stored text as it was.
    if (it == userStates.end() || !it->second) return;
    detail::StoreWrite(id, it->second->ToJsonText());
}

// Destroys the object, so references obtained from Current become invalid; the next Current builds
// a new one.
void UserProgress::ResetForTests() { g_current.reset(); }

} // namespace parlivo::data::GlobalUser

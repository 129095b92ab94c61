// The C entries of the host plugin library. Every entry uses the C calling convention;
// strings coming in are valid for the call only, strings going out are allocated with
// malloc and released by the caller with free.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "AnswerThread.h"
#include "HostConfig.h"
#include "Subtitles.h"
#include "VCard.h"

// C linkage keeps the names unmangled for lookup by name, and the attribute exports them even when
// the library is built with hidden visibility.
#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
typedef void (*ResultCallBack)(const char* resultinfo);
}

namespace parlivo::hostplugin {
std::string FirstHardwareAddress();

namespace {

constexpr int kSessionResultSuccess = 11000;
constexpr int kSessionResultCancel = 11001;
constexpr int kSessionResultFail = 11002;
constexpr int kPlatformGetContactsSuccess = 25;
constexpr int kPlatformGetContactsFail = 26;
constexpr std::uintmax_t kMaxFileBytes = 16u << 20;

// Atomic because the host sets these on its own threads while the answer thread reads them in
// Deliver.
std::atomic<ResultCallBack> g_sessionCallback{nullptr};
std::atomic<ResultCallBack> g_socialCallback{nullptr};
std::atomic<ResultCallBack> g_platformCallback{nullptr};
std::atomic<ResultCallBack> g_invokeCallback{nullptr};

std::mutex g_stateMutex;
std::set<std::string> g_loadedPlugins;
std::string g_pluginConfig;

// Invalid UTF-8 is replaced, where the default handler would throw. The output is compact, on a
// single line, which the line-based trace file depends on.
std::string Dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Uses malloc because the receiver releases the string with free. The result is null when memory
// runs out.
char* MallocString(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

// Runs on the answer thread: hands the text to the registered callback.
void Deliver(const std::atomic<ResultCallBack>& callback, const char* which, const std::string& text) {
    // Read at delivery, not when the request was made, so a callback registered in between still
    // gets the answer.
    ResultCallBack cb = callback.load();
    if (!cb) {
        Warn(std::string("no ") + which + " callback registered; answer dropped");
        return;
    }
    // The pointer is valid only during this call, so the callback must copy what it wants to keep.
    cb(text.c_str());
}

std::optional<std::string> ReadSmallFile(const std::filesystem::path& path, std::string& why) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        why = "cannot read " + path.filename().string() + ": " + ec.message();
        return std::nullopt;
    }
    // The limit is 16 << 20, or 16777216 bytes, and is tested before any content is read into
    // memory.
    if (size > kMaxFileBytes) {
        why = path.filename().string() + " is too large";
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    if (!in || !(buffer << in.rdbuf())) {
        // Streaming an empty file inserts no characters, which sets the fail bit on the buffer.
        // That case is a valid empty result, not a read error.
        if (size == 0 && in) return std::string();
        why = "cannot read " + path.filename().string();
        return std::nullopt;
    }
    return buffer.str();
}

// Accepts a single path component only, since the name is appended to the assets folder: "a.txt"
// passes, while "../a.txt" and "/a.txt" are refused for the slash.
bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Gives one of three answers: fail without a sessionId, cancel when no identity is configured,
// otherwise success with the identity's fields. The first two still carry a sessionInfo object.
std::string SessionAnswer(const std::string& itemJson) {
    // With exceptions off, malformed JSON gives a discarded value that isn't an object, so it ends
    // up in the missing sessionId answer.
    auto items = nlohmann::json::parse(itemJson, nullptr, false);
    std::string sessionId;
    if (items.is_object()) {
        if (auto it = items.find("sessionId"); it != items.end() && it->is_string()) sessionId = it->get<std::string>();
    }
    nlohmann::json info = nlohmann::json::object();
    if (sessionId.empty()) {
        return Dump({{"SessionResultCode", kSessionResultFail},
                     {"msg", "the request carries no sessionId"},
                     {"sessionInfo", {{"sessionId", ""}}}});
    }
    auto config = HostConfig::Load();
    if (!config.signIn) {
        return Dump({{"SessionResultCode", kSessionResultCancel},
                     {"msg", "no test identity is configured"},
                     {"sessionInfo", {{"sessionId", sessionId}}}});
    }
    info["pn"] = config.packageName;
    info["version"] = config.versionName;
    // The order matters: the identity may override pn and version, but sessionId is written last
    // so that it always matches the request. Values that aren't strings are skipped.
    for (auto& [key, value] : config.signIn->items()) {
        if (value.is_string()) info[key] = value;
    }
    info["sessionId"] = sessionId;
    return Dump({{"SessionResultCode", kSessionResultSuccess}, {"msg", ""}, {"sessionInfo", info}});
}

std::string ContactsAnswer() {
    auto config = HostConfig::Load();
    auto fail = [](const std::string& why) {
        return Dump({{"PlatformResultCode", kPlatformGetContactsFail}, {"msg", why}});
    };
    if (config.contactsFile.empty()) return fail("no contacts file is configured");
    std::string why;
    auto text = ReadSmallFile(config.contactsFile, why);
    if (!text) return fail(why);
    auto contacts = ParseVCards(*text);
    if (!contacts) return fail(config.contactsFile.filename().string() + " holds no vCard");
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : *contacts) {
        list.push_back({{"firstname", c.firstname}, {"lastname", c.lastname}, {"phoneNums", c.phoneNums}});
    }
    // The list is dumped to text first, so url holds JSON inside a JSON string and the receiver
    // has to parse twice.
    return Dump({{"PlatformResultCode", kPlatformGetContactsSuccess}, {"msg", ""}, {"url", Dump(list)}});
}

std::string UtcNow() {
    auto now = std::chrono::system_clock::now();
    auto seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder is the part below a second: 1234567 ms gives 567. It is padded to three
    // digits, so 45 ms prints as .045.
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    // The reentrant form is used because gmtime returns a buffer shared by all threads.
    gmtime_r(&seconds, &tm);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
    return text;
}

void AppendLine(const std::filesystem::path& file, const std::string& line) {
    // One lock for all files, keeping the threads of this process apart even when a line needs
    // more than one write.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::error_code ec;
    // The error is ignored on purpose: if the folder is still missing, open fails and gives the
    // warning.
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    // O_APPEND puts each write at the current end of the file, even with another process writing
    // to it. Mode 0600 gives a newly created file to its owner alone.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        Warn("cannot open " + file.string());
        return;
    }
    // One write per line, so concurrent writers never interleave inside a line.
    std::size_t done = 0;
    // A write may take only part of the line; the loop continues with the rest.
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) {
            Warn("cannot append to " + file.string());
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// An empty traceFile turns tracing off. The setting is looked up on each call.
void Trace(const char* entry, nlohmann::json args = nlohmann::json::object()) {
    auto file = HostConfig::Load().traceFile;
    if (file.empty()) return;
    AppendLine(file, Dump({{"entry", entry}, {"args", std::move(args)}}) + "\n");
}

} // namespace
} // namespace parlivo::hostplugin

using namespace parlivo::hostplugin;

PLUGIN_EXPORT void loadPlugin(const char* pluginName, std::int32_t tagType, std::int32_t pluginType) {
    if (!pluginName) return;
    // Traced before the lock is taken, so file access doesn't hold up others waiting for the state
    // mutex.
    Trace("loadPlugin", {{"pluginName", pluginName}, {"tagType", tagType}, {"pluginType", pluginType}});
    std::lock_guard lock(g_stateMutex);
    g_loadedPlugins.insert(pluginName);
}

PLUGIN_EXPORT void setPluginConfig(const char* config) {
    // Only the length is traced, so the configuration text stays out of the trace file.
    Trace("setPluginConfig", {{"length", config ? std::strlen(config) : 0}});
    std::lock_guard lock(g_stateMutex);
    g_pluginConfig = config ? config : "";
}

// Null clears the registration; answers delivered after that are dropped with a warning.
PLUGIN_EXPORT void setSessionCallBack(ResultCallBack callback) {
    Trace("setSessionCallBack", {{"set", callback != nullptr}});
    g_sessionCallback = callback;
}
PLUGIN_EXPORT void setSocialCallBack(ResultCallBack callback) {
    Trace("setSocialCallBack", {{"set", callback != nullptr}});
    g_socialCallback = callback;
}
PLUGIN_EXPORT void setPlatformCallBack(ResultCallBack callback) {
    Trace("setPlatformCallBack", {{"set", callback != nullptr}});
    g_platformCallback = callback;
}
PLUGIN_EXPORT void setPluginInvokeInterface(ResultCallBack callback) {
    Trace("setPluginInvokeInterface", {{"set", callback != nullptr}});
    g_invokeCallback = callback;
}

// Returns the byte count, or -1 on any failure with *out left null if out was given. On success
// the caller owns the buffer and gives it back through ReleaseBytes.
PLUGIN_EXPORT std::int32_t ReadAssetsBytes(const char* name, char** out) {
    if (!out) return -1;
    *out = nullptr;
    if (!name || !IsPlainName(name)) return -1;
    auto config = HostConfig::Load();
    std::string why;
    auto text = ReadSmallFile(config.assetsDir / name, why);
    if (!text) {
        Warn(why);
        return -1;
    }
    *out = MallocString(*text);
    // The count leaves out the terminating zero. The size limit in ReadSmallFile keeps it well
    // within 32 bits.
    return *out ? static_cast<std::int32_t>(text->size()) : -1;
}

PLUGIN_EXPORT void ReleaseBytes(char* bytes) { std::free(bytes); }

PLUGIN_EXPORT void userItemsLogin(const char* itemJson) {
    // Copied because the pointer is valid only during the call, while the job runs later on the
    // answer thread.
    std::string items = itemJson ? itemJson : "";
    Trace("userItemsLogin", {{"items", items}});
    AnswerThread::Instance().Post([items] { Deliver(g_sessionCallback, "session", SessionAnswer(items)); });
}

PLUGIN_EXPORT void logEvent(std::int32_t logTag, const char* eventName, const char* args) {
    // The ordered type writes the keys in this order. Null args become JSON null, but a null event
    // name becomes an empty string; args that hold JSON are stored as a string, not parsed.
    nlohmann::ordered_json line = {{"time", UtcNow()},
                           {"logTag", logTag},
                           {"eventName", eventName ? eventName : ""},
                           {"args", args ? nlohmann::ordered_json(args) : nlohmann::ordered_json(nullptr)}};
    AppendLine(HostConfig::Load().eventsFile, line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

PLUGIN_EXPORT char* getPackageName() { return MallocString(HostConfig::Load().packageName); }
PLUGIN_EXPORT char* getVersionName() { return MallocString(HostConfig::Load().versionName); }
PLUGIN_EXPORT char* getVersionCode() { return MallocString(HostConfig::Load().versionCode); }
PLUGIN_EXPORT char* getMacAddress() { return MallocString(FirstHardwareAddress()); }

PLUGIN_EXPORT void getSystemContactInfos() {
    Trace("getSystemContactInfos");
    // Reading and parsing the contacts file happens in the job, so the caller returns without
    // waiting for it.
    AnswerThread::Instance().Post([] { Deliver(g_platformCallback, "platform", ContactsAnswer()); });
}

// Both type arguments are only traced; the subtitle settings come from the configuration.
PLUGIN_EXPORT std::int32_t pipInit(std::int32_t pipContentType, std::int32_t pipSizeType) {
    Trace("pipInit", {{"pipContentType", pipContentType}, {"pipSizeType", pipSizeType}});
    auto config = HostConfig::Load();
    return Subtitles::Instance().Init(config.subtitleFile, config.subtitleLines) ? 1 : 0;
}

// Whether userItemsLogin can answer with an identity: only with a test identity configured.
PLUGIN_EXPORT std::int32_t platformSignInIsSupported() { return HostConfig::Load().signIn ? 1 : 0; }

// Supported means that a subtitle file is configured; it doesn't check that the file can be
// written.
PLUGIN_EXPORT std::int32_t pipIsSupported() { return HostConfig::Load().subtitleFile.empty() ? 0 : 1; }

PLUGIN_EXPORT std::int32_t pipIsPlaying() { return Subtitles::Instance().IsPlaying(HostConfig::Load().subtitleFile) ? 1 : 0; }

PLUGIN_EXPORT void pipTranslatingText(const char* text) {
    if (!text) return;
    auto config = HostConfig::Load();
    Subtitles::Instance().Translating(config.subtitleFile, config.subtitleLines, text);
}

PLUGIN_EXPORT void pipAppendText(const char* text) {
    if (!text) return;
    auto config = HostConfig::Load();
    Subtitles::Instance().Append(config.subtitleFile, config.subtitleLines, text);
}

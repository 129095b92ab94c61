/*
 * Forwards calls to the C entries of a host library found at run time with dlopen and dlsym. Open
 * settles once whether the library is usable; a forwarding method then asks Lookup for its entry's
 * address and, when there is none, does nothing or returns an empty value, so a missing entry does
 * not stop the program. All of this shares one static State guarded by its mutex, which is
 * released before the library's own code runs. Close resets that state so that Open can try again.
 */
#include "platform/plugin/NativePluginProxyImpl.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <vector>

#include "platform/engine/Log.h"

namespace parlivo::platform::plugin {
namespace {

// Indexes kEntryNames and the two arrays in State, so the order here must match the order of the
// names. kEntryCount must stay last, since it sizes all three.
enum Entry : int {
    kLoadPlugin,
    kSetPluginConfig,
    kSetSessionCallBack,
    kSetSocialCallBack,
    kSetPlatformCallBack,
    kSetPluginInvokeInterface,
    kReadAssetsBytes,
    kReleaseBytes,
    kUserItemsLogin,
    kLogEvent,
    kGetPackageName,
    kGetVersionName,
    kGetVersionCode,
    kGetMacAddress,
    kGetSystemContactInfos,
    kPipInit,
    kPipIsSupported,
    kPipIsPlaying,
    kPipTranslatingText,
    kPipAppendText,
    kPlatformSignInIsSupported,
    kEntryCount
};

// Spelled exactly as the library exports them, since dlsym compares case. A name too many does not
// compile, but one too few leaves a null pointer at the end, so add the enum value and its name
// together.
constexpr std::array<const char*, kEntryCount> kEntryNames = {
    "loadPlugin",     "setPluginConfig",   "setSessionCallBack", "setSocialCallBack",     "setPlatformCallBack",
    "setPluginInvokeInterface", "ReadAssetsBytes", "ReleaseBytes", "userItemsLogin",   "logEvent",
    "getPackageName", "getVersionName",    "getVersionCode",     "getMacAddress",         "getSystemContactInfos",
    "pipInit",        "pipIsSupported",    "pipIsPlaying",       "pipTranslatingText",    "pipAppendText",
    "platformSignInIsSupported",
};

extern "C" {
// These signatures must match the library's own: Get casts a bare address to them, and neither the
// compiler nor the loader can check the result.
typedef void (*LoadPluginFn)(const char*, std::int32_t, std::int32_t);
typedef void (*TextFn)(const char*);
typedef void (*SetCallbackFn)(ResultCallBack);
typedef std::int32_t (*ReadAssetsBytesFn)(const char*, char**);
typedef void (*ReleaseBytesFn)(char*);
typedef void (*LogEventFn)(std::int32_t, const char*, const char*);
typedef char* (*StringFn)();
typedef void (*VoidFn)();
typedef std::int32_t (*PipInitFn)(std::int32_t, std::int32_t);
typedef std::int32_t (*BoolFn)();
}

// A null in entries means "not looked up yet" unless missing is set for the same index. triedOpen
// without present records an attempt that failed.
struct State {
    std::mutex mutex;
    std::filesystem::path configuredPath;
    void* handle = nullptr;
    bool triedOpen = false;
    bool present = false;
    std::array<void*, kEntryCount> entries{};
    std::array<bool, kEntryCount> missing{};
};

State& S() {
    static State state;
    return state;
}

std::filesystem::path ExecutableDir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

// The remembered address of an entry, looked up on first use; null when the library is
// not open or does not export it (logged once per entry).
void* Lookup(Entry entry) {
    // The lock ends with this function, before the caller uses the address. A library that calls
    // back into this class during an entry therefore does not meet a held mutex.
    auto& s = S();
    std::lock_guard lock(s.mutex);
    if (!s.present) return nullptr;
    if (s.entries[entry]) return s.entries[entry];
    if (s.missing[entry]) return nullptr;
    // Clears an older loader error, so that it is not taken for one from this lookup.
    dlerror();
    void* address = dlsym(s.handle, kEntryNames[entry]);
    if (!address) {
        s.missing[entry] = true;
        Log::Error(std::string("host plugin does not export ") + kEntryNames[entry]);
        return nullptr;
    }
    s.entries[entry] = address;
    return address;
}

template <typename Fn>
Fn Get(Entry entry) {
    return reinterpret_cast<Fn>(Lookup(entry));
}

// Copies a string the library returned with malloc and releases it.
std::string TakeString(char* text) {
    if (!text) return {};
    std::string copy(text);
    std::free(text);
    return copy;
}

// An unmanaged copy of the text that lives for the duration of one call.
struct CText {
    explicit CText(const std::string& text) : buffer(static_cast<char*>(std::malloc(text.size() + 1))) {
        if (buffer) {
            // Text of 3 bytes takes a buffer of 4: the bytes, then the terminator at index 3.
            std::memcpy(buffer, text.data(), text.size());
            buffer[text.size()] = '\0';
        }
    }
    ~CText() { std::free(buffer); }
    // A copy would hold the same pointer, and both destructors would free it.
    CText(const CText&) = delete;
    CText& operator=(const CText&) = delete;
    char* buffer;
};

} // namespace

std::filesystem::path NativePluginProxyImpl::LibraryPath() {
    auto& s = S();
    {
        // The lock covers only the configured path; the environment and the program's folder are
        // read without it.
        std::lock_guard lock(s.mutex);
        if (!s.configuredPath.empty()) return s.configuredPath;
    }
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("PARLIVO_PLUGINS_LIBRARY"); env && *env) return env;
    return ExecutableDir() / "libplugins.so";
}

// Has no effect on a library already tried: Open looks at the path again only after Close.
void NativePluginProxyImpl::SetLibraryPath(std::filesystem::path path) {
    auto& s = S();
    std::lock_guard lock(s.mutex);
    s.configuredPath = std::move(path);
}

void NativePluginProxyImpl::SetProfileDir(const std::filesystem::path& dir) {
    ::setenv("PARLIVO_PROFILE", dir.c_str(), 1);
}

bool NativePluginProxyImpl::Open() {
    // Must come before the lock below, because LibraryPath takes the same mutex, which is not
    // recursive.
    auto path = LibraryPath();
    auto& s = S();
    std::lock_guard lock(s.mutex);
    // A failed attempt is remembered too, so repeated calls neither search the disk nor log again
    // until Close.
    if (s.triedOpen) return s.present;
    s.triedOpen = true;
    if (!std::filesystem::exists(path)) {
        Log::Info("host plugin not found at " + path.string());
        return false;
    }
    dlerror();
    // RTLD_NOW makes unresolved functions fail here rather than at a later call, and RTLD_LOCAL
    // keeps the library's symbols from resolving references in libraries loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        Log::Warning("host plugin " + path.string() + " does not load: " + (why ? why : "unknown reason"));
        return false;
    }
    dlerror();
    // Looked up directly and not through Lookup, which would wait for the mutex held here and
    // returns null until present is set.
    void* load = dlsym(handle, kEntryNames[kLoadPlugin]);
    if (!load) {
        Log::Warning("host plugin " + path.string() + " does not export loadPlugin");
        dlclose(handle);
        return false;
    }
    s.handle = handle;
    s.present = true;
    // Stored now, so the first loadPlugin call needs no second lookup.
    s.entries[kLoadPlugin] = load;
    Log::Info("host plugin loaded from " + path.string());
    return true;
}

bool NativePluginProxyImpl::IsOpen() {
    auto& s = S();
    std::lock_guard lock(s.mutex);
    return s.present;
}

// The handle is dropped without dlclose, and addresses are looked up afresh after the next Open.
// The configured path is kept.
void NativePluginProxyImpl::Close() {
    auto& s = S();
    std::lock_guard lock(s.mutex);
    s.handle = nullptr;
    s.present = false;
    s.triedOpen = false;
    s.entries.fill(nullptr);
    s.missing.fill(false);
}

void NativePluginProxyImpl::loadPlugin(const std::string& pluginName, std::int32_t tagType, std::int32_t pluginType) {
    if (auto fn = Get<LoadPluginFn>(kLoadPlugin)) fn(pluginName.c_str(), tagType, pluginType);
}

void NativePluginProxyImpl::setPluginConfig(const std::string& config) {
    if (auto fn = Get<TextFn>(kSetPluginConfig)) fn(config.c_str());
}

// Close does not take a callback back from the library, so the function passed must stay valid
// while the library is mapped.
void NativePluginProxyImpl::setSessionCallBack(ResultCallBack callback) {
    if (auto fn = Get<SetCallbackFn>(kSetSessionCallBack)) fn(callback);
}

void NativePluginProxyImpl::setSocialCallBack(ResultCallBack callback) {
    if (auto fn = Get<SetCallbackFn>(kSetSocialCallBack)) fn(callback);
}

void NativePluginProxyImpl::setPlatformCallBack(ResultCallBack callback) {
    if (auto fn = Get<SetCallbackFn>(kSetPlatformCallBack)) fn(callback);
}

void NativePluginProxyImpl::setPluginInvokeInterface(ResultCallBack callback) {
    if (auto fn = Get<SetCallbackFn>(kSetPluginInvokeInterface)) fn(callback);
}

// Without the entry the result is 0 and out is null. Hand a buffer received here to ReleaseBytes,
// not to free, so that the library releases its own memory.
std::int32_t NativePluginProxyImpl::ReadAssetsBytes(const std::string& name, char** out) {
    *out = nullptr;
    if (auto fn = Get<ReadAssetsBytesFn>(kReadAssetsBytes)) return fn(name.c_str(), out);
    return 0;
}

void NativePluginProxyImpl::ReleaseBytes(char* bytes) {
    if (!bytes) return;
    if (auto fn = Get<ReleaseBytesFn>(kReleaseBytes)) fn(bytes);
}

void NativePluginProxyImpl::userItemsLogin(const std::string& itemJson) {
    if (auto fn = Get<TextFn>(kUserItemsLogin)) fn(itemJson.c_str());
}

void NativePluginProxyImpl::logEvent(std::int32_t logTag, const std::string& eventName,
                                     const std::optional<std::string>& args) {
    // Absent args reach the library as a null pointer, while an empty string arrives as an empty
    // text, so the two stay distinct.
    if (auto fn = Get<LogEventFn>(kLogEvent)) fn(logTag, eventName.c_str(), args ? args->c_str() : nullptr);
}

std::string NativePluginProxyImpl::getPackageName() {
    auto fn = Get<StringFn>(kGetPackageName);
    return fn ? TakeString(fn()) : std::string();
}

std::string NativePluginProxyImpl::getVersionName() {
    auto fn = Get<StringFn>(kGetVersionName);
    return fn ? TakeString(fn()) : std::string();
}

std::string NativePluginProxyImpl::getVersionCode() {
    auto fn = Get<StringFn>(kGetVersionCode);
    return fn ? TakeString(fn()) : std::string();
}

std::string NativePluginProxyImpl::getMacAddress() {
    auto fn = Get<StringFn>(kGetMacAddress);
    return fn ? TakeString(fn()) : std::string();
}

void NativePluginProxyImpl::getSystemContactInfos() {
    if (auto fn = Get<VoidFn>(kGetSystemContactInfos)) fn();
}

// False means either that the entry is missing or that the library returned 0; the caller cannot
// tell which.
bool NativePluginProxyImpl::pipInit(std::int32_t pipContentType, std::int32_t pipSizeType) {
    auto fn = Get<PipInitFn>(kPipInit);
    return fn && fn(pipContentType, pipSizeType) != 0;
}

bool NativePluginProxyImpl::platformSignInIsSupported() {
    auto fn = Get<BoolFn>(kPlatformSignInIsSupported);
    return fn && fn() != 0;
}

bool NativePluginProxyImpl::pipIsSupported() {
    auto fn = Get<BoolFn>(kPipIsSupported);
    return fn && fn() != 0;
}

bool NativePluginProxyImpl::pipIsPlaying() {
    auto fn = Get<BoolFn>(kPipIsPlaying);
    return fn && fn() != 0;
}

void NativePluginProxyImpl::pipTranslatingText(const std::string& text) {
    if (auto fn = Get<TextFn>(kPipTranslatingText)) {
        CText copy(text);
        // A failed allocation leaves the buffer null, and the call is then skipped.
        if (copy.buffer) fn(copy.buffer);
    }
}

void NativePluginProxyImpl::pipAppendText(const std::string& text) {
    if (auto fn = Get<TextFn>(kPipAppendText)) {
        CText copy(text);
        if (copy.buffer) fn(copy.buffer);
    }
}

} // namespace parlivo::platform::plugin

#include "bridge/PluginProxy.h"

#include <charconv>
#include <stdexcept>
#include <unistd.h>

#include "bridge/ContactList.h"
#include "platform/engine/Log.h"
#include "platform/engine/MainThreadDispatcher.h"
#include "platform/plugin/NativePluginProxyImpl.h"
#include "platform/store/Resources.h"
#include "platform/ui/UIHost.h"
#include "platform/text/Format.h"
#include "services/ScreenNotice.h"

namespace parlivo::bridge {

using platform::Log;
using platform::plugin::NativePluginProxyImpl;
using platform::text::Format;
using platform::text::FromJson;

namespace {

std::string ThreadId() { return std::to_string(static_cast<long>(gettid())); }

// Reads a plugin type number: a decimal int32, surrounding blanks allowed.
std::int32_t ParseType(const std::string& text) {
    // " 9 " gives 9. Blank text, trailing characters as in "9x", and values beyond int32 all end
    // in the throw below.
    auto begin = text.find_first_not_of(" \t");
    auto end = text.find_last_not_of(" \t");
    std::int32_t value = 0;
    if (begin != std::string::npos) {
        const char* first = text.data() + begin;
        const char* last = text.data() + end + 1;
        if (*first == '+') ++first;
        auto r = std::from_chars(first, last, value);
        if (r.ec == std::errc() && r.ptr == last) return value;
    }
    throw std::invalid_argument("plugin type \"" + text + "\" is not a decimal integer");
}

// Hands a step to the main thread; callable from any thread.
void PostToMainThread(std::function<void()> step) {
    // Awake creates the queue, so an answer that comes before then is logged and dropped.
    if (!platform::engine::MainThreadDispatcher::Exists()) {
        Log::Warning("host plugin answer dropped: the main-thread queue does not exist");
        return;
    }
    platform::engine::MainThreadDispatcher::Instance().Enqueue(std::move(step));
}

// Runs fn at once on the calling thread; a failure is logged and the plugin sees a normal return.
template <typename Fn>
void Shielded(const char* which, Fn&& fn) {
    Log::Debug(std::string(which) + " called on thread " + ThreadId());
    // Nothing may unwind into the host library's C frames.
    try {
        fn();
    } catch (const std::exception& e) {
        Log::Error(std::string(which) + " failed: " + e.what());
    } catch (...) {
        Log::Error(std::string(which) + " failed");
    }
}

extern "C" {
// The plugin takes plain function pointers, hence these free functions. A null text becomes an
// empty one, because building a std::string from null is undefined.
static void OnSessionResultEntry(const char* resultinfo) {
    Shielded("onSessionResult", [&] { PluginProxy::onSessionResult(resultinfo ? resultinfo : ""); });
}
static void OnSocialResultEntry(const char* resultinfo) {
    Shielded("onSocialResult", [&] { PluginProxy::onSocialResult(resultinfo ? resultinfo : ""); });
}
static void OnPlatformResultEntry(const char* resultinfo) {
    Shielded("onPlatformResult", [&] { PluginProxy::onPlatformResult(resultinfo ? resultinfo : ""); });
}
static void PlatformInvokeEntry(const char* invokeparam) {
    Shielded("platformInvoke", [&] { PluginProxy::platformInvoke(invokeparam ? invokeparam : ""); });
}
}

} // namespace

void PluginProxy::Awake() {
    if (_initialised) return;
    // The plugin's answers are queued to the main thread; the queue must exist before
    // the plugin's threads can ask for it.
    platform::engine::MainThreadDispatcher::Instance();
    // StartUp sets _initialised as its last step, so after a failure the app carries on and a
    // later Awake tries again.
    try {
        StartUp();
    } catch (const std::exception& e) {
        Log::Error(std::string("PluginProxy start-up failed: ") + e.what());
    }
}

void PluginProxy::StartUp() {
    _hasPluginImpl = NativePluginProxyImpl::Open();
    if (_hasPluginImpl) {
        char* bytes = nullptr;
        std::int32_t length = NativePluginProxyImpl::ReadAssetsBytes("plugin_android.json", &bytes);
        Log::Info(Format("PluginProxy ReadAssetsBytes Len: {0}", length));
        // The text is copied up to its first zero byte before the buffer goes back to the plugin;
        // the reported length is only logged. A null buffer gives an empty configuration.
        _pluginJsonConfig = bytes ? std::string(bytes) : std::string();
        NativePluginProxyImpl::ReleaseBytes(bytes);
        Log::Info("PluginProxy ReadAssetsBytes: " + _pluginJsonConfig);
    } else {
        auto text = platform::store::Resources::LoadText("config/plugin_android");
        if (!text) Log::Warning("resource config/plugin_android is missing");
        _pluginJsonConfig = text.value_or("");
    }
    Log::Info("PluginConfig: " + _pluginJsonConfig);
    Log::Info(Format("PluginProxy hasPluginImpl: {0}", _hasPluginImpl));

    if (_hasPluginImpl) {
        NativePluginProxyImpl::setPluginConfig(_pluginJsonConfig);
        auto config = FromJson<PluginConfig>(_pluginJsonConfig);
        // PlatformWP is loaded first with a fixed type and skipped in the loop, so listing it in
        // the configuration does not load it twice.
        NativePluginProxyImpl::loadPlugin("PlatformWP", 1, 9);
        for (const auto& item : config.plugins) {
            if (item.name == "PlatformWP") continue;
            // A malformed type throws out of StartUp, so the remaining plugins are not loaded and
            // the callbacks below are not registered.
            NativePluginProxyImpl::loadPlugin(item.name, 1, ParseType(item.type));
        }
        NativePluginProxyImpl::setSessionCallBack(&OnSessionResultEntry);
        NativePluginProxyImpl::setSocialCallBack(&OnSocialResultEntry);
        NativePluginProxyImpl::setPlatformCallBack(&OnPlatformResultEntry);
        NativePluginProxyImpl::setPluginInvokeInterface(&PlatformInvokeEntry);
    }

    Log::Info("PluginManager Init:" + ThreadId());
    pipInit(0, 0);
    _initialised = true;
}

// Clears the session state and both flags, so the next Awake runs the whole start-up again.
void PluginProxy::ResetForTesting() {
    _hasPluginImpl = false;
    _initialised = false;
    _pluginJsonConfig.clear();
    _globalSessionId = 0;
    _sessionList.clear();
    NativePluginProxyImpl::Close();
}

// The log line is written with or without a plugin. Missing args are logged as empty text but
// passed on as absent.
void PluginProxy::LogEvent(std::int32_t logTag, const std::string& eventName, const std::optional<std::string>& args) {
    Log::Info("logEvent:" + std::to_string(logTag) + "," + eventName + "," + args.value_or(""));
    if (_hasPluginImpl) NativePluginProxyImpl::logEvent(logTag, eventName, args);
}

std::string PluginProxy::getPackageName() {
    // MyUtils::GetFileProviderPath builds its authority from this value, so changing the fallback
    // changes those addresses.
    return _hasPluginImpl ? NativePluginProxyImpl::getPackageName() : "com.tavrin.translator.ios";
}

std::string PluginProxy::getVersionName() {
    return _hasPluginImpl ? NativePluginProxyImpl::getVersionName() : PARLIVO_VERSION;
}

std::string PluginProxy::getVersionCode() {
    return _hasPluginImpl ? NativePluginProxyImpl::getVersionCode() : PARLIVO_VERSION;
}

std::string PluginProxy::getMacAddress() { return _hasPluginImpl ? NativePluginProxyImpl::getMacAddress() : ""; }

// Returns nothing: the list comes later through onPlatformResult. Without a plugin no answer
// follows, which is why RequestContactList sets its own time limit.
void PluginProxy::getSystemContactInfos() {
    if (_hasPluginImpl) NativePluginProxyImpl::getSystemContactInfos();
}

bool PluginProxy::platformSignInIsSupported() {
    return _hasPluginImpl && NativePluginProxyImpl::platformSignInIsSupported();
}

bool PluginProxy::pipIsSupported() {
    Log::Info("pipIsSupported dummy");
    return _hasPluginImpl && NativePluginProxyImpl::pipIsSupported();
}

void PluginProxy::pipInit(std::int32_t pipContentType, std::int32_t pipSizeType) {
    Log::Info("pipInit dummy");
    if (_hasPluginImpl) NativePluginProxyImpl::pipInit(pipContentType, pipSizeType);
}

// The floating window has two forms: the host plugin's (a live subtitle file on the desktop)
// and the app's own subtitle page at /subtitles. It plays while either shows, and the texts
// go to both.
bool PluginProxy::pipIsPlaying() {
    auto* host = platform::ui::UIHost::Current();
    // An open subtitle page settles the answer, so the plugin is asked only when there are no
    // viewers.
    if (host && host->SubtitleViewers() > 0) return true;
    return _hasPluginImpl && NativePluginProxyImpl::pipIsPlaying();
}

void PluginProxy::pipTranslatingText(const std::string& newStr) {
    if (auto* host = platform::ui::UIHost::Current()) host->SubtitleTranslating(newStr);
    if (_hasPluginImpl) NativePluginProxyImpl::pipTranslatingText(newStr);
}

void PluginProxy::pipAppendText(const std::string& newStr) {
    if (auto* host = platform::ui::UIHost::Current()) host->SubtitleAppend(newStr);
    if (_hasPluginImpl) NativePluginProxyImpl::pipAppendText(newStr);
}

void PluginProxy::onSocialResult(const std::string& resultinfo) { Log::Info("onSocialResult:" + resultinfo); }

void PluginProxy::platformInvoke(const std::string& invokeparam) { Log::Info("platformInvoke:" + invokeparam); }

// Runs on the plugin's thread. The text is captured by value because the step runs after this call
// has returned, and the contact slot may be touched only on the main thread.
void PluginProxy::onPlatformResult(const std::string& resultinfo) {
    PostToMainThread([resultinfo] { HandlePlatformResult(resultinfo); });
}

void PluginProxy::HandlePlatformResult(const std::string& resultinfo) {
    try {
        Log::Info("onPlatformResult:" + resultinfo);
        auto result = FromJson<BasePlatformResult>(resultinfo);
        if (result.PlatformResultCode == kPlatformGetContactsSuccess) {
            auto contacts = FromJson<ContactListResult>(resultinfo);
            auto list = platform::text::ParseJson(contacts.url.value_or("[]"));
            if (!list.is_array()) throw std::invalid_argument("the contact list is not a JSON array");
            contacts.contactList = list.get<std::vector<ContactListResult::ContactInfo>>();
            Log::Info(Format("ContactListResult parse success: {0}", contacts.contactList.size()));
            contacts.isParsed = true;
            if (auto callback = onContactList) callback(std::move(contacts));
        } else if (result.PlatformResultCode == kPlatformGetContactsFail) {
            services::ScreenNotice::ShowToast("Get Contact List Failed");
            if (auto callback = onContactList) callback(std::nullopt);
        }
    } catch (const std::exception& e) {
        Log::Error(std::string("onPlatformResult Exception: ") + e.what());
    }
}


} // namespace parlivo::bridge

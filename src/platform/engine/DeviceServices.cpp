/*
 * Keeps one process-wide device behind a mutex and hands out shared ownership of it, so a caller's
 * pointer stays valid while another device is attached. With none attached, callers get a shared
 * fallback whose actions return an Unavailable error and whose language comes from the
 * environment.
 */
#include "platform/engine/DeviceServices.h"

#include <cstdlib>
#include <mutex>

#include "platform/engine/Log.h"

namespace parlivo::platform::engine {
namespace {

std::mutex g_mutex;
std::shared_ptr<DeviceServices> g_device;

DeviceResult NoDevice(const std::string& what) {
    Log::Warning("== device: " + what + " skipped, " + DeviceServices::NoDeviceError);
    return Error{ErrorKind::Unavailable, DeviceServices::NoDeviceError};
}

} // namespace

std::shared_ptr<DeviceServices> DeviceServices::Current() {
    static const auto fallback = std::make_shared<NoDeviceServices>();
    std::lock_guard lock(g_mutex);
    return g_device ? g_device : fallback;
}

void DeviceServices::Attach(std::shared_ptr<DeviceServices> device) {
    std::lock_guard lock(g_mutex);
    g_device = std::move(device);
}

DeviceResult NoDeviceServices::CopyToClipboard(const std::string&) { return NoDevice("clipboard copy"); }

DeviceResult NoDeviceServices::ShareFile(const ShareRequest& request) {
    return NoDevice("sharing " + request.path);
}

DeviceResult NoDeviceServices::OpenUrl(const std::string&) { return NoDevice("opening an address"); }

// A desktop without a page has no screen of the app's to keep on: nothing to do.
DeviceResult NoDeviceServices::KeepScreenOn(bool) { return Error{ErrorKind::Unavailable, DeviceServices::NoDeviceError}; }

std::string NoDeviceServices::SystemLanguage() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        // An empty variable counts as unset and the next one is tried, but LC_ALL=C ends the
        // search with "".
        const char* value = std::getenv(name);
        if (value && *value) return LanguageTagFromLocale(value);
    }
    return "";
}

std::string LanguageTagFromLocale(const std::string& locale) {
    // Cutting the encoding and modifier first lets "C.UTF-8" match "C" below. With neither
    // present, end is npos and substr keeps the whole string.
    auto end = locale.find_first_of(".@");
    std::string tag = locale.substr(0, end);
    if (tag == "C" || tag == "POSIX") return "";
    for (auto& c : tag) {
        if (c == '_') c = '-';
    }
    return tag;
}

} // namespace parlivo::platform::engine

#pragma once
#include <memory>
#include <string>

#include "platform/Result.h"

namespace parlivo::platform::engine {

// What one device call achieved: success, or why the call could not be delivered (no
// device attached, the device refused).
using DeviceResult = Result<void>;

// A file handed to the system share sheet.
struct ShareRequest {
    std::string path;      // absolute path of the file
    std::string mimeType;  // "application/zip"
    std::string subject;   // "Export Record"
    std::string text;      // "Export Record:"
    std::string title;     // title of the chooser, "Share via"
};

// The device services the app uses beyond the frame loop: the system clipboard, the share
// sheet, the system browser, the system language and the screen-sleep setting. The device in front of the app (the
// page that renders the UI) attaches its implementation; without one, the default logs one
// line per call and reports that no device is attached. Calls come from the main thread.
class DeviceServices {
public:
    virtual ~DeviceServices() = default;

    virtual DeviceResult CopyToClipboard(const std::string& text) = 0;
    virtual DeviceResult ShareFile(const ShareRequest& request) = 0;
    // An http(s) address, or a path ("/subtitles") of the app's own page.
    virtual DeviceResult OpenUrl(const std::string& url) = 0;
    // A language tag such as "en-US" or "zh-CN"; "" when unknown.
    virtual std::string SystemLanguage() = 0;
    // Keeps the screen from sleeping while on (a recording runs), and gives the device's
    // own sleep setting back when off.
    virtual DeviceResult KeepScreenOn(bool on) = 0;

    // The attached device, or the default when none is attached. Never null.
    static std::shared_ptr<DeviceServices> Current();
    // Attaches a device (null detaches).
    static void Attach(std::shared_ptr<DeviceServices> device);
    static void ResetForTests() { Attach(nullptr); }

    static constexpr const char* NoDeviceError = "no device is attached";
};

// The default: no device. The system language comes from the process locale (LC_ALL,
// LC_MESSAGES, LANG), as a desktop would report it.
class NoDeviceServices final : public DeviceServices {
public:
    DeviceResult CopyToClipboard(const std::string& text) override;
    DeviceResult ShareFile(const ShareRequest& request) override;
    DeviceResult OpenUrl(const std::string& url) override;
    std::string SystemLanguage() override;
    DeviceResult KeepScreenOn(bool on) override;
};

// "en_US.UTF-8" -> "en-US", "zh_CN" -> "zh-CN", "C"/"POSIX"/"" -> "".
std::string LanguageTagFromLocale(const std::string& locale);

} // namespace parlivo::platform::engine

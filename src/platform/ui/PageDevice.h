#pragma once
#include "platform/ui/UIHost.h"

namespace parlivo::platform::ui {

// The page as the device: registers the "page" microphone and speaker with the audio
// registry and attaches the page's clipboard, share sheet, address opening and system
// language as the device services.
void InstallPageDevice(UIHost& host);

// Opens the page in an app-style Chromium window (its own data folder profileDir, its
// output in profileDir/chromium.log; as root with --no-sandbox, which Chromium needs
// there). False with a short reason ("no display", ...) when it cannot; a window that
// closes at once with a failure is logged as a warning.
bool OpenBrowserWindow(const std::string& url, const std::string& profileDir, std::string& why);

} // namespace parlivo::platform::ui

#pragma once
#include "platform/ui/UIHost.h"

namespace parlivo::platform::ui {

// The page as the device: registers the "page" microphone and speaker with the audio
// registry and attaches the page's clipboard, share sheet, address opening and system
// language as the device services.
void InstallPageDevice(UIHost& host);

// Opens the page in an app-style Chromium window when a display and Chromium exist;
// false when it cannot (the caller prints the address instead).
bool OpenBrowserWindow(const std::string& url, const std::string& profileDir);

} // namespace parlivo::platform::ui

#pragma once
#include "app/AppOptions.h"

namespace parlivo::ui {

// Start-up of the UI: installs the scene template and the home view, then starts the UI
// host (--ui-port, --ui-listen), prints the page address (and the pairing code off
// loopback) and opens the page unless --no-browser; --headless runs without a page.
bool StartUI(const app::AppOptions& options, int& exitCode);

constexpr int DefaultUIPort = 8730;

} // namespace parlivo::ui

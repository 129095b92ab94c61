#pragma once
#include "app/AppOptions.h"

namespace parlivo::ui {

// Start-up of the UI, once InstallLayers has wired the layers: starts the UI
// host (--ui-port, --ui-listen, else the configured address), prints the page address (and the pairing code off
// loopback) and opens the page unless --no-browser; --headless runs without a page.
bool StartUI(const app::AppOptions& options, int& exitCode);

// When neither the command line nor the configuration names a port.
constexpr int DefaultUIPort = 8080;

} // namespace parlivo::ui

#pragma once
#include "app/AppOptions.h"

namespace parlivo::app {
// Creates the scene's objects and components in the start-up order of the app. Returns
// false (with the exit code to use) when the app cannot start.
bool BuildScene(const AppOptions& options, int& exitCode);
} // namespace parlivo::app

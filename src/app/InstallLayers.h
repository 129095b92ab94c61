#pragma once
#include <string>
#include <vector>

namespace parlivo::app {

// Wires the layers: fills every hook through which a lower layer reaches a higher one
// (scene template, localiser refresh, interface texts, tracked events, backend address,
// toast and screen lock, the home view of the Main state) and installs the screens.
// Called once at start-up, before any scene object is made; calling it again is harmless.
void InstallLayers();

// Logs one warning for each hook that is still empty and returns their names.
std::vector<std::string> WarnEmptyHooks();

} // namespace parlivo::app

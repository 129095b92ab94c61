#pragma once
#include <string>
#include <vector>

namespace parlivo::app {

// Wires the layers: fills every hook through which a lower layer reaches a higher one
// (interface texts of the data layer, the language change, toast and screen lock, the
// home view of the Main state) and the language pickers that screens open.
// Called once at start-up, before any scene object is made; calling it again is harmless.
void InstallLayers();

// Logs one warning for each hook that is still empty and returns their names.
std::vector<std::string> WarnEmptyHooks();

} // namespace parlivo::app

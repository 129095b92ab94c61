#pragma once

namespace parlivo::platform::speech {

// Registers the engines this build carries ("neural", "offline", "cloud", "scripted").
void RegisterBuiltinEngines();

} // namespace parlivo::platform::speech

#pragma once

namespace parlivo::platform::speech {

// Registers the engines this build carries ("offline", "scripted").
void RegisterBuiltinEngines();

} // namespace parlivo::platform::speech

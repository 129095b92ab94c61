#include "platform/speech/BuiltinEngines.h"

namespace parlivo::platform::speech {

void RegisterBuiltinEngines() {}

} // namespace parlivo::platform::speech

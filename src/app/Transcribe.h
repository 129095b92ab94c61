#pragma once
#include "app/AppOptions.h"

namespace parlivo::app {
// `parlivo transcribe`: one meeting session on a WAV file, without a page, through the
// controller and components the meeting screen uses. Returns the exit code.
int RunTranscribe(const AppOptions& options);
} // namespace parlivo::app

#pragma once

namespace parlivo::tools {

// parlivo-speech models list|pull NAME|info NAME|remove NAME [--models DIR] [--files A,B]
// (argv[1] is "models"). Returns the exit code.
int ModelsCommand(int argc, char** argv);

// Its lines of the usage text.
extern const char* ModelsUsage;

} // namespace parlivo::tools

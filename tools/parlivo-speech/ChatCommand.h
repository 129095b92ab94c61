#pragma once

namespace parlivo::tools {

// parlivo-speech chat [--model REPO|DIR] [--threads N] [--max-tokens N] [--temperature T]
// [--top-p P] [--seed N] [--system TEXT] [--file FILE] [--json] PROMPT (argv[1] is "chat").
// Returns the exit code.
int ChatCommand(int argc, char** argv);

// Its lines of the usage text.
extern const char* ChatUsage;

} // namespace parlivo::tools

#pragma once

namespace parlivo::tools {

// parlivo-speech translate [--engine neural|offline] [--model REPO|DIR] [--beam N] [--threads N]
//                          [--json] --from L --to L TEXT|-   (argv[1] is "translate")
// Prints the translation on one line; "-" reads one sentence per line from stdin, and
// --json writes one object per sentence with its tokens and time.
int TranslateCommand(int argc, char** argv);

extern const char* TranslateUsage;

} // namespace parlivo::tools

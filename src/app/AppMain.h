#pragma once

namespace parlivo::app {
// The `parlivo` program: parses the command line, opens the profile, builds the scene
// and runs the player until it quits. Returns the process exit code.
int AppMain(int argc, char** argv);
} // namespace parlivo::app

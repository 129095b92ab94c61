#pragma once
#include <string>
#include <vector>

namespace parlivo::app {

// Run once the profile is open and locked, before anything else touches it: loads the
// record stores (a damaged file is kept aside now, not in the middle of a session) and
// turns sessions a crash interrupted into records, to be uploaded like the others.
// Returns the lines to show the user: each file kept aside, each session recovered.
std::vector<std::string> PrepareProfile();

} // namespace parlivo::app

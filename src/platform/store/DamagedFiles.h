#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace parlivo::platform::store {

// A profile file that cannot be read is never overwritten: it is renamed aside as
// "<name>.unreadable" (".unreadable-2", ... when that name is taken), one error line names
// it, and the program starts that store afresh. Returns the name it was kept under (empty
// when the rename failed; the reason is then in the line).
std::filesystem::path KeepAside(const std::filesystem::path& file, const std::string& reason);

// The one-line reports of files kept aside since the last call, oldest first. A program
// shows them to its user once (on the terminal, as a toast).
std::vector<std::string> TakeDamageReports();

} // namespace parlivo::platform::store

#pragma once

namespace parlivo::data {

// Forgets every process-wide state of this layer (language pair and credentials, speech choices, record
// stores, state records, the save hook, the text lookup), as a fresh process would start.
// Files and settings are left alone.
void ResetAllForTests();

} // namespace parlivo::data

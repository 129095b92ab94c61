#pragma once
#include <functional>
#include <string>

namespace parlivo::data {

// The localisation lookup that display texts of this layer go through. The UI layer
// installs its own lookup at start-up; until then a key stands for itself, which is also
// what the lookup does for a key it does not know.
class TextLookup {
public:
    using Function = std::function<std::string(const std::string& key)>;

    static std::string K(const std::string& key);
    // An empty function restores the default.
    static void Set(Function lookup);
    static bool IsSet();
    static void ResetForTests() { Set({}); }
};

} // namespace parlivo::data

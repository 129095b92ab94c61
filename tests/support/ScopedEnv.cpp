/*
 * Keeps the value a variable had before its first change here and, on destruction, feeds those
 * records back through the same helper that makes the changes.
 */
#include "support/ScopedEnv.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace parlivo::test {
namespace {

void Apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
    if (name == "TZ") ::tzset();
}

} // namespace

void ScopedEnv::Set(const std::string& name, std::optional<std::string> value) {
    // Only the value from before the first change is worth restoring.
    bool known = std::any_of(_saved.begin(), _saved.end(), [&](const Saved& s) { return s.name == name; });
    if (!known) {
        // The text behind getenv's pointer may change with the next setenv, so it is copied before
        // Apply runs. A null pointer is kept as nullopt, which later unsets the variable again.
        const char* before = std::getenv(name.c_str());
        _saved.push_back({name, before ? std::optional<std::string>(before) : std::nullopt});
    }
    Apply(name, value);
}

ScopedEnv::~ScopedEnv() {
    for (auto it = _saved.rbegin(); it != _saved.rend(); ++it) Apply(it->name, it->value);
}

} // namespace parlivo::test

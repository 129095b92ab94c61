#pragma once
#include <optional>
#include <string>
#include <vector>

namespace parlivo::test {

// Sets or unsets environment variables for its lifetime and puts back what was there
// before, in reverse order, when it goes. Changes of TZ also reset the C library's zone.
class ScopedEnv {
public:
    ScopedEnv() = default;
    // Sets name to value, or unsets it when value is empty (std::nullopt).
    ScopedEnv(const std::string& name, std::optional<std::string> value) { Set(name, std::move(value)); }
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void Set(const std::string& name, std::optional<std::string> value);
    void Unset(const std::string& name) { Set(name, std::nullopt); }

private:
    struct Saved {
        std::string name;
        std::optional<std::string> value;
    };
    std::vector<Saved> _saved;
};

} // namespace parlivo::test

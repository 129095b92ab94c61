#pragma once
#include <memory>
#include <optional>
#include <string>

namespace parlivo::services {

// Keeps the access token of the stored sign-in in the desktop keyring (Secret Service),
// so that the settings store holds the rest of the sign-in without it.
class TokenKeyring {
public:
    virtual ~TokenKeyring() = default;
    virtual bool Save(const std::string& account, const std::string& token) = 0;
    virtual std::optional<std::string> Load(const std::string& account) = 0;
    virtual void Clear(const std::string& account) = 0;

    // The keyring of this session, or null when no Secret Service is running (checked once).
    static TokenKeyring* Current();
    // Tests replace the keyring (null: none).
    static void SetForTests(std::unique_ptr<TokenKeyring> keyring);
    static void UseNoneForTests();
};

} // namespace parlivo::services

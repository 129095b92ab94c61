#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "platform/Result.h"

namespace parlivo::platform::ui {

// The HTTPS certificate of the UI host off loopback: self-signed for the listen address,
// made on first use and kept in the profile (the key readable by the owner only), so that
// a paired device sees the same certificate on every start.
struct UICertificate {
    std::string certPem;
    std::string keyPem;
    std::string fingerprint; // SHA-256 of the certificate, "AB:CD:..."

    // Reads the certificate kept in dir, or makes one for address when there is none or it
    // cannot be read (an unreadable one is kept aside as .bad). An Unavailable error when
    // no key can be made.
    static Result<UICertificate> Ensure(const std::filesystem::path& dir, const std::string& address);
};

} // namespace parlivo::platform::ui

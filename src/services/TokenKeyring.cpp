/*
 * Stores sign-in tokens through libsecret when the build has it, one secret per account under the
 * profile attribute. The first Current call probes the Secret Service and keeps the outcome until
 * a test replaces it, with null meaning no keyring. Callers get a raw pointer to an object owned
 * here. Without PARLIVO_HAVE_LIBSECRET only SetForTests can install a keyring.
 */
#include "services/TokenKeyring.h"

#include <cstdlib>
#include <mutex>

#include "platform/engine/Log.h"

#ifdef PARLIVO_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace parlivo::services {
namespace {

using platform::Log;

#ifdef PARLIVO_HAVE_LIBSECRET
const SecretSchema* Schema() {
    static const SecretSchema schema = [] {
        // Zero-initialising leaves the name after profile null, which is how libsecret finds the
        // end of the attribute list.
        SecretSchema s{};
        s.name = "org.parlivo.SignIn";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "profile";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

class SecretServiceKeyring final : public TokenKeyring {
public:
    bool Save(const std::string& account, const std::string& token) override {
        GError* error = nullptr;
        // The variadic tail is attribute name and value pairs closed by a null pointer. Storing
        // again for the same account updates the existing item.
        gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, "Parlivo sign-in",
                                                 token.c_str(), nullptr, &error, "profile", account.c_str(), nullptr);
        if (error) {
            Log::Warning(std::string("keyring: cannot store the sign-in: ") + error->message);
            g_error_free(error);
            return false;
        }
        return ok;
    }
    std::optional<std::string> Load(const std::string& account) override {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(Schema(), nullptr, &error, "profile", account.c_str(), nullptr);
        if (error) {
            Log::Warning(std::string("keyring: cannot read the sign-in: ") + error->message);
            g_error_free(error);
            return std::nullopt;
        }
        if (!secret) return std::nullopt;
        std::string out = secret;
        secret_password_free(secret);
        return out;
    }
    void Clear(const std::string& account) override {
        GError* error = nullptr;
        secret_password_clear_sync(Schema(), nullptr, &error, "profile", account.c_str(), nullptr);
        if (error) g_error_free(error);
    }

    // True when a Secret Service answers on the session bus.
    static bool Running() {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return false;
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        if (error) {
            g_error_free(error);
            return false;
        }
        if (!service) return false;
        // A bus without the service answers the first real call with an error.
        GError* probe = nullptr;
        gchar* secret = secret_password_lookup_sync(Schema(), nullptr, &probe, "profile", "-probe-", nullptr);
        if (secret) secret_password_free(secret);
        // Only an error counts: a null secret merely means that no item has this profile, and the
        // service did answer.
        bool ok = probe == nullptr;
        if (probe) g_error_free(probe);
        g_object_unref(service);
        return ok;
    }
};
#endif

std::mutex g_mutex;
// Kept apart from g_keyring because null is a valid result: without the flag, a session with no
// service would be probed on every call.
bool g_checked = false;
std::unique_ptr<TokenKeyring> g_keyring;

} // namespace

TokenKeyring* TokenKeyring::Current() {
    std::lock_guard lock(g_mutex);
    if (!g_checked) {
        g_checked = true;
#ifdef PARLIVO_HAVE_LIBSECRET
        if (SecretServiceKeyring::Running()) {
            g_keyring = std::make_unique<SecretServiceKeyring>();
            Log::Info("keyring: the sign-in token is kept in the Secret Service");
        }
#endif
    }
    return g_keyring.get();
}

void TokenKeyring::SetForTests(std::unique_ptr<TokenKeyring> keyring) {
    std::lock_guard lock(g_mutex);
    // Marks the probe as done, so Current returns this value, even null. The assignment below
    // destroys the previous keyring, and with it any pointer obtained earlier.
    g_checked = true;
    g_keyring = std::move(keyring);
}

void TokenKeyring::UseNoneForTests() { SetForTests(nullptr); }

} // namespace parlivo::services

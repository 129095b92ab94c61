#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "DevRequest.h"
#include "Database.h"
#include "platform/Asio.h"
#include "platform/text/Json.h"
#include "services/BackendConfig.h"

namespace parlivo::devserver {

// The endpoints of the backend, upload and chat services, over the devserver's store.
class Backend {
public:
    struct Options {
        std::filesystem::path dataDir;
        services::BackendConfig config;
        std::string publicAddress; // "http://127.0.0.1:PORT": base of the addresses it hands out
    };

    explicit Backend(Options options);

    asio::awaitable<DevResponse> Handle(DevRequest request);

    // Largest body accepted for a path.
    static std::size_t BodyLimit(const std::string& path);
    static constexpr std::size_t MaxUploadBytes = 64u << 20;
    static constexpr std::size_t MaxJsonBytes = 1u << 20;
    static constexpr std::size_t MaxChatBytes = 4u << 20;
    // Accepted distance of a request's timestamp from the server's clock, and how long a
    // token stays valid.
    static constexpr std::int64_t TimestampWindowSeconds = 300;
    static constexpr std::int64_t TokenLifetimeSeconds = 30LL * 24 * 3600;

    void SetPublicAddress(std::string address) { _options.publicAddress = std::move(address); }

private:
    struct Context;
    DevResponse Route(const DevRequest& request, bool& chat);
    asio::awaitable<DevResponse> Chat(const DevRequest& request);
    // The refusal of a request signed for account, or nothing when the signature holds.
    // Appends a phone code to the outbox file; false when it could not be written.
    bool DeliverCode(const std::string& cellphone, const std::string& code);
    // Removes the account's rows and the files its records uploaded here.
    void DeleteAccount(const Account& account);
    DevResponse StoreFeedback(const DevRequest& request);
    std::optional<DevResponse> CheckSignature(const DevRequest& request, const platform::text::OrderedJson& body,
                                              const Account& account);

    Options _options;
    std::filesystem::path _filesDir;
    std::filesystem::path _outbox;
    std::unique_ptr<Database> _db;
    std::mutex _outboxMutex;
};

} // namespace parlivo::devserver

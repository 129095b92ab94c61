#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace parlivo::devserver {

struct Account {
    std::int64_t id = 0;
    std::string userId;
    std::string kind; // "visitor", "phone", "google", "apple"
    std::string username;
    std::string nickname;
    std::string cellphone;
    std::string createdAt;
};

// The devserver's SQLite store: accounts, bearer tokens (kept as SHA-256 digests), phone
// codes, used nonces, registered records, uploads and feedback. Every statement is
// prepared with bound parameters.
class Database {
public:
    explicit Database(const std::filesystem::path& file);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The live account signed in under (kind, key), or a new one.
    Account FindOrCreateAccount(const std::string& kind, const std::string& externalKey, const std::string& username,
                                const std::string& nickname, const std::string& cellphone);
    std::string IssueToken(std::int64_t accountId);
    // The account of a live token, or nothing.
    std::optional<Account> AccountForToken(const std::string& token, std::int64_t maxAgeSeconds);
    // Deletes the account with its tokens, secret, records and feedback. Answers the
    // addresses of the deleted records' files that no other account's record names, for
    // the caller to remove from the files folder.
    std::vector<std::string> RevokeAccount(std::int64_t accountId);
    // Forgets an upload's row; true when it was known.
    bool ForgetUpload(const std::string& storedName);
    // Whether secret is the one recorded for the account. The first call for an account
    // records it (as a salted PBKDF2 digest) and answers true.
    bool CheckOrRecordSecret(std::int64_t accountId, const std::string& secret);

    void StoreCode(const std::string& cellphone, const std::string& code, std::int64_t expiresAt);
    // True once for the right code before it expires; five wrong tries void the code.
    bool CheckCode(const std::string& cellphone, const std::string& code, std::int64_t now);

    // True the first time a nonce is seen (within the kept window).
    bool UseNonce(const std::string& nonce, std::int64_t now, std::int64_t windowSeconds);

    void AddRecord(std::int64_t accountId, const std::string& name, const std::string& audioFile,
                   const std::string& contentFile, std::int64_t type, std::int64_t startTime, std::int64_t endTime);
    void AddUpload(const std::string& storedName, const std::string& remotePath, std::int64_t size);
    void AddFeedback(const std::string& userId, const std::string& pn, const std::string& version,
                     const std::string& lang, const std::string& text);

private:
    void Exec(const char* sql);
    // Adds the columns later versions gave the feedback table to a store made before them.
    void UpgradeFeedbackTable();
    sqlite3* _db = nullptr;
    std::mutex _mutex;
};

// SHA-256 of a text, lowercase hexadecimal.
std::string Sha256Hex(const std::string& text);
// count random bytes as lowercase hexadecimal.
std::string RandomHex(std::size_t bytes);

} // namespace parlivo::devserver

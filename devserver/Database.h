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

    // Wrong codes a number may see before it is locked, and for how long.
    static constexpr std::int64_t WrongCodesBeforeLock = 5;
    static constexpr std::int64_t LockSeconds = 600;

    // Seconds until the number's lock ends, 0 when it is not locked.
    std::int64_t LockedFor(const std::string& cellphone, std::int64_t now);
    // Seconds until another code may go to the number, 0 when one may go now.
    std::int64_t CodeWait(const std::string& cellphone, std::int64_t now, std::int64_t intervalSeconds);
    // Replaces the number's code; the number's count of wrong codes carries over.
    void StoreCode(const std::string& cellphone, const std::string& code, std::int64_t now, std::int64_t expiresAt);
    enum class CodeCheck { Accepted, Wrong, Locked };
    // Accepted once for the right code before it expires. Wrong codes count per number
    // across its codes; from the fifth on, a wrong code voids the code and locks the number
    // when mayLockNumber (the backend's judgement that the guesses are not one client's).
    CodeCheck CheckCode(const std::string& cellphone, const std::string& code, std::int64_t now,
                        bool mayLockNumber = true);

    // True the first time a nonce is seen (within the kept window).
    bool UseNonce(const std::string& nonce, std::int64_t now, std::int64_t windowSeconds);

    // What a registration did to the account's records.
    enum class Registration {
        Added,   // a new row
        Updated, // a later version of a registered record: its row took the new message list
        Repeat,  // that version (or a later one) was registered before: nothing changed
        Unknown, // a version without audio for a record never registered: nothing added
    };
    struct Registered {
        Registration outcome;
        std::int64_t version = 1; // the version the row holds now (0 when there is no row)
    };
    // Registers version (0: none given, taken as 1) of the record with that own id. A
    // record without one ("") is always added. A later version than the row's replaces
    // its message list, its end time and, when audioFile is not empty, its audio; the
    // row stays one. A first registration needs its audio.
    Registered AddRecord(std::int64_t accountId, const std::string& name, const std::string& audioFile,
                         const std::string& contentFile, std::int64_t type, std::int64_t startTime,
                         std::int64_t endTime, const std::string& recordId, std::int64_t version = 0);
    void AddUpload(const std::string& storedName, const std::string& remotePath, std::int64_t size,
                   std::int64_t accountId);
    // The bytes stored for the account's uploads.
    std::int64_t UploadedBytes(std::int64_t accountId);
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

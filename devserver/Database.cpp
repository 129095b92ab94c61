/*
 * Keeps the devserver's accounts, tokens, phone codes, nonces, records, uploads and feedback in
 * one SQLite file. The constructor opens the file and brings an older store's schema up to date,
 * so the other methods can rely on the columns being there. Each data method holds _mutex while it
 * uses the shared connection, and runs its SQL through a scoped Statement that finalizes itself.
 * The mutex is not recursive, so a method that locks must not call another that locks; Exec,
 * EnsurePhone and UpgradeFeedbackTable take no lock for that reason. SQL failures surface as
 * std::runtime_error.
 */
#include "Database.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include "platform/http/HttpText.h"

namespace parlivo::devserver {
namespace {

// Wall-clock seconds since the Unix epoch, the unit of the stored times. The phone-code and nonce
// methods take now from their caller instead, so a caller must pass the same unit.
std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Two digits for each byte, high half first: 0xAF gives 10 and 15, so "af".
std::string Hex(const unsigned char* data, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// One prepared statement; parameters are bound by position, never spliced into the text.
class Statement {
public:
    // A failed prepare leaves _stmt null, so nothing leaks although the destructor does not run
    // when a constructor throws.
    Statement(sqlite3* db, const char* sql) : _db(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &_stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("devserver database: ") + sqlite3_errmsg(db));
        }
    }
    ~Statement() { sqlite3_finalize(_stmt); }
    // Parameter positions count from 1, while the columns read by Text and Int count from 0.
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so a temporary such as the result of
    // Sha256Hex(token) may be passed.
    Statement& Bind(int i, const std::string& v) {
        sqlite3_bind_text(_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& Bind(int i, std::int64_t v) {
        sqlite3_bind_int64(_stmt, i, v);
        return *this;
    }
    Statement& BindNull(int i) {
        sqlite3_bind_null(_stmt, i);
        return *this;
    }
    // True while a row is ready to read, false once the statement has finished. Anything else
    // throws, including a broken constraint or a lock still held after the busy timeout. A write
    // takes effect only when it is stepped; binding alone does nothing.
    bool Step() {
        int rc = sqlite3_step(_stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw std::runtime_error(std::string("devserver database: ") + sqlite3_errmsg(_db));
    }
    // A NULL column reads as an empty string. The text is copied because SQLite's pointer is valid
    // only until the next step or finalize.
    std::string Text(int col) {
        auto* p = sqlite3_column_text(_stmt, col);
        return p ? reinterpret_cast<const char*>(p) : "";
    }
    std::int64_t Int(int col) { return sqlite3_column_int64(_stmt, col); }

private:
    sqlite3* _db;
    sqlite3_stmt* _stmt = nullptr;
};

// Reads by position, so the SELECT must list its columns in the order of AccountColumns.
// AccountForToken spells the same order out with a table prefix and has to change along with it.
Account ReadAccount(Statement& s) {
    Account a;
    a.id = s.Int(0);
    a.userId = s.Text(1);
    a.kind = s.Text(2);
    a.username = s.Text(3);
    a.nickname = s.Text(4);
    a.cellphone = s.Text(5);
    a.createdAt = s.Text(6);
    return a;
}

// PBKDF2-HMAC-SHA256 of a sign-in secret under its salt, lowercase hexadecimal.
std::string SecretDigest(const std::string& salt, const std::string& secret) {
    unsigned char digest[32];
    // The iteration count is not stored beside the digest. With another count or digest length,
    // secrets already recorded would no longer match. The salt goes in as its hexadecimal text,
    // not as the bytes it stands for.
    if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 20000,
                          EVP_sha256(), sizeof digest, digest) != 1) {
        throw std::runtime_error("cannot digest a secret");
    }
    return Hex(digest, sizeof digest);
}

// Must match the positions that ReadAccount reads.
constexpr const char* AccountColumns = "id, user_id, kind, username, nickname, cellphone, created_at";

} // namespace

// The same text gives the same digest, with no salt, which is what lets a token's row be found by
// its digest. A change here would orphan the tokens already stored.
std::string Sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
    return Hex(digest, n);
}

// The result has twice as many characters as bytes: RandomHex(10) gives 20. It throws when the
// generator fails, so no predictable token or salt is ever handed out.
std::string RandomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
        throw std::runtime_error("no random bytes");
    }
    return Hex(reinterpret_cast<const unsigned char*>(raw.data()), bytes);
}

// Runs once for each store opened, new or old. The steps depend on their order: tables first, then
// the columns older stores lack, then the index that uses such a column.
Database::Database(const std::filesystem::path& file) {
    // It holds token digests and phone codes: owner-only from the start (SQLite gives its
    // journal files the database's mode), and tightened if an older run left it wider.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so that
    // case ends here too.
    if (fd < 0) throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
    ::fchmod(fd, 0600);
    ::close(fd);
    if (sqlite3_open_v2(file.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
        SQLITE_OK) {
        // SQLite usually hands back a handle even when the open fails. The message belongs to that
        // handle, so it is copied before the close, and the close happens here because the
        // destructor will not run.
        std::string error = _db ? sqlite3_errmsg(_db) : "out of memory";
        sqlite3_close(_db);
        throw std::runtime_error("cannot open " + file.string() + ": " + error);
    }
    // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
    // Set before the first statement, so the schema work below waits as well.
    sqlite3_busy_timeout(_db, 5000);
    Exec("PRAGMA journal_mode=WAL");
    Exec("CREATE TABLE IF NOT EXISTS accounts (id INTEGER PRIMARY KEY, user_id TEXT UNIQUE NOT NULL, kind TEXT NOT NULL,"
         " external_key TEXT, username TEXT, nickname TEXT, cellphone TEXT, created_at TEXT, revoked INTEGER DEFAULT 0)");
    // At most one live account for a kind and external key. Rows with a non-zero revoked value
    // fall outside the index and do not block a new account under the same key.
    Exec("CREATE UNIQUE INDEX IF NOT EXISTS accounts_external ON accounts(kind, external_key) WHERE revoked = 0");
    Exec("CREATE TABLE IF NOT EXISTS tokens (digest TEXT PRIMARY KEY, account_id INTEGER NOT NULL, issued_at INTEGER)");
    Exec("CREATE TABLE IF NOT EXISTS secrets (account_id INTEGER PRIMARY KEY, salt TEXT NOT NULL, digest TEXT NOT NULL)");
    Exec("CREATE TABLE IF NOT EXISTS codes (cellphone TEXT PRIMARY KEY, code TEXT, expires_at INTEGER, tries INTEGER)");
    Exec("CREATE TABLE IF NOT EXISTS phones (cellphone TEXT PRIMARY KEY, wrong_codes INTEGER NOT NULL DEFAULT 0,"
         " locked_until INTEGER NOT NULL DEFAULT 0, last_code_at INTEGER NOT NULL DEFAULT 0)");
    Exec("CREATE TABLE IF NOT EXISTS nonces (nonce TEXT PRIMARY KEY, seen_at INTEGER)");
    Exec("CREATE TABLE IF NOT EXISTS records (id INTEGER PRIMARY KEY, account_id INTEGER, name TEXT, audio_file TEXT,"
         " content_file TEXT, type INTEGER, start_time INTEGER, end_time INTEGER, added_at INTEGER)");
    // A record's own id, so that a registration sent again is recognised (added to stores
    // made before it existed).
    bool hasRecordId = false;
    {
        // The inner scope finalizes this SELECT before ALTER TABLE changes the table it describes.
        Statement columns(_db, "SELECT 1 FROM pragma_table_info('records') WHERE name = 'record_id'");
        hasRecordId = columns.Step();
    }
    if (!hasRecordId) Exec("ALTER TABLE records ADD COLUMN record_id TEXT");
    // The version of a record's message list (null in rows made before versions: 1), and
    // when a later version last replaced it.
    bool hasVersion = false;
    {
        Statement columns(_db, "SELECT 1 FROM pragma_table_info('records') WHERE name = 'version'");
        hasVersion = columns.Step();
    }
    // The version column stands for both: updated_at is added in the same step and is not checked
    // separately.
    if (!hasVersion) {
        Exec("ALTER TABLE records ADD COLUMN version INTEGER");
        Exec("ALTER TABLE records ADD COLUMN updated_at INTEGER");
    }
    // Has to come after record_id is certain to exist. Rows whose record_id is NULL are left out
    // of the index, so an account can hold many records without an id of their own.
    Exec("CREATE UNIQUE INDEX IF NOT EXISTS records_own_id ON records(account_id, record_id) WHERE record_id IS NOT NULL");
    Exec("CREATE TABLE IF NOT EXISTS uploads (id INTEGER PRIMARY KEY, stored_name TEXT, remote_path TEXT, size INTEGER,"
         " added_at INTEGER)");
    // The account an upload counts against (added to stores made before uploads had one).
    bool hasUploadAccount = false;
    {
        Statement columns(_db, "SELECT 1 FROM pragma_table_info('uploads') WHERE name = 'account_id'");
        hasUploadAccount = columns.Step();
    }
    // Rows from before this column keep a NULL account, so UploadedBytes counts them for no
    // account.
    if (!hasUploadAccount) Exec("ALTER TABLE uploads ADD COLUMN account_id INTEGER");
    Exec("CREATE TABLE IF NOT EXISTS feedback (id INTEGER PRIMARY KEY, user_id TEXT, text TEXT, added_at INTEGER)");
    // Needed for new stores too: the CREATE above has no pn, version or lang column, and
    // AddFeedback writes all three.
    UpgradeFeedbackTable();
}

Database::~Database() { sqlite3_close(_db); }

// Runs fixed SQL that needs no parameters and returns no rows. The error text is allocated by
// SQLite, so it is copied and then released with sqlite3_free before the throw.
void Database::Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("devserver database: " + message);
    }
}

// When a live account is found it comes back as stored; the username, nickname and cellphone
// passed in are used only for a new one. The lock spans the lookup and the insert, so two threads
// signing in under the same key cannot both insert.
Account Database::FindOrCreateAccount(const std::string& kind, const std::string& externalKey,
                                      const std::string& username, const std::string& nickname,
                                      const std::string& cellphone) {
    std::lock_guard lock(_mutex);
    {
        std::string sql = "SELECT ";
        sql += AccountColumns;
        sql += " FROM accounts WHERE kind = ?1 AND external_key = ?2 AND revoked = 0";
        Statement find(_db, sql.c_str());
        find.Bind(1, kind).Bind(2, externalKey);
        if (find.Step()) return ReadAccount(find);
    }
    Account a;
    // "pl" and 20 hexadecimal digits, 22 characters in all. It also serves as the username when
    // none is given.
    a.userId = "pl" + RandomHex(10);
    a.kind = kind;
    a.username = username.empty() ? a.userId : username;
    a.nickname = nickname;
    a.cellphone = cellphone;
    auto t = static_cast<std::time_t>(Now());
    char when[32];
    std::tm tm{};
    // UTC, in gmtime_r's caller-owned buffer rather than gmtime's shared one.
    gmtime_r(&t, &tm);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    a.createdAt = when;
    Statement insert(_db, "INSERT INTO accounts (user_id, kind, external_key, username, nickname, cellphone, created_at)"
                          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    insert.Bind(1, a.userId).Bind(2, kind).Bind(3, externalKey).Bind(4, a.username).Bind(5, a.nickname);
    insert.Bind(6, a.cellphone).Bind(7, a.createdAt);
    insert.Step();
    // id is an INTEGER PRIMARY KEY and so the rowid itself. The lock held since the lookup keeps
    // another thread's insert on this connection from changing the value first.
    a.id = sqlite3_last_insert_rowid(_db);
    return a;
}

// The plain token, 48 hexadecimal digits, exists only in the return value; the table gets its
// digest, so it cannot be read back later. Earlier tokens of the account stay valid.
std::string Database::IssueToken(std::int64_t accountId) {
    std::lock_guard lock(_mutex);
    std::string token = RandomHex(24);
    Statement s(_db, "INSERT INTO tokens (digest, account_id, issued_at) VALUES (?1, ?2, ?3)");
    s.Bind(1, Sha256Hex(token)).Bind(2, accountId).Bind(3, Now());
    s.Step();
    return token;
}

std::optional<Account> Database::AccountForToken(const std::string& token, std::int64_t maxAgeSeconds) {
    if (token.empty()) return std::nullopt;
    std::lock_guard lock(_mutex);
    Statement s(_db, "SELECT a.id, a.user_id, a.kind, a.username, a.nickname, a.cellphone, a.created_at"
                     " FROM tokens t JOIN accounts a ON a.id = t.account_id"
                     " WHERE t.digest = ?1 AND a.revoked = 0 AND t.issued_at >= ?2");
    // The age limit is inclusive: with a limit of 100 at time 1000, a token issued at 900 still
    // works and one issued at 899 does not. An old row is passed over, not deleted.
    s.Bind(1, Sha256Hex(token)).Bind(2, Now() - maxAgeSeconds);
    if (!s.Step()) return std::nullopt;
    return ReadAccount(s);
}

// Works in three stages: collect what the rows name, delete them in one transaction, then see
// which files are still named. The user id and file addresses must be read first, since the
// deletes remove their only source here.
std::vector<std::string> Database::RevokeAccount(std::int64_t accountId) {
    std::lock_guard lock(_mutex);
    std::string userId;
    {
        Statement u(_db, "SELECT user_id FROM accounts WHERE id = ?1");
        u.Bind(1, accountId);
        if (u.Step()) userId = u.Text(0);
    }
    std::vector<std::string> files;
    {
        Statement f(_db, "SELECT audio_file, content_file FROM records WHERE account_id = ?1");
        f.Bind(1, accountId);
        while (f.Step()) {
            for (int col = 0; col < 2; ++col) {
                auto address = f.Text(col);
                // Each address is kept once, even when several records share it, so the caller is
                // not told to remove a file twice.
                if (!address.empty() && std::find(files.begin(), files.end(), address) == files.end()) files.push_back(address);
            }
        }
    }
    // IMMEDIATE takes the write lock at the start, so a competing writer makes the call wait or
    // fail here rather than midway through the deletes.
    Exec("BEGIN IMMEDIATE");
    try {
        for (const char* sql : {"DELETE FROM records WHERE account_id = ?1", "DELETE FROM tokens WHERE account_id = ?1",
                                "DELETE FROM secrets WHERE account_id = ?1", "DELETE FROM accounts WHERE id = ?1"}) {
            Statement d(_db, sql);
            d.Bind(1, accountId).Step();
        }
        // Feedback is keyed by user id, not account id. With no account row the id stays empty,
        // and the delete is skipped so that it cannot match feedback stored under an empty user
        // id.
        if (!userId.empty()) {
            Statement d(_db, "DELETE FROM feedback WHERE user_id = ?1");
            d.Bind(1, userId).Step();
        }
        Exec("COMMIT");
    } catch (...) {
        // Calls sqlite3_exec directly because Exec could throw its own error and hide the one
        // being rethrown.
        sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    // A file another account's record still names stays: a client registers whatever
    // address it likes, and deleting one's own account must not reach into someone else's.
    std::vector<std::string> orphaned;
    for (auto& address : files) {
        // Runs after the commit, so the deleted account's own rows no longer count. ?1 appears
        // twice but is one parameter, bound once. If another account's record names the address in
        // either column, it is left out of the answer.
        Statement still(_db, "SELECT 1 FROM records WHERE audio_file = ?1 OR content_file = ?1 LIMIT 1");
        still.Bind(1, address);
        if (!still.Step()) orphaned.push_back(address);
    }
    return orphaned;
}

bool Database::ForgetUpload(const std::string& storedName) {
    std::lock_guard lock(_mutex);
    Statement d(_db, "DELETE FROM uploads WHERE stored_name = ?1");
    d.Bind(1, storedName).Step();
    return sqlite3_changes(_db) > 0;
}

// The lock covers both the lookup and the insert, so of two first calls for an account one records
// its secret and the other is compared with it.
bool Database::CheckOrRecordSecret(std::int64_t accountId, const std::string& secret) {
    std::lock_guard lock(_mutex);
    {
        Statement find(_db, "SELECT salt, digest FROM secrets WHERE account_id = ?1");
        find.Bind(1, accountId);
        if (find.Step()) {
            auto expected = find.Text(1);
            auto given = SecretDigest(find.Text(0), secret);
            return platform::http::SameSecret(given, expected);
        }
    }
    // A fresh salt for each account, so equal secrets on two accounts give different digests.
    std::string salt = RandomHex(16);
    Statement insert(_db, "INSERT INTO secrets (account_id, salt, digest) VALUES (?1, ?2, ?3)");
    insert.Bind(1, accountId).Bind(2, salt).Bind(3, SecretDigest(salt, secret)).Step();
    return true;
}

namespace {
// Gives the number a row with zero defaults, because the UPDATEs on phones would otherwise change
// nothing. An existing row keeps its count and lock. The caller must hold the mutex.
void EnsurePhone(sqlite3* db, const std::string& cellphone) {
    Statement s(db, "INSERT OR IGNORE INTO phones (cellphone) VALUES (?1)");
    s.Bind(1, cellphone).Step();
}
} // namespace

std::int64_t Database::LockedFor(const std::string& cellphone, std::int64_t now) {
    std::lock_guard lock(_mutex);
    Statement s(_db, "SELECT locked_until FROM phones WHERE cellphone = ?1");
    s.Bind(1, cellphone);
    if (!s.Step()) return 0;
    // A lock that has passed gives a negative difference, which the max turns into 0.
    return std::max<std::int64_t>(0, s.Int(0) - now);
}

std::int64_t Database::CodeWait(const std::string& cellphone, std::int64_t now, std::int64_t intervalSeconds) {
    std::lock_guard lock(_mutex);
    Statement s(_db, "SELECT last_code_at FROM phones WHERE cellphone = ?1");
    s.Bind(1, cellphone);
    // A last_code_at of 0 is the column's default and means no code has been sent yet. Otherwise,
    // a code sent at 1000 with an interval of 60 leaves 30 seconds to wait at 1030.
    if (!s.Step() || s.Int(0) == 0) return 0;
    return std::max<std::int64_t>(0, s.Int(0) + intervalSeconds - now);
}

void Database::StoreCode(const std::string& cellphone, const std::string& code, std::int64_t now,
                         std::int64_t expiresAt) {
    std::lock_guard lock(_mutex);
    EnsurePhone(_db, cellphone);
    Statement p(_db, "UPDATE phones SET last_code_at = ?2 WHERE cellphone = ?1");
    p.Bind(1, cellphone).Bind(2, now).Step();
    // REPLACE on the cellphone key leaves one code per number, so a newer code makes the previous
    // one useless. The wrong-code count lives in phones, which is why asking for a new code does
    // not reset it.
    Statement s(_db, "INSERT OR REPLACE INTO codes (cellphone, code, expires_at, tries) VALUES (?1, ?2, ?3, 0)");
    s.Bind(1, cellphone).Bind(2, code).Bind(3, expiresAt).Step();
}

// The lock is checked first, so even the right code is refused while it lasts. The whole check
// runs under the mutex, so two threads here cannot both use one code or lose a count.
Database::CodeCheck Database::CheckCode(const std::string& cellphone, const std::string& code, std::int64_t now,
                                       bool mayLockNumber) {
    std::lock_guard lock(_mutex);
    EnsurePhone(_db, cellphone);
    {
        Statement l(_db, "SELECT locked_until FROM phones WHERE cellphone = ?1");
        l.Bind(1, cellphone);
        // The lock ends at locked_until itself: at that second the number may try again, in
        // agreement with LockedFor giving 0.
        if (l.Step() && l.Int(0) > now) return CodeCheck::Locked;
    }
    Statement s(_db, "SELECT code, expires_at FROM codes WHERE cellphone = ?1");
    s.Bind(1, cellphone);
    bool found = s.Step();
    std::string stored = found ? s.Text(0) : std::string();
    std::int64_t expires = found ? s.Int(1) : 0;
    // A code still works in the second it expires. A guess for a number with no stored code is
    // handled as a wrong one and counted.
    bool ok = found && now <= expires && platform::http::SameSecret(code, stored);
    if (ok) {
        // Deleting the code is what makes it work once only; the count then starts again from
        // zero.
        Statement d(_db, "DELETE FROM codes WHERE cellphone = ?1");
        d.Bind(1, cellphone).Step();
        Statement r(_db, "UPDATE phones SET wrong_codes = 0 WHERE cellphone = ?1");
        r.Bind(1, cellphone).Step();
        return CodeCheck::Accepted;
    }
    Statement u(_db, "UPDATE phones SET wrong_codes = wrong_codes + 1 WHERE cellphone = ?1 RETURNING wrong_codes");
    u.Bind(1, cellphone);
    std::int64_t wrong = u.Step() ? u.Int(0) : 1;
    // Steps the UPDATE to its end, so it is complete before the statements below write.
    while (u.Step()) {
    }
    // While mayLockNumber is false the count keeps growing without a lock, so once it has reached
    // five, the next wrong code with mayLockNumber true locks at once.
    bool lockNow = wrong >= WrongCodesBeforeLock && mayLockNumber;
    if (lockNow || (found && now > expires)) {
        Statement d(_db, "DELETE FROM codes WHERE cellphone = ?1");
        d.Bind(1, cellphone).Step();
    }
    if (lockNow) {
        // The count returns to zero, so after the lock the number has its full allowance again. A
        // fifth wrong code at time 1000 locks it until 1600.
        Statement k(_db, "UPDATE phones SET wrong_codes = 0, locked_until = ?2 WHERE cellphone = ?1");
        k.Bind(1, cellphone).Bind(2, now + LockSeconds).Step();
        return CodeCheck::Locked;
    }
    return CodeCheck::Wrong;
}

// Old nonces are purged before the insert, so one last seen more than windowSeconds ago counts as
// new again. The caller must therefore reject requests older than the window by other means.
bool Database::UseNonce(const std::string& nonce, std::int64_t now, std::int64_t windowSeconds) {
    std::lock_guard lock(_mutex);
    Statement purge(_db, "DELETE FROM nonces WHERE seen_at < ?1");
    purge.Bind(1, now - windowSeconds).Step();
    Statement s(_db, "INSERT OR IGNORE INTO nonces (nonce, seen_at) VALUES (?1, ?2)");
    s.Bind(1, nonce).Bind(2, now).Step();
    // Reports on the insert, the latest write, and not on the purge: 1 for a new nonce, 0 when the
    // primary key made SQLite ignore it.
    return sqlite3_changes(_db) == 1;
}

Database::Registered Database::AddRecord(std::int64_t accountId, const std::string& name, const std::string& audioFile,
                                         const std::string& contentFile, std::int64_t type, std::int64_t startTime,
                                         std::int64_t endTime, const std::string& recordId, std::int64_t version) {
    std::lock_guard lock(_mutex);
    // Makes a missing version, 0, count as 1, the same value COALESCE gives rows stored without
    // one.
    version = std::max<std::int64_t>(version, 1);
    std::optional<std::int64_t> held;
    if (!recordId.empty()) {
        Statement find(_db, "SELECT COALESCE(version, 1) FROM records WHERE account_id = ?1 AND record_id = ?2");
        find.Bind(1, accountId).Bind(2, recordId);
        if (find.Step()) held = find.Int(0);
    }
    // With version 3 held, a repeat of 3 or a late 2 changes nothing and answers 3, so the client
    // learns what the row holds.
    if (held && *held >= version) return {Registration::Repeat, *held};
    if (held) {
        // Only a later version than the row's, so a repeat that arrives late never undoes one.
        Statement u(_db, "UPDATE records SET content_file = ?3, end_time = ?4,"
                         " audio_file = CASE WHEN ?5 = '' THEN audio_file ELSE ?5 END, version = ?6, updated_at = ?7"
                         " WHERE account_id = ?1 AND record_id = ?2 AND COALESCE(version, 1) < ?6");
        // Name, type and start time are not bound here: an update keeps those of the first
        // registration.
        u.Bind(1, accountId).Bind(2, recordId).Bind(3, contentFile).Bind(4, endTime).Bind(5, audioFile);
        u.Bind(6, version).Bind(7, Now()).Step();
        return {Registration::Updated, version};
    }
    // Reached only when no row was found. A later version that brings no audio is refused with
    // version 0, for there is no row whose audio it could keep.
    if (audioFile.empty() && version > 1) return {Registration::Unknown, 0};
    Statement s(_db, "INSERT OR IGNORE INTO records (account_id, name, audio_file, content_file, type, start_time,"
                     " end_time, added_at, record_id, version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    s.Bind(1, accountId).Bind(2, name).Bind(3, audioFile).Bind(4, contentFile).Bind(5, type).Bind(6, startTime);
    s.Bind(7, endTime).Bind(8, Now());
    // NULL rather than "" keeps the row out of the unique index; with "" an account's second
    // record without an id would be ignored as a duplicate.
    if (recordId.empty()) s.BindNull(9);
    else s.Bind(9, recordId);
    s.Bind(10, version).Step();
    // No change means the unique index ignored the insert, as when another connection added the
    // same record after the lookup.
    return {sqlite3_changes(_db) == 1 ? Registration::Added : Registration::Repeat, version};
}

void Database::AddUpload(const std::string& storedName, const std::string& remotePath, std::int64_t size,
                         std::int64_t accountId) {
    std::lock_guard lock(_mutex);
    Statement s(_db, "INSERT INTO uploads (stored_name, remote_path, size, added_at, account_id) VALUES (?1, ?2, ?3, ?4, ?5)");
    s.Bind(1, storedName).Bind(2, remotePath).Bind(3, size).Bind(4, Now()).Bind(5, accountId).Step();
}

std::int64_t Database::UploadedBytes(std::int64_t accountId) {
    std::lock_guard lock(_mutex);
    // SUM over no rows is NULL, so COALESCE turns an account without uploads into 0.
    Statement s(_db, "SELECT COALESCE(SUM(size), 0) FROM uploads WHERE account_id = ?1");
    s.Bind(1, accountId);
    return s.Step() ? s.Int(0) : 0;
}

void Database::AddFeedback(const std::string& userId, const std::string& pn, const std::string& version,
                           const std::string& lang, const std::string& text) {
    std::lock_guard lock(_mutex);
    Statement s(_db, "INSERT INTO feedback (user_id, pn, version, lang, text, added_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    s.Bind(1, userId).Bind(2, pn).Bind(3, version).Bind(4, lang).Bind(5, text).Bind(6, Now()).Step();
}

void Database::UpgradeFeedbackTable() {
    std::vector<std::string> columns;
    {
        // Column 1 of each row that table_info returns is the column's name.
        Statement info(_db, "PRAGMA table_info(feedback)");
        while (info.Step()) columns.push_back(info.Text(1));
    }
    for (const char* column : {"pn", "version", "lang"}) {
        if (std::find(columns.begin(), columns.end(), column) != columns.end()) continue;
        // SQL cannot bind a column name as a parameter, so it is joined into the text; it comes
        // only from the fixed list above. Columns already present are skipped because adding one
        // twice is an error.
        Exec((std::string("ALTER TABLE feedback ADD COLUMN ") + column + " TEXT").c_str());
    }
}

} // namespace parlivo::devserver

/*
 * Keeps settings as rows in one SQLite table. The constructor opens the file and checks it; damage
 * travels as DamagedStore, on which the file is set aside and a second open makes a fresh one,
 * while other errors go to the caller. After that the public reads and writes take _mutex, so they
 * use the one connection in turn. The getters go through Read and fall back to the caller's
 * default.
 */
#include "platform/store/SettingsStore.h"

#include "platform/store/DamagedFiles.h"

#include <sqlite3.h>
#include <stdexcept>
#include <sys/stat.h>

namespace parlivo::platform::store {
namespace {
SettingsStore* g_current = nullptr;

// The file is there but is not a store SQLite can read.
struct DamagedStore : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Extended SQLite codes carry the primary code in their low byte: 267 & 0xff is 11,
// SQLITE_CORRUPT, so the finer variants count as well.
bool IsDamage(int code) { return (code & 0xff) == SQLITE_NOTADB || (code & 0xff) == SQLITE_CORRUPT; }

// Finalizes the statement on each way out of a scope, exceptions included. When preparing fails
// the destructor does not run, but SQLite has then left stmt null, so there is nothing to release.
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            if (IsDamage(sqlite3_errcode(db))) throw DamagedStore(sqlite3_errmsg(db));
            throw std::runtime_error(std::string("settings store: ") + sqlite3_errmsg(db));
        }
    }
    ~Statement() { sqlite3_finalize(stmt); }
};
} // namespace

SettingsStore::SettingsStore(const std::filesystem::path& file) : _file(file) {
    std::error_code ec;
    bool existed = std::filesystem::exists(file, ec);
    if (existed && std::filesystem::file_size(file, ec) == 0 && !ec) {
        // SQLite writes its header with the first table, so an empty store is damage.
        Replace("the file is empty");
    }
    std::string damage;
    // Only damage is caught. Unwinding has finalized the check statement by the time the handler
    // runs, which sqlite3_close needs: it refuses a connection with open statements.
    try {
        OpenAndCheck();
    } catch (const DamagedStore& e) {
        damage = e.what();
    }
    if (!damage.empty()) {
        // Kept aside with its journal; the app goes on with fresh settings.
        sqlite3_close(_db);
        _db = nullptr;
        Replace(damage);
        // Outside the try block, so damage found again here reaches the caller and is not replaced
        // a second time.
        OpenAndCheck();
    }
}

void SettingsStore::Replace(const std::string& reason) {
    std::filesystem::path kept = KeepAside(_file, reason);
    if (kept.empty()) throw std::runtime_error("settings store " + _file.string() + ": " + reason);
    std::error_code ec;
    // SQLite finds a rollback journal by its name, so one left behind would be taken for the fresh
    // store's; it moves along under the kept file's name.
    std::filesystem::path journal = _file.string() + "-journal";
    if (std::filesystem::exists(journal, ec)) std::filesystem::rename(journal, kept.string() + "-journal", ec);
    _replaced = kept;
}

void SettingsStore::OpenAndCheck() {
    if (sqlite3_open_v2(_file.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        std::string message = _db ? sqlite3_errmsg(_db) : "out of memory";
        sqlite3_close(_db);
        _db = nullptr;
        throw std::runtime_error("cannot open settings store " + _file.string() + ": " + message);
    }
    ::chmod(_file.c_str(), 0600);
    sqlite3_busy_timeout(_db, 2000);
    // Rollback journal with full sync: each write is durable once SetX returns, and a
    // crash mid-write rolls back to the previous value.
    Exec("PRAGMA journal_mode=DELETE");
    Exec("PRAGMA synchronous=FULL");
    Exec("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, text_value TEXT, int_value INTEGER)");
    // A file cut short or overwritten in part opens, and fails only when a page is read.
    Statement check(_db, "PRAGMA quick_check");
    // quick_check answers with rows of text: a single "ok", or one row per problem, of which the
    // first becomes the reason.
    if (int rc = sqlite3_step(check.stmt); rc != SQLITE_ROW) {
        if (IsDamage(rc) || IsDamage(sqlite3_errcode(_db))) throw DamagedStore(sqlite3_errmsg(_db));
        throw std::runtime_error(std::string("settings store ") + _file.string() + ": " + sqlite3_errmsg(_db));
    }
    std::string verdict = reinterpret_cast<const char*>(sqlite3_column_text(check.stmt, 0));
    if (verdict != "ok") throw DamagedStore(verdict);
    Exec("SELECT count(*) FROM settings");
}

SettingsStore::~SettingsStore() {
    // Clears the global only if it points here, so closing an older store leaves a newer current
    // one in place.
    if (g_current == this) g_current = nullptr;
    sqlite3_close(_db);
}

SettingsStore* SettingsStore::Current() { return g_current; }
void SettingsStore::SetCurrent(SettingsStore* store) { g_current = store; }

// Takes no lock: DeleteAll calls it with _mutex held, and a std::mutex must not be locked twice by
// one thread. The message is copied before sqlite3_free releases SQLite's buffer.
void SettingsStore::Exec(const char* sql) {
    char* error = nullptr;
    if (int rc = sqlite3_exec(_db, sql, nullptr, nullptr, &error); rc != SQLITE_OK) {
        std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        if (IsDamage(rc)) throw DamagedStore(message);
        throw std::runtime_error("settings store " + _file.string() + ": " + message);
    }
}

// Looks in the column of the wanted type only, so after SetInt("a", 5) GetString("a", "x") gives
// "x" although HasKey("a") is true. For integers the returned string is empty and only tells that
// *intValue was filled; intValue must not be null then.
std::optional<std::string> SettingsStore::Read(const std::string& key, bool wantInt, std::int64_t* intValue) const {
    std::lock_guard lock(_mutex);
    Statement s(_db, "SELECT text_value, int_value FROM settings WHERE key = ?1");
    sqlite3_bind_text(s.stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s.stmt) != SQLITE_ROW) return std::nullopt;
    if (wantInt) {
        if (sqlite3_column_type(s.stmt, 1) == SQLITE_NULL) return std::nullopt;
        *intValue = sqlite3_column_int64(s.stmt, 1);
        return std::string();
    }
    if (sqlite3_column_type(s.stmt, 0) == SQLITE_NULL) return std::nullopt;
    auto text = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 0));
    // The byte count is asked for after the text, so it is the length of the UTF-8 form, and text
    // with zero bytes inside is kept whole.
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s.stmt, 0)));
}

bool SettingsStore::HasKey(const std::string& key) const {
    std::lock_guard lock(_mutex);
    Statement s(_db, "SELECT 1 FROM settings WHERE key = ?1");
    sqlite3_bind_text(s.stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    return sqlite3_step(s.stmt) == SQLITE_ROW;
}

std::string SettingsStore::GetString(const std::string& key, const std::string& defaultValue) const {
    auto v = Read(key, false, nullptr);
    return v ? *v : defaultValue;
}

std::int64_t SettingsStore::GetInt(const std::string& key, std::int64_t defaultValue) const {
    std::int64_t value = 0;
    return Read(key, true, &value) ? value : defaultValue;
}

void SettingsStore::SetString(const std::string& key, const std::string& value) {
    std::lock_guard lock(_mutex);
    // Setting one column clears the other, so a key holds a string or an integer, never both. An
    // empty value is bound with a non-null pointer, hence stored as text and not as null.
    Statement s(_db, "INSERT INTO settings (key, text_value, int_value) VALUES (?1, ?2, NULL) "
                     "ON CONFLICT(key) DO UPDATE SET text_value = excluded.text_value, int_value = NULL");
    sqlite3_bind_text(s.stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s.stmt, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s.stmt) != SQLITE_DONE) throw std::runtime_error(std::string("settings store: ") + sqlite3_errmsg(_db));
}

void SettingsStore::SetInt(const std::string& key, std::int64_t value) {
    std::lock_guard lock(_mutex);
    Statement s(_db, "INSERT INTO settings (key, text_value, int_value) VALUES (?1, NULL, ?2) "
                     "ON CONFLICT(key) DO UPDATE SET text_value = NULL, int_value = excluded.int_value");
    sqlite3_bind_text(s.stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s.stmt, 2, value);
    if (sqlite3_step(s.stmt) != SQLITE_DONE) throw std::runtime_error(std::string("settings store: ") + sqlite3_errmsg(_db));
}

void SettingsStore::DeleteKey(const std::string& key) {
    std::lock_guard lock(_mutex);
    Statement s(_db, "DELETE FROM settings WHERE key = ?1");
    sqlite3_bind_text(s.stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_step(s.stmt);
}

void SettingsStore::DeleteAll() {
    std::lock_guard lock(_mutex);
    Exec("DELETE FROM settings");
}

} // namespace parlivo::platform::store

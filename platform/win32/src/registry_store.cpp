// The registry file on SQLite. Keys form a tree of rows (parent, display
// name, folded name); values hang off their key and keep creation order by
// row id. Every public call runs in one transaction under the store's lock.
// A value may be a secret (a kept logon password, a driver's slot), and
// SQLite's blocks hold what it read: each is wiped as SQLite lets it go.

#include "win32/registry_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "machine/machine.h"
#include "machine/private_file.h"
#include "win32/errors.h"
#include "win32/identity.h"
#include "win32/registry_route.h"
#include "win32/text.h"
#include "vxlx/secure.h"

namespace win32 {
namespace {

constexpr DWORD ERROR_REGISTRY_CORRUPT = 1015;
constexpr DWORD ERROR_REGISTRY_IO_FAILED = 1016;
constexpr int busy_timeout_ms = 5000;
// The same limit append_sub_key applies to a component, checked again in split_path for paths that
// reach the store by another way.
constexpr std::size_t max_key_name = 255;
constexpr std::size_t max_value_name = 16383;
// The nameless row at the top of the tree, inserted by the schema with this id. A key whose parent
// is this row is a top-level one, such as MACHINE or USER, and the delete calls refuse to remove
// it.
constexpr sqlite3_int64 root_id = 1;

// Safe to run on each writable open, as it creates just what is missing. The unique pairs (parent,
// fold) and (key, fold) make names unique without regard to case. Deleting a key row takes its
// subkeys and values with it by cascade, which works only while foreign_keys is on for the
// connection.
const char* const schema =
    "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY,"
    " parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL, fold TEXT NOT NULL, UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals(id INTEGER PRIMARY KEY,"
    " key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL, fold TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
    " UNIQUE(key, fold));"
    "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(1, NULL, '', '');";

// SQLite's own allocator, under one that wipes every block it frees.
sqlite3_mem_methods sqlite_own{};

// The size has to be asked for before the block is freed. xSize gives the whole block, so bytes
// past the length first requested are wiped too.
void wiped_free(void* block) {
    if (block) vxlx::secure_zero(block, static_cast<std::size_t>(sqlite_own.xSize(block)));
    sqlite_own.xFree(block);
}

// Moves the contents to a new block each time, since the allocator's own realloc could release the
// old block without wiping it. Shrinking from 64 bytes to 32 copies 32. If no memory is left it
// returns null and the old block stays valid, as realloc requires.
void* wiped_realloc(void* block, int size) {
    if (!block) return sqlite_own.xMalloc(size);
    void* moved = sqlite_own.xMalloc(size);
    if (!moved) return nullptr;
    std::memcpy(moved, block, static_cast<std::size_t>(std::min(size, sqlite_own.xSize(block))));
    wiped_free(block);
    return moved;
}

// Before SQLite's first use in the process; where something else used it
// first, SQLite refuses the change and keeps its own.
void wipe_sqlite_blocks() {
    static std::once_flag once;
    std::call_once(once, [] {
        // SQLite's own methods must be fetched first, because the replacements call them. Once
        // SQLite is initialized this call fails, and nothing is changed.
        if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &sqlite_own) != SQLITE_OK) return;
        static sqlite3_mem_methods wiping = sqlite_own;
        wiping.xFree = wiped_free;
        wiping.xRealloc = wiped_realloc;
        sqlite3_config(SQLITE_CONFIG_MALLOC, &wiping);
    });
}

DWORD error_from_sqlite(int rc) {
    // The low byte is the primary result code, so extended codes fall into the same cases: 517
    // (SQLITE_BUSY_SNAPSHOT) is 5 plus 2 * 256 and is handled as SQLITE_BUSY. Codes not listed, a
    // constraint failure among them, become ERROR_REGISTRY_IO_FAILED.
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ERROR_TIMEOUT;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_SCHEMA: return ERROR_REGISTRY_CORRUPT;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    default: return ERROR_REGISTRY_IO_FAILED;
    }
}

// The form names are compared in: upper case, one UTF-16 unit at a time, then UTF-8. Rows are
// written and looked up through this same function, so changing it would leave existing rows that
// can no longer be found.
std::string fold(std::u16string_view name) {
    std::u16string upper(name);
    for (auto& c : upper) c = to_upper(c);
    return utf16_to_utf8(upper);
}

// One prepared statement; bound values are copied by SQLite.
class Statement {
public:
    // A failed prepare is kept in rc_ and not reported here. The binds then do no harm, step()
    // returns false, and error() gives the cause, so callers need one check after stepping.
    Statement(sqlite3* db, const char* sql) : db_(db) {
        rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    // A copy would finalize the same statement twice.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int i, sqlite3_int64 v) { return check(sqlite3_bind_int64(stmt_, i, v)); }
    Statement& bind(int i, const std::string& text) {
        return check(sqlite3_bind_text(stmt_, i, text.data(), int(text.size()), SQLITE_TRANSIENT));
    }
    Statement& bind(int i, std::span<const BYTE> data) {
        // An empty span may have a null pointer, which SQLite would bind as NULL and the NOT NULL
        // column would reject. Any non-null pointer with length 0 stores an empty blob.
        return check(sqlite3_bind_blob(stmt_, i, data.empty() ? "" : static_cast<const void*>(data.data()),
                                       int(data.size()), SQLITE_TRANSIENT));
    }
    // true on a row; false when done or failed (see error()).
    bool step() {
        // Does not run a statement whose prepare, bind or earlier step failed, so the first error
        // is the one reported.
        if (rc_ != SQLITE_OK && rc_ != SQLITE_ROW && rc_ != SQLITE_DONE) return false;
        rc_ = sqlite3_step(stmt_);
        return rc_ == SQLITE_ROW;
    }
    DWORD error() const { return error_from_sqlite(rc_); }
    sqlite3_int64 integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    std::u16string text(int col) const {
        // The text must be fetched before its byte count: the first call settles the UTF-8 form
        // whose length the second one returns.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? utf8_to_utf16(std::string_view(p, sqlite3_column_bytes(stmt_, col))) : u"";
    }
    std::vector<BYTE> blob(int col) const {
        // SQLite returns null for a blob of length zero, which becomes an empty vector.
        const auto* p = static_cast<const BYTE*>(sqlite3_column_blob(stmt_, col));
        return p ? std::vector<BYTE>(p, p + sqlite3_column_bytes(stmt_, col)) : std::vector<BYTE>{};
    }

private:
    Statement& check(int rc) {
        // Keeps the first failure; later binds, good or bad, do not replace it.
        if (rc != SQLITE_OK && rc_ == SQLITE_OK) rc_ = rc;
        return *this;
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

// Splits a store path; 161 for empty components, 87 for long ones.
DWORD split_path(std::u16string_view path, std::vector<std::u16string_view>& parts) {
    parts.clear();
    if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
    if (path.empty()) return ERROR_BAD_PATHNAME;
    std::size_t start = 0;
    // Runs one position past the end so that the last component is closed like the others: for
    // "A\B" the parts are cut at i = 1 and i = 3. The parts are views into `path` and last no
    // longer than its text.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != u'\\') continue;
        const auto part = path.substr(start, i - start);
        if (part.empty()) return ERROR_BAD_PATHNAME;
        if (part.size() > max_key_name) return ERROR_INVALID_PARAMETER;
        parts.push_back(part);
        start = i + 1;
    }
    return ERROR_SUCCESS;
}

// A missing store is made owner-only before SQLite opens it: SQLite would
// make it with the process's umask (0644 under the usual 022), and gives its
// log and index the file's own mode. A process that may not make it makes
// nothing here.
void make_private_when_missing(const std::filesystem::path& file) {
    const int fd = machine::create_private_file(AT_FDCWD, file.c_str());
    if (fd >= 0) ::close(fd);
}

}  // namespace

// One connection and the lock around its use. A connection has a single current transaction, and
// its last row id and change count are shared too, so calls from several threads must not mix on
// it.
struct RegistryStore::Db {
    sqlite3* handle = nullptr;
    std::mutex mutex;

    // Also closes a handle left by a failed open, and accepts null.
    ~Db() { sqlite3_close_v2(handle); }

    DWORD exec(const char* sql) { return error_from_sqlite(sqlite3_exec(handle, sql, nullptr, nullptr, nullptr)); }

    // Runs `body` between BEGIN and COMMIT and rolls back on any error it returns, so a call takes
    // effect whole or not at all. A write takes the write lock at the start, so waiting for
    // another writer happens there and not halfway through. `body` must not call transact again:
    // the mutex is not recursive.
    template <class Body>
    DWORD transact(bool write, Body&& body) {
        std::lock_guard lock(mutex);
        if (const DWORD e = exec(write ? "BEGIN IMMEDIATE" : "BEGIN")) return e;
        DWORD result = body();
        if (result == ERROR_SUCCESS) result = exec("COMMIT");
        if (result != ERROR_SUCCESS) exec("ROLLBACK");
        return result;
    }

    // The key's id; nullopt with `error` 2 when missing.
    std::optional<sqlite3_int64> find(std::u16string_view path, DWORD& error) {
        std::vector<std::u16string_view> parts;
        if ((error = split_path(path, parts))) return std::nullopt;
        // Walks down from the root row with one query per component, each using the id found
        // before it. Callers run this inside a transaction, so the keys on the way cannot change
        // between the queries.
        sqlite3_int64 id = root_id;
        for (const auto part : parts) {
            Statement s(handle, "SELECT id FROM keys WHERE parent = ? AND fold = ?");
            s.bind(1, id).bind(2, fold(part));
            if (!s.step()) {
                error = s.error() ? s.error() : ERROR_FILE_NOT_FOUND;
                return std::nullopt;
            }
            id = s.integer(0);
        }
        return id;
    }

    // The tables and the MACHINE and USER roots, where missing.
    DWORD make_roots() {
        // The tables must be committed before the roots can be put in them. Each step passes over
        // what exists, so an interrupted first run is completed by the next open.
        if (const DWORD e = transact(true, [&] { return exec(schema); })) return e;
        bool created = false;
        for (const char16_t* root : {u"MACHINE\\Software\\Classes", u"USER"})
            if (const DWORD e = transact(true, [&] { return create(root, created); })) return e;
        return ERROR_SUCCESS;
    }

    // Finds or inserts each component in turn, so missing parents are made as well. Once one is
    // inserted, those below it are new too, and `created` therefore tells whether the last key is
    // new. An existing key keeps the spelling it was first made with. Must run in a write
    // transaction, or a failure could leave part of the path behind.
    DWORD create(std::u16string_view path, bool& created) {
        created = false;
        std::vector<std::u16string_view> parts;
        if (const DWORD e = split_path(path, parts)) return e;
        sqlite3_int64 id = root_id;
        for (const auto part : parts) {
            Statement s(handle, "SELECT id FROM keys WHERE parent = ? AND fold = ?");
            s.bind(1, id).bind(2, fold(part));
            if (s.step()) {
                id = s.integer(0);
                continue;
            }
            if (s.error()) return s.error();
            Statement insert(handle, "INSERT INTO keys(parent, name, fold) VALUES(?, ?, ?)");
            insert.bind(1, id).bind(2, utf16_to_utf8(part)).bind(3, fold(part));
            insert.step();
            if (insert.error()) return insert.error();
            id = sqlite3_last_insert_rowid(handle);
            created = true;
        }
        return ERROR_SUCCESS;
    }

    // The fixed order by folded name is what gives RegEnumKeyExW's index a meaning from one call
    // to the next.
    DWORD list_subkeys(sqlite3_int64 id, std::vector<std::u16string>& names) {
        Statement s(handle, "SELECT name FROM keys WHERE parent = ? ORDER BY fold");
        s.bind(1, id);
        while (s.step()) names.push_back(s.text(0));
        return s.error();
    }

    DWORD list_values(sqlite3_int64 id, std::vector<RegistryValue>& values) {
        Statement s(handle, "SELECT name, type, data FROM vals WHERE key = ? ORDER BY id");
        s.bind(1, id);
        while (s.step()) values.push_back({s.text(0), DWORD(s.integer(1)), s.blob(2)});
        return s.error();
    }
};

RegistryStore::RegistryStore(std::unique_ptr<Db> db) : db_(std::move(db)) {}
RegistryStore::~RegistryStore() = default;

// Opens the file for writing if it can and otherwise for reading, then sets up the connection.
// `store` is set just on success; on an early return `db` closes whatever was opened. The
// allocator change has to come before the first SQLite call that initializes the library.
DWORD RegistryStore::open(const std::filesystem::path& file, std::unique_ptr<RegistryStore>& store) {
    wipe_sqlite_blocks();
    make_private_when_missing(file);
    auto db = std::make_unique<Db>();
    int rc = sqlite3_open_v2(file.c_str(), &db->handle,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc == SQLITE_CANTOPEN || rc == SQLITE_READONLY || rc == SQLITE_PERM) {
        // A process that may not write the file still reads it.
        sqlite3_close_v2(db->handle);
        // Cleared so that the destructor cannot close the same connection again if the second open
        // leaves no handle.
        db->handle = nullptr;
        rc = sqlite3_open_v2(file.c_str(), &db->handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
    }
    // The owner's alone: read through the registry route.
    if (rc == SQLITE_CANTOPEN && ::faccessat(AT_FDCWD, file.c_str(), R_OK, AT_EACCESS) != 0 && errno == EACCES)
        return ERROR_ACCESS_DENIED;
    // Chooses the overloads that report through an error code, so a failed file check does not
    // throw. ERROR_FILE_NOT_FOUND is what makes machine_registry serve an empty store.
    std::error_code ignored;
    if (rc == SQLITE_CANTOPEN && !std::filesystem::exists(file, ignored) &&
        std::filesystem::is_directory(file.parent_path(), ignored))
        return ERROR_FILE_NOT_FOUND;  // not made yet, and this process may not make it
    if (rc != SQLITE_OK) return error_from_sqlite(rc);
    // Set before the statements below, which may themselves meet another process's lock. A lock
    // still held after 5 seconds becomes ERROR_TIMEOUT.
    sqlite3_busy_timeout(db->handle, busy_timeout_ms);
    sqlite3_extended_result_codes(db->handle, 0);
    // This setting belongs to the connection and is not stored in the file. Without it deleting a
    // key would leave its subkeys and values behind.
    if (const DWORD e = db->exec("PRAGMA foreign_keys = ON")) return e;
    // Asks the connection itself, because SQLite can open a write-protected file read-only even
    // when asked for write access. The settings and roots below need a writable file.
    if (!sqlite3_db_readonly(db->handle, "main")) {
        if (const DWORD e = db->exec("PRAGMA journal_mode = WAL")) return e;
        // The log and its index outlive the last writer: a process that may
        // not create files beside the store reads it only through them. Kept
        // empty once its pages are back in the file, so no old bytes linger.
        int persist = 1;
        sqlite3_file_control(db->handle, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        if (const DWORD e = db->exec("PRAGMA journal_size_limit = 0")) return e;
        // In WAL mode this syncs at checkpoints and not at each commit: a power cut may lose the
        // latest commits but does not damage the file.
        if (const DWORD e = db->exec("PRAGMA synchronous = NORMAL")) return e;
        // A value replaced or deleted leaves no old bytes in the file's free
        // space: the pre-boot hand-over passes a key through Int13Data.
        if (const DWORD e = db->exec("PRAGMA secure_delete = ON")) return e;
        if (const DWORD e = db->make_roots()) return e;
    }
    store.reset(new RegistryStore(std::move(db)));
    return ERROR_SUCCESS;
}

// A store without a connection. The null db_ marks it: reads go to the route, and changes return
// ERROR_ACCESS_DENIED. `route` must not be null, as the reads use it unchecked.
std::unique_ptr<RegistryStore> RegistryStore::through(std::shared_ptr<RegistryRoute> route) {
    std::unique_ptr<RegistryStore> store(new RegistryStore(nullptr));
    store->route_ = std::move(route);
    return store;
}

// A store in memory that holds just the roots, so lookups behave as on a fresh registry.
std::unique_ptr<RegistryStore> RegistryStore::empty() {
    wipe_sqlite_blocks();
    auto db = std::make_unique<Db>();
    if (sqlite3_open_v2(":memory:", &db->handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
            SQLITE_OK)
        return nullptr;
    sqlite3_extended_result_codes(db->handle, 0);
    // The roots have to be written before query_only is turned on. After that a write fails in
    // SQLite and comes back as ERROR_ACCESS_DENIED.
    if (db->make_roots() || db->exec("PRAGMA query_only = ON")) return nullptr;
    return std::unique_ptr<RegistryStore>(new RegistryStore(std::move(db)));
}

DWORD RegistryStore::create_key(std::u16string_view path, bool& created) {
    created = false;
    if (!db_) return ERROR_ACCESS_DENIED;
    return db_->transact(true, [&] { return db_->create(path, created); });
}

// Tests that the key exists and opens nothing that would need closing; the result is the error
// find() leaves in `e`.
DWORD RegistryStore::open_key(std::u16string_view path) {
    if (!db_) return route_->open_key(path);
    return db_->transact(false, [&] {
        DWORD e = ERROR_SUCCESS;
        db_->find(path, e);
        return e;
    });
}

DWORD RegistryStore::set_value(std::u16string_view path, std::u16string_view name, DWORD type,
                               std::span<const BYTE> data) {
    if (name.size() > max_value_name) return ERROR_INVALID_PARAMETER;
    if (!db_) return ERROR_ACCESS_DENIED;
    return db_->transact(true, [&] {
        DWORD e = ERROR_SUCCESS;
        const auto id = db_->find(path, e);
        if (!id) return e;
        // An existing value is updated in place and not replaced, so it keeps its row id, and with
        // it its place in the enumeration, as well as its first spelling.
        Statement s(db_->handle,
                    "INSERT INTO vals(key, name, fold, type, data) VALUES(?, ?, ?, ?, ?)"
                    " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
        // The type is bound as a 64-bit integer, so one with the top bit set, such as 0x80000000,
        // is stored as a positive number and reads back unchanged.
        s.bind(1, *id).bind(2, utf16_to_utf8(name)).bind(3, fold(name)).bind(4, sqlite3_int64(type)).bind(5, data);
        s.step();
        return s.error();
    });
}

DWORD RegistryStore::query_value(std::u16string_view path, std::u16string_view name, RegistryValue& value) {
    if (name.size() > max_value_name) return ERROR_INVALID_PARAMETER;
    if (!db_) return route_->query_value(path, name, value);
    return db_->transact(false, [&] {
        DWORD e = ERROR_SUCCESS;
        const auto id = db_->find(path, e);
        if (!id) return e;
        Statement s(db_->handle, "SELECT name, type, data FROM vals WHERE key = ? AND fold = ?");
        s.bind(1, *id).bind(2, fold(name));
        if (!s.step()) return s.error() ? s.error() : ERROR_FILE_NOT_FOUND;
        // The name returned is the stored spelling, which may differ in case from the one asked
        // for.
        value = {s.text(0), DWORD(s.integer(1)), s.blob(2)};
        return ERROR_SUCCESS;
    });
}

DWORD RegistryStore::delete_value(std::u16string_view path, std::u16string_view name) {
    if (name.size() > max_value_name) return ERROR_INVALID_PARAMETER;
    if (!db_) return ERROR_ACCESS_DENIED;
    return db_->transact(true, [&] {
        DWORD e = ERROR_SUCCESS;
        const auto id = db_->find(path, e);
        if (!id) return e;
        Statement s(db_->handle, "DELETE FROM vals WHERE key = ? AND fold = ?");
        s.bind(1, *id).bind(2, fold(name));
        s.step();
        if (s.error()) return s.error();
        // A DELETE that matches no row still succeeds, so the change count tells a missing value
        // apart. It belongs to the connection and must be read before another statement changes
        // data.
        return sqlite3_changes(db_->handle) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

DWORD RegistryStore::delete_key(std::u16string_view path) {
    if (!db_) return ERROR_ACCESS_DENIED;
    return db_->transact(true, [&] {
        DWORD e = ERROR_SUCCESS;
        const auto id = db_->find(path, e);
        if (!id) return e;
        std::vector<std::u16string> children;
        // Without this look the cascade would silently delete the subkeys too. Values do not stop
        // the deletion; they go with the key.
        if (const DWORD le = db_->list_subkeys(*id, children)) return le;
        Statement parent(db_->handle, "SELECT parent FROM keys WHERE id = ?");
        parent.bind(1, *id);
        // A parent that cannot be read is treated like the root, so in doubt the key is kept.
        const bool top = !parent.step() || parent.integer(0) == root_id;
        if (!children.empty() || top) return ERROR_ACCESS_DENIED;
        Statement s(db_->handle, "DELETE FROM keys WHERE id = ?");
        s.bind(1, *id);
        s.step();
        return s.error();
    });
}

DWORD RegistryStore::delete_tree(std::u16string_view path, bool keep_key) {
    if (!db_) return ERROR_ACCESS_DENIED;
    return db_->transact(true, [&] {
        DWORD e = ERROR_SUCCESS;
        const auto id = db_->find(path, e);
        if (!id) return e;
        // Emptying a top-level key is allowed; removing its row is not.
        if (!keep_key) {
            Statement top(db_->handle, "SELECT parent FROM keys WHERE id = ?");
            top.bind(1, *id);
            if (!top.step() || top.integer(0) == root_id) return ERROR_ACCESS_DENIED;
        }
        // With keep_key the child rows are deleted and the cascade clears everything below them,
        // but the key's own values hang off the row that stays and need the second DELETE. Both
        // are in one transaction, so a failure there brings the subkeys back.
        Statement s(db_->handle, keep_key ? "DELETE FROM keys WHERE parent = ?" : "DELETE FROM keys WHERE id = ?");
        s.bind(1, *id);
        s.step();
        if (s.error() || !keep_key) return s.error();
        Statement v(db_->handle, "DELETE FROM vals WHERE key = ?");
        v.bind(1, *id);
        v.step();
        return v.error();
    });
}

DWORD RegistryStore::subkeys(std::u16string_view path, std::vector<std::u16string>& names) {
    names.clear();
    if (!db_) return route_->subkeys(path, names);
    return db_->transact(false, [&] {
        DWORD e = ERROR_SUCCESS;
        const auto id = db_->find(path, e);
        return id ? db_->list_subkeys(*id, names) : e;
    });
}

DWORD RegistryStore::values(std::u16string_view path, std::vector<RegistryValue>& values) {
    values.clear();
    if (!db_) return route_->values(path, values);
    return db_->transact(false, [&] {
        DWORD e = ERROR_SUCCESS;
        const auto id = db_->find(path, e);
        return id ? db_->list_values(*id, values) : e;
    });
}

DWORD RegistryStore::info(std::u16string_view path, RegistryKeyInfo& info) {
    std::vector<std::u16string> names;
    std::vector<RegistryValue> values;
    DWORD e = ERROR_SUCCESS;
    if (!db_) {
        // Two separate requests, so over a route the subkeys and values may come from different
        // moments. The branch below reads both in one transaction.
        if (!(e = subkeys(path, names))) e = this->values(path, values);
    } else {
        e = db_->transact(false, [&] {
            DWORD fe = ERROR_SUCCESS;
            const auto id = db_->find(path, fe);
            if (!id) return fe;
            if (const DWORD le = db_->list_subkeys(*id, names)) return le;
            return db_->list_values(*id, values);
        });
    }
    if (e) return e;
    // Filled only after both lists were read, so an error leaves the caller's struct as it was.
    // Subkeys "Run" and "Classes" give a count of 2 and a longest name of 7, in UTF-16 units
    // without a terminator.
    info = RegistryKeyInfo{DWORD(names.size()), 0, DWORD(values.size()), 0, 0};
    for (const auto& n : names) info.max_subkey_length = std::max<DWORD>(info.max_subkey_length, n.size());
    for (const auto& v : values) {
        info.max_value_name_length = std::max<DWORD>(info.max_value_name_length, v.name.size());
        info.max_value_length = std::max<DWORD>(info.max_value_length, v.data.size());
    }
    return ERROR_SUCCESS;
}

// Moves the log's pages into the main file and cuts the log to zero length. It takes the lock
// itself and does not use transact, because a checkpoint cannot run inside a transaction.
DWORD RegistryStore::checkpoint() {
    if (!db_) return ERROR_ACCESS_DENIED;
    std::lock_guard lock(db_->mutex);
    return db_->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Returns one shared store per process, opened at the first call and again when the machine's file
// changes. Null comes with a reason in `error`. Holders of an earlier store keep it alive through
// their own pointer.
std::shared_ptr<RegistryStore> machine_registry(DWORD& error) {
    struct Cache {
        std::mutex mutex;
        pid_t pid = 0;
        std::filesystem::path file;
        std::shared_ptr<RegistryStore> store;
        // A connection inherited over fork must never be closed by the child.
        std::vector<std::shared_ptr<RegistryStore>> inherited;
    };
    // Allocated and not freed, so no destructor closes the connection at exit while other code may
    // still use it.
    static Cache* cache = new Cache;
    const machine::Machine* m = machine::current_machine();
    if (!m) return error = ERROR_REGISTRY_IO_FAILED, nullptr;
    const auto file = m->root() / "registry.db";
    std::lock_guard lock(cache->mutex);
    // After a fork the process id differs. The parent's store is moved aside and kept referenced,
    // which leaves cache->store null, so the child goes on to open a connection of its own.
    if (cache->store && cache->pid != own_process_id()) cache->inherited.push_back(std::move(cache->store));
    if (cache->store && cache->file == file) return error = ERROR_SUCCESS, cache->store;
    std::unique_ptr<RegistryStore> opened;
    if ((error = RegistryStore::open(file, opened)) == ERROR_FILE_NOT_FOUND) {
        // Kept for this call only: the store is read once a privileged
        // process has made it.
        std::shared_ptr<RegistryStore> empty = RegistryStore::empty();
        error = empty ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
        return empty;
    }
    if (error == ERROR_ACCESS_DENIED) {
        const std::shared_ptr<RegistryRoute> route = registry_route();
        // With no route registered, `error` still holds ERROR_ACCESS_DENIED for the caller.
        if (!route) return nullptr;
        opened = RegistryStore::through(route);
        error = ERROR_SUCCESS;
    }
    if (error) return nullptr;
    // A routed store is cached just like an opened one, together with the process and file it is
    // valid for.
    cache->store = std::move(opened);
    cache->pid = own_process_id();
    cache->file = file;
    return cache->store;
}

}  // namespace win32

namespace win32 {
namespace {

struct RouteSlot {
    std::mutex mutex;
    std::shared_ptr<RegistryRoute> route;
};

// Made at first use and not destroyed, so the slot can be used in static constructors and
// destructors in whatever order they run.
RouteSlot& route_slot() {
    static RouteSlot* slot = new RouteSlot;
    return *slot;
}

}  // namespace

// Replaces the earlier route; a null pointer removes it. A store already built on the old route
// goes on using it.
void register_registry_route(std::shared_ptr<RegistryRoute> route) {
    const std::lock_guard lock(route_slot().mutex);
    route_slot().route = std::move(route);
}

// Returns a shared copy taken under the lock, so a route replaced meanwhile stays alive for the
// caller that holds it.
std::shared_ptr<RegistryRoute> registry_route() {
    const std::lock_guard lock(route_slot().mutex);
    return route_slot().route;
}

}  // namespace win32

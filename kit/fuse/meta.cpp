/*
 * Keeps two kinds of durable state: a small metadata record for each file or directory, and a log
 * of changes still waiting for an answer. Metadata is packed into a fixed binary blob that goes
 * into an extended attribute, or into an SQLite row keyed by relative path when the attribute is
 * refused or the database is forced. The change log is an SQLite table ordered by seq, where each
 * row carries a process token, a task and the identity of the root it belongs to. Each store
 * guards its connection with its own mutex, and set_root has to come before add and left_behind,
 * which write and compare that identity.
 */
#include "kit/fuse/meta.h"

#include "kit/fuse/backing.h"
#include "kit/support/names.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace kit::fusekit {
namespace {

constexpr char kMagic[4] = {'V', 'B', 'K', '1'};
// The sum is 44 bytes: the magic, two 32-bit fields and four 64-bit fields. It has to change
// together with encode_meta and decode_meta, and the read buffer in get has to stay at least this
// large.
constexpr size_t kEncodedSize = 4 + 4 + 4 + 8 + 8 + 8 + 8;

// The root is named by its descriptor's /proc link, which must be followed;
// entries below it never are.
ssize_t xget(int dirfd, const std::string& name, void* buf, size_t size) {
    std::string p = fd_path(dirfd, name);
    return name.empty() ? getxattr(p.c_str(), MetaStore::kAttribute, buf, size)
                        : lgetxattr(p.c_str(), MetaStore::kAttribute, buf, size);
}
int xset(int dirfd, const std::string& name, const std::string& blob) {
    std::string p = fd_path(dirfd, name);
    return name.empty() ? setxattr(p.c_str(), MetaStore::kAttribute, blob.data(), blob.size(), 0)
                        : lsetxattr(p.c_str(), MetaStore::kAttribute, blob.data(), blob.size(), 0);
}
// The result is ignored, so an entry that has no attribute counts as removed.
void xremove(int dirfd, const std::string& name) {
    std::string p = fd_path(dirfd, name);
    if (name.empty()) removexattr(p.c_str(), MetaStore::kAttribute);
    else lremovexattr(p.c_str(), MetaStore::kAttribute);
}

// Tells errors that mean "the attribute cannot be kept here", such as no support, no room or no
// permission, from errors about the entry itself. Only the first group sends put to the database;
// something like ENOENT goes back to the caller.
bool refused(int err) {
    return err == ENOTSUP || err == EOPNOTSUPP || err == EPERM || err == E2BIG || err == ENOSPC || err == EACCES ||
           err == EDQUOT;
}

// Appends the value's bytes in host order, with the width of T. The field types in Meta therefore
// fix the layout and must match the types that decode_meta reads.
template <class T>
void put_raw(std::string& out, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.append(b, sizeof(T));
}

// Copies with memcpy because the fields need not be aligned in the buffer, and moves the caller's
// pointer past the value. It checks no bounds, so the caller must have checked the length first.
template <class T>
T get_raw(const unsigned char*& p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    p += sizeof(T);
    return v;
}

// Creates each prefix that ends before a slash. For "/a/b/c.db" that is "/a" and then "/a/b";
// starting the search at 1 skips the leading slash. Results of mkdir are ignored because a
// directory often exists already, and a path that is truly unusable shows up when the database is
// opened.
void make_parent_dirs(const std::string& file) {
    for (size_t pos = file.find('/', 1); pos != std::string::npos; pos = file.find('/', pos + 1)) {
        mkdir(file.substr(0, pos).c_str(), 0700);
    }
}

// Task ids count per process: a record names its task together with the process.
std::int64_t process_token() {
    // Chosen once, on first use, and the same for the rest of the process. Zero is drawn again, so
    // it never stands for a process. If getrandom fails, the pid goes in the upper 32 bits and the
    // time is or-ed into the value.
    static const std::int64_t token = [] {
        std::int64_t v = 0;
        while (v == 0) {
            if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) v = static_cast<std::int64_t>(getpid()) << 32 | time(nullptr);
        }
        return v;
    }();
    return token;
}

}  // namespace

// The order of the fields here is the storage format; decode_meta reads them back in the same
// order.
std::string encode_meta(const Meta& m) {
    std::string out(kMagic, 4);
    put_raw(out, m.flags);
    put_raw(out, m.attributes);
    put_raw(out, m.size);
    put_raw(out, m.creation_time);
    put_raw(out, m.sync_size);
    put_raw(out, m.sync_mtime_ns);
    return out;
}

std::optional<Meta> decode_meta(const void* data, size_t size) {
    // The length is tested before the bytes are touched, so an empty database blob, for which
    // SQLite gives a null pointer, never reaches memcmp. Data longer than 44 bytes is accepted and
    // the rest is ignored.
    if (size < kEncodedSize || std::memcmp(data, kMagic, 4) != 0) return std::nullopt;
    auto p = static_cast<const unsigned char*>(data) + 4;
    Meta m;
    m.flags = get_raw<std::uint32_t>(p);
    m.attributes = get_raw<std::uint32_t>(p);
    m.size = get_raw<std::int64_t>(p);
    m.creation_time = get_raw<std::int64_t>(p);
    m.sync_size = get_raw<std::int64_t>(p);
    m.sync_mtime_ns = get_raw<std::int64_t>(p);
    return m;
}

// With force_db the database is created at once. Otherwise it is opened only if the file exists,
// and without one the store runs on attributes alone until a refused put makes db_put create it.
MetaStore::MetaStore(std::string db_path, bool force_db) : db_path_(std::move(db_path)), force_db_(force_db) {
    // A database left by an earlier run holds states that may be needed.
    struct stat st{};
    if (force_db_ || stat(db_path_.c_str(), &st) == 0) open_db(force_db_);
}

MetaStore::~MetaStore() {
    // Closing works only when no statement is left open, which is why each method finalizes its
    // own before it returns.
    if (db_) sqlite3_close(db_);
}

// Apart from the constructor, callers must hold mutex_: SQLITE_OPEN_NOMUTEX turns off SQLite's own
// locking of the connection. A failure leaves db_ null, which the other methods read as "no
// database".
bool MetaStore::open_db(bool create) {
    if (db_) return true;
    // A failed attempt is not repeated for callers that would not create the file; a create
    // request tries again each time.
    if (db_tried_ && !create) return false;
    db_tried_ = true;
    if (create) make_parent_dirs(db_path_);
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(db_path_.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when the open fails, and it has to be closed all
        // the same.
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    // Waits up to two seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(db_, 2000);
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    if (sqlite3_exec(db_, "CREATE TABLE IF NOT EXISTS items (path TEXT PRIMARY KEY, state BLOB NOT NULL)", nullptr,
                     nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    return true;
}

bool MetaStore::database_in_use() {
    std::lock_guard lock(mutex_);
    return db_ != nullptr;
}

// The caller holds mutex_. A missing row, a failed query and a blob that does not decode all give
// nullopt.
std::optional<Meta> MetaStore::db_get(const std::string& rel) {
    if (!db_) return std::nullopt;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT state FROM items WHERE path = ?1", -1, &st, nullptr) != SQLITE_OK) {
        return std::nullopt;
    }
    sqlite3_bind_text(st, 1, rel.data(), static_cast<int>(rel.size()), SQLITE_TRANSIENT);
    std::optional<Meta> out;
    if (sqlite3_step(st) == SQLITE_ROW) {
        out = decode_meta(sqlite3_column_blob(st, 0), static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    }
    sqlite3_finalize(st);
    return out;
}

// Creates the database on first need. The path is the primary key, so a second put for the same
// path replaces the row instead of adding one.
int MetaStore::db_put(const std::string& rel, const Meta& meta) {
    if (!open_db(true)) return EIO;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO items (path, state) VALUES (?1, ?2)", -1, &st, nullptr) !=
        SQLITE_OK) {
        return EIO;
    }
    std::string blob = encode_meta(meta);
    sqlite3_bind_text(st, 1, rel.data(), static_cast<int>(rel.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE ? 0 : EIO;
}

void MetaStore::db_erase(const std::string& rel, bool subtree) {
    if (!db_) return;
    sqlite3_stmt* st = nullptr;
    // The prefix is compared with substr instead of LIKE, so '%' and '_' in file names are plain
    // characters. For "a/b" the first four characters must be "a/b/": "a/b/c" goes and "a/bc"
    // stays. An empty path stands for the root and clears the whole table.
    const char* sql = subtree ? "DELETE FROM items WHERE path = ?1 OR (?1 = '' ) OR substr(path, 1, length(?1) + 1) = ?1 || '/'"
                              : "DELETE FROM items WHERE path = ?1";
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return;
    sqlite3_bind_text(st, 1, rel.data(), static_cast<int>(rel.size()), SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_finalize(st);
}

std::optional<Meta> MetaStore::get(int dirfd, const std::string& name, const std::string& rel) {
    std::lock_guard lock(mutex_);
    if (!force_db_) {
        char buf[128];
        ssize_t n = xget(dirfd, name, buf, sizeof buf);
        // An attribute that can be read settles the answer, even if its bytes do not decode; the
        // database is asked only when the read fails.
        if (n >= 0) return decode_meta(buf, static_cast<size_t>(n));
    }
    return db_get(rel);
}

int MetaStore::put(int dirfd, const std::string& name, const std::string& rel, const Meta& meta) {
    std::lock_guard lock(mutex_);
    if (!force_db_) {
        std::string blob = encode_meta(meta);
        if (xset(dirfd, name, blob) == 0) {
            // The attribute now holds the state, so a row from an earlier refusal is dropped and
            // cannot come back as an old answer.
            if (db_) db_erase(rel, false);
            return 0;
        }
        // errno is saved at once, before another call can change it.
        int err = errno;
        if (!refused(err)) return err;
    }
    return db_put(rel, meta);
}

// Has only a descriptor and no relative path, so there is no key for a database row. A refusal is
// returned, and the caller has to store the state through put if it still wants it kept.
int MetaStore::put_on(int fd, const Meta& meta) {
    std::lock_guard lock(mutex_);
    if (force_db_) return ENOTSUP;
    std::string blob = encode_meta(meta);
    if (fsetxattr(fd, kAttribute, blob.data(), blob.size(), 0) != 0) return errno;
    return 0;
}

// Clears both places, since the state may be in either.
void MetaStore::erase(int dirfd, const std::string& name, const std::string& rel) {
    std::lock_guard lock(mutex_);
    if (!force_db_) xremove(dirfd, name);
    db_erase(rel, false);
}

// Moves only the database rows; attributes travel with their files. With "a/b" renamed to "x",
// substr from position 4 leaves "" for the entry itself and "/c" for "a/b/c", giving "x" and
// "x/c".
void MetaStore::rename_rows(const std::string& old_rel, const std::string& new_rel) {
    std::lock_guard lock(mutex_);
    if (!db_) return;
    sqlite3_stmt* st = nullptr;
    const char* sql =
        "UPDATE items SET path = ?2 || substr(path, length(?1) + 1) "
        "WHERE path = ?1 OR substr(path, 1, length(?1) + 1) = ?1 || '/'";
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return;
    sqlite3_bind_text(st, 1, old_rel.data(), static_cast<int>(old_rel.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, new_rel.data(), static_cast<int>(new_rel.size()), SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_finalize(st);
}

void MetaStore::erase_rows(const std::string& rel) {
    std::lock_guard lock(mutex_);
    db_erase(rel, true);
}

// ---- change records -----------------------------------------------------------------

ChangeRecords::ChangeRecords(std::string db_path) : db_path_(std::move(db_path)) {
    struct stat st{};
    if (stat(db_path_.c_str(), &st) == 0) open_db(false);
}

ChangeRecords::~ChangeRecords() {
    if (db_) sqlite3_close(db_);
}

bool ChangeRecords::open_db(bool create) {
    if (db_) return true;
    // SQLite takes an empty name as a request for a temporary database, which would lose the
    // records on close.
    if (db_path_.empty()) return false;
    if (create) make_parent_dirs(db_path_);
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(db_path_.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    sqlite3_busy_timeout(db_, 2000);
    // WAL: a commit is in the file before it returns, so a kill takes none of it.
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    // AUTOINCREMENT keeps the seq of a deleted row from being given to a new one, so a seq held by
    // a caller does not come to name a later insert.
    if (sqlite3_exec(db_,
                     "CREATE TABLE IF NOT EXISTS changes (seq INTEGER PRIMARY KEY AUTOINCREMENT, process INTEGER NOT NULL, "
                     "task INTEGER NOT NULL, kind INTEGER NOT NULL, path TEXT NOT NULL, new_path TEXT NOT NULL, "
                     "root TEXT NOT NULL)",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    return true;
}

void ChangeRecords::set_root(std::string identity) {
    std::lock_guard lock(mutex_);
    root_ = std::move(identity);
}

// Gives a string that tells one root directory from another. A random mark kept in an attribute of
// the root comes first; device, inode and birth time serve when no mark can be read or written.
// The prefixes keep the two forms from ever being equal, and an empty string means that both ways
// failed.
std::string root_identity(int rootfd) {
    static constexpr const char* kRootMark = "user.vaultbays-drive.root";
    const std::string p = fd_path(rootfd, "");
    char buf[64];
    ssize_t n = getxattr(p.c_str(), kRootMark, buf, sizeof buf);
    if (n > 0) return "mark:" + std::string(buf, static_cast<std::size_t>(n));
    if (n < 0 && errno == ENODATA) {
        std::uint64_t v[2] = {0, 0};
        if (getrandom(v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) {
            // Two 64-bit values at 16 digits each make 32 characters, plus the terminator that
            // snprintf writes. Only the 32 digits are stored.
            char hex[33];
            std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(v[0]),
                          static_cast<unsigned long long>(v[1]));
            // XATTR_CREATE fails if a mark has appeared since the read, so an existing mark is
            // never overwritten.
            if (setxattr(p.c_str(), kRootMark, hex, 32, XATTR_CREATE) == 0) return "mark:" + std::string(hex, 32);
        }
    }
    struct statx sx{};
    if (statx(rootfd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return "";
    return "inode:" + std::to_string(sx.stx_dev_major) + ":" + std::to_string(sx.stx_dev_minor) + ":" +
           std::to_string(sx.stx_ino) + ":" + std::to_string(sx.stx_btime.tv_sec) + "." +
           std::to_string(sx.stx_btime.tv_nsec);
}

namespace {

// Owns a prepared statement and finalizes it at the end of its scope. After a failed prepare st is
// null, which callers must test before binding; finalizing null does nothing.
struct Statement {
    sqlite3_stmt* st = nullptr;
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) st = nullptr;
    }
    ~Statement() { sqlite3_finalize(st); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    void text(int i, const std::string& v) { sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
};

std::string column_text(sqlite3_stmt* st, int i) {
    const unsigned char* t = sqlite3_column_text(st, i);
    return t ? reinterpret_cast<const char*>(t) : "";
}

// The earlier records below the source of the rename just recorded (the last) follow it.
int follow_rename(sqlite3* db, const std::function<bool(int)>& is_rename) {
    struct Row {
        std::int64_t seq, process, task;
        int kind;
    };
    std::vector<Row> rows;
    std::vector<support::OwedChange> owed;
    {
        Statement q(db, "SELECT seq, process, task, kind, path, new_path FROM changes ORDER BY seq");
        if (!q.st) return EIO;
        int rc;
        while ((rc = sqlite3_step(q.st)) == SQLITE_ROW) {
            rows.push_back({sqlite3_column_int64(q.st, 0), sqlite3_column_int64(q.st, 1), sqlite3_column_int64(q.st, 2),
                            sqlite3_column_int(q.st, 3)});
            owed.push_back({is_rename(rows.back().kind), column_text(q.st, 4), column_text(q.st, 5)});
        }
        if (rc != SQLITE_DONE) return EIO;
    }
    // follow_accepted_rename may edit the paths in owed, so the copy is what shows which rows
    // really changed.
    const std::vector<support::OwedChange> before = owed;
    const std::vector<std::size_t> order = support::follow_accepted_rename(owed);
    // Each place in the order keeps its seq and takes the change that comes there now.
    for (std::size_t i = 0; i < order.size(); ++i) {
        // order[i] is the old index of the change that now belongs in place i. With seqs 5, 6, 9
        // and an order of 2, 0, 1, the row with seq 5 takes the change from seq 9, 6 takes that
        // from 5, and 9 takes that from 6. Process and task move along, so answer still finds each
        // change by its task.
        const std::size_t from = order[i];
        if (from == i && owed[i].path == before[i].path && owed[i].new_path == before[i].new_path) continue;
        Statement u(db, "UPDATE changes SET process = ?1, task = ?2, kind = ?3, path = ?4, new_path = ?5 WHERE seq = ?6");
        if (!u.st) return EIO;
        sqlite3_bind_int64(u.st, 1, rows[from].process);
        sqlite3_bind_int64(u.st, 2, rows[from].task);
        sqlite3_bind_int(u.st, 3, rows[from].kind);
        u.text(4, owed[from].path);
        u.text(5, owed[from].new_path);
        sqlite3_bind_int64(u.st, 6, rows[i].seq);
        if (sqlite3_step(u.st) != SQLITE_DONE) return EIO;
    }
    return 0;
}

}  // namespace

int ChangeRecords::add(std::int64_t task, int kind, const std::string& path, const std::string& new_path,
                       const std::function<bool(int)>& is_rename) {
    std::lock_guard lock(mutex_);
    if (!open_db(true)) return EIO;
    // An empty is_rename is allowed and means that no kind is a rename; the record is then a
    // single insert that commits by itself.
    const bool follow = is_rename && is_rename(kind);
    // Takes the write lock before anything is read, so no other connection can add or remove rows
    // between the insert and the reordering.
    if (follow && sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return EIO;
    int err = 0;
    {
        Statement st(db_,
                     "INSERT INTO changes (process, task, kind, path, new_path, root) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        if (!st.st) {
            err = EIO;
        } else {
            sqlite3_bind_int64(st.st, 1, process_token());
            sqlite3_bind_int64(st.st, 2, task);
            sqlite3_bind_int(st.st, 3, kind);
            st.text(4, path);
            st.text(5, new_path);
            st.text(6, root_);
            if (sqlite3_step(st.st) != SQLITE_DONE) err = EIO;
        }
    }
    if (!follow) return err;
    if (err == 0) err = follow_rename(db_, is_rename);
    if (err == 0 && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return 0;
    // Reached when a step or the commit itself failed. The new record goes together with the
    // reordering, so an error means that nothing was recorded.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return err ? err : EIO;
}

// Takes over a record from an earlier process by giving it this process's token and a new task.
// From then on left_behind passes it over and answer can find it. A seq without a row also returns
// 0.
int ChangeRecords::retask(std::int64_t seq, std::int64_t task) {
    std::lock_guard lock(mutex_);
    if (!open_db(false)) return EIO;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "UPDATE changes SET process = ?1, task = ?2 WHERE seq = ?3", -1, &st, nullptr) != SQLITE_OK)
        return EIO;
    sqlite3_bind_int64(st, 1, process_token());
    sqlite3_bind_int64(st, 2, task);
    sqlite3_bind_int64(st, 3, seq);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE ? 0 : EIO;
}

// Both process and task must match, since an earlier process may have used the same task number.
// True means that at least one record was removed.
bool ChangeRecords::answer(std::int64_t task) {
    std::lock_guard lock(mutex_);
    if (!db_) return false;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "DELETE FROM changes WHERE process = ?1 AND task = ?2", -1, &st, nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_int64(st, 1, process_token());
    sqlite3_bind_int64(st, 2, task);
    // The change count belongs to this delete only once the step has finished, so the step is
    // tested first.
    const bool done = sqlite3_step(st) == SQLITE_DONE && sqlite3_changes(db_) > 0;
    sqlite3_finalize(st);
    return done;
}

void ChangeRecords::forget(std::int64_t seq) {
    std::lock_guard lock(mutex_);
    if (!db_) return;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "DELETE FROM changes WHERE seq = ?1", -1, &st, nullptr) != SQLITE_OK) return;
    sqlite3_bind_int64(st, 1, seq);
    sqlite3_step(st);
    sqlite3_finalize(st);
}

// Works in two steps: it deletes the records that other processes made for a different root and
// counts them in dropped, then lists the remaining records of other processes, oldest first.
// Records of this process are neither deleted nor listed. The listed ones stay in the table until
// retask and answer, or forget, deal with them.
std::vector<ChangeRecord> ChangeRecords::left_behind(std::size_t& dropped) {
    std::lock_guard lock(mutex_);
    dropped = 0;
    std::vector<ChangeRecord> out;
    if (!db_) return out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "DELETE FROM changes WHERE process != ?1 AND root != ?2", -1, &st, nullptr) == SQLITE_OK) {
        // Compares with the current root_, so the identity has to be set by now; records under any
        // other value are deleted here for good.
        sqlite3_bind_int64(st, 1, process_token());
        sqlite3_bind_text(st, 2, root_.data(), static_cast<int>(root_.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_DONE) dropped = static_cast<std::size_t>(sqlite3_changes(db_));
        sqlite3_finalize(st);
    }
    if (sqlite3_prepare_v2(db_, "SELECT seq, kind, path, new_path FROM changes WHERE process != ?1 ORDER BY seq", -1,
                           &st, nullptr) != SQLITE_OK) {
        return out;
    }
    sqlite3_bind_int64(st, 1, process_token());
    while (sqlite3_step(st) == SQLITE_ROW) {
        ChangeRecord r;
        r.seq = sqlite3_column_int64(st, 0);
        r.kind = sqlite3_column_int(st, 1);
        r.path = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
        r.new_path = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
        out.push_back(std::move(r));
    }
    sqlite3_finalize(st);
    return out;
}

}  // namespace kit::fusekit

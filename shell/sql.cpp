/*
 * Runs SQL for the app's pages on SQLite files, each named by a "sqlite:" URL. `handle` has the
 * arguments checked on the calling thread and the work posted as a job to the Connection of that
 * URL; a connection's jobs run one at a time, in order, on a blocking worker, and answer through
 * the request's responder. A load has to come before statements: it opens the file, applies
 * pending migrations and, in WAL mode, starts a Checkpointer that takes checkpoints out of the
 * commits. An open transaction lives on between jobs and is tied to the page load that began it.
 */
#include "shell/sql.h"

#include "shell/app_handle.h"
#include "shell/log.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>
#include <functional>
#include <limits>
#include <set>

namespace shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kTarget = "vaultbays_drive_lib::shell::sql";
constexpr std::string_view kScheme = "sqlite:";

// Reads the connection's most recent error, so call it before any other SQLite call on `db`
// replaces it. The extended code is the finer one: a UNIQUE violation gives 2067, not the plain
// 19.
std::string engine_error(sqlite3* db) {
    return fmt::format("error returned from database: (code: {}) {}", sqlite3_extended_errcode(db),
                       sqlite3_errmsg(db));
}

// Finalizes the statement when the scope ends, on error returns too; a null `stmt` is fine. The
// narrow blocks around its uses below rely on this to end one statement before the next step.
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

// Runs all the statements in `sql` one after another and drops their rows, so a migration may hold
// many. Queries from a page go through `prepare_one` instead, which holds them to one.
Status<> exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return ok();
    std::string text = fmt::format("error returned from database: (code: {}) {}", sqlite3_extended_errcode(db),
                                   message ? message : sqlite3_errmsg(db));
    // Freed only after `text` has copied it; freeing a null message does nothing.
    sqlite3_free(message);
    return Err(text);
}

// Prepares exactly one statement; anything but blanks and comments after it is refused.
Status<> prepare_one(sqlite3* db, const std::string& query, Statement& out) {
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), static_cast<int>(query.size()), &out.stmt, &tail) != SQLITE_OK)
        return Err(engine_error(db));
    // An empty query, or one of comments alone, prepares without error but gives no statement.
    if (out.stmt == nullptr) return Err(std::string("the query holds no statement"));
    const char* end = query.c_str() + query.size();
    // Compiles what follows the first statement to see whether it is more SQL. For "SELECT 1; --
    // note" the tail is " -- note", which prepares to a null statement and moves `tail` to the
    // end; for "SELECT 1; SELECT 2" it gives a statement and the call is refused. Nothing has been
    // run by then.
    while (tail != nullptr && tail < end) {
        Statement next;
        const char* rest = nullptr;
        if (sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &next.stmt, &rest) != SQLITE_OK)
            return Err(engine_error(db));
        if (next.stmt != nullptr) return Err(std::string("only one statement can be run per call"));
        // When the parser makes no headway, another round would start at the same place and never
        // end.
        if (rest == tail) break;
        tail = rest;
    }
    return ok();
}

// Called just for values that are none of the scalar types, so what is not an array is called an
// object.
std::string kind_name(const json& value) {
    return value.is_array() ? "an array" : "an object";
}

// Binds the values by position, and only when their number fits exactly; SQLite itself would treat
// a parameter left out as NULL without a word.
Status<> bind_values(sqlite3* db, sqlite3_stmt* stmt, const json& values) {
    if (!values.is_array()) return Err(std::string("the values must be an array"));
    // This is the highest parameter index, not the number of marks: "a = ?1 OR b = ?1" takes one
    // value.
    const int expected = sqlite3_bind_parameter_count(stmt);
    if (static_cast<std::size_t>(expected) != values.size())
        return Err(fmt::format("the statement takes {} values but {} were given", expected, values.size()));
    for (int i = 0; i < expected; ++i) {
        const json& v = values[static_cast<std::size_t>(i)];
        // Parameters count from 1, JSON elements from 0; the error texts below use the 1-based
        // number.
        const int index = i + 1;
        int rc = SQLITE_OK;
        switch (v.type()) {
            case json::value_t::null: rc = sqlite3_bind_null(stmt, index); break;
            case json::value_t::boolean: rc = sqlite3_bind_int(stmt, index, v.get<bool>() ? 1 : 0); break;
            case json::value_t::number_integer: rc = sqlite3_bind_int64(stmt, index, v.get<std::int64_t>()); break;
            // Parsed JSON integers that are not negative arrive as unsigned. SQLite integers are
            // signed 64-bit, so 9223372036854775807 is bound and 9223372036854775808 is refused;
            // the cast would turn it negative.
            case json::value_t::number_unsigned: {
                const auto u = v.get<std::uint64_t>();
                if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return Err(fmt::format("value {} is out of the 64-bit integer range", index));
                rc = sqlite3_bind_int64(stmt, index, static_cast<std::int64_t>(u));
                break;
            }
            case json::value_t::number_float: rc = sqlite3_bind_double(stmt, index, v.get<double>()); break;
            case json::value_t::string: {
                const auto& s = v.get_ref<const std::string&>();
                // The length is passed, so a NUL inside the text does not cut it short, and SQLite
                // takes its own copy, so the binding does not lean on the JSON value's lifetime.
                rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            }
            default:
                // Silently storing JSON text would hide a page bug; nothing in the schema holds JSON.
                return Err(fmt::format("value {} is {}: only null, booleans, numbers and text can be bound",
                                       index, kind_name(v)));
        }
        if (rc != SQLITE_OK) return Err(engine_error(db));
    }
    return ok();
}

// Turns a cell into JSON by the type of the stored value, not the declared column type, so one
// column can give different JSON types from row to row. NULL takes the default branch.
ordered_json column_value(sqlite3_stmt* stmt, int c) {
    switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER: return sqlite3_column_int64(stmt, c);
        case SQLITE_FLOAT: return sqlite3_column_double(stmt, c);
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
            // The byte count is asked for after the text, since fetching the text may convert the
            // value. Using it keeps NUL bytes inside the text.
            return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
        }
        case SQLITE_BLOB: {
            const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, c));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
            // A blob becomes an array of numbers: the bytes 01 FF give [1,255]. For an empty blob
            // the pointer may be null, but the loop then reads nothing and the answer is [].
            ordered_json array = ordered_json::array();
            for (std::size_t i = 0; i < size; ++i) array.push_back(bytes[i]);
            return array;
        }
        default: return nullptr;
    }
}

std::string dump(const ordered_json& value) {
    // Text columns may hold bytes that are not UTF-8; they must not break the answer.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<std::string> text_arg(const InvokeRequest& request, const char* key) { return args::text(request, key); }

// The `values` argument: missing or null means none.
Result<json> values_arg(const InvokeRequest& request) {
    // A payload that is not a JSON object also counts as no values; a query with parameters is
    // then refused by the count check in `bind_values`.
    if (!std::holds_alternative<json>(request.payload)) return json::array();
    const json& payload = std::get<json>(request.payload);
    if (!payload.is_object()) return json::array();
    auto it = payload.find("values");
    if (it == payload.end() || it->is_null()) return json::array();
    if (!it->is_array())
        return Err(fmt::format("invalid args `values` for command `{}`: {}", request.command,
                               fmt::format("invalid type: {}, expected a sequence", args::unexpected(*it))));
    return *it;
}

}  // namespace

// ---- free functions -----------------------------------------------------

namespace sql {

// "sqlite:/data/a.db" gives "/data/a.db"; "sqlite:a.db" is refused, since a relative path would
// depend on the process's working folder.
Result<std::string> database_path(const std::string& url) {
    if (!url.starts_with(kScheme))
        return Err(fmt::format("database URL `{}` must begin with \"sqlite:\"", url));
    std::string path = url.substr(kScheme.size());
    if (path.empty() || path.front() != '/')
        return Err(fmt::format("database URL `{}` must name an absolute path", url));
    // The path is later passed on as a C string, which would end at the NUL and name another file.
    if (path.find('\0') != std::string::npos) return Err(fmt::format("database URL `{}` holds a NUL byte", url));
    return path;
}

// Opens or creates the file, sets it up and brings it up to date; on success the caller owns the
// handle. Each migration commits by itself, so when a later one fails the earlier ones stay
// applied and the next open goes on from there.
Result<sqlite3*> open_database(const std::string& path, const std::vector<SqlMigration>& migrations) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    // Taken over before `rc` is looked at, because a failed open can still give a handle that must
    // be closed. Each error return below closes the database through this owner.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
    if (rc != SQLITE_OK) {
        std::string text = raw ? engine_error(raw) : std::string("out of memory");
        return Err(fmt::format("failed to open database {}: {}", path, text));
    }
    sqlite3_extended_result_codes(db.get(), 1);
    // Waits up to 5 seconds for a lock held by another connection, the checkpoint thread's among
    // them, before reporting busy.
    sqlite3_busy_timeout(db.get(), 5000);

    bool wal_mode = false;
    {
        Statement wal;
        if (sqlite3_prepare_v2(db.get(), "PRAGMA journal_mode=WAL", -1, &wal.stmt, nullptr) != SQLITE_OK ||
            sqlite3_step(wal.stmt) != SQLITE_ROW)
            return Err(engine_error(db.get()));
        const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(wal.stmt, 0));
        wal_mode = mode != nullptr && std::string_view(mode) == "wal";
        if (!wal_mode) VBD_WARN(kTarget, "database {} keeps journal mode {}", path, mode ? mode : "(none)");
    }
    // Only in WAL: a commit then waits for no disk sync, and a power loss can take back the last
    // commits, whole and in order. Without WAL that could tear a commit; it stays FULL.
    if (wal_mode) {
        if (auto normal = exec(db.get(), "PRAGMA synchronous=NORMAL"); !normal.ok()) return Err(normal.error());
    }

    std::vector<SqlMigration> ordered = migrations;
    // After sorting, two equal versions stand side by side, so comparing neighbours finds each
    // duplicate. This happens before any migration runs.
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.version < b.version; });
    for (std::size_t i = 1; i < ordered.size(); ++i)
        if (ordered[i].version == ordered[i - 1].version)
            return Err(fmt::format("migration {} is registered twice", ordered[i].version));

    if (auto made = exec(db.get(), fmt::format("CREATE TABLE IF NOT EXISTS {} (version INTEGER PRIMARY KEY, "
                                               "description TEXT NOT NULL, installed_on INTEGER NOT NULL)",
                                               kSqlMigrationsTable)
                                       .c_str());
        !made.ok())
        return Err(made.error());

    // The versions already recorded in the file, read in full before the first migration.
    std::set<std::int64_t> applied;
    {
        Statement read;
        if (sqlite3_prepare_v2(db.get(), fmt::format("SELECT version FROM {}", kSqlMigrationsTable).c_str(), -1,
                               &read.stmt, nullptr) != SQLITE_OK)
            return Err(engine_error(db.get()));
        int step;
        while ((step = sqlite3_step(read.stmt)) == SQLITE_ROW) applied.insert(sqlite3_column_int64(read.stmt, 0));
        if (step != SQLITE_DONE) return Err(engine_error(db.get()));
    }

    for (const SqlMigration& m : ordered) {
        // Matched by version number alone: changing the SQL of an applied migration has no effect
        // on this file. A gap is filled late: with 1 and 3 recorded and 1, 2, 3 registered, 2 runs
        // now.
        if (applied.count(m.version)) continue;
        auto fail = [&](const std::string& why) -> Result<sqlite3*> {
            // Autocommit is off just while a transaction is open. A ROLLBACK would itself fail
            // when BEGIN never succeeded or SQLite has already rolled back. `why` was made into
            // text before this, so the rollback cannot replace the error it reports.
            if (!sqlite3_get_autocommit(db.get())) (void)exec(db.get(), "ROLLBACK");
            return Err(fmt::format("migration {} ({}) failed: {}", m.version, m.description, why));
        };
        // A table rebuild must not cascade deletes into the copy; the check below stands in.
        if (auto off = exec(db.get(), "PRAGMA foreign_keys=OFF"); !off.ok()) return fail(off.error());
        // The foreign key switch does nothing inside a transaction, so it has to come before this.
        // IMMEDIATE takes the write lock here, so waiting for another writer happens before the
        // migration's SQL and not halfway through it.
        if (auto begun = exec(db.get(), "BEGIN IMMEDIATE"); !begun.ok()) return fail(begun.error());
        if (auto ran = exec(db.get(), m.sql.c_str()); !ran.ok()) return fail(ran.error());
        {
            Statement check;
            if (sqlite3_prepare_v2(db.get(), "PRAGMA foreign_key_check", -1, &check.stmt, nullptr) != SQLITE_OK)
                return fail(engine_error(db.get()));
            const int step = sqlite3_step(check.stmt);
            // Each row names one broken reference, and the first is enough to refuse. The check
            // runs before COMMIT, so it sees the migration's changes while they can still be taken
            // back.
            if (step == SQLITE_ROW) {
                const auto* table = reinterpret_cast<const char*>(sqlite3_column_text(check.stmt, 0));
                const auto* parent = reinterpret_cast<const char*>(sqlite3_column_text(check.stmt, 2));
                return fail(fmt::format("it leaves rows of {} whose parent in {} is missing (rowid {})",
                                        table ? table : "?", parent ? parent : "?",
                                        sqlite3_column_int64(check.stmt, 1)));
            }
            if (step != SQLITE_DONE) return fail(engine_error(db.get()));
        }
        {
            // Recorded in the same transaction as the migration's own SQL: either both are kept or
            // neither, so a crash cannot leave an applied migration that would run again.
            Statement record;
            const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            if (sqlite3_prepare_v2(db.get(),
                                   fmt::format("INSERT INTO {} (version, description, installed_on) VALUES (?, ?, ?)",
                                               kSqlMigrationsTable)
                                       .c_str(),
                                   -1, &record.stmt, nullptr) != SQLITE_OK)
                return fail(engine_error(db.get()));
            sqlite3_bind_int64(record.stmt, 1, m.version);
            sqlite3_bind_text(record.stmt, 2, m.description.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(record.stmt, 3, now);
            if (sqlite3_step(record.stmt) != SQLITE_DONE) return fail(engine_error(db.get()));
        }
        if (auto committed = exec(db.get(), "COMMIT"); !committed.ok()) return fail(committed.error());
        VBD_INFO(kTarget, "applied migration {} ({})", m.version, m.description);
    }

    // The setting belongs to the connection, not the file, so it is made on each open, even when
    // no migration ran. A failure here fails the open, since statements would otherwise run
    // without the key checks.
    if (auto on = exec(db.get(), "PRAGMA foreign_keys=ON"); !on.ok()) return Err(on.error());
    return db.release();
}

// Asks for the mode without changing it. A failed query also gives false, and the callers then do
// without separate checkpoints.
bool in_wal_mode(sqlite3* db) {
    Statement mode;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &mode.stmt, nullptr) != SQLITE_OK ||
        sqlite3_step(mode.stmt) != SQLITE_ROW)
        return false;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(mode.stmt, 0));
    return text != nullptr && std::string_view(text) == "wal";
}

// Runs one statement to its end. Rows it yields, as with a RETURNING clause, are stepped over and
// dropped, since stopping early could leave the statement unfinished.
Result<ExecuteResult> execute(sqlite3* db, const std::string& query, const json& values) {
    Statement s;
    if (auto prepared = prepare_one(db, query, s); !prepared.ok()) return Err(prepared.error());
    if (auto bound = bind_values(db, s.stmt, values); !bound.ok()) return Err(bound.error());
    int step;
    while ((step = sqlite3_step(s.stmt)) == SQLITE_ROW) {
    }
    if (step != SQLITE_DONE) return Err(engine_error(db));
    // Both numbers are kept by the connection. A statement that changes no rows by nature, such as
    // BEGIN or CREATE TABLE, leaves them as an earlier statement set them.
    return ExecuteResult{sqlite3_changes64(db), sqlite3_last_insert_rowid(db)};
}

// Gathers the whole result in memory, and an error midway drops the rows read so far. No rows
// gives [], not null.
Result<ordered_json> select(sqlite3* db, const std::string& query, const json& values) {
    Statement s;
    if (auto prepared = prepare_one(db, query, s); !prepared.ok()) return Err(prepared.error());
    if (auto bound = bind_values(db, s.stmt, values); !bound.ok()) return Err(bound.error());
    ordered_json rows = ordered_json::array();
    const int columns = sqlite3_column_count(s.stmt);
    int step;
    while ((step = sqlite3_step(s.stmt)) == SQLITE_ROW) {
        ordered_json row = ordered_json::object();
        // Keys keep the column order. Two columns of one name share a key and the later value
        // wins: "SELECT 1 AS a, 2 AS b, 3 AS a" gives {"a":3,"b":2}. An alias in the query keeps
        // both.
        for (int c = 0; c < columns; ++c) row[sqlite3_column_name(s.stmt, c)] = column_value(s.stmt, c);
        rows.push_back(std::move(row));
    }
    if (step != SQLITE_DONE) return Err(engine_error(db));
    return rows;
}

}  // namespace sql

// ---- checkpoints beside the statements --------------------------------------

// SQLite copies the write-ahead log back into the database (a checkpoint, with
// its disk syncs) in the commit that crosses the log's limit, so that one
// statement waits for it. Here the commits only note the log's size and a
// thread of the database's own makes the checkpoint on a connection of its own;
// writers go on appending meanwhile. What a commit made durable stays so.
class Checkpointer {
public:
    // SQLite's own limit, in pages of the log.
    static constexpr int kPages = 1000;

    explicit Checkpointer(std::string path) : path_(std::move(path)), thread_([this] { run(); }) {}
    ~Checkpointer() {
        {
            // Set under the lock so that the thread cannot miss it between testing its condition
            // and going to sleep. The join waits for a checkpoint under way; one only asked for is
            // dropped.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // Makes the connection's commits leave the checkpoints to this thread.
    Status<> attach(sqlite3* db) {
        if (auto off = exec(db, "PRAGMA wal_autocheckpoint=0"); !off.ok()) return off;
        sqlite3_wal_hook(db, &Checkpointer::on_commit, this);
        return ok();
    }

    // Checkpoints made so far.
    std::uint64_t made() const { return made_.load(); }

private:
    // Called on the committing thread right after a commit, so it does no more than raise a flag.
    // `pages` is the log's whole size, not this commit's share: 999 asks for nothing, 1000 and
    // each larger count asks again. Any result but OK would reach the statement as an error.
    static int on_commit(void* self, sqlite3*, const char*, int pages) {
        if (pages >= kPages) static_cast<Checkpointer*>(self)->request();
        return SQLITE_OK;
    }

    void request() {
        {
            std::lock_guard lock(mutex_);
            // A flag, not a count: requests made while a checkpoint runs merge into one more
            // round.
            wanted_ = true;
        }
        wake_.notify_one();
    }

    void run() {
        // Opened at the first request and kept for later ones, so a database whose log stays small
        // never gets this second connection.
        sqlite3* db = nullptr;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return wanted_ || stopping_; });
                if (stopping_) break;
                // Cleared before the work, so a commit that comes in during the checkpoint starts
                // another round.
                wanted_ = false;
            }
            if (db == nullptr &&
                sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
                VBD_WARN(kTarget, "the checkpoint connection to {} did not open: {}", path_,
                         db ? sqlite3_errmsg(db) : "out of memory");
                // A failed open may still leave a handle to close. With `db` null again, the next
                // request tries anew; until then the log just grows.
                sqlite3_close_v2(db);
                db = nullptr;
                continue;
            }
            sqlite3_busy_timeout(db, 5000);
            // A connection that has read nothing yet does not know the log is there.
            if (!sql::in_wal_mode(db)) continue;
            // Passive: it copies what no reader still needs and never holds a writer up.
            const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            // This connection leaves extended result codes off, so BUSY stands for all its
            // variants. Busy is no fault here: a later commit over the limit asks again. OK counts
            // the call, even if readers kept it from copying the whole log.
            if (rc == SQLITE_OK)
                made_.fetch_add(1);
            else if (rc != SQLITE_BUSY)
                VBD_WARN(kTarget, "a checkpoint of {} failed: {}", path_, sqlite3_errmsg(db));
        }
        if (db) sqlite3_close_v2(db);
    }

    std::string path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    // Both guarded by `mutex_`.
    bool wanted_ = false, stopping_ = false;
    std::atomic<std::uint64_t> made_{0};
    // Declared last so that it starts last: `run` uses the path, the mutex and the flags at once,
    // and they must already be built.
    std::thread thread_;
};

// ---- one connection: its statements run one after another ----------------

class SqlFacility::Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(std::string url) : url_(std::move(url)) {}
    // Runs on whichever thread lets go last, a worker or the one shutting down. The checkpoint
    // thread is joined first, so its connection is gone when this one closes. Closing takes back a
    // transaction still open.
    ~Connection() {
        checkpointer_.reset();
        if (db_) sqlite3_close_v2(db_);
    }

    const std::string& url() const { return url_; }
    // Only from inside a job.
    sqlite3*& db() { return db_; }
    // Only from inside a job: the checkpoints of a database in WAL mode, stopped before it closes.
    std::unique_ptr<Checkpointer>& checkpointer() { return checkpointer_; }

    // Only from inside a job, before a statement of the page load `page`. The connection
    // outlives the page: one that went away between its BEGIN and its COMMIT (a reload, a
    // renderer crash) leaves a transaction nobody will end, and every statement of the next
    // page would land in it, uncommitted, until a kill or a close takes it all back.
    void end_abandoned_transaction(std::uint64_t page) {
        // Leaves the transaction alone when the asking page began it. If page load 3 ran BEGIN and
        // the next statement comes from page load 4, the transaction is open and 3 differs from 4,
        // so it is rolled back before that statement runs.
        if (db_ == nullptr || sqlite3_get_autocommit(db_) || transaction_page_ == page) return;
        VBD_WARN(kTarget, "{}: rolling back a transaction left open by a page that went away", url_);
        if (auto rolled = exec(db_, "ROLLBACK"); !rolled.ok())
            VBD_ERROR(kTarget, "{}: the abandoned transaction did not roll back: {}", url_, rolled.error());
    }
    // Only from inside a job, after a statement of the page load `page`.
    void note_transaction(std::uint64_t page) {
        // Asks SQLite for the state rather than reading the SQL, so BEGIN, a COMMIT and an error
        // that ended the transaction are all told apart correctly.
        if (db_ != nullptr && !sqlite3_get_autocommit(db_)) transaction_page_ = page;
    }

    // Queues a job and starts a worker task only if none is under way. That single task is what
    // keeps two threads from using `db_` at once, and the reference it holds keeps the connection
    // alive until the queue is empty.
    void post(AppHandle& app, std::function<void()> job) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (running_) return;
        running_ = true;
        app.spawn_blocking([self = shared_from_this()] { self->drain(); });
    }

private:
    void drain() {
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(mutex_);
                if (jobs_.empty()) {
                    // Cleared under the same lock as the empty test. Otherwise a job posted in
                    // between would see a running worker, start none and be left in the queue.
                    running_ = false;
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Run without the lock, so other threads can go on posting during a long statement.
            job();
        }
    }

    std::string url_;
    // Null until a load job has opened the file, and again after a close job. The mutex below
    // guards the queue and `running_`, not this.
    sqlite3* db_ = nullptr;
    // The page load whose statement opened the transaction under way.
    std::uint64_t transaction_page_ = 0;
    std::unique_ptr<Checkpointer> checkpointer_;
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    bool running_ = false;
};

// ---- the facility ---------------------------------------------------------

SqlFacility::SqlFacility(std::map<std::string, std::vector<SqlMigration>> migrations)
    : migrations_(std::move(migrations)) {}

SqlFacility::~SqlFacility() = default;

// False means the operation is unknown and the request has not been answered. True means it was
// answered or a queued job will answer it.
bool SqlFacility::handle(std::string_view operation, InvokeRequest& request) {
    if (operation == "load") {
        load(request);
    } else if (operation == "execute") {
        run_statement(request, false);
    } else if (operation == "select") {
        run_statement(request, true);
    } else if (operation == "close") {
        close(request);
    } else {
        return false;
    }
    return true;
}

// Gives out a shared reference, so the connection stays alive for the caller even if a close
// removes it from the map right after.
std::shared_ptr<SqlFacility::Connection> SqlFacility::find(const std::string& url) {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(url);
    return it == connections_.end() ? nullptr : it->second;
}

void SqlFacility::load(InvokeRequest& request) {
    auto url = text_arg(request, "db");
    if (!url.ok()) return request.responder->reject(url.error());
    auto path = sql::database_path(*url);
    if (!path.ok()) return request.responder->reject(path.error());

    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(mutex_);
        // Loads of the same URL text share one connection. The slot is filled before the file is
        // open, so statements sent right behind a load find it and queue after the opening.
        auto& slot = connections_[*url];
        if (!slot) slot = std::make_shared<Connection>(*url);
        connection = slot;
    }
    std::vector<SqlMigration> migrations;
    // A URL with no registered migrations still opens, with an empty list.
    if (auto it = migrations_.find(*url); it != migrations_.end()) migrations = it->second;
    auto responder = request.responder;
    const std::uint64_t page = request.page_generation;
    connection->post(*request.app, [this, connection, responder, page, path = *path, migrations = std::move(migrations)] {
        // A repeated load finds the file open and answers with the URL, without running migrations
        // again.
        if (connection->db()) {
            connection->end_abandoned_transaction(page);
            return responder->resolve_json(json(connection->url()).dump());
        }
        auto opened = sql::open_database(path, migrations);
        if (!opened.ok()) {
            {
                // A failed load leaves nothing behind; the next load tries again.
                std::lock_guard lock(mutex_);
                auto it = connections_.find(connection->url());
                // A close and a fresh load may have put another connection under this URL
                // meanwhile; only our own entry may be removed.
                if (it != connections_.end() && it->second == connection) connections_.erase(it);
            }
            VBD_ERROR(kTarget, "loading {} failed: {}", connection->url(), opened.error());
            return responder->reject(opened.error());
        }
        connection->db() = *opened;
        if (sql::in_wal_mode(*opened)) {
            auto checkpoints = std::make_unique<Checkpointer>(path);
            // If attaching fails, the Checkpointer ends with this block and the load still
            // succeeds.
            if (auto attached = checkpoints->attach(*opened); attached.ok())
                connection->checkpointer() = std::move(checkpoints);
            else
                VBD_WARN(kTarget, "{} keeps its checkpoints in its commits: {}", connection->url(), attached.error());
        }
        responder->resolve_json(json(connection->url()).dump());
    });
}

void SqlFacility::run_statement(InvokeRequest& request, bool is_select) {
    auto url = text_arg(request, "db");
    if (!url.ok()) return request.responder->reject(url.error());
    auto query = text_arg(request, "query");
    if (!query.ok()) return request.responder->reject(query.error());
    auto values = values_arg(request);
    if (!values.ok()) return request.responder->reject(values.error());
    auto connection = find(*url);
    if (!connection) return request.responder->reject(fmt::format("database {} is not loaded", *url));

    auto responder = request.responder;
    const std::uint64_t page = request.page_generation;
    connection->post(*request.app, [connection, responder, is_select, page, query = std::move(*query),
                                    values = std::move(*values)] {
        sqlite3* db = connection->db();
        // The connection was in the map when this was queued, but the load ahead of it may have
        // failed since, or a close may have run.
        if (db == nullptr) return responder->reject(fmt::format("database {} is not loaded", connection->url()));
        connection->end_abandoned_transaction(page);
        if (is_select) {
            auto rows = sql::select(db, query, values);
            // Noted before the error is looked at, because a failed statement can leave its
            // transaction open.
            connection->note_transaction(page);
            if (!rows.ok()) return responder->reject(rows.error());
            return responder->resolve_json(dump(*rows));
        }
        auto result = sql::execute(db, query, values);
        connection->note_transaction(page);
        if (!result.ok()) return responder->reject(result.error());
        ordered_json answer;
        answer["rowsAffected"] = result->rows_affected;
        answer["lastInsertId"] = result->last_insert_id;
        responder->resolve_json(answer.dump());
    });
}

// Closes the database named by `db`, or all of them when `db` is missing or null. One answer goes
// out, after the last has closed.
void SqlFacility::close(InvokeRequest& request) {
    std::optional<std::string> only;
    if (std::holds_alternative<json>(request.payload)) {
        const json& payload = std::get<json>(request.payload);
        if (payload.is_object() && payload.contains("db") && !payload["db"].is_null()) {
            auto url = text_arg(request, "db");
            if (!url.ok()) return request.responder->reject(url.error());
            only = *url;
        }
    }
    std::vector<std::shared_ptr<Connection>> closing;
    {
        std::lock_guard lock(mutex_);
        if (only) {
            auto it = connections_.find(*only);
            if (it == connections_.end())
                return request.responder->reject(fmt::format("database {} is not loaded", *only));
            closing.push_back(it->second);
            // Out of the map before the file is closed, so new statements are refused at once and
            // a new load gets a connection of its own.
            connections_.erase(it);
        } else {
            for (auto& [url, c] : connections_) closing.push_back(c);
            connections_.clear();
        }
    }
    if (closing.empty()) return request.responder->resolve_json("true");

    // Statements already queued on a connection run before its close.
    struct Pending {
        std::shared_ptr<Responder> responder;
        std::mutex mutex;
        std::size_t left;
        std::string error;
    };
    auto pending = std::make_shared<Pending>();
    pending->responder = request.responder;
    // Set in full before the first post: a job can finish while the loop is still posting, and a
    // count raised step by step could reach zero early and answer twice.
    pending->left = closing.size();
    for (auto& connection : closing) {
        connection->post(*request.app, [connection, pending] {
            std::string error;
            // Joins the checkpoint thread first, so that its connection to the file is gone before
            // this one closes.
            connection->checkpointer().reset();
            if (sqlite3*& db = connection->db()) {
                // Unlike the destructor's `sqlite3_close_v2`, this form refuses while statements
                // are unfinished, so the page hears of it. The handle then stays set and the
                // destructor closes it.
                if (sqlite3_close(db) == SQLITE_OK)
                    db = nullptr;
                else
                    error = engine_error(db);
            }
            std::lock_guard lock(pending->mutex);
            if (!error.empty() && pending->error.empty()) pending->error = error;
            // With three connections the count goes 2, 1, 0, and the job that reaches 0 answers.
            // One failure does not stop the others from closing; the first error noted is the one
            // reported.
            if (--pending->left > 0) return;
            if (pending->error.empty())
                pending->responder->resolve_json("true");
            else
                pending->responder->reject(pending->error);
        });
    }
}

void SqlFacility::shutdown(Application&) {
    // Connections close when their last queued statement has let go of them.
    std::lock_guard lock(mutex_);
    // Drops just the map's references. A worker still draining holds its own, so jobs already
    // queued are run before that connection closes.
    connections_.clear();
}

}  // namespace shell

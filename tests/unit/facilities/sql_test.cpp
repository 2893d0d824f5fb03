/*
 * Drives the SQL facility's load, execute, select and close commands against real SQLite files in
 * a temporary folder. A facility is built from database URLs with their migrations; load opens the
 * file and applies the missing ones, and statements on a database that is not loaded are refused.
 * Building a second facility over the same file plays a later start of the program. To see what
 * has really been committed, tests read the file through a separate read-only connection. The last
 * test uses a threaded app harness to check the order of calls sent without waiting.
 */
#include "shell/sql.h"
#include "src/sql_lite/migrations.h"

#include "facility_harness.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using facility_test::App;
using facility_test::error_of;
using facility_test::json;
using facility_test::TempDir;
using facility_test::ThreadedApp;
using facility_test::value_of;
using shell::SqlFacility;
using shell::SqlMigration;

// A lower `up_to` leaves out the later migrations and so yields a database as an older program
// would have left it.
std::vector<SqlMigration> node_migrations(std::int64_t up_to = 8) {
    std::vector<SqlMigration> out;
    for (const auto& m : vbd::sql_lite::sql_migrations())
        if (m.version <= up_to) out.push_back({m.version, m.description, m.sql});
    return out;
}

// Reads a database file directly, outside the facility.
json peek(const std::filesystem::path& file, const std::string& query) {
    sqlite3* db = nullptr;
    // Read-only also means that a missing file is an error and is not created by looking at it.
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Being its own connection, this sees committed data only; a transaction still open in the
    // facility stays invisible.
    auto rows = shell::sql::select(db, query, json::array());
    sqlite3_close(db);
    EXPECT_TRUE(rows.ok()) << rows.error();
    // The rows pass through text to become the tests' json type. After an error the result is
    // null, so the caller's comparison fails as well.
    return rows.ok() ? json::parse(rows->dump()) : json();
}

class SqlFacilityTest : public ::testing::Test {
protected:
    std::string url() const { return "sqlite:" + file().string(); }
    std::filesystem::path file() const { return dir_.path() / "node.db"; }

    // A facility that knows `migrations` for this test's URL.
    SqlFacility facility(std::vector<SqlMigration> migrations) {
        // Each call makes an independent facility, and those of one test share the same file.
        return SqlFacility({{url(), std::move(migrations)}});
    }

    json exec(SqlFacility& sql, const std::string& query, json values = json::array()) {
        return value_of(app_.call(sql, "sql.execute", {{"db", url()}, {"query", query}, {"values", values}}));
    }
    json select(SqlFacility& sql, const std::string& query, json values = json::array()) {
        return value_of(app_.call(sql, "sql.select", {{"db", url()}, {"query", query}, {"values", values}}));
    }

    TempDir dir_;
    App app_;
};

// ---- loading and migrations ----------------------------------------------

TEST_F(SqlFacilityTest, LoadAppliesTheEightMigrationsToANewFileAndNoneToAnUpToDateOne) {
    // Makes sure the load below creates the file and does not find one.
    ASSERT_FALSE(std::filesystem::exists(file()));
    {
        // The block ends the first facility, and with it its hold on the file, before the file is
        // read and loaded again.
        auto sql = facility(node_migrations());
        EXPECT_EQ(value_of(app_.call(sql, "sql.load", {{"db", url()}})), url());
    }
    // The installation time is read too: a migration recorded anew on the second load would then
    // show up as a difference.
    const json recorded = peek(file(), "SELECT version, description, installed_on FROM _shell_migrations ORDER BY version");
    ASSERT_EQ(recorded.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        // Versions count from 1, the rows from 0.
        EXPECT_EQ(recorded[i]["version"], i + 1);
        EXPECT_EQ(recorded[i]["description"], node_migrations()[i].description);
    }
    // The journal mode is stored in the file, which is why another connection can see it.
    EXPECT_EQ(peek(file(), "PRAGMA journal_mode"), json::parse(R"([{"journal_mode":"wal"}])"));

    // Migration 5 cannot run twice (node has no parent_id any more), so a second
    // load that succeeds ran none of them; the record is untouched.
    auto again = facility(node_migrations());
    EXPECT_EQ(value_of(app_.call(again, "sql.load", {{"db", url()}})), url());
    EXPECT_EQ(peek(file(), "SELECT version, description, installed_on FROM _shell_migrations ORDER BY version"),
              recorded);
}

TEST_F(SqlFacilityTest, MigrationFiveKeepsEveryRowOfAVersionFourDatabase) {
    {
        // Stops before migration 5, so `node` still has the single parent_id column.
        auto v4 = facility(node_migrations(4));
        ASSERT_TRUE(app_.call(v4, "sql.load", {{"db", url()}}).ok);
        // Four levels, and rows placed before their parents in table order.
        const std::vector<json> rows = {
            {"c", "B", "file"}, {"B", "A", "folder"}, {"A", "R", "folder"}, {"R", nullptr, "dataroom"},
            {"d", "A", "file"}, {"S", nullptr, "dataroom"}, {"e", "S", "file"},
        };
        // The first row, c, names B as its parent before B exists; with enforcement on, that
        // insert would be refused.
        exec(v4, "PRAGMA foreign_keys=OFF");
        // Each row is id, parent and type; the id also serves as display name, local name and
        // remote name.
        for (const auto& r : rows)
            exec(v4,
                 "INSERT INTO node (id, parent_id, displayName, type, local_name, remote_name) "
                 "VALUES (?, ?, ?, ?, ?, ?)",
                 {r[0], r[1], r[0], r[2], r[0], r[0]});
        // Switching enforcement on does not look at rows already there, so the check below has to.
        // It answers one row for each broken reference, hence none is expected.
        exec(v4, "PRAGMA foreign_keys=ON");
        EXPECT_TRUE(select(v4, "PRAGMA foreign_key_check").empty());
        // Ends the old connection before another facility migrates the same file.
        ASSERT_TRUE(app_.call(v4, "sql.close").ok);
    }

    // Migrations 1 to 4 are already recorded, so this load has only 5 to 8 left to apply.
    auto v8 = facility(node_migrations());
    ASSERT_TRUE(app_.call(v8, "sql.load", {{"db", url()}}).ok);
    // The old parent must turn up in both new links. Text sorts by byte value here, so the capital
    // ids come before the small ones.
    EXPECT_EQ(select(v8, "SELECT id, local_parent_id, remote_parent_id FROM node ORDER BY id"), json::parse(R"([
        {"id":"A","local_parent_id":"R","remote_parent_id":"R"},
        {"id":"B","local_parent_id":"A","remote_parent_id":"A"},
        {"id":"R","local_parent_id":null,"remote_parent_id":null},
        {"id":"S","local_parent_id":null,"remote_parent_id":null},
        {"id":"c","local_parent_id":"B","remote_parent_id":"B"},
        {"id":"d","local_parent_id":"A","remote_parent_id":"A"},
        {"id":"e","local_parent_id":"S","remote_parent_id":"S"}])"));
    EXPECT_TRUE(select(v8, "PRAGMA foreign_key_check").empty());
    // The connection enforces foreign keys after the migrations: the cascade follows both links.
    EXPECT_EQ(select(v8, "PRAGMA foreign_keys"), json::parse(R"([{"foreign_keys":1}])"));
    // Removing A takes its children B and d along, and then c, the child of B. R, S and e do not
    // hang below A and stay.
    exec(v8, "DELETE FROM node WHERE id = 'A'");
    EXPECT_EQ(select(v8, "SELECT id FROM node ORDER BY id"), json::parse(R"([{"id":"R"},{"id":"S"},{"id":"e"}])"));
}

TEST_F(SqlFacilityTest, AFailingMigrationFailsTheLoadAndLeavesOnlyTheEarlierOnesApplied) {
    struct Case {
        const char* what;
        SqlMigration bad;
        const char* error_part;
    };
    // The two fail at different points: the first in its second statement, when table b already
    // exists, the second only because row 99 has no counterpart in `a`, although each of its
    // statements could run. Table b must be gone in both cases.
    const std::vector<Case> cases = {
        {"syntax error", {2, "broken", "CREATE TABLE b (x); INSERT INTO nowhere VALUES (1);"}, "no such table: nowhere"},
        {"dangling foreign key",
         {2, "orphans", "CREATE TABLE b (p INTEGER REFERENCES a(id)); INSERT INTO b VALUES (99);"},
         "parent in a is missing"},
    };
    const SqlMigration first{1, "first", "CREATE TABLE a (id INTEGER PRIMARY KEY);"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from no file. The facilities of the round before have been destroyed
        // by now, and removing a file that is not there is no error.
        std::filesystem::remove(file());
        {
            // The block destroys the failed facility before the file is inspected and loaded
            // again.
            auto sql = facility({first, c.bad});
            const std::string error = error_of(app_.call(sql, "sql.load", {{"db", url()}}));
            EXPECT_NE(error.find("migration 2 (" + c.bad.description + ") failed"), std::string::npos) << error;
            EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
            // Not loaded after a failure.
            EXPECT_EQ(error_of(app_.call(sql, "sql.select", {{"db", url()}, {"query", "SELECT 1"}})),
                      "database " + url() + " is not loaded");
        }
        // Migration 1 stays recorded; the failed one leaves no record, so it will be tried again.
        EXPECT_EQ(peek(file(), "SELECT version FROM _shell_migrations"), json::parse(R"([{"version":1}])"));
        // The CREATE TABLE of the failed migration was undone with the rest of it.
        EXPECT_TRUE(peek(file(), "SELECT name FROM sqlite_master WHERE name = 'b'").empty());

        // Mended, the next load applies the rest.
        auto mended = facility({first, {2, "mended", "CREATE TABLE b (p INTEGER REFERENCES a(id));"}});
        // Version 1 is skipped, for a second CREATE TABLE a would fail. Version 2 was never
        // recorded, so its changed text and description are no obstacle.
        EXPECT_TRUE(app_.call(mended, "sql.load", {{"db", url()}}).ok);
        EXPECT_EQ(peek(file(), "SELECT version FROM _shell_migrations ORDER BY version"),
                  json::parse(R"([{"version":1},{"version":2}])"));
    }
}

TEST_F(SqlFacilityTest, LoadRefusesWhatIsNotASqliteUrlWithAnAbsolutePath) {
    auto sql = facility({});
    // What follows `sqlite:` must be an absolute path. For `sqlite::memory:` that rest is
    // `:memory:`, so SQLite's in-memory database is refused like any relative path.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"sqlite:relative.db", "database URL `sqlite:relative.db` must name an absolute path"},
        {"sqlite:", "database URL `sqlite:` must name an absolute path"},
        {"sqlite::memory:", "database URL `sqlite::memory:` must name an absolute path"},
        {"file:/tmp/x.db", "database URL `file:/tmp/x.db` must begin with \"sqlite:\""},
    };
    for (const auto& [given, expected] : cases) EXPECT_EQ(error_of(app_.call(sql, "sql.load", {{"db", given}})), expected);
    EXPECT_EQ(error_of(app_.call(sql, "sql.load", json::object())),
              "invalid args `db` for command `sql.load`: command sql.load missing required key db");

    // SQLite creates a missing file but not the folders above it, so the open itself fails.
    const std::string unreadable = "sqlite:" + (dir_.path() / "no" / "such" / "folder.db").string();
    EXPECT_NE(error_of(app_.call(sql, "sql.load", {{"db", unreadable}})).find("failed to open database"),
              std::string::npos);
    // SQLite looks at a file's header only when it first reads from it, so this error can come
    // from a later step of the load than the open.
    std::ofstream(dir_.path() / "garbage.db") << std::string(4096, 'x');
    const std::string garbage = "sqlite:" + (dir_.path() / "garbage.db").string();
    EXPECT_NE(error_of(app_.call(sql, "sql.load", {{"db", garbage}})).find("file is not a database"),
              std::string::npos);
}

// ---- statements ------------------------------------------------------------

class SqlStatements : public SqlFacilityTest {
protected:
    void SetUp() override {
        // The facility knows no migrations for this URL; loading still works and gives an empty
        // database.
        ASSERT_TRUE(app_.call(sql_, "sql.load", {{"db", url()}}).ok);
        // Column v has no declared type, so SQLite converts nothing on insert, and typeof() shows
        // the type a value was bound with.
        exec(sql_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v, note TEXT)");
    }
    SqlFacility sql_{SqlFacility({})};
};

TEST_F(SqlStatements, ValuesAreBoundAsParametersAndComeBackByColumnName) {
    struct Case {
        const char* what;
        json value;
        // Differs from `value` for booleans only: SQLite has no such type and keeps them as 1 and
        // 0.
        json stored;  // as select answers it
        const char* type;
    };
    const std::vector<Case> cases = {
        {"null", nullptr, nullptr, "null"},
        {"true as 1", true, 1, "integer"},
        {"false as 0", false, 0, "integer"},
        {"negative integer", -42, -42, "integer"},
        {"largest 64-bit integer", 9223372036854775807LL, 9223372036854775807LL, "integer"},
        {"fraction", 2.5, 2.5, "real"},
        {"text", "Grüße", "Grüße", "text"},
        {"text that looks like SQL", "x'); DROP TABLE t; --", "x'); DROP TABLE t; --", "text"},
        {"text with a question mark", "?", "?", "text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The case's name goes into `note`, so both parameters of the statement are in use each
        // time.
        const json done = exec(sql_, "INSERT INTO t (v, note) VALUES (?, ?)", {c.value, c.what});
        EXPECT_EQ(done["rowsAffected"], 1);
        // The answered insert id finds the row again, because an INTEGER PRIMARY KEY is SQLite's
        // own row id.
        const json rows = select(sql_, "SELECT v, typeof(v) AS kind FROM t WHERE id = ?", {done["lastInsertId"]});
        EXPECT_EQ(rows, json::array({{{"v", c.stored}, {"kind", c.type}}}));
    }
    // One row for each of the nine cases: the text that looks like a DROP TABLE was stored and not
    // run.
    EXPECT_EQ(select(sql_, "SELECT count(*) AS n FROM t"), json::parse(R"([{"n":9}])"));
}

TEST_F(SqlStatements, RowsKeepTheColumnOrderOfTheStatement) {
    exec(sql_, "INSERT INTO t (id, v, note) VALUES (1, x'00ff', NULL), (2, 'b', 'n')");
    const auto answer = app_.call(sql_, "sql.select",
                                  {{"db", url()}, {"query", "SELECT note, v, id FROM t ORDER BY id"}, {"values", json::array()}});
    ASSERT_TRUE(answer.ok) << answer.json;
    // Compared as text, because parsed objects compare equal whatever the order of their keys. The
    // blob x'00ff' comes back as an array of its bytes, 0 and 255.
    EXPECT_EQ(answer.json, R"([{"note":null,"v":[0,255],"id":1},{"note":"n","v":"b","id":2}])");
}

TEST_F(SqlStatements, ExecuteAnswersRowsAffectedAndLastInsertId) {
    exec(sql_, "INSERT INTO t (id, v) VALUES (?, ?), (?, ?), (?, ?)", {10, "a", 11, "b", 12, "c"});
    // Rows 11 and 12 match, hence 2. An UPDATE does not touch the last insert id, so it is still
    // 12 from the insert before.
    EXPECT_EQ(exec(sql_, "UPDATE t SET note = ? WHERE id >= ?", {"x", 11}),
              json::parse(R"({"rowsAffected":2,"lastInsertId":12})"));
    // Matching nothing is a success with a count of zero, not an error.
    EXPECT_EQ(exec(sql_, "DELETE FROM t WHERE id = ?", {99})["rowsAffected"], 0);
}

TEST_F(SqlStatements, RefusedCallsAnswerAClearError) {
    // Tables p and c serve the two constraint cases at the end of the list.
    exec(sql_, "CREATE TABLE p (id TEXT PRIMARY KEY)");
    exec(sql_, "CREATE TABLE c (id TEXT PRIMARY KEY, parent TEXT NOT NULL REFERENCES p(id))");
    exec(sql_, "INSERT INTO p VALUES ('a')");
    struct Case {
        const char* what;
        std::string query;
        json values;
        std::string error;
    };
    // The messages count values from 1. 18446744073709551615 is 2^64 - 1, which fits only an
    // unsigned integer, while SQLite's are signed. Constraint failures carry SQLite's extended
    // codes: 1555 is 19 + 6 * 256 (primary key) and 787 is 19 + 3 * 256 (foreign key), where 19
    // alone would only say that some constraint failed.
    const std::vector<Case> cases = {
        {"array value", "INSERT INTO t (v) VALUES (?)", json::array({json::array({1})}),
         "value 1 is an array: only null, booleans, numbers and text can be bound"},
        {"object value", "INSERT INTO t (v, note) VALUES (?, ?)", json::array({1, {{"a", 1}}}),
         "value 2 is an object: only null, booleans, numbers and text can be bound"},
        {"integer beyond 64 bits", "INSERT INTO t (v) VALUES (?)", json::array({18446744073709551615ULL}),
         "value 1 is out of the 64-bit integer range"},
        {"too few values", "INSERT INTO t (v, note) VALUES (?, ?)", json::array({1}),
         "the statement takes 2 values but 1 were given"},
        {"too many values", "SELECT ?", json::array({1, 2}), "the statement takes 1 values but 2 were given"},
        {"two statements", "INSERT INTO t (v) VALUES (1); DROP TABLE t", json::array(),
         "only one statement can be run per call"},
        {"no statement", "  -- nothing", json::array(), "the query holds no statement"},
        {"syntax error", "INSERT INTO", json::array(),
         "error returned from database: (code: 1) incomplete input"},
        {"unique constraint", "INSERT INTO p VALUES (?)", json::array({"a"}),
         "error returned from database: (code: 1555) UNIQUE constraint failed: p.id"},
        {"foreign key", "INSERT INTO c VALUES (?, ?)", json::array({"x", "nowhere"}),
         "error returned from database: (code: 787) FOREIGN KEY constraint failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of(app_.call(sql_, "sql.execute", {{"db", url()}, {"query", c.query}, {"values", c.values}})),
                  c.error);
    }
    // Nothing slipped in by the refused calls; "two statements" ran neither.
    EXPECT_EQ(select(sql_, "SELECT count(*) AS n FROM t"), json::parse(R"([{"n":0}])"));
    EXPECT_EQ(error_of(app_.call(sql_, "sql.select", {{"db", url()}, {"query", "SELECT 1"}, {"values", "1"}})),
              "invalid args `values` for command `sql.select`: invalid type: string \"1\", expected a sequence");
}

TEST_F(SqlStatements, StatementsRunOffTheCallingThread) {
    auto pending = app_.send(sql_, "sql.select", {{"db", url()}, {"query", "SELECT 1 AS one"}});
    // Sending only queues the work. The answer must be absent until the harness runs its tasks; a
    // statement run directly within send would already have answered.
    EXPECT_FALSE(pending->answered());
    app_.run_tasks();
    EXPECT_EQ(value_of(pending->wait()), json::parse(R"([{"one":1}])"));
}

TEST_F(SqlStatements, TheLogIsCopiedBackBesideTheCommitsNotInThem) {
    // Commits leave the checkpoints alone...
    EXPECT_EQ(select(sql_, "PRAGMA wal_autocheckpoint"), json::parse(R"([{"wal_autocheckpoint":0}])"));
    // ...and once the log passes its limit, the database file takes its pages all the same.
    const auto before = std::filesystem::file_size(file());
    // 24 rows of 256 KiB are 6 MiB, each committed by itself. That leaves room above the 4 MiB of
    // growth waited for below.
    for (int i = 0; i < 24; ++i)
        exec(sql_, "INSERT INTO t (v) VALUES (randomblob(256 * 1024))");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The copying runs beside the calls, so its end can only be polled for. The loop stops at the
    // size or the deadline, and the check after it tells which.
    while (std::filesystem::file_size(file()) < before + 4 * 1024 * 1024 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(std::filesystem::file_size(file()), before + 4 * 1024 * 1024);
    // Copying the log back lost none of the rows.
    EXPECT_EQ(select(sql_, "SELECT count(*) AS n FROM t"), json::parse(R"([{"n":24}])"));
}

TEST_F(SqlStatements, CloseEndsTheConnectionsAndAnUnloadedDatabaseIsRefused) {
    const std::string other = "sqlite:" + (dir_.path() / "other.db").string();
    // A second database in the same facility, to show that closing one leaves the other alone.
    ASSERT_TRUE(app_.call(sql_, "sql.load", {{"db", other}}).ok);

    EXPECT_EQ(value_of(app_.call(sql_, "sql.close", {{"db", other}})), true);
    EXPECT_EQ(error_of(app_.call(sql_, "sql.select", {{"db", other}, {"query", "SELECT 1"}})),
              "database " + other + " is not loaded");
    // Closing what is already closed is an error, not a silent success.
    EXPECT_EQ(error_of(app_.call(sql_, "sql.close", {{"db", other}})), "database " + other + " is not loaded");
    // The first database still answers.
    EXPECT_TRUE(select(sql_, "SELECT 1 AS one").size() == 1);

    // Without a database, close ends all; a later load opens again.
    EXPECT_EQ(value_of(app_.call(sql_, "sql.close")), true);
    EXPECT_EQ(error_of(app_.call(sql_, "sql.execute", {{"db", url()}, {"query", "SELECT 1"}})),
              "database " + url() + " is not loaded");
    // The table was created by SetUp and lives in the file, so it is there again after reopening.
    ASSERT_TRUE(app_.call(sql_, "sql.load", {{"db", url()}}).ok);
    EXPECT_EQ(select(sql_, "SELECT count(*) AS n FROM t"), json::parse(R"([{"n":0}])"));
}

TEST_F(SqlStatements, ATransactionLeftOpenByAPageThatWentAwayIsRolledBackNotInheritedByTheNextPage) {
    // The old page's BEGIN and its write, then it goes away before its COMMIT.
    app_.page_generation = 1;
    // Opens a transaction under page generation 1 that this page never commits or rolls back.
    exec(sql_, "BEGIN IMMEDIATE");
    exec(sql_, "INSERT INTO t (id, note) VALUES (1, 'of the page that went away')");
    // Whether the next page starts with a load or a statement, its statements commit by themselves.
    for (const char* first : {"load", "statement"}) {
        SCOPED_TRACE(first);
        // A new generation stands for a new page. Whatever transaction the former one left open
        // must be rolled back before this page's first statement.
        ++app_.page_generation;
        if (std::string(first) == "load") ASSERT_TRUE(app_.call(sql_, "sql.load", {{"db", url()}}).ok);
        exec(sql_, "INSERT INTO t (note) VALUES (?)", {first});
        // Had the old transaction been inherited, the insert would still wait inside it, and the
        // separate connection would find no row.
        EXPECT_EQ(peek(file(), "SELECT note FROM t WHERE note = '" + std::string(first) + "'").size(), 1u)
            << "written by the next page, yet not on disk";
        // A transaction of the same page is its own: a statement inside it stays inside it.
        exec(sql_, "BEGIN IMMEDIATE");
        exec(sql_, "INSERT INTO t (note) VALUES ('inside')");
        // The same page keeps its transaction across calls, so it sees its own uncommitted row,
        // while the separate connection below sees none until the COMMIT.
        EXPECT_EQ(select(sql_, "SELECT count(*) AS n FROM t WHERE note = 'inside'"), json::parse(R"([{"n":1}])"));
        EXPECT_EQ(peek(file(), "SELECT note FROM t WHERE note = 'inside'").size(), 0u);
        exec(sql_, "COMMIT");
        EXPECT_EQ(peek(file(), "SELECT note FROM t WHERE note = 'inside'").size(), 1u);
        // Clears the row so that the counts of 1 hold in the next round too.
        exec(sql_, "DELETE FROM t WHERE note = 'inside'");
        // Left open on purpose, so the second round also begins after a page that went away in the
        // middle of a transaction.
        exec(sql_, "BEGIN IMMEDIATE");
    }
    // The first page's row was rolled back with its transaction and never came back.
    EXPECT_EQ(select(sql_, "SELECT count(*) AS n FROM t WHERE note = 'of the page that went away'"),
              json::parse(R"([{"n":0}])"));
}

TEST(SqlConcurrency, CallsOnOneConnectionRunOneAtATimeInTheirOrder) {
    TempDir dir;
    const std::string url = "sqlite:" + (dir.path() / "c.db").string();
    SqlFacility sql({{url, {{1, "table", "CREATE TABLE seq (n INTEGER NOT NULL);"}}}});
    ThreadedApp app;
    // Loads, inserts and the final read all sent without waiting for each other.
    std::vector<std::shared_ptr<facility_test::Pending>> calls;
    // The second load must find the work of the first done; running the migration again would
    // fail, as table seq exists by then.
    calls.push_back(app.send(sql, "sql.load", {{"db", url}}));
    calls.push_back(app.send(sql, "sql.load", {{"db", url}}));
    constexpr int kInserts = 200;
    for (int i = 0; i < kInserts; ++i)
        calls.push_back(app.send(sql, "sql.execute",
                                 {{"db", url}, {"query", "INSERT INTO seq (n) VALUES (?)"}, {"values", {i}}}));
    // Sent last and not held back until the inserts are done, so it shows all of them only if it
    // runs after them.
    auto last = app.send(sql, "sql.select", {{"db", url}, {"query", "SELECT group_concat(n) AS all_n FROM seq"}});
    // An error in any load or insert ends the test here, before the order is looked at.
    for (auto& c : calls) ASSERT_TRUE(c->wait().ok);
    std::string expected;
    // Builds `0,1,2,...,199`. The table has no key of its own, so rows lie in the order they were
    // inserted, and two inserts that changed places would show up in this list.
    for (int i = 0; i < kInserts; ++i) expected += (i ? "," : "") + std::to_string(i);
    EXPECT_EQ(value_of(last->wait()), json::array({{{"all_n", expected}}}));
    app.join();
}

}  // namespace

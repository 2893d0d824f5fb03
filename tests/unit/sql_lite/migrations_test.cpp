/*
 * Runs the real migration list against SQLite files in temporary directories and checks the
 * resulting node table through its behaviour and SQLite's own catalogue. Db applies a chosen range
 * of versions, which lets a fixture stop at an old schema, fill it with rows, and leave the later
 * migrations to the test body. One group checks the schema after version 8; two others compare
 * rows read before and after the versions 5 to 8 and 9 to 11. Ranges must be applied in ascending
 * order on the same Db, since each migration builds on the schema left by the ones before.
 */
#include "src/sql_lite/migrations.h"

#include "shell/log.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vbd::sql_lite {
namespace {

namespace fs = std::filesystem;

using Value = std::optional<std::string>;
using Row = std::vector<Value>;

// Owns a fresh directory for as long as it lives and removes it with everything inside on
// destruction.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "vbd-migrations-XXXXXX").string();
        // Throws because gtest's fatal assertions return from the enclosing function and so cannot
        // be used in a constructor.
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would delete the same directory while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A database file opened the way the SQL facility opens it: foreign keys on,
// each migration in its own transaction.
class Db {
public:
    explicit Db(const fs::path& file) {
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
        // Without extended codes a failed CHECK, NOT NULL or foreign key would all come back as
        // plain SQLITE_CONSTRAINT, and the tests could not tell which rule refused a row.
        sqlite3_extended_result_codes(db_, 1);
        exec_or_fail("PRAGMA foreign_keys=ON");
    }
    ~Db() { sqlite3_close(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Extended result code of the statements; the error text goes to last_error().
    int exec(const std::string& sql) {
        char* message = nullptr;
        // Runs all statements in the text one after another and stops at the first that fails.
        // What ran before stays in effect unless a surrounding transaction is rolled back, which
        // matters for migrations made of several statements.
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
        last_error_ = message ? message : "";
        // SQLite allocates the message, so it is copied first and then released with SQLite's own
        // function; passing null is harmless.
        sqlite3_free(message);
        return rc == SQLITE_OK ? rc : sqlite3_extended_errcode(db_);
    }

    // Returns void because ASSERT_EQ leaves the function with a bare return.
    void exec_or_fail(const std::string& sql) {
        ASSERT_EQ(exec(sql), SQLITE_OK) << sql << "\n" << last_error_;
    }

    // Reads every column as text, whatever its stored type, so an integer 0 compares as "0" while
    // SQL NULL becomes nullopt. Expected rows can therefore be written as plain strings without
    // losing the difference between zero and null.
    std::vector<Row> query(const std::string& sql) {
        std::vector<Row> rows;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            // A statement that does not compile marks the test as failed but still returns an
            // empty list, so the caller carries on with no rows.
            ADD_FAILURE() << sql << "\n" << sqlite3_errmsg(db_);
            return rows;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            Row row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const auto* text = sqlite3_column_text(stmt, c);
                // The text belongs to the statement and is valid only until the next step or
                // finalize, so it is copied into the row here.
                row.push_back(text ? Value{reinterpret_cast<const char*>(text)} : std::nullopt);
            }
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        return rows;
    }

    // Applies the versions from first to last, both included, in the order of the list. A fixture
    // can call it with 1 and 4, insert rows, and let the test go on with 5 and 8 on the same
    // database.
    void apply_migrations(int64_t first, int64_t last) {
        for (const auto& migration : sql_migrations()) {
            if (migration.version < first || migration.version > last) continue;
            exec_or_fail("BEGIN");
            const int rc = exec(migration.sql);
            if (rc != SQLITE_OK) {
                exec("ROLLBACK");
                FAIL() << "migration " << migration.version << ": " << last_error_;
            }
            // Deferred foreign key violations are reported by COMMIT and not by the statement that
            // caused them, so its result is checked as well.
            exec_or_fail("COMMIT");
        }
    }

    const std::string& last_error() const { return last_error_; }

private:
    sqlite3* db_ = nullptr;
    std::string last_error_;
};

// Lists the ids in SQLite's default byte order, where capitals sort before small letters: B, R, g.
// The ids must not be NULL, because each value is dereferenced.
std::vector<std::string> ids(Db& db) {
    std::vector<std::string> out;
    for (const auto& row : db.query("SELECT id FROM node ORDER BY id")) out.push_back(*row[0]);
    return out;
}

// ---- the list itself ------------------------------------------------------

TEST(SqlMigrations, AreTheUpMigrationsInVersionOrder) {
    const std::vector<std::pair<int64_t, std::string>> expected = {
        {1, "Initial migration"},
        {2, "Add node table for hierarchical file/folder structure"},
        {3, "Make local and remote state nullable"},
        {4, "Drop unused DATAROOMS table"},
        {5, "Add local_parent_id and remote_parent_id columns to node table"},
        {6, "Add file_version_set_id column to node table"},
        {7, "Add is_public column to node table"},
        {8, "Add public_upload_notice_shown column to node table"},
        {9, "Make node id NOT NULL"},
        {10, "Add indexes on node parent columns"},
        {11, "Mark folders whose children were listed from the server"},
    };
    const auto migrations = sql_migrations();
    // Fatal on purpose: the loop below indexes both lists by the same i.
    ASSERT_EQ(migrations.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(migrations[i].version, expected[i].first);
        EXPECT_EQ(migrations[i].description, expected[i].second);
        // The list holds no reverting migrations, so a caller may run it straight through.
        EXPECT_EQ(migrations[i].kind, MigrationKind::Up);
        EXPECT_FALSE(migrations[i].sql.empty());
    }
}

TEST(SqlMigrations, LogsGettingMigrationsAtInfo) {
    struct Seen {
        shell::log::Level level;
        std::string target;
        std::string message;
    };
    std::vector<Seen> seen;
    // The sink holds a reference to the local vector, so it has to be taken out again before the
    // test returns. The record's target and message are copied into strings so that they outlast
    // the call.
    shell::log::set_sink([&seen](const shell::log::Record& r) {
        seen.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
    sql_migrations();
    shell::log::set_sink(nullptr);

    // Exactly one record is expected, so one that repeats per migration would fail here.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].level, shell::log::Level::Info);
    EXPECT_EQ(seen[0].target, "vaultbays_drive_lib::sql_lite");
    EXPECT_EQ(seen[0].message, "Getting migrations");
}

// ---- the schema after all eight ------------------------------------------

class NodeSchema : public ::testing::Test {
protected:
    void SetUp() override {
        db_.emplace(dir_.path() / "node.db");
        ASSERT_EQ(db_->query("PRAGMA foreign_keys"), (std::vector<Row>{{"1"}}));
        // Stops at 8 because versions 9 to 11 change the nullability of id, the indexes and the
        // columns, which would contradict the expectations of these tests.
        db_->apply_migrations(1, 8);
    }

    // Inserts with the given columns; answers the extended result code.
    int insert(const std::string& columns, const std::string& values) {
        // Joins the texts as they are, so callers write SQL literals with their own quotes: 'R' is
        // a string, NULL is a null.
        return db_->exec("INSERT INTO node (" + columns + ") VALUES (" + values + ")");
    }

    // R (dataroom) -> A (folder, both links) -> f_local (local link only),
    // f_remote (remote link only); B (folder in R) -> g (local R, remote B).
    void seed_tree() {
        // Parents go in before their children, as foreign keys are checked when each statement
        // ends.
        const std::string cols = "id, displayName, type, local_name, local_parent_id, remote_parent_id";
        ASSERT_EQ(insert(cols, "'R', 'R', 'dataroom', 'R', NULL, NULL"), SQLITE_OK);
        ASSERT_EQ(insert(cols, "'A', 'A', 'folder', 'A', 'R', 'R'"), SQLITE_OK);
        ASSERT_EQ(insert(cols, "'B', 'B', 'folder', 'B', 'R', 'R'"), SQLITE_OK);
        ASSERT_EQ(insert(cols, "'f_local', 'f', 'file', 'f', 'A', NULL"), SQLITE_OK);
        ASSERT_EQ(insert(cols, "'f_remote', 'f', 'file', 'f', NULL, 'A'"), SQLITE_OK);
        ASSERT_EQ(insert(cols, "'g', 'g', 'file', 'g', 'R', 'B'"), SQLITE_OK);
    }

    // Declared before db_ so that it is destroyed after it: the connection closes first, then the
    // directory goes.
    TempDir dir_;
    std::optional<Db> db_;
};

// Compares the whole table definition, so a renamed, moved or retyped column fails. The id is a
// primary key but shows notnull 0, because SQLite lets NULL into a primary key that is not an
// INTEGER one unless NOT NULL is spelled out.
TEST_F(NodeSchema, ColumnsAreTheFinalOnesInOrder) {
    // cid, name, type, notnull, dflt_value, pk
    const std::vector<Row> expected = {
        {"0", "id", "BINARY(16)", "0", std::nullopt, "1"},
        {"1", "displayName", "VARCHAR", "1", std::nullopt, "0"},
        {"2", "type", "VARCHAR", "1", std::nullopt, "0"},
        {"3", "local_name", "VARCHAR", "0", std::nullopt, "0"},
        {"4", "local_size", "BIGINT", "0", std::nullopt, "0"},
        {"5", "local_mtime", "BIGINT", "0", std::nullopt, "0"},
        {"6", "local_parent_id", "BINARY(16)", "0", std::nullopt, "0"},
        {"7", "local_deleted", "BOOLEAN", "1", "0", "0"},
        {"8", "remote_name", "VARCHAR", "0", std::nullopt, "0"},
        {"9", "remote_size", "BIGINT", "0", std::nullopt, "0"},
        {"10", "remote_mtime", "BIGINT", "0", std::nullopt, "0"},
        {"11", "remote_parent_id", "BINARY(16)", "0", std::nullopt, "0"},
        {"12", "remote_deleted", "BOOLEAN", "1", "0", "0"},
        {"13", "file_version_set_id", "VARCHAR", "0", std::nullopt, "0"},
        {"14", "is_public", "BOOLEAN", "1", "0", "0"},
        {"15", "public_upload_notice_shown", "BOOLEAN", "1", "0", "0"},
    };
    EXPECT_EQ(db_->query("PRAGMA table_info(node)"), expected);
}

// The two actions differ: deleting a parent takes its children along, while NO ACTION on update
// makes changing the id of a parent in use an error.
TEST_F(NodeSchema, BothParentColumnsReferenceNodeWithCascadeOnDelete) {
    // table, from, to, on_update, on_delete, match
    const auto keys = db_->query(
        "SELECT \"table\", \"from\", \"to\", on_update, on_delete, match "
        "FROM pragma_foreign_key_list('node') ORDER BY \"from\"");
    const std::vector<Row> expected = {
        {"node", "local_parent_id", "id", "NO ACTION", "CASCADE", "NONE"},
        {"node", "remote_parent_id", "id", "NO ACTION", "CASCADE", "NONE"},
    };
    EXPECT_EQ(keys, expected);
}

TEST_F(NodeSchema, NodeIsTheOnlyTableAndHasNoFurtherIndex) {
    // An underscore matches any character in LIKE, so it is escaped to exclude just the names that
    // begin with "sqlite_", which SQLite keeps for itself.
    EXPECT_EQ(db_->query("SELECT name FROM sqlite_master WHERE type = 'table' "
                         "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name"),
              (std::vector<Row>{{"node"}}));
    // Only the primary key's own index; no unique constraint.
    EXPECT_EQ(db_->query("SELECT origin FROM pragma_index_list('node')"),
              (std::vector<Row>{{"pk"}}));
    // Triggers or views would change what a write does without showing up in the column list.
    EXPECT_TRUE(db_->query("SELECT * FROM sqlite_master WHERE type IN ('trigger', 'view')").empty());
}

TEST_F(NodeSchema, ValidRowsAreAcceptedWithDefaultsZero) {
    struct Case {
        const char* what;
        const char* columns;
        const char* values;
    };
    // The rows stay in the table together, hence the different ids. Between them they show that
    // one parent link is enough, that time 0 is allowed, and that an id may be any text.
    const std::vector<Case> cases = {
        {"folder with only a local parent", "id, displayName, type, local_name, local_parent_id",
         "'a', 'a', 'folder', 'a', 'R'"},
        {"file with only a remote parent", "id, displayName, type, remote_name, remote_parent_id",
         "'b', 'b', 'file', 'b', 'R'"},
        {"both names, both parents, times at zero",
         "id, displayName, type, local_name, local_mtime, local_parent_id, remote_name, "
         "remote_mtime, remote_parent_id",
         "'c', 'c', 'file', 'c', 0, 'R', 'c', 0, 'R'"},
        {"deletion marks set", "id, displayName, type, local_name, local_parent_id, local_deleted, "
                               "remote_deleted",
         "'d', 'd', 'file', 'd', 'R', 1, 1"},
        {"a temporary id", "id, displayName, type, local_name, local_parent_id",
         "'TEMP_6f1c2a7e-0d4b-4c3e-9a51-2b7d8e9f0a1b', 't', 'file', 't', 'R'"},
    };
    // The children below name R as their parent, so it has to exist before the loop.
    ASSERT_EQ(insert("id, displayName, type, remote_name", "'R', 'R', 'dataroom', 'R'"), SQLITE_OK);
    for (const auto& c : cases) {
        EXPECT_EQ(insert(c.columns, c.values), SQLITE_OK) << c.what << ": " << db_->last_error();
    }
    // Row 'a' left these columns out, so its values are the defaults: zeros for the four flags and
    // null for the version set.
    EXPECT_EQ(db_->query("SELECT local_deleted, remote_deleted, is_public, public_upload_notice_shown, "
                         "file_version_set_id FROM node WHERE id = 'a'"),
              (std::vector<Row>{{"0", "0", "0", "0", std::nullopt}}));
}

TEST_F(NodeSchema, TableChecksRefuseBadRows) {
    struct Case {
        const char* what;
        const char* columns;
        const char* values;
        // Extended result code, which names the kind of constraint expected to refuse the row.
        int code;
    };
    // A row naming itself as parent satisfies the foreign key, so it takes a CHECK to refuse it.
    // The explicit NULL for is_public matters too: the default of 0 applies only when the column
    // is left out.
    const std::vector<Case> cases = {
        {"its own local parent", "id, displayName, type, local_name, local_parent_id",
         "'X', 'X', 'folder', 'X', 'X'", SQLITE_CONSTRAINT_CHECK},
        {"its own remote parent", "id, displayName, type, local_name, remote_parent_id",
         "'X', 'X', 'folder', 'X', 'X'", SQLITE_CONSTRAINT_CHECK},
        {"dataroom with a local parent", "id, displayName, type, local_name, local_parent_id",
         "'X', 'X', 'dataroom', 'X', 'R'", SQLITE_CONSTRAINT_CHECK},
        {"dataroom with a remote parent", "id, displayName, type, local_name, remote_parent_id",
         "'X', 'X', 'dataroom', 'X', 'R'", SQLITE_CONSTRAINT_CHECK},
        {"folder with no parent", "id, displayName, type, local_name", "'X', 'X', 'folder', 'X'",
         SQLITE_CONSTRAINT_CHECK},
        {"file with no parent", "id, displayName, type, remote_name", "'X', 'X', 'file', 'X'",
         SQLITE_CONSTRAINT_CHECK},
        {"neither name", "id, displayName, type, local_parent_id", "'X', 'X', 'file', 'R'",
         SQLITE_CONSTRAINT_CHECK},
        {"unknown type", "id, displayName, type, local_name, local_parent_id",
         "'X', 'X', 'link', 'X', 'R'", SQLITE_CONSTRAINT_CHECK},
        {"blank local name", "id, displayName, type, local_name, local_parent_id",
         "'X', 'X', 'file', '   ', 'R'", SQLITE_CONSTRAINT_CHECK},
        {"blank remote name", "id, displayName, type, remote_name, local_parent_id",
         "'X', 'X', 'file', '', 'R'", SQLITE_CONSTRAINT_CHECK},
        {"negative local time", "id, displayName, type, local_name, local_parent_id, local_mtime",
         "'X', 'X', 'file', 'X', 'R', -1", SQLITE_CONSTRAINT_CHECK},
        {"negative remote time", "id, displayName, type, local_name, local_parent_id, remote_mtime",
         "'X', 'X', 'file', 'X', 'R', -1", SQLITE_CONSTRAINT_CHECK},
        {"local_deleted not a boolean", "id, displayName, type, local_name, local_parent_id, local_deleted",
         "'X', 'X', 'file', 'X', 'R', 2", SQLITE_CONSTRAINT_CHECK},
        {"remote_deleted not a boolean",
         "id, displayName, type, local_name, local_parent_id, remote_deleted",
         "'X', 'X', 'file', 'X', 'R', 2", SQLITE_CONSTRAINT_CHECK},
        {"no display name", "id, type, local_name, local_parent_id", "'X', 'file', 'X', 'R'",
         SQLITE_CONSTRAINT_NOTNULL},
        {"is_public null", "id, displayName, type, local_name, local_parent_id, is_public",
         "'X', 'X', 'folder', 'X', 'R', NULL", SQLITE_CONSTRAINT_NOTNULL},
        {"local parent that names no row", "id, displayName, type, local_name, local_parent_id",
         "'X', 'X', 'file', 'X', 'nowhere'", SQLITE_CONSTRAINT_FOREIGNKEY},
        {"remote parent that names no row", "id, displayName, type, local_name, remote_parent_id",
         "'X', 'X', 'file', 'X', 'nowhere'", SQLITE_CONSTRAINT_FOREIGNKEY},
        {"duplicate id", "id, displayName, type, local_name", "'R', 'X', 'dataroom', 'X'",
         SQLITE_CONSTRAINT_PRIMARYKEY},
    };
    // R has to be there so that the cases naming it as parent are not refused by the foreign key,
    // and so that the last case has an id to collide with.
    ASSERT_EQ(insert("id, displayName, type, local_name", "'R', 'R', 'dataroom', 'R'"), SQLITE_OK);
    for (const auto& c : cases) {
        EXPECT_EQ(insert(c.columns, c.values), c.code) << c.what << ": " << db_->last_error();
    }
    // A refused insert leaves nothing behind. Had one X got in, it would also show up here.
    EXPECT_EQ(ids(*db_), (std::vector<std::string>{"R"}));
}

TEST_F(NodeSchema, DeletingARowRemovesEverythingBelowAlongBothLinks) {
    seed_tree();
    // f_local goes by its local link and f_remote by its remote one, although the other link of
    // each is null. B and g have no link to A and stay.
    db_->exec_or_fail("DELETE FROM node WHERE id = 'A'");
    EXPECT_EQ(ids(*db_), (std::vector<std::string>{"B", "R", "g"}));

    // g hangs below B by its remote link only.
    db_->exec_or_fail("DELETE FROM node WHERE id = 'B'");
    // The local parent R of g still exists, so losing either parent is enough to remove a row.
    EXPECT_EQ(ids(*db_), (std::vector<std::string>{"R"}));
}

TEST_F(NodeSchema, ChangingTheIdOfANamedParentFails) {
    // A is named by one local and one remote link, B by a remote link alone, so the refusal is
    // shown for the remote column by itself.
    seed_tree();
    EXPECT_EQ(db_->exec("UPDATE node SET id = 'A2' WHERE id = 'A'"), SQLITE_CONSTRAINT_FOREIGNKEY);
    EXPECT_EQ(db_->exec("UPDATE node SET id = 'B2' WHERE id = 'B'"), SQLITE_CONSTRAINT_FOREIGNKEY);
    // A row nobody names may change its id.
    EXPECT_EQ(db_->exec("UPDATE node SET id = 'f2' WHERE id = 'f_local'"), SQLITE_OK);
    // The refused updates changed nothing: A and B keep their ids, and only f_local has become f2.
    EXPECT_EQ(ids(*db_), (std::vector<std::string>{"A", "B", "R", "f2", "f_remote", "g"}));
}

// ---- migration 5 on a database that holds rows ----------------------------

class TwoParentRebuild : public ::testing::Test {
protected:
    void SetUp() override {
        db_.emplace(dir_.path() / "node.db");
        // Stops at the last version with a single parent_id column, which migration 5 turns into
        // two.
        db_->apply_migrations(1, 4);
        const std::string cols =
            "id, parent_id, displayName, type, local_name, local_size, local_mtime, local_deleted, "
            "remote_name, remote_size, remote_mtime, remote_deleted";
        // The rows mix nulls with zeros, deletion marks on either side and two separate rooms, so
        // a copy that swaps columns or turns null into 0 shows up in the comparison.
        const std::vector<std::string> rows = {
            "'R', NULL, 'Room', 'dataroom', 'Room', NULL, 10, 0, 'Room', NULL, 20, 0",
            "'A', 'R', 'A', 'folder', 'A', NULL, NULL, 0, 'A', NULL, 30, 0",
            "'B', 'A', 'B', 'folder', NULL, NULL, NULL, 0, 'B', NULL, 40, 1",
            "'c', 'B', 'c.txt', 'file', 'c.txt', 5, 50, 1, NULL, NULL, NULL, 0",
            "'X', 'R', 'X', 'folder', 'X', NULL, 0, 0, 'X', NULL, 0, 0",
            "'S', NULL, 'Other', 'dataroom', 'Other', NULL, NULL, 0, NULL, NULL, NULL, 0",
            "'d', 'S', 'd.bin', 'file', 'd.bin', 7, 70, 0, 'd.bin', 7, 71, 0",
        };
        for (const auto& values : rows) {
            db_->exec_or_fail("INSERT INTO node (" + cols + ") VALUES (" + values + ")");
        }
        // A now comes before its parent X in table order, as after a move.
        db_->exec_or_fail("UPDATE node SET parent_id = 'X' WHERE id = 'A'");
        // Taken after the move, so A is expected below X. The id and parent_id come first, and the
        // test relies on these positions.
        before_ = db_->query("SELECT " + cols + " FROM node ORDER BY id");
        ASSERT_EQ(before_.size(), rows.size());
    }

    TempDir dir_;
    std::optional<Db> db_;
    std::vector<Row> before_;
};

TEST_F(TwoParentRebuild, EveryRowSurvivesWithItsParentInBothColumns) {
    db_->apply_migrations(5, 8);

    const auto after = db_->query(
        "SELECT id, local_parent_id, remote_parent_id, displayName, type, local_name, local_size, "
        "local_mtime, local_deleted, remote_name, remote_size, remote_mtime, remote_deleted, "
        "file_version_set_id, is_public, public_upload_notice_shown FROM node ORDER BY id");
    ASSERT_EQ(after.size(), before_.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        // Both results are ordered by id, so the same index means the same row.
        const Row& old = before_[i];
        SCOPED_TRACE(*old[0]);
        // The one old parent is expected in both new columns. For c this turns {c, B, c.txt, ...}
        // into {c, B, B, c.txt, ...}; a room's null parent becomes two nulls.
        Row expected = {old[0], old[1], old[1]};
        // Skips the id and the parent, which are already in place, and takes the remaining ten
        // columns over unchanged.
        expected.insert(expected.end(), old.begin() + 2, old.end());
        // Values of the columns that migrations 6 to 8 add: no version set, not public, notice not
        // shown.
        expected.insert(expected.end(), {std::nullopt, "0", "0"});
        EXPECT_EQ(after[i], expected);
    }
    // Lists rows whose parent is missing, so an empty answer means that no link was broken on the
    // way.
    EXPECT_TRUE(db_->query("PRAGMA foreign_key_check").empty());
    // The working table must not be left behind under its temporary name.
    EXPECT_TRUE(db_->query("SELECT name FROM sqlite_master WHERE name = 'node_new'").empty());
}

TEST_F(TwoParentRebuild, MigratedLinksCascade) {
    db_->apply_migrations(5, 8);
    // The chain is R, X, A, B, c, so one delete has to run down four levels. S and d belong to the
    // other room and stay.
    db_->exec_or_fail("DELETE FROM node WHERE id = 'R'");
    EXPECT_EQ(ids(*db_), (std::vector<std::string>{"S", "d"}));
}

// ---- migrations 9 and 10 on a database that holds rows --------------------

class NotNullId : public ::testing::Test {
protected:
    void SetUp() override {
        db_.emplace(dir_.path() / "node.db");
        // Version 8 is the last schema that accepts a NULL id, which the two lost rows below need.
        db_->apply_migrations(1, 8);
        const std::string cols =
            "id, displayName, type, local_name, local_size, local_mtime, local_parent_id, local_deleted, "
            "remote_name, remote_size, remote_mtime, remote_parent_id, remote_deleted, file_version_set_id, "
            "is_public, public_upload_notice_shown";
        const std::vector<std::string> rows = {
            "'R', 'Room', 'dataroom', 'Room', NULL, 10, NULL, 0, 'Room', NULL, 20, NULL, 0, NULL, 1, 1",
            "'A', 'A', 'folder', 'A', NULL, NULL, 'R', 0, 'A', NULL, 30, 'R', 1, NULL, 0, 0",
            "'c', 'c.txt', 'file', 'c.txt', 5, 50, 'A', 1, NULL, NULL, NULL, 'A', 0, 'v1', 0, 0",
            "'TEMP_x', 't', 'file', 't', 1, 1, 'R', 0, NULL, NULL, NULL, NULL, 0, NULL, 0, 0",
            // The schema before 9 lets these in.
            "NULL, 'lost', 'file', 'lost', NULL, NULL, 'R', 0, NULL, NULL, NULL, NULL, 0, NULL, 0, 0",
            "NULL, 'lost2', 'folder', 'lost2', NULL, NULL, NULL, 0, 'lost2', NULL, NULL, 'A', 0, NULL, 0, 0",
        };
        for (const auto& values : rows) {
            db_->exec_or_fail("INSERT INTO node (" + cols + ") VALUES (" + values + ")");
        }
        // Names its columns instead of using *, so the same text works before and after the
        // migrations, and a column added later does not disturb the comparison.
        select_ = "SELECT " + cols + " FROM node WHERE id IS NOT NULL ORDER BY id";
        before_ = db_->query(select_);
        // Six rows went in and two have no id, which leaves four.
        ASSERT_EQ(before_.size(), 4u);
    }

    TempDir dir_;
    std::optional<Db> db_;
    std::string select_;
    std::vector<Row> before_;
};

TEST_F(NotNullId, RowsWithAnIdSurviveUnchangedAndOnesWithoutAreDropped) {
    db_->apply_migrations(9, 10);
    // Values, nulls and both parent links must match what was read at version 8, row by row.
    EXPECT_EQ(db_->query(select_), before_);
    EXPECT_TRUE(db_->query("SELECT * FROM node WHERE id IS NULL").empty());
    EXPECT_TRUE(db_->query("PRAGMA foreign_key_check").empty());
    // Checks that both links still point at node itself and still cascade after the migrations.
    EXPECT_EQ(db_->query("SELECT \"table\", \"from\", on_delete FROM pragma_foreign_key_list('node') "
                         "ORDER BY \"from\""),
              (std::vector<Row>{{"node", "local_parent_id", "CASCADE"}, {"node", "remote_parent_id", "CASCADE"}}));
}

TEST_F(NotNullId, ANullIdIsRefusedAndTheCascadeStillFollowsBothLinks) {
    db_->apply_migrations(9, 10);
    EXPECT_EQ(db_->exec("INSERT INTO node (id, displayName, type, local_name) VALUES (NULL, 'n', 'dataroom', 'n')"),
              SQLITE_CONSTRAINT_NOTNULL);
    // Deleting A takes c along, which names it in both columns. R is its parent and TEMP_x its
    // sibling, so both stay.
    db_->exec_or_fail("DELETE FROM node WHERE id = 'A'");
    EXPECT_EQ(ids(*db_), (std::vector<std::string>{"R", "TEMP_x"}));
}

TEST_F(NotNullId, ParentLookupsUseTheNewIndexes) {
    db_->apply_migrations(9, 10);
    // Origin "c" marks an index made by CREATE INDEX and "pk" the one SQLite makes itself for the
    // primary key.
    EXPECT_EQ(db_->query("SELECT name, origin FROM pragma_index_list('node') ORDER BY name"),
              (std::vector<Row>{{"node_local_parent", "c"}, {"node_remote_parent", "c"}, {"sqlite_autoindex_node_1", "pk"}}));
    auto plan = [this](const std::string& sql) {
        std::string text;
        // The last column of EXPLAIN QUERY PLAN holds the readable description; the ones before it
        // are numbers.
        for (const auto& row : db_->query("EXPLAIN QUERY PLAN " + sql)) text += *row.back() + "\n";
        return text;
    };
    // Both terms must appear in the plan. SQLite can use displayName from the index only if the
    // index has the same NOCASE collation as the comparison, so an index with the default
    // collation would show local_parent_id alone.
    EXPECT_NE(plan("SELECT * FROM node WHERE local_parent_id IS 'R' AND displayName = 'a' COLLATE NOCASE")
                  .find("USING INDEX node_local_parent (local_parent_id=? AND displayName=?)"),
              std::string::npos);
    EXPECT_NE(plan("SELECT * FROM node WHERE remote_parent_id = 'R'").find("USING INDEX node_remote_parent"),
              std::string::npos);
}

// Rows of an earlier version carry no mark: their folders are listed from the server once more.
TEST_F(NotNullId, TheListedMarkComesUnsetOnEveryRowAndTheRowsStayUnchanged) {
    db_->apply_migrations(9, 11);
    // The query does not name children_listed, so it still has to give exactly the rows read at
    // version 8.
    EXPECT_EQ(db_->query(select_), before_);
    EXPECT_EQ(db_->query("SELECT id, children_listed FROM node ORDER BY id"),
              (std::vector<Row>{{"A", "0"}, {"R", "0"}, {"TEMP_x", "0"}, {"c", "0"}}));
    // NOT NULL with a default of 0 lets existing rows take the column, and lets inserts that do
    // not name it go on working.
    EXPECT_EQ(db_->query("SELECT \"notnull\", dflt_value FROM pragma_table_info('node') WHERE name = 'children_listed'"),
              (std::vector<Row>{{"1", "0"}}));
}

}  // namespace
}  // namespace vbd::sql_lite

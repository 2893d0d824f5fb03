#pragma once
// The page's SQL facility over SQLite: "sqlite:<absolute path>" databases,
// migrations applied at load, statements with positional parameters, rows as
// JSON objects. Statements run on the blocking pool, one connection per URL,
// one statement at a time on each.

#include "shell/facility.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

namespace shell {

struct SqlMigration {
    std::int64_t version;
    std::string description;
    std::string sql;
};

// Where the facility records the versions it applied, in each database file.
inline constexpr const char* kSqlMigrationsTable = "_shell_migrations";

class SqlFacility : public Facility {
public:
    // Migrations by database URL, applied oldest version first.
    explicit SqlFacility(std::map<std::string, std::vector<SqlMigration>> migrations);
    ~SqlFacility() override;

    std::string name() const override { return "sql"; }
    bool handle(std::string_view operation, InvokeRequest& request) override;
    void shutdown(Application& app) override;

private:
    class Connection;

    void load(InvokeRequest& request);
    void run_statement(InvokeRequest& request, bool select);
    void close(InvokeRequest& request);
    std::shared_ptr<Connection> find(const std::string& url);

    std::map<std::string, std::vector<SqlMigration>> migrations_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Connection>> connections_;
};

namespace sql {

// The file path of a "sqlite:" URL; an error text when the URL is not one with
// an absolute path.
Result<std::string> database_path(const std::string& url);

// Opens (creating it when missing) and migrates a database: WAL journal, each
// pending migration in its own transaction with foreign keys off and a clean
// foreign-key check before its commit, then foreign keys on.
Result<sqlite3*> open_database(const std::string& path, const std::vector<SqlMigration>& migrations);

// Whether the database keeps a write-ahead log.
bool in_wal_mode(sqlite3* db);

struct ExecuteResult {
    std::int64_t rows_affected = 0;
    std::int64_t last_insert_id = 0;
};

// One statement with its values bound in order (null, boolean, number, text).
Result<ExecuteResult> execute(sqlite3* db, const std::string& query, const nlohmann::json& values);
// Rows as objects keyed by column name, in column order.
Result<nlohmann::ordered_json> select(sqlite3* db, const std::string& query, const nlohmann::json& values);

}  // namespace sql
}  // namespace shell

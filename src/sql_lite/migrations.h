#pragma once
// Schema of the node database, handed to the SQL facility at start-up.

#include <cstdint>
#include <string>
#include <vector>

namespace vbd::sql_lite {

enum class MigrationKind { Up };

struct Migration {
    int64_t version;
    std::string description;
    std::string sql;
    MigrationKind kind;
};

// The migrations oldest first. The facility applies those a database has not
// seen yet, each in its own transaction (with foreign keys off, checked before
// the commit).
std::vector<Migration> sql_migrations();

}  // namespace vbd::sql_lite

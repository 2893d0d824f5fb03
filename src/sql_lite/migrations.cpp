#include "src/sql_lite/migrations.h"

#include "shell/log.h"

namespace vbd::sql_lite {
namespace {

constexpr const char* kInitial = R"sql(
CREATE TABLE IF NOT EXISTS DATAROOMS (
    ID INTEGER PRIMARY KEY AUTOINCREMENT,
    DATAROOMID BINARY(16) NOT NULL UNIQUE,
    NAME VARCHAR(255),
    CREATEDAT BIGINT NOT NULL,
    ENCRYPTED BOOLEAN NOT NULL
);
)sql";

constexpr const char* kNodeTable = R"sql(
CREATE TABLE IF NOT EXISTS node (
    id BINARY(16) PRIMARY KEY,
    parent_id BINARY(16) REFERENCES node(id) ON DELETE CASCADE,
    displayName VARCHAR NOT NULL,
    type VARCHAR NOT NULL CHECK (type IN ('file', 'folder', 'dataroom')),
    local_name VARCHAR NOT NULL CHECK (length(trim(local_name)) > 0),
    local_size BIGINT,
    local_mtime BIGINT NOT NULL CHECK (local_mtime >= 0),
    local_deleted BOOLEAN NOT NULL DEFAULT 0 CHECK (local_deleted IN (0, 1)),
    remote_name VARCHAR NOT NULL CHECK (length(trim(remote_name)) > 0),
    remote_size BIGINT,
    remote_mtime BIGINT NOT NULL CHECK (remote_mtime >= 0),
    remote_deleted BOOLEAN NOT NULL DEFAULT 0 CHECK (remote_deleted IN (0, 1)),
    CHECK (id <> parent_id),
    CHECK ((type = 'dataroom' AND parent_id IS NULL)
        OR (type <> 'dataroom' AND parent_id IS NOT NULL))
);
)sql";

constexpr const char* kNullableState = R"sql(
DROP TABLE IF EXISTS node;
CREATE TABLE node (
    id BINARY(16) PRIMARY KEY,
    parent_id BINARY(16) REFERENCES node(id) ON DELETE CASCADE,
    displayName VARCHAR NOT NULL,
    type VARCHAR NOT NULL CHECK (type IN ('file', 'folder', 'dataroom')),
    local_name VARCHAR CHECK (local_name IS NULL OR length(trim(local_name)) > 0),
    local_size BIGINT,
    local_mtime BIGINT CHECK (local_mtime IS NULL OR local_mtime >= 0),
    local_deleted BOOLEAN NOT NULL DEFAULT 0 CHECK (local_deleted IN (0, 1)),
    remote_name VARCHAR CHECK (remote_name IS NULL OR length(trim(remote_name)) > 0),
    remote_size BIGINT,
    remote_mtime BIGINT CHECK (remote_mtime IS NULL OR remote_mtime >= 0),
    remote_deleted BOOLEAN NOT NULL DEFAULT 0 CHECK (remote_deleted IN (0, 1)),
    CHECK (id <> parent_id),
    CHECK ((type = 'dataroom' AND parent_id IS NULL)
        OR (type <> 'dataroom' AND parent_id IS NOT NULL)),
    CHECK (local_name IS NOT NULL OR remote_name IS NOT NULL)
);
)sql";

constexpr const char* kDropDatarooms = R"sql(
DROP TABLE IF EXISTS DATAROOMS;
)sql";

// Should foreign keys be on while this runs, DROP TABLE node deletes its rows
// first. Were node_new's keys to name node, that delete would cascade into the
// copies. They name node_new instead; the rename then rewrites them to node.
constexpr const char* kTwoParents = R"sql(
CREATE TABLE node_new (
    id BINARY(16) PRIMARY KEY,
    displayName VARCHAR NOT NULL,
    type VARCHAR NOT NULL CHECK (type IN ('file', 'folder', 'dataroom')),
    local_name VARCHAR CHECK (local_name IS NULL OR length(trim(local_name)) > 0),
    local_size BIGINT,
    local_mtime BIGINT CHECK (local_mtime IS NULL OR local_mtime >= 0),
    local_parent_id BINARY(16) REFERENCES node_new(id) ON DELETE CASCADE,
    local_deleted BOOLEAN NOT NULL DEFAULT 0 CHECK (local_deleted IN (0, 1)),
    remote_name VARCHAR CHECK (remote_name IS NULL OR length(trim(remote_name)) > 0),
    remote_size BIGINT,
    remote_mtime BIGINT CHECK (remote_mtime IS NULL OR remote_mtime >= 0),
    remote_parent_id BINARY(16) REFERENCES node_new(id) ON DELETE CASCADE,
    remote_deleted BOOLEAN NOT NULL DEFAULT 0 CHECK (remote_deleted IN (0, 1)),
    CHECK (id <> local_parent_id),
    CHECK (id <> remote_parent_id),
    CHECK ((type = 'dataroom' AND local_parent_id IS NULL AND remote_parent_id IS NULL)
        OR (type <> 'dataroom' AND (local_parent_id IS NOT NULL OR remote_parent_id IS NOT NULL))),
    CHECK (local_name IS NOT NULL OR remote_name IS NOT NULL)
);
INSERT INTO node_new (
    id, displayName, type,
    local_name, local_size, local_mtime, local_parent_id, local_deleted,
    remote_name, remote_size, remote_mtime, remote_parent_id, remote_deleted
)
SELECT
    id, displayName, type,
    local_name, local_size, local_mtime, parent_id, local_deleted,
    remote_name, remote_size, remote_mtime, parent_id, remote_deleted
FROM node;
DROP TABLE node;
ALTER TABLE node_new RENAME TO node;
)sql";

constexpr const char* kFileVersionSet = R"sql(
ALTER TABLE node ADD COLUMN file_version_set_id VARCHAR;
)sql";

constexpr const char* kIsPublic = R"sql(
ALTER TABLE node ADD COLUMN is_public BOOLEAN NOT NULL DEFAULT 0;
)sql";

constexpr const char* kPublicUploadNotice = R"sql(
ALTER TABLE node ADD COLUMN public_upload_notice_shown BOOLEAN NOT NULL DEFAULT 0;
)sql";

}  // namespace

std::vector<Migration> sql_migrations() {
    VBD_INFO("vaultbays_drive_lib::sql_lite", "Getting migrations");
    return {
        {1, "Initial migration", kInitial, MigrationKind::Up},
        {2, "Add node table for hierarchical file/folder structure", kNodeTable, MigrationKind::Up},
        {3, "Make local and remote state nullable", kNullableState, MigrationKind::Up},
        {4, "Drop unused DATAROOMS table", kDropDatarooms, MigrationKind::Up},
        {5, "Add local_parent_id and remote_parent_id columns to node table", kTwoParents,
         MigrationKind::Up},
        {6, "Add file_version_set_id column to node table", kFileVersionSet, MigrationKind::Up},
        {7, "Add is_public column to node table", kIsPublic, MigrationKind::Up},
        {8, "Add public_upload_notice_shown column to node table", kPublicUploadNotice,
         MigrationKind::Up},
    };
}

}  // namespace vbd::sql_lite

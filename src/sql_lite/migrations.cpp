/*
 * Expands each VBD_MIGRATION entry of migrations.inc into one Up migration, so the list keeps that
 * file's order.
 */
#include "src/sql_lite/migrations.h"

#include "shell/log.h"

namespace vbd::sql_lite {

std::vector<Migration> sql_migrations() {
    VBD_INFO("vaultbays_drive_lib::sql_lite", "Getting migrations");
    return {
#define VBD_MIGRATION(version, description, sql) {version, description, sql, MigrationKind::Up},
#include "src/sql_lite/migrations.inc"
#undef VBD_MIGRATION
    };
}

}  // namespace vbd::sql_lite

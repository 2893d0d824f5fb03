/*
 * Hands the children of a listing task to the kit one at a time and notes the public ones for
 * later icon work. The task id ties both together: it goes to the kit with the entry and to
 * IconJobRegistry with the folder name. A name is registered only after the kit has accepted the
 * entry, so a refused child leaves no icon job behind.
 */
#include "src/cbfs_bridge/operations/list_ops.h"

#include "shell/log.h"
#include "src/cbfs_bridge/operations/folder_ops.h"
#include "src/cbfs_bridge/operations/setup.h"
#include "src/cbfs_bridge/registries.h"
#include "src/logging_plugin.h"

namespace vbd::cbfs_bridge::operations::list_ops {
namespace {

constexpr const char* kTarget = "vaultbays_drive_lib::cbfs_bridge::operations::list_ops";

// Gives 2 for a public folder and 0 otherwise, the same bit that folder_ops sets on creation.
std::uint32_t attribute_number(bool is_public) { return is_public ? folder_ops::kPublicAttribute : 0; }

}  // namespace

// A dataroom comes with a single date, so its creation time fills all three time arguments.
BridgeStatus list_dataroom(kit::CBSync& cbfs, std::int64_t task_id, const std::string& name,
                           std::int64_t creation_time, bool is_public) {
    auto done = cbfs.ListFolder(task_id, name, attribute_number(is_public), creation_time, creation_time, creation_time);
    if (!done.ok()) return shell::Err(kit_error(done.error()));
    VBD_INFO(kTarget, "Successfully created dataroom {}", logging_plugin::redact_name(name));
    if (is_public) IconJobRegistry::instance().add_public_folder(task_id, name);
    return shell::Unit{};
}

BridgeStatus list_folder(kit::CBSync& cbfs, std::int64_t task_id, const std::string& name, std::int64_t creation_time,
                         std::int64_t last_modified_time, bool is_public) {
    auto done = cbfs.ListFolder(task_id, name, attribute_number(is_public), creation_time, last_modified_time,
                                last_modified_time);
    if (!done.ok()) return shell::Err(kit_error(done.error()));
    // The icon is not set here; the name only joins the job kept under this task id.
    if (is_public) IconJobRegistry::instance().add_public_folder(task_id, name);
    return shell::Unit{};
}

BridgeStatus list_file(kit::CBSync& cbfs, std::int64_t task_id, const std::string& name, std::int64_t size,
                       std::int64_t creation_time, std::int64_t last_modified_time) {
    // Files carry no public mark, hence attribute 0 and no icon job.
    auto done = cbfs.ListFile(task_id, name, 0, size, creation_time, last_modified_time, last_modified_time);
    if (!done.ok()) return shell::Err(kit_error(done.error()));
    return shell::Unit{};
}

}  // namespace vbd::cbfs_bridge::operations::list_ops

#pragma once
// Answers to the kit's listing requests: one call per child of the task.

#include "kit/cbsync.h"
#include "src/bridge_error.h"

#include <cstdint>
#include <string>

namespace vbd::cbfs_bridge::operations::list_ops {

BridgeStatus list_dataroom(kit::CBSync& cbfs, std::int64_t task_id, const std::string& name,
                           std::int64_t creation_time, bool is_public);
BridgeStatus list_folder(kit::CBSync& cbfs, std::int64_t task_id, const std::string& name, std::int64_t creation_time,
                         std::int64_t last_modified_time, bool is_public);
BridgeStatus list_file(kit::CBSync& cbfs, std::int64_t task_id, const std::string& name, std::int64_t size,
                       std::int64_t creation_time, std::int64_t last_modified_time);

}  // namespace vbd::cbfs_bridge::operations::list_ops

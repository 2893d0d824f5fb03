#pragma once
// Placeholder files and the local-data read of a task.

#include "kit/cbsync.h"
#include "src/bridge_error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vbd::cbfs_bridge::operations::file_ops {

// Largest buffer a local-data read may ask for.
inline constexpr std::int32_t kMaxReadBuffer = 16 * 1024 * 1024;

BridgeStatus create_placeholder_file(kit::CBSync& cbfs, const std::string& path, std::uint32_t attributes,
                                     std::int64_t size, std::int64_t creation_time, std::int64_t last_modified_time);
BridgeStatus delete_placeholder_file(kit::CBSync& cbfs, const std::string& path);
BridgeStatus rename_or_move_file(kit::CBSync& cbfs, const std::string& old_path, const std::string& new_path);
// Exactly `buffer_size` bytes or a failure (never padded).
BridgeResult<std::vector<std::uint8_t>> read_task_file_data(kit::CBSync& cbfs, std::int64_t task_id,
                                                            std::int64_t position, std::int32_t buffer_size);

}  // namespace vbd::cbfs_bridge::operations::file_ops

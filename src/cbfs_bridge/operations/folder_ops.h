#pragma once
// Placeholder folders and their public state.

#include "kit/cbsync.h"
#include "src/bridge_error.h"

#include <cstdint>
#include <string>

namespace vbd::cbfs_bridge::operations::folder_ops {

inline constexpr std::uint32_t kPublicAttribute = 2;

BridgeStatus create_placeholder_folder(kit::CBSync& cbfs, const std::string& path, std::uint32_t attributes,
                                       std::int64_t creation_time, std::int64_t last_modified_time, bool is_public);
BridgeStatus delete_placeholder_folder(kit::CBSync& cbfs, const std::string& path);
BridgeStatus rename_or_move_folder(kit::CBSync& cbfs, const std::string& old_path, const std::string& new_path);
BridgeStatus update_folder_public_state(kit::CBSync& cbfs, const std::string& path, bool is_public);

}  // namespace vbd::cbfs_bridge::operations::folder_ops

#pragma once
// Placeholder folders and their public state.

#include "kit/cbsync.h"
#include "src/bridge_error.h"

#include <cstdint>
#include <functional>
#include <string>

namespace vbd::cbfs_bridge::operations::folder_ops {

inline constexpr std::uint32_t kPublicAttribute = 2;

// Runs a body with the kit under the sync manager's lock (or answers why it cannot).
using KitBody = std::function<BridgeStatus(kit::CBSync&)>;
using WithKit = std::function<BridgeStatus(const KitBody&)>;

// These take the lock only for their kit steps: the public-folder icon runs a
// desktop helper for up to a few seconds, which must not hold up the kit.
BridgeStatus create_placeholder_folder(const WithKit& with_kit, const std::string& path, std::uint32_t attributes,
                                       std::int64_t creation_time, std::int64_t last_modified_time, bool is_public);
BridgeStatus delete_placeholder_folder(kit::CBSync& cbfs, const std::string& path);
BridgeStatus rename_or_move_folder(kit::CBSync& cbfs, const std::string& old_path, const std::string& new_path);
BridgeStatus update_folder_public_state(const WithKit& with_kit, const std::string& path, bool is_public);

}  // namespace vbd::cbfs_bridge::operations::folder_ops

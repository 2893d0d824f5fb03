#pragma once
// Argument checks of the bridge commands, shared with the file transfer.

#include "src/bridge_error.h"
#include "src/cbfs_bridge/events/file_system_event.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vbd::cbfs_bridge {

using Instant = std::chrono::sys_time<std::chrono::milliseconds>;

BridgeResult<std::int64_t> validate_task_id(std::string_view text);
// The trimmed name.
BridgeResult<std::string> validate_item_name(std::string_view name);
// value + 1 ms.
BridgeResult<Instant> validate_timestamp(std::int64_t millis);
// "\Room\a.txt" from "Room/a.txt" or "/Room/a.txt". The path must name an item
// below the root: no empty, "." or ".." component, and not the root itself.
BridgeResult<std::string> validate_path(std::string_view path);
BridgeResult<events::ItemType> parse_item_type(std::string_view text);
// A rename target's final name, when it has one, must be a valid item name.
BridgeStatus validate_target_name(std::string_view new_path);

// Windows file time of an instant: Unix microseconds x 10 + 116444736000000000.
std::int64_t to_file_time(Instant instant);
// The current time as a Windows file time.
std::int64_t file_time_now();

struct UploadArgs {
    std::string file_id;
    std::string upload_permit;
    std::string upload_part_url;
    std::string complete_upload_url;
    std::int64_t part_size = 0;
};
BridgeResult<UploadArgs> validate_upload_args(const std::string& file_id, const std::string& upload_permit,
                                              std::int64_t part_size, const std::string& upload_part_url,
                                              const std::string& complete_upload_url);

}  // namespace vbd::cbfs_bridge

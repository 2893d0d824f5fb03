#pragma once
// Blocking marks: creations below a folder that is still being created on the
// server are held until that folder's task ends, then emitted or failed with it.

#include "src/bridge_error.h"
#include "src/cbfs_bridge/concurrency.h"
#include "src/cbfs_bridge/events/file_system_event.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace vbd::cbfs_bridge::events {

struct BlockingState {
    std::map<std::int64_t, std::string> marks;              // folder creation task -> folder path
    std::map<std::int64_t, FileSystemEvent> held_events;    // held creation task -> event
};
using BlockingManager = Guarded<BlockingState>;

std::shared_ptr<BlockingManager> new_blocking_manager();

// Each reaches AppData through the event handle.
BridgeStatus mark_blocking(const FileSystemEvent& event);
BridgeResult<bool> hold_if_parent_blocking(const FileSystemEvent& event);
BridgeStatus clear_blocking_mark(std::int64_t task_id);
BridgeStatus fail_cascade(std::int64_t task_id, std::int32_t error_code);
BridgeStatus unblock_and_reemit(std::int64_t task_id);

}  // namespace vbd::cbfs_bridge::events

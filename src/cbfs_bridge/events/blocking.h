#pragma once
// Blocking marks: creations below a folder that is still being created on the
// server are held until that folder's task ends, then emitted or failed with it.

#include "src/bridge_error.h"
#include "src/cbfs_bridge/concurrency.h"
#include "src/cbfs_bridge/events/file_system_event.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vbd::cbfs_bridge::events {

struct BlockingState {
    std::map<std::int64_t, std::string> marks;              // folder creation task -> folder path
    std::map<std::int64_t, FileSystemEvent> held_events;    // held creation task -> event
    bool rescan = false;  // a mark went or moved without an unblocking: look at every held event
};
using BlockingManager = Guarded<BlockingState>;

std::shared_ptr<BlockingManager> new_blocking_manager();

// Each reaches AppData through the event handle.
BridgeStatus mark_blocking(const FileSystemEvent& event);
BridgeResult<bool> hold_if_parent_blocking(const FileSystemEvent& event);
BridgeStatus clear_blocking_mark(std::int64_t task_id);
BridgeStatus fail_cascade(std::int64_t task_id, std::int32_t error_code);

// A change of a file whose creation is held: the held creation reports the
// content that is there now. Answers whether there was one.
BridgeResult<bool> extend_held_create(const std::string& path, const FileMetaData& latest);
// Marks and held events at or below `old_path` follow a rename or move;
// answers whether the item itself was held (so the page never heard of it).
BridgeResult<bool> move_blocking_paths(const std::string& old_path, const std::string& new_path);
// Held events that no marked folder is above any more (a move's source and
// destination both count) (a rename or move took
// them out of the folders being created): taken out, for the caller to report.
// `freed`: the folder whose mark just went, when that is the only change since the last
// call (only what was below it is looked at).
BridgeResult<std::vector<FileSystemEvent>> take_unblocked(const std::optional<std::string>& freed = std::nullopt);
// Folder creations ahead of the file creations and changes before them (never ahead of
// another kind of event, nor of a change at or below the folder); otherwise in order.
void folders_first(std::vector<FileSystemEvent>& events);

struct CancelledBlocking {
    bool held = false;                          // the task itself was held, never reported
    std::vector<FileSystemEvent> descendants;   // held below the task's folder, now never reported
};
// The kit withdrew `task_id`: its mark and held copy go, and so does what its
// folder held (the caller ends those tasks).
BridgeResult<CancelledBlocking> cancel_blocking(std::int64_t task_id);
BridgeStatus unblock_and_reemit(std::int64_t task_id);
// Reports held moves and deletions that no longer wait (done on disk, never open tasks).
void report_done_locally(const std::vector<FileSystemEvent>& events);

}  // namespace vbd::cbfs_bridge::events

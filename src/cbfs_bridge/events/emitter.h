#pragma once
// Events from the bridge to the page, through the process-wide event handle
// that the first start of the synchronisation sets.

#include "src/bridge_error.h"
#include "src/cbfs_bridge/events/file_system_event.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shell {
class AppHandle;
}

namespace vbd {
struct AppData;
}

namespace vbd::cbfs_bridge::events {

inline constexpr const char* kNoHandleText = "AppHandle not initialized for CBFS events";

// ---- the event handle (set once, never cleared)
// Sets the event handle; only the first call counts. Answers whether it was this call.
bool init_cbfs_events(shell::AppHandle& app);
// The handle, or none before the first start.
shell::AppHandle* event_handle();
// The managed AppData reached through the handle; none before the first start.
std::shared_ptr<AppData> event_app_data();
// Event kind error "AppHandle not initialized for CBFS events".
BridgeError no_handle_error();

namespace testing {
// Unit tests only: forget the handle and every kept event, so that the next init sets a new one.
void reset_event_handle();
}  // namespace testing

// ---- events while no page listens
// `file_system_events` nobody can take now wait, in order, for the next page
// that listens; past this many, an event is refused (the caller fails its task).
inline constexpr std::size_t kKeptEventBound = 10000;
// A rename, move or deletion the page took in this long before it went away is
// given to the next page again (the page writes its row first, so a repeat
// finds nothing to do).
inline constexpr std::chrono::seconds kRedeliverySpan{30};
inline constexpr const char* kNoPageListensText = "No page is listening for file_system_events";

// Whether an event made now would be delivered or kept, not refused.
bool can_keep_event();
// The page's listeners changed (called through the application's hook; tests call it).
void page_listening_changed(shell::AppHandle& app, std::string_view event, bool on);
// A task ended (finalised, cancelled): its event is never given to a page again.
void forget_task_event(std::int64_t task_id);
struct KeptEvents {
    std::size_t waiting = 0;    // for a page to listen
    std::size_t delivered = 0;  // to the page now, kept until their task ends
};
KeptEvents kept_events();

// ---- low-level emitters (explicit handle)
// Delivered now when a page listens, else kept for the next one (a deletion is
// always kept: it was admitted by can_keep_event before it happened).
BridgeStatus emit_file_system_events(shell::AppHandle& app, FileSystemEvent event);
BridgeStatus emit_upload_progress_event(shell::AppHandle& app, const std::string& upload_id,
                                        std::uint64_t bytes_uploaded, std::uint64_t total_bytes);
BridgeStatus emit_navigate(shell::AppHandle& app, const std::string& route);
BridgeStatus emit_sync_listener(shell::AppHandle& app, const std::string& action);

// ---- entry points (through the handle)
BridgeStatus emit_get_datarooms(std::int64_t task_id, const std::string& path);
BridgeStatus emit_get_parent_content(std::int64_t task_id, const std::string& path);
BridgeStatus emit_get_file_content(std::int64_t task_id, const std::string& path, std::optional<std::string> trace);
BridgeStatus emit_rename_item(std::int64_t task_id, const std::string& old_path, const std::string& new_name);
BridgeStatus emit_move_item(std::int64_t task_id, const std::string& old_path, const std::string& new_path,
                            ItemType type);
BridgeStatus emit_cancel_task(std::int64_t task_id, const std::string& path);
BridgeStatus emit_cbfs_error(const std::string& description);
BridgeStatus emit_fs_event(FileSystemEvent event);
BridgeStatus reemit_blocked_event(const FileSystemEvent& event);
BridgeStatus emit_upload_progress_update(const std::string& upload_id, std::uint64_t bytes_uploaded,
                                         std::uint64_t total_bytes);
// `navigate` with the route "/dataroomselection".
BridgeStatus emit_navigate_to_dataroom_selection();
// `sync_listener` with the action "triggerImmediateSync".
BridgeStatus emit_trigger_immediate_sync();

// ---- routing of created and changed files to the debouncers
BridgeStatus queue_create_file_event(FileSystemEvent event);
BridgeResult<bool> extend_pending_create(const std::string& path, std::optional<FileMetaData> latest = std::nullopt);
BridgeStatus queue_update_file_event(std::int64_t task_id, const std::string& path, std::int64_t size,
                                     std::int64_t last_modified);

}  // namespace vbd::cbfs_bridge::events

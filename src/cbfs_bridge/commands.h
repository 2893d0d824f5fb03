#pragma once
// Bodies of the synchronisation, item, listing, data and finalize commands.
// The dispatcher decodes their arguments; they answer a value or a BridgeError.

#include "src/bridge_error.h"
#include "src/cbfs_bridge/concurrency.h"
#include "src/cbfs_bridge/operations/sync_lifecycle.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace shell {
class AppHandle;
}

namespace vbd {
struct AppData;
}

namespace vbd::cbfs_bridge {

using shell::Unit;

BridgeResult<bool> cmd_is_sync_running(AppData& app_data);
BridgeResult<std::string> cmd_get_sync_root_path(AppData& app_data);

// What the kit still owes the server: open tasks of local changes (not listings or
// reads) and items a failed change left out of sync. Zeros while the synchronisation
// is not running. Two counters of the kit, no walk of the tree.
struct PendingState {
    std::uint64_t pending_tasks = 0;
    std::uint64_t unsynced_items = 0;
};
BridgeResult<PendingState> cmd_get_pending_state(AppData& app_data);

// The answer of a start that found the synchronisation running already.
inline constexpr const char* kSyncRunningAnswer = "running";
// null once started; "running" when it ran already (the page joins it).
BridgeResult<std::optional<std::string>> cmd_start_sync(AppData& app_data, shell::AppHandle& app);
BridgeResult<std::optional<std::string>> cmd_install_and_start_sync(AppData& app_data, shell::AppHandle& app);
// Answers what was kept of the files the server does not have.
BridgeResult<operations::UnsyncedRecovery> cmd_uninstall_sync(AppData& app_data);

BridgeStatus cmd_list_dataroom(AppData& app_data, const std::string& task_id, const std::string& name,
                               std::int64_t created_at, bool is_public);
BridgeStatus cmd_list_folder(AppData& app_data, const std::string& task_id, const std::string& name,
                             std::int64_t created_at, std::int64_t last_modified_date, bool is_public);
BridgeStatus cmd_list_file(AppData& app_data, const std::string& task_id, const std::string& name,
                           std::int64_t size, std::int64_t created_at, std::int64_t last_modified_date);
// A page of a listing task's folders and files in one call: `items` is a JSON array of
// {name, isFolder, size, createdAt, lastModifiedDate, isPublic}, each checked and handed
// to the kit as cmd_list_folder / cmd_list_file do. Answers one entry per item, in
// order: empty when the kit took it, else the error text that single command would
// have answered. Only the lock, the kit object and the task id fail the whole call.
BridgeResult<std::vector<std::optional<std::string>>> cmd_list_items(AppData& app_data, const std::string& task_id,
                                                                     const nlohmann::json& items);

BridgeStatus cmd_create_file(AppData& app_data, const std::string& path, std::int32_t attributes,
                             std::int64_t size, std::int64_t creation_time, std::int64_t last_modified_time);
BridgeStatus cmd_create_folder(AppData& app_data, const std::string& path, std::int32_t attributes,
                               std::int64_t creation_time, std::int64_t last_modified_time, bool is_public);
BridgeStatus cmd_delete_file(AppData& app_data, const std::string& path);
BridgeStatus cmd_delete_folder(AppData& app_data, const std::string& path);
BridgeStatus cmd_rename_item(AppData& app_data, const std::string& path, const std::string& new_name,
                             const std::string& item_type);
BridgeStatus cmd_move_item(AppData& app_data, const std::string& old_path, const std::string& new_path,
                           const std::string& item_type);
// The server lost the file: it is raised again as a creation with a new task.
BridgeStatus cmd_mark_file_unsynced(AppData& app_data, const std::string& path);
// Raises again every item the kit holds as not in sync that no open task and no
// debouncer carries, parents first, so that it takes the usual creation or
// change road; answers how many were raised.
BridgeResult<std::int64_t> cmd_raise_unsynced_items(AppData& app_data);
// Moves a data room's items the server does not have (root-relative paths, parents
// first), and whatever else below `room` the kit holds as not in sync, to a new
// recovery folder beside the root; answers where, and what stayed.
BridgeResult<operations::KeptUnsynced> cmd_keep_unsynced_items(AppData& app_data, const std::vector<std::string>& items,
                                                              const std::string& room);
BridgeStatus cmd_update_folder_public_state(AppData& app_data, const std::string& path, bool is_public);

BridgeResult<std::vector<std::uint8_t>> cmd_get_file_data(AppData& app_data, const std::string& task_id,
                                                          std::int64_t position, std::int32_t buffer_size);
// The page that sends a download's bytes: its window and that window's page load.
// A later load of the same window that sends bytes for the task takes it over: the
// earlier load's transfer is refused from then on and the kit starts again at byte 0.
struct SendingPage {
    std::string window;
    std::uint64_t generation = 0;
    bool operator==(const SendingPage&) const = default;
};
BridgeStatus cmd_put_file_data(AppData& app_data, const SendingPage& page, const std::string& task_id,
                               const std::vector<std::uint8_t>& file_content, std::int32_t position,
                               std::int32_t count);
BridgeStatus cmd_put_file_data(AppData& app_data, const std::string& task_id,
                               const std::vector<std::uint8_t>& file_content, std::int32_t position,
                               std::int32_t count);
// How a response body went into a download task.
struct BodyDelivery {
    std::uint64_t bytes = 0;
    std::uint64_t chunks = 0;
    double wait_ms = 0;  // waiting for the network
    double put_ms = 0;   // handing the chunks to the kit
};
// Moves the rest of the body of the page's HTTP request `rid` (made by the
// page's window) into the download task, chunk by chunk, each put into the
// task before the next is read. Fails on a body that does not match its
// Content-Length or the file's size (`file_size`, when the page sends it), on a
// failed or cancelled transfer, on a chunk the kit refuses (also once a later
// page took the task over), and when no byte arrives for `stall_limit_ms` (the
// transfer is then aborted).
BridgeResult<BodyDelivery> cmd_put_file_data_from_response(AppData& app_data, shell::AppHandle& app,
                                                           const SendingPage& page, const std::string& task_id,
                                                           std::int64_t rid, std::int64_t stall_limit_ms,
                                                           std::optional<std::int64_t> file_size);
BridgeResult<BodyDelivery> cmd_put_file_data_from_response(AppData& app_data, shell::AppHandle& app,
                                                           const std::string& window_label,
                                                           const std::string& task_id, std::int64_t rid,
                                                           std::int64_t stall_limit_ms);
// The text of a download given up for want of data; the page maps it to NetworkError.
std::string stalled_download_text(std::int64_t stall_limit_ms);
BridgeStatus cmd_finalize_task(AppData& app_data, const std::string& task_id,
                               std::optional<std::int32_t> error_code);
BridgeStatus cmd_cancel_upload(const std::string& task_id);

// The base URL validated at start-up, or Operation "Base URL is not configured".
BridgeResult<std::string> configured_base_url(const AppData& app_data);
// For the file transfer, on the blocking pool: the task's bytes at `position`.
BridgeResult<std::vector<std::uint8_t>> read_task_file_data_blocking(
    const std::string& task_id, Guarded<operations::CbfsSyncManager>& sync_manager, std::int64_t position,
    std::int32_t buffer_size);

// The `--uninstall` path: removes the synchronisation root of every candidate folder.
using operations::uninstall_all_sync_roots;

}  // namespace vbd::cbfs_bridge

#include "src/cbfs_bridge/events/emitter.h"

#include "shell/app_handle.h"
#include "shell/log.h"
#include "src/cbfs_bridge/events/create_debounce.h"
#include "src/cbfs_bridge/events/update_debounce.h"
#include "src/lib.h"

#include <fmt/format.h>

#include <atomic>

namespace vbd::cbfs_bridge::events {
namespace {

constexpr const char* kContextTarget = "vaultbays_drive_lib::cbfs_bridge::events::context";
constexpr const char* kEmitterTarget = "vaultbays_drive_lib::cbfs_bridge::events::emitter";
constexpr const char* kUpdateTarget = "vaultbays_drive_lib::cbfs_bridge::events::update_debounce";

// Set once, read without a lock from any thread.
std::atomic<shell::AppHandle*> g_handle{nullptr};

}  // namespace

bool init_cbfs_events(shell::AppHandle& app) {
    shell::AppHandle* expected = nullptr;
    if (g_handle.compare_exchange_strong(expected, &app)) {
        VBD_INFO(kContextTarget, "CBFS events initialized with AppHandle");
        return true;
    }
    VBD_INFO(kContextTarget, "CBFS events already initialized, ignoring duplicate initialization");
    return false;
}

shell::AppHandle* event_handle() { return g_handle.load(); }

std::shared_ptr<AppData> event_app_data() {
    shell::AppHandle* app = event_handle();
    if (app == nullptr) return nullptr;
    return app->try_state<AppData>();
}

BridgeError no_handle_error() { return BridgeError::event(kNoHandleText); }

namespace testing {
void reset_event_handle() { g_handle.store(nullptr); }
}  // namespace testing

// ---- low-level emitters

BridgeStatus emit_file_system_events(shell::AppHandle& app, FileSystemEvent event) {
    // Nobody would do the work: the caller ends the task instead of waiting for ever.
    if (!app.listening("file_system_events")) {
        VBD_WARN(kEmitterTarget, "[FS EVENT EMITTER] No page is listening: {} event of task {} not delivered",
                 event.type(), event.taskid);
        return shell::Err(BridgeError::event("No page is listening for file_system_events"));
    }
    if (auto sent = app.emit_text("file_system_events", to_json_text(event)); !sent.ok()) {
        VBD_ERROR(kEmitterTarget, "[FS EVENT EMITTER] Failed to emit event: {}", sent.error());
        return shell::Err(BridgeError::event(fmt::format("Failed to emit event: {}", sent.error())));
    }
    return shell::Unit{};
}

BridgeStatus emit_upload_progress_event(shell::AppHandle& app, const std::string& upload_id,
                                        std::uint64_t bytes_uploaded, std::uint64_t total_bytes) {
    FileSystemEvent event = new_simple_event(
        0, "",
        kind::UploadProgress{upload_id, static_cast<std::int64_t>(bytes_uploaded),
                             static_cast<std::int64_t>(total_bytes)});
    if (auto sent = app.emit_text("upload_progress", to_json_text(event)); !sent.ok()) {
        VBD_ERROR(kEmitterTarget, "[UPLOAD PROGRESS EMITTER] Failed to emit event: {}", sent.error());
        return shell::Err(BridgeError::event(fmt::format("Failed to emit upload progress event: {}", sent.error())));
    }
    return shell::Unit{};
}

BridgeStatus emit_navigate(shell::AppHandle& app, const std::string& route) {
    if (auto sent = app.emit("navigate", nlohmann::json(route)); !sent.ok()) {
        VBD_ERROR(kEmitterTarget, "[ROUTER EMITTER] Failed to emit navigation event: {}", sent.error());
        return shell::Err(BridgeError::event(fmt::format("Failed to emit navigation event: {}", sent.error())));
    }
    return shell::Unit{};
}

BridgeStatus emit_sync_listener(shell::AppHandle& app, const std::string& action) {
    if (auto sent = app.emit("sync_listener", nlohmann::json(action)); !sent.ok()) {
        VBD_ERROR(kEmitterTarget, "[SYNC EMITTER] Failed to emit sync action event: {}", sent.error());
        return shell::Err(BridgeError::event(fmt::format("Failed to emit sync action event: {}", sent.error())));
    }
    return shell::Unit{};
}

// ---- entry points

BridgeStatus emit_fs_event(FileSystemEvent event) {
    shell::AppHandle* app = event_handle();
    if (app == nullptr) return shell::Err(no_handle_error());
    return emit_file_system_events(*app, std::move(event));
}

BridgeStatus emit_get_datarooms(std::int64_t task_id, const std::string& path) {
    if (event_handle() == nullptr) return shell::Err(no_handle_error());
    return emit_fs_event(new_simple_event(task_id, path, kind::GetDatarooms{}));
}

BridgeStatus emit_get_parent_content(std::int64_t task_id, const std::string& path) {
    if (event_handle() == nullptr) return shell::Err(no_handle_error());
    return emit_fs_event(new_simple_event(task_id, path, kind::GetParentContent{}));
}

BridgeStatus emit_get_file_content(std::int64_t task_id, const std::string& path, std::optional<std::string> trace) {
    if (event_handle() == nullptr) return shell::Err(no_handle_error());
    return emit_fs_event(new_get_file_content_event(task_id, path, std::move(trace)));
}

BridgeStatus emit_rename_item(std::int64_t task_id, const std::string& old_path, const std::string& new_name) {
    if (event_handle() == nullptr) return shell::Err(no_handle_error());
    return emit_fs_event(new_rename_item_event(task_id, old_path, new_name));
}

BridgeStatus emit_move_item(std::int64_t task_id, const std::string& old_path, const std::string& new_path,
                            ItemType type) {
    if (event_handle() == nullptr) return shell::Err(no_handle_error());
    return emit_fs_event(new_move_item_event(task_id, old_path, new_path, type));
}

BridgeStatus emit_cancel_task(std::int64_t task_id, const std::string& path) {
    if (event_handle() == nullptr) return shell::Err(no_handle_error());
    return emit_fs_event(new_simple_event(task_id, path, kind::CancelTask{}));
}

BridgeStatus emit_cbfs_error(const std::string& description) {
    if (event_handle() == nullptr) return shell::Err(no_handle_error());
    return emit_fs_event(new_simple_event(0, "", kind::CbfsError{0, description}));
}

BridgeStatus reemit_blocked_event(const FileSystemEvent& event) {
    if (event_handle() == nullptr) return shell::Err(no_handle_error());
    return emit_fs_event(event);
}

BridgeStatus emit_upload_progress_update(const std::string& upload_id, std::uint64_t bytes_uploaded,
                                         std::uint64_t total_bytes) {
    shell::AppHandle* app = event_handle();
    if (app == nullptr) return shell::Err(no_handle_error());
    return emit_upload_progress_event(*app, upload_id, bytes_uploaded, total_bytes);
}

BridgeStatus emit_navigate_to_dataroom_selection() {
    shell::AppHandle* app = event_handle();
    if (app == nullptr) return shell::Err(no_handle_error());
    return emit_navigate(*app, "/dataroomselection");
}

BridgeStatus emit_trigger_immediate_sync() {
    shell::AppHandle* app = event_handle();
    if (app == nullptr) return shell::Err(no_handle_error());
    return emit_sync_listener(*app, "triggerImmediateSync");
}

// ---- routing to the debouncers

BridgeStatus queue_create_file_event(FileSystemEvent event) {
    if (event_handle() == nullptr) return shell::Err(no_handle_error());
    auto app_data = event_app_data();
    // AppData is managed before the handle is set; without it the event has nowhere to go.
    if (!app_data) return shell::Err(no_handle_error());
    submit_create_event(app_data->create_debouncer, std::move(event));
    return shell::Unit{};
}

BridgeResult<bool> extend_pending_create(const std::string& path, std::optional<FileMetaData> latest) {
    if (event_handle() == nullptr) return shell::Err(no_handle_error());
    auto app_data = event_app_data();
    if (!app_data) return shell::Err(no_handle_error());
    return touch_pending_create(app_data->create_debouncer, path, latest);
}

BridgeStatus queue_update_file_event(std::int64_t task_id, const std::string& path, std::int64_t size,
                                     std::int64_t last_modified) {
    if (event_handle() == nullptr) return shell::Err(no_handle_error());
    auto app_data = event_app_data();
    if (!app_data) return shell::Err(no_handle_error());
    auto event = new_simple_event(task_id, path, kind::UpdateFile{FileMetaData{size, last_modified}});
    if (auto sent = app_data->update_sender.send(std::move(event)); !sent.ok())
        VBD_ERROR(kUpdateTarget, "Failed to send event to update debouncer: {}", sent.error());
    return shell::Unit{};
}

}  // namespace vbd::cbfs_bridge::events

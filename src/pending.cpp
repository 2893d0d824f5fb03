// Entry points whose implementation has not landed yet. Each answers an error
// that says so (never a success), or, for a start-up step, logs that it was
// skipped. Remove an entry when its module provides the real one.

#include "shell/app_handle.h"
#include "shell/application.h"
#include "shell/log.h"
#include "src/cbfs_bridge/commands.h"
#include "src/cbfs_bridge/operations/file_ops/upload.h"
#include "src/cbfs_bridge/operations/file_ops/upload_v2.h"
#include "src/cbfs_bridge/operations/folder_icon.h"
#include "src/config/base_url.h"
#include "src/config/mod.h"
#include "src/config/proxy.h"
#include "src/sentry_utils.h"
#include "src/session_end.h"
#include "src/shutdown_service.h"
#include "src/stores/base_url.h"
#include "src/system_tray.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace vbd {
namespace {

// Log target of the tray warning below; the shutdown message passes its own, longer target.
constexpr const char* kTarget = "vaultbays_drive_lib";

// Builds the error for functions that answer a BridgeResult or BridgeStatus.
// `unavailable("cmd_move_item")` gives an operation error reading "cmd_move_item is not available
// yet". The name must not be null, because fmt formats it as a C string.
BridgeError unavailable(const char* name) {
    return BridgeError::operation(fmt::format("{} is not available yet", name));
}

// The same sentence as a plain string, for the functions below whose shell::Status or
// shell::Result carries text instead of a BridgeError.
std::string unavailable_text(const char* name) { return fmt::format("{} is not available yet", name); }

}  // namespace

namespace cbfs_bridge {

// Answers an error rather than false, so a caller can't mistake the reply for "sync is stopped".
BridgeResult<bool> cmd_is_sync_running(AppData&) { return shell::Err(unavailable("cmd_is_sync_running")); }
BridgeResult<std::string> cmd_get_sync_root_path(AppData&) { return shell::Err(unavailable("cmd_get_sync_root_path")); }
// The arguments here are unnamed and unread, so a call leaves the app data and the handle as they
// were and may be repeated freely.
BridgeStatus cmd_start_sync(AppData&, shell::AppHandle&) { return shell::Err(unavailable("cmd_start_sync")); }
BridgeStatus cmd_install_and_start_sync(AppData&, shell::AppHandle&) {
    return shell::Err(unavailable("cmd_install_and_start_sync"));
}
BridgeStatus cmd_uninstall_sync(AppData&) { return shell::Err(unavailable("cmd_uninstall_sync")); }
// The listing commands have no result besides their status, so an ok here would tell the caller
// that the listing had been done.
BridgeStatus cmd_list_dataroom(AppData&, const std::string&, const std::string&, std::int64_t, bool) {
    return shell::Err(unavailable("cmd_list_dataroom"));
}
BridgeStatus cmd_list_folder(AppData&, const std::string&, const std::string&, std::int64_t, std::int64_t, bool) {
    return shell::Err(unavailable("cmd_list_folder"));
}
BridgeStatus cmd_list_file(AppData&, const std::string&, const std::string&, std::int64_t, std::int64_t, std::int64_t) {
    return shell::Err(unavailable("cmd_list_file"));
}
BridgeStatus cmd_create_file(AppData&, const std::string&, std::int32_t, std::int64_t, std::int64_t, std::int64_t) {
    return shell::Err(unavailable("cmd_create_file"));
}
BridgeStatus cmd_create_folder(AppData&, const std::string&, std::int32_t, std::int64_t, std::int64_t, bool) {
    return shell::Err(unavailable("cmd_create_folder"));
}
// The path is not looked at: an empty or unknown one gets the same error as an existing one, and
// nothing on disk changes.
BridgeStatus cmd_delete_file(AppData&, const std::string&) { return shell::Err(unavailable("cmd_delete_file")); }
BridgeStatus cmd_delete_folder(AppData&, const std::string&) { return shell::Err(unavailable("cmd_delete_folder")); }
BridgeStatus cmd_rename_item(AppData&, const std::string&, const std::string&, const std::string&) {
    return shell::Err(unavailable("cmd_rename_item"));
}
BridgeStatus cmd_move_item(AppData&, const std::string&, const std::string&, const std::string&) {
    return shell::Err(unavailable("cmd_move_item"));
}
BridgeStatus cmd_update_folder_public_state(AppData&, const std::string&, bool) {
    return shell::Err(unavailable("cmd_update_folder_public_state"));
}
// An error stays distinct from an empty vector, which a caller could take for a successful read of
// no bytes.
BridgeResult<std::vector<std::uint8_t>> cmd_get_file_data(AppData&, const std::string&, std::int64_t, std::int32_t) {
    return shell::Err(unavailable("cmd_get_file_data"));
}
// The bytes are neither read nor kept. The error is the caller's sign that it still holds the only
// copy it passed in.
BridgeStatus cmd_put_file_data(AppData&, const std::string&, const std::vector<std::uint8_t>&, std::int32_t,
                               std::int32_t) {
    return shell::Err(unavailable("cmd_put_file_data"));
}
BridgeStatus cmd_finalize_task(AppData&, const std::string&, std::optional<std::int32_t>) {
    return shell::Err(unavailable("cmd_finalize_task"));
}
BridgeStatus cmd_cancel_upload(const std::string&) { return shell::Err(unavailable("cmd_cancel_upload")); }
// Uses the not_initialized kind, unlike the operation errors of the commands above, so code that
// branches on the kind sees this failure as a different case.
BridgeStatus uninstall_all_sync_roots() {
    return shell::Err(BridgeError::not_initialized("the synchronisation kit is not available in this build"));
}

}  // namespace cbfs_bridge

namespace cbfs_bridge::operations::file_ops {

BridgeStatus cmd_upload_registered_file(shell::AppHandle&, AppData&, const std::string&, const std::string&,
                                        std::int64_t) {
    return shell::Err(unavailable("cmd_upload_registered_file"));
}
// This and the completing step below answer errors, so neither yields a PartUploadOutcome to be
// written as JSON.
BridgeResult<PartUploadOutcome> cmd_upload_part_v2(AppData&, const std::string&, const UploadTarget&, std::int64_t,
                                                   std::int64_t) {
    return shell::Err(unavailable("cmd_upload_part_v2"));
}
BridgeResult<PartUploadOutcome> cmd_complete_upload_v2(AppData&, const std::string&, const UploadTarget&) {
    return shell::Err(unavailable("cmd_complete_upload_v2"));
}
BridgeStatus cmd_abort_upload_v2(AppData&, const UploadTarget&) { return shell::Err(unavailable("cmd_abort_upload_v2")); }

// The nullptr converts to a JSON null; the outcome passed in is not read.
nlohmann::ordered_json write_part_upload_outcome_json(const PartUploadOutcome&) { return nullptr; }

}  // namespace cbfs_bridge::operations::file_ops

namespace cbfs_bridge::operations::folder_icon {
// A missing flag, true and false all lead to the same error.
shell::Status<> cmd_open_in_file_explorer(shell::AppHandle&, std::optional<bool>) {
    return shell::Err(unavailable_text("cmd_open_in_file_explorer"));
}
}  // namespace cbfs_bridge::operations::folder_icon

namespace system_tray {
// A start-up step, so it warns and answers ok: an error would reach the caller as a failed start,
// while the program can run without an icon.
shell::Status<> build_system_tray(shell::AppHandle&) {
    VBD_WARN(kTarget, "The tray is not available yet; running without a tray icon");
    return shell::ok();
}
// This and the two setters below fail even though build_system_tray answered ok, so callers must
// check each status and not infer a working tray from start-up.
shell::Status<> cmd_update_app_icon(shell::AppHandle&, AppIconVariant) {
    return shell::Err(unavailable_text("cmd_update_app_icon"));
}
shell::Status<> cmd_set_sync_now_enabled(shell::AppHandle&, bool) {
    return shell::Err(unavailable_text("cmd_set_sync_now_enabled"));
}
shell::Status<> cmd_set_select_datarooms_enabled(shell::AppHandle&, bool) {
    return shell::Err(unavailable_text("cmd_set_select_datarooms_enabled"));
}
}  // namespace system_tray

namespace config {
// The argument becomes the subject of the sentence, so a readable phrase serves here in place of a
// function name.
shell::Result<std::string> resolve_base_url() { return shell::Err(unavailable_text("The server address configuration")); }
// The text is not examined, so this error says nothing about whether the address is well formed.
shell::Result<std::string> validate_base_url(const std::string&) { return shell::Err(unavailable_text("Base URL validation")); }
// The return type has no room for an error; nullopt reads as "no proxy configured".
std::optional<std::string> load_proxy_config() { return std::nullopt; }
shell::Result<SyncFolderStatus> cmd_get_sync_folder_status() {
    return shell::Err(unavailable_text("cmd_get_sync_folder_status"));
}
}  // namespace config

namespace stores {
// Both writers fail alike for a value and for nullopt, and with the same text, so the message
// alone doesn't tell which of the two was called.
shell::Status<> write_base_url_to_store(shell::AppHandle&, const std::optional<std::string>&) {
    return shell::Err(unavailable_text("The store facility"));
}
shell::Status<> write_proxy_to_store(shell::AppHandle&, const std::optional<std::string>&) {
    return shell::Err(unavailable_text("The store facility"));
}
}  // namespace stores

namespace sentry_utils {
// Reads no options and binds no client, so bound_client() answers whatever it did before the call.
void start_error_reporter(const ReporterOptions&) {}
// Prints the message and ends the process with status 101; control does not come back to the
// caller.
void fatal(const std::string& message) {
    // The message goes through "%s" so that percent signs in it are printed and not read as format
    // directives.
    std::fprintf(stderr, "%s\n", message.c_str());
    // _Exit need not flush stdio streams, so text still buffered could be lost without this.
    std::fflush(stderr);
    // Skips atexit handlers and destructors of static and local objects, so cleanup that must
    // happen has to be done before calling fatal.
    std::_Exit(101);
}
}  // namespace sentry_utils

namespace session_end {
// An error rather than ok, so the caller knows that no handler watches the window.
shell::Status<> install_session_end_handler(shell::AppHandle&, shell::Window&) {
    return shell::Err(unavailable_text("Session-end handling"));
}
}  // namespace session_end

namespace shutdown_service {
// Observes only: the event is const and nothing is answered, so the exit takes its course. Other
// kinds of event pass without a log line.
void on_run_event(shell::AppHandle&, const shell::RunEvent& event) {
    if (event.kind == shell::RunEventKind::ExitRequested)
        VBD_INFO("vaultbays_drive_lib::shutdown_service", "Exit requested, proceeding with shutdown");
}
}  // namespace shutdown_service

}  // namespace vbd

#include "src/cbfs_bridge/commands.h"

#include "src/pending.h"

namespace vbd::cbfs_bridge {

using pending::unavailable;

// Not wired in yet: each body answers an error that says so.
BridgeResult<bool> cmd_is_sync_running(AppData&) { return shell::Err(unavailable("cmd_is_sync_running")); }
BridgeResult<std::string> cmd_get_sync_root_path(AppData&) { return shell::Err(unavailable("cmd_get_sync_root_path")); }
BridgeStatus cmd_start_sync(AppData&, shell::AppHandle&) { return shell::Err(unavailable("cmd_start_sync")); }
BridgeStatus cmd_install_and_start_sync(AppData&, shell::AppHandle&) {
    return shell::Err(unavailable("cmd_install_and_start_sync"));
}
BridgeStatus cmd_uninstall_sync(AppData&) { return shell::Err(unavailable("cmd_uninstall_sync")); }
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
BridgeResult<std::vector<std::uint8_t>> cmd_get_file_data(AppData&, const std::string&, std::int64_t, std::int32_t) {
    return shell::Err(unavailable("cmd_get_file_data"));
}
BridgeStatus cmd_put_file_data(AppData&, const std::string&, const std::vector<std::uint8_t>&, std::int32_t,
                               std::int32_t) {
    return shell::Err(unavailable("cmd_put_file_data"));
}
BridgeStatus cmd_finalize_task(AppData&, const std::string&, std::optional<std::int32_t>) {
    return shell::Err(unavailable("cmd_finalize_task"));
}
BridgeStatus cmd_cancel_upload(const std::string&) { return shell::Err(unavailable("cmd_cancel_upload")); }
BridgeStatus uninstall_all_sync_roots() {
    return shell::Err(BridgeError::not_initialized("the synchronisation kit is not available in this build"));
}

}  // namespace vbd::cbfs_bridge

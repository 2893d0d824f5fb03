#include "src/config/mod.h"

#include "platform/known_folders.h"
#include "src/pending.h"

#include <nlohmann/json.hpp>

namespace vbd::config {

std::filesystem::path state_folder() {
    return platform::known_folders::app_data() / "Tavex" / "Vaultbays Drive" / "State";
}

std::string write_sync_folder_status_json(const SyncFolderStatus& status) {
    nlohmann::ordered_json json;
    json["isEmpty"] = status.is_empty;
    json["path"] = status.path;
    return json.dump();
}

// Not wired in yet: answers an error that says so.
shell::Result<SyncFolderStatus> cmd_get_sync_folder_status() {
    return shell::Err(pending::unavailable_text("cmd_get_sync_folder_status"));
}

}  // namespace vbd::config

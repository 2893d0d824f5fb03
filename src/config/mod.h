#pragma once
// File locations and the sync-folder status command.

#include "shell/result.h"

#include <filesystem>
#include <string>

namespace vbd::config {

// %APPDATA%\Tavex\Vaultbays Drive\State on Windows; the stand-in of APPDATA here.
std::filesystem::path state_folder();

struct SyncFolderStatus {
    bool is_empty = true;
    std::string path;
};

// {"isEmpty":…,"path":…}
std::string write_sync_folder_status_json(const SyncFolderStatus& status);

shell::Result<SyncFolderStatus> cmd_get_sync_folder_status();

}  // namespace vbd::config

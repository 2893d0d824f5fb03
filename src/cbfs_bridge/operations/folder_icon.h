#pragma once
// Public-folder icons and opening the synchronisation folder in the file manager.

#include "shell/result.h"

#include <optional>

namespace shell {
class AppHandle;
}

namespace vbd::cbfs_bridge::operations::folder_icon {

shell::Status<> cmd_open_in_file_explorer(shell::AppHandle& app, std::optional<bool> open_user_path);

}  // namespace vbd::cbfs_bridge::operations::folder_icon

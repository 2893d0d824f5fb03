#include "src/cbfs_bridge/operations/folder_icon.h"

#include "src/pending.h"

namespace vbd::cbfs_bridge::operations::folder_icon {

// Not wired in yet: answers an error that says so.
shell::Status<> cmd_open_in_file_explorer(shell::AppHandle&, std::optional<bool>) {
    return shell::Err(pending::unavailable_text("cmd_open_in_file_explorer"));
}

}  // namespace vbd::cbfs_bridge::operations::folder_icon

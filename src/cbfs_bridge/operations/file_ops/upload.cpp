#include "src/cbfs_bridge/operations/file_ops/upload.h"

#include "src/pending.h"

namespace vbd::cbfs_bridge::operations::file_ops {

using pending::unavailable;

// Not wired in yet: each body answers an error that says so.
BridgeStatus cmd_upload_registered_file(shell::AppHandle&, AppData&, const std::string&, const std::string&,
                                        std::int64_t) {
    return shell::Err(unavailable("cmd_upload_registered_file"));
}
}  // namespace vbd::cbfs_bridge::operations::file_ops

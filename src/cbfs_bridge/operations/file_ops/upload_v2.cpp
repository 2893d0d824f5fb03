#include "src/cbfs_bridge/operations/file_ops/upload_v2.h"

#include "src/pending.h"

namespace vbd::cbfs_bridge::operations::file_ops {

using pending::unavailable;

// Not wired in yet: each body answers an error that says so.
BridgeResult<PartUploadOutcome> cmd_upload_part_v2(AppData&, const std::string&, const UploadTarget&, std::int64_t,
                                                   std::int64_t) {
    return shell::Err(unavailable("cmd_upload_part_v2"));
}
BridgeResult<PartUploadOutcome> cmd_complete_upload_v2(AppData&, const std::string&, const UploadTarget&) {
    return shell::Err(unavailable("cmd_complete_upload_v2"));
}
BridgeStatus cmd_abort_upload_v2(AppData&, const UploadTarget&) { return shell::Err(unavailable("cmd_abort_upload_v2")); }

nlohmann::ordered_json write_part_upload_outcome_json(const PartUploadOutcome&) { return nullptr; }

}  // namespace vbd::cbfs_bridge::operations::file_ops

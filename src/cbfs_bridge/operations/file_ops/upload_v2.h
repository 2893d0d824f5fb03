#pragma once
// Multipart upload through the storage interface: parts, completion, abort.

#include "src/bridge_error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vbd {
struct AppData;
}

namespace vbd::cbfs_bridge::operations::file_ops {

// The answer of a part upload or completion.
struct PartUploadOutcome {
    enum class Status { Committed, Transient, Rejected };
    Status status = Status::Committed;
    std::string kind;     // transient: "network", "stall", "connectTimeout", "http5xx"
    std::string message;  // transient
    int http_status = 0;  // rejected
    std::optional<std::string> error_code;  // rejected
};

nlohmann::ordered_json write_part_upload_outcome_json(const PartUploadOutcome& outcome);

struct UploadTarget {
    std::string file_id;
    std::string upload_permit;
    std::int64_t part_size = 0;
    std::string upload_part_url;
    std::string complete_upload_url;
};

BridgeResult<PartUploadOutcome> cmd_upload_part_v2(AppData& app_data, const std::string& task_id,
                                                   const UploadTarget& target, std::int64_t part_number,
                                                   std::int64_t file_size);
BridgeResult<PartUploadOutcome> cmd_complete_upload_v2(AppData& app_data, const std::string& task_id,
                                                       const UploadTarget& target);
BridgeStatus cmd_abort_upload_v2(AppData& app_data, const UploadTarget& target);

}  // namespace vbd::cbfs_bridge::operations::file_ops

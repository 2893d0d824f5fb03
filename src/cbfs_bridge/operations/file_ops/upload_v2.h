#pragma once
// Multipart upload through the storage interface: parts, completion, abort.

#include "src/bridge_error.h"
#include "src/cbfs_bridge/operations/file_ops/http_client.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vbd {
struct AppData;
}

namespace vbd::cbfs_bridge::operations::file_ops {

// Largest block read from the kit in one step.
inline constexpr std::int64_t PART_READ_BLOCK = 16 * 1024 * 1024;
// Largest part size a session may prescribe: each part is held whole in memory
// and the page keeps two in flight.
inline constexpr std::int64_t kMaxPartSize = 64 * 1024 * 1024;

// The session fields as the page sends them, before they are checked.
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

// ---- the steps, for the commands and their tests --------------------------

// Reads `length` bytes of the task's file at `position` (at most PART_READ_BLOCK).
using BlockReader = std::function<BridgeResult<std::vector<std::uint8_t>>(std::uint64_t position, std::int64_t length)>;

struct PartGeometry {
    std::int64_t count = 0;
    std::int64_t offset = 0;
    std::int64_t length = 0;
};
PartGeometry part_geometry(std::int64_t file_size, std::int64_t part_size, std::int64_t part_number);

// "sha-256=:<Base64 of the SHA-256>:"
std::string content_digest(const std::vector<std::uint8_t>& data);

struct PartTransfer {
    std::string task_id;
    std::string base_url;
    UploadSessionArgs session;
    std::int64_t part_number = 0;
    std::int64_t part_count = 0;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::chrono::milliseconds stall_limit = STORAGE_EXCHANGE_LIMIT;
};

// Reads the part, sends it with its digest and answers its outcome; Upload
// "Upload cancelled for task {}" once the token is cancelled (the session is
// abandoned first). The registry hold is the caller's.
BridgeResult<PartUploadOutcome> drive_part_upload(const PartTransfer& part, const BlockReader& read,
                                                  std::shared_ptr<HttpClient> client, const CancellationToken& cancel,
                                                  std::chrono::milliseconds connect_timeout = STORAGE_CONNECT_TIMEOUT,
                                                  std::chrono::milliseconds exchange_limit = STORAGE_EXCHANGE_LIMIT);

// Best effort: every problem ends in a debug line.
void abort_upload_session(const std::string& base_url, const UploadSessionArgs& session,
                          std::chrono::milliseconds connect_timeout, std::chrono::milliseconds request_timeout);

// The completion with its limits (the command uses 30 s and 60 s).
BridgeResult<PartUploadOutcome> complete_upload(const std::string& task_id, const std::string& base_url,
                                                const UploadSessionArgs& session,
                                                std::chrono::milliseconds connect_timeout,
                                                std::chrono::milliseconds request_timeout);

}  // namespace vbd::cbfs_bridge::operations::file_ops

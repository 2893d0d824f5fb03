#pragma once
// Single-request upload of a registered file's content.

#include "src/bridge_error.h"
#include "src/cbfs_bridge/concurrency.h"
#include "src/cbfs_bridge/operations/file_ops/http_client.h"
#include "src/cbfs_bridge/operations/file_ops/upload_v2.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace shell {
class AppHandle;
}
namespace vbd {
struct AppData;
}

namespace vbd::cbfs_bridge::operations::file_ops {

// Largest block read from the kit in one step.
inline constexpr std::int64_t UPLOAD_CHUNK_SIZE = 16 * 1024 * 1024;
// Blocks read ahead of the request body.
inline constexpr std::size_t kUploadChannelCapacity = 2;

BridgeStatus cmd_upload_registered_file(shell::AppHandle& app, AppData& app_data, const std::string& task_id,
                                        const std::string& file_id, std::int64_t file_size);

// ---- the steps, for the command and its tests -----------------------------

// application/x-www-form-urlencoded: a blank as "+", all but A-Z a-z 0-9 * - . _ as %XX.
std::string form_url_encode(std::string_view text);

// POST "{base}/datarooms/upload/file?fileId=…" with the bearer token.
BridgeResult<HttpRequest> build_registered_file_request(std::shared_ptr<HttpClient> client, const std::string& base_url,
                                                        const std::string& task_id, const std::string& access_token,
                                                        const std::string& file_id);

struct RegisteredFileUpload {
    std::string task_id;
    std::string file_id;
    std::int64_t file_size = 0;
    std::string base_url;
    std::string access_token;
    BlockReader read;
    std::function<void(std::uint64_t bytes, std::uint64_t total)> progress;
    CancellationToken cancel;
    // Time without a byte taken by the request (or, once answered, to read a refusal).
    std::chrono::milliseconds no_progress_limit = STORAGE_EXCHANGE_LIMIT;
    // Largest block read from the kit in one step.
    std::int64_t block_size = UPLOAD_CHUNK_SIZE;
};

// Streams the file from the kit through a channel of two blocks; answers
// nothing on success or the failure (the registry hold and the measurements
// are the caller's).
BridgeStatus send_registered_file(const RegisteredFileUpload& upload, std::shared_ptr<HttpClient> client);

}  // namespace vbd::cbfs_bridge::operations::file_ops

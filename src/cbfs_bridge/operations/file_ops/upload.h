#pragma once
// Single-request upload of a registered file's content.

#include "src/bridge_error.h"

#include <cstdint>
#include <string>

namespace shell {
class AppHandle;
}
namespace vbd {
struct AppData;
}

namespace vbd::cbfs_bridge::operations::file_ops {

BridgeStatus cmd_upload_registered_file(shell::AppHandle& app, AppData& app_data, const std::string& task_id,
                                        const std::string& file_id, std::int64_t file_size);

}  // namespace vbd::cbfs_bridge::operations::file_ops

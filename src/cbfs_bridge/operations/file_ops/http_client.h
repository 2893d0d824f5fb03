#pragma once
// The shared upload HTTP client and the administrator proxy it uses.

#include <optional>
#include <string>

namespace vbd::cbfs_bridge::operations::file_ops {

// Keeps the administrator proxy (or none) for the upload client. Only the
// first call counts; later calls are logged and ignored.
void set_upload_proxy(std::optional<std::string> proxy);
// The proxy set by `set_upload_proxy`, or none (also before any call).
std::optional<std::string> upload_proxy();

}  // namespace vbd::cbfs_bridge::operations::file_ops

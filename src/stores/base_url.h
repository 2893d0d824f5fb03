#pragma once
// Writes the server address and the proxy into the stores the page reads.

#include "shell/result.h"

#include <optional>
#include <string>

namespace shell {
class AppHandle;
}

namespace vbd::stores {

shell::Status<> write_base_url_to_store(shell::AppHandle& app, const std::optional<std::string>& base_url);
shell::Status<> write_proxy_to_store(shell::AppHandle& app, const std::optional<std::string>& proxy);

}  // namespace vbd::stores

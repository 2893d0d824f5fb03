#pragma once
// The administrator proxy.

#include <optional>
#include <string>

namespace vbd::config {

// Reads and validates the administrator proxy; none when missing or unusable.
std::optional<std::string> load_proxy_config();

}  // namespace vbd::config

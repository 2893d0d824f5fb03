#pragma once
// The administrator proxy.

#include "shell/result.h"

#include <optional>
#include <string>

namespace vbd::config {

// The trimmed address as written, when it is a usable http or https proxy.
shell::Result<std::string> validate_proxy_url(const std::string& url);
// HKLM ProxyURL when set and usable; none otherwise (an unusable one is logged).
std::optional<std::string> read_proxy_url();
// The administrator proxy for all traffic, or none; logs the one in use.
std::optional<std::string> load_proxy_config();

}  // namespace vbd::config

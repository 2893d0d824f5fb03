#pragma once
// The server address: where it comes from and what counts as valid.

#include "shell/result.h"

#include <string>

namespace vbd::config {

// The server address from the machine and user configuration.
shell::Result<std::string> resolve_base_url();
// The normalised https base URL, or the reason it is not one.
shell::Result<std::string> validate_base_url(const std::string& url);

}  // namespace vbd::config

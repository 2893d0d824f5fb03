#pragma once
// The server address: where it comes from and what counts as valid.

#include "shell/result.h"

#include <string>
#include <string_view>

namespace vbd::config {

// The maker's internal transfer server, in normalised form; set at build time.
std::string_view internal_transfer_server_url();

// The server address from HKLM, or from HKCU while HKLM names the internal
// transfer server.
shell::Result<std::string> resolve_base_url();
// The normalised https base URL without a trailing "/", or the reason it is not one.
shell::Result<std::string> validate_base_url(const std::string& url);

}  // namespace vbd::config

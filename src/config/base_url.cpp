#include "src/config/base_url.h"

#include "src/pending.h"

namespace vbd::config {

// Not wired in yet: both answer an error, so start-up runs with no server address.
shell::Result<std::string> resolve_base_url() {
    return shell::Err(pending::unavailable_text("The server address configuration"));
}
shell::Result<std::string> validate_base_url(const std::string&) {
    return shell::Err(pending::unavailable_text("Base URL validation"));
}

}  // namespace vbd::config

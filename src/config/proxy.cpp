#include "src/config/proxy.h"

namespace vbd::config {

// Not wired in yet: no administrator proxy.
std::optional<std::string> load_proxy_config() { return std::nullopt; }

}  // namespace vbd::config

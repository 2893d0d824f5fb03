#include "src/stores/base_url.h"

#include "src/pending.h"

namespace vbd::stores {

// Not wired in yet: the store facility does not exist, so the writes fail.
shell::Status<> write_base_url_to_store(shell::AppHandle&, const std::optional<std::string>&) {
    return shell::Err(pending::unavailable_text("The store facility"));
}
shell::Status<> write_proxy_to_store(shell::AppHandle&, const std::optional<std::string>&) {
    return shell::Err(pending::unavailable_text("The store facility"));
}

}  // namespace vbd::stores

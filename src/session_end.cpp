#include "src/session_end.h"

#include "src/pending.h"

namespace vbd::session_end {

// Not wired in yet: start-up logs the failure and runs on without it.
shell::Status<> install_session_end_handler(shell::AppHandle&, shell::Window&) {
    return shell::Err(pending::unavailable_text("Session-end handling"));
}

}  // namespace vbd::session_end

#pragma once
// Handling of the end of the desktop session.

#include "shell/result.h"

namespace shell {
class AppHandle;
class Window;
}  // namespace shell

namespace vbd::session_end {

shell::Status<> install_session_end_handler(shell::AppHandle& app, shell::Window& window);

}  // namespace vbd::session_end

#pragma once
// The run events: the exit request and the exit.

namespace shell {
class AppHandle;
struct RunEvent;
}  // namespace shell

namespace vbd::shutdown_service {

void on_run_event(shell::AppHandle& app, const shell::RunEvent& event);

}  // namespace vbd::shutdown_service

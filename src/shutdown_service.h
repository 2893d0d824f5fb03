#pragma once
// The run events: the exit request and the exit.

namespace shell {
class AppHandle;
struct RunEvent;
}  // namespace shell

namespace vbd::shutdown_service {

void on_run_event(shell::AppHandle& app, const shell::RunEvent& event);

// Once a quit began: native requests end within a few seconds, uploads stop, and
// the process ends within a fixed bound whatever still waits. Runs once.
void bound_the_quit(int code);

}  // namespace vbd::shutdown_service

#include "src/shutdown_service.h"

#include "shell/application.h"
#include "shell/log.h"

namespace vbd::shutdown_service {

void on_run_event(shell::AppHandle&, const shell::RunEvent& event) {
    if (event.kind == shell::RunEventKind::ExitRequested)
        VBD_INFO("vaultbays_drive_lib::shutdown_service", "Exit requested, proceeding with shutdown");
}

}  // namespace vbd::shutdown_service

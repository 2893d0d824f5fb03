#include "src/system_tray.h"

#include "shell/app_handle.h"
#include "shell/log.h"
#include "shell/window.h"
#include "src/constants.h"

namespace vbd::system_tray {
namespace {
constexpr const char* kTarget = "vaultbays_drive_lib::system_tray";
}

void show_main_window(shell::AppHandle& app) {
    shell::Window* window = app.window(constants::kMainWindowLabel);
    if (window == nullptr) {
        VBD_DEBUG(kTarget, "Main window not found");
        return;
    }
    window->show_window();
    window->focus_window();
}

shell::Status<> cmd_show_window(shell::AppHandle& app) {
    shell::Window* window = app.window(constants::kMainWindowLabel);
    if (window == nullptr) return shell::Err(std::string("Main window not found"));
    window->show_window();
    window->unminimize();
    window->focus_window();
    return shell::ok();
}

void cmd_quit_app(shell::AppHandle& app) { app.request_exit(0); }

}  // namespace vbd::system_tray

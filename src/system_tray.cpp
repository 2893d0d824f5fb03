#include "src/system_tray.h"

#include "shell/app_handle.h"
#include "shell/log.h"
#include "shell/window.h"
#include "src/constants.h"
#include "src/pending.h"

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

// The tray is not wired in yet; the program runs without one.
shell::Status<> build_system_tray(shell::AppHandle&) {
    VBD_WARN(kTarget, "The tray is not available yet; running without a tray icon");
    return shell::ok();
}
shell::Status<> cmd_update_app_icon(shell::AppHandle&, AppIconVariant) {
    return shell::Err(pending::unavailable_text("cmd_update_app_icon"));
}
shell::Status<> cmd_set_sync_now_enabled(shell::AppHandle&, bool) {
    return shell::Err(pending::unavailable_text("cmd_set_sync_now_enabled"));
}
shell::Status<> cmd_set_select_datarooms_enabled(shell::AppHandle&, bool) {
    return shell::Err(pending::unavailable_text("cmd_set_select_datarooms_enabled"));
}

}  // namespace vbd::system_tray

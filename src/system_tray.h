#pragma once
// The tray icon and menu, and the window and icon commands of the page.

#include "shell/result.h"

#include <string>

namespace shell {
class AppHandle;
}

namespace vbd::system_tray {

enum class AppIconVariant { Normal, Info };

// Builds the tray and registers TrayMenuState.
shell::Status<> build_system_tray(shell::AppHandle& app);
void show_main_window(shell::AppHandle& app);

shell::Status<> cmd_show_window(shell::AppHandle& app);
void cmd_quit_app(shell::AppHandle& app);
shell::Status<> cmd_update_app_icon(shell::AppHandle& app, AppIconVariant variant);
shell::Status<> cmd_set_sync_now_enabled(shell::AppHandle& app, bool enabled);
shell::Status<> cmd_set_select_datarooms_enabled(shell::AppHandle& app, bool enabled);

}  // namespace vbd::system_tray

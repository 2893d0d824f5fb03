#pragma once
// The tray icon and menu, and the window and icon commands of the page.

#include "shell/result.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace shell {
class AppHandle;
}

namespace vbd::system_tray {

enum class AppIconVariant { Normal, Info };

// The tray items whose enabled state the page drives, and the tray itself.
struct TrayMenuState {
    QAction* select_datarooms = nullptr;
    QAction* sync_now = nullptr;
    QSystemTrayIcon* tray = nullptr;  // id "vaultbays_tray"
    std::unique_ptr<QMenu> menu;
    // When "Quit" last asked the page; a later one ends the program natively
    // if the page has not acted on it.
    std::optional<std::chrono::steady_clock::time_point> quit_requested_at;

    TrayMenuState();
    ~TrayMenuState();
};

// How long the page has to act on "Quit" before a second one ends the program.
inline constexpr std::chrono::seconds kQuitAnswerTime{3};
// A quit request older than this counts as answered (declined).
inline constexpr std::chrono::seconds kQuitRequestLifetime{60};

void on_tray_menu_event(shell::AppHandle& app, const std::string& item_id);

// Builds the tray and registers TrayMenuState.
shell::Status<> build_system_tray(shell::AppHandle& app);
void show_main_window(shell::AppHandle& app);

shell::Status<> cmd_show_window(shell::AppHandle& app);
void cmd_quit_app(shell::AppHandle& app);
shell::Status<> cmd_update_app_icon(shell::AppHandle& app, AppIconVariant variant);
shell::Status<> cmd_set_sync_now_enabled(shell::AppHandle& app, bool enabled);
shell::Status<> cmd_set_select_datarooms_enabled(shell::AppHandle& app, bool enabled);

}  // namespace vbd::system_tray

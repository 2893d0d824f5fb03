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
    // The last "Quit" that asked the page. Unacknowledged, a later Quit ends
    // the program natively once the page has had its time; acknowledged, the
    // page is handling it (it may be asking the user) and decides.
    struct QuitRequest {
        std::chrono::steady_clock::time_point at;
        bool acknowledged = false;
    };
    std::optional<QuitRequest> quit_request;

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
// The page received `quit_requested`: the pending request is its to answer.
shell::Status<> cmd_ack_quit_request(shell::AppHandle& app);
shell::Status<> cmd_update_app_icon(shell::AppHandle& app, AppIconVariant variant);
shell::Status<> cmd_set_sync_now_enabled(shell::AppHandle& app, bool enabled);
shell::Status<> cmd_set_select_datarooms_enabled(shell::AppHandle& app, bool enabled);

}  // namespace vbd::system_tray

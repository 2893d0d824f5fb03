/*
 * Builds the tray icon with its menu and carries out what the menu and the page ask for.
 * build_system_tray registers a TrayMenuState with the app, and the later handlers look it up
 * there for the icon, the two switchable items and the pending quit request. A chosen item reaches
 * on_tray_menu_event by its id. Quitting goes through the page first: the menu sends
 * `quit_requested`, cmd_ack_quit_request records that the page took it, and without that a later
 * Quit can end the program directly.
 */
#include "src/system_tray.h"

#include "shell/app_handle.h"
#include "shell/log.h"
#include "shell/window.h"
#include "src/constants.h"
#include "src/bridge_error.h"
#include "src/cbfs_bridge/events/emitter.h"
#include "src/translation.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include <filesystem>

namespace vbd::system_tray {
namespace {
constexpr const char* kTarget = "vaultbays_drive_lib::system_tray";
}

// Only logs a missing window, since a click in the menu has no caller to answer; cmd_show_window
// returns an error for the same case.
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

// Succeeds also when no request is pending or it was acknowledged before, so a late or repeated
// call changes nothing.
shell::Status<> cmd_ack_quit_request(shell::AppHandle& app) {
    auto state = app.try_state<TrayMenuState>();
    if (state && state->quit_request && !state->quit_request->acknowledged) {
        state->quit_request->acknowledged = true;
        VBD_DEBUG(kTarget, "The page acknowledged the quit request");
    }
    return shell::ok();
}

// Defined here, where QMenu is a complete type: the unique_ptr in the state needs it to delete the
// menu, and the header only declares it.
TrayMenuState::TrayMenuState() = default;
TrayMenuState::~TrayMenuState() = default;

shell::Status<> build_system_tray(shell::AppHandle& app) {
    auto translator = app.try_state<translation::Translator>();
    auto label = [&](const char* key, const char* fallback) {
        return QString::fromStdString(translator ? translator->t(key, fallback) : std::string(fallback));
    };
    auto state = std::make_shared<TrayMenuState>();
    state->menu = std::make_unique<QMenu>();
    struct Item {
        // on_tray_menu_event compares this id, so both places must change together.
        const char* id;
        const char* key;
        const char* fallback;
        // The two sync items start disabled; the page enables them through the commands at the
        // end.
        bool enabled;
    };
    const Item items[] = {
        {"show", "systemTray.show", "Show Vaultbays Drive", true},
        {"syncNow", "systemTray.syncNow", "Sync Now", false},
        {"selectDatarooms", "systemTray.selectDatarooms", "Select Datarooms to Sync", false},
        {"shutDown", "systemTray.quit", "Quit", true},
    };
    std::string labels;  // for the log: the menu cannot be read from outside the process
    for (const Item& item : items) {
        QAction* action = state->menu->addAction(label(item.key, item.fallback));
        labels += (labels.empty() ? "" : " | ") + action->text().toStdString();
        action->setObjectName(item.id);
        action->setEnabled(item.enabled);
        // A copy for the lambda, which lives on after this loop. `app` is captured by reference
        // and has to outlive the menu.
        const std::string id = item.id;
        QObject::connect(action, &QAction::triggered, action, [&app, id] { on_tray_menu_event(app, id); });
        // The menu owns its actions, so these pointers are good only as long as `menu` is.
        if (id == "syncNow") state->sync_now = action;
        if (id == "selectDatarooms") state->select_datarooms = action;
    }
    VBD_DEBUG(kTarget, "Tray menu built: {}", labels);
    // The menu is the icon's parent and deletes it, so the state keeps a plain pointer.
    state->tray = new QSystemTrayIcon(QApplication::windowIcon(), state->menu.get());
    state->tray->setObjectName("vaultbays_tray");
    state->tray->setContextMenu(state->menu.get());
    state->tray->show();
    // Without a tray host the window stays reachable: it is shown at start and
    // only hidden by the user.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        VBD_WARN(kTarget, "No system tray is available; the tray icon appears once a tray host runs");
    // Registered last, so that whoever finds the state finds the menu and the icon in it.
    app.manage(state);
    return shell::ok();
}

void on_tray_menu_event(shell::AppHandle& app, const std::string& item_id) {
    if (item_id == "show") {
        VBD_DEBUG(kTarget, "Showing App...");
        show_main_window(app);
    } else if (item_id == "syncNow") {
        if (auto sent = cbfs_bridge::events::emit_trigger_immediate_sync(); sent.ok())
            VBD_DEBUG(kTarget, "Emitting sync-now event");
        else
            VBD_DEBUG(kTarget, "Failed to emit sync-now event: {}", bridge_error_text(sent.error()));
    } else if (item_id == "selectDatarooms") {
        // The window is brought up first and stays up even when the event cannot be sent.
        show_main_window(app);
        if (auto sent = cbfs_bridge::events::emit_navigate_to_dataroom_selection(); sent.ok())
            VBD_DEBUG(kTarget, "Emitting select-datarooms event");
        else
            VBD_DEBUG(kTarget, "Failed to emit select-datarooms event: {}", bridge_error_text(sent.error()));
    } else if (item_id == "shutDown") {
        // Quit must not depend on a live page: once the page has had its time
        // to acknowledge the request, a second Quit ends the program here. An
        // acknowledged request is the page's to answer (it may be asking the user).
        auto state = app.try_state<TrayMenuState>();
        const auto now = std::chrono::steady_clock::now();
        // With a first Quit at 0 s that nobody acknowledges, one at 2 s only sends the event
        // again, one at 4 s ends the program, and one at 61 s counts as a new first request.
        if (state && state->quit_request) {
            const auto waited = now - state->quit_request->at;
            if (!state->quit_request->acknowledged && waited >= kQuitAnswerTime && waited < kQuitRequestLifetime) {
                VBD_INFO(kTarget, "The page did not acknowledge the quit request; quitting");
                app.request_exit(0);
                return;
            }
            // Acknowledged, or long ago (the user may have declined): a new request.
            if (state->quit_request->acknowledged || waited >= kQuitRequestLifetime) state->quit_request.reset();
        }
        // A request still within its answer time keeps its first time, so repeated clicks do not
        // put off the exit.
        if (state && !state->quit_request) state->quit_request = TrayMenuState::QuitRequest{now};
        if (auto sent = app.emit("quit_requested", nullptr); !sent.ok())
            VBD_DEBUG(kTarget, "Failed to emit quit_requested event: {}", sent.error());
    } else {
        VBD_DEBUG(kTarget, "menu item {} not handled", item_id);
    }
}

shell::Status<> cmd_update_app_icon(shell::AppHandle& app, AppIconVariant variant) {
    QIcon icon;
    if (variant == AppIconVariant::Info) {
        const auto path = app.resource_dir() / "icons" / "info" / "icon.ico";
        if (!std::filesystem::is_regular_file(path))
            return shell::Err(std::string("Failed to resolve info icon path: icons/info/icon.ico not found"));
        icon = QIcon(QString::fromStdString(path.string()));
        // An icon made from a file name may not be null although no image could be read from it,
        // so its sizes are checked as well.
        if (icon.isNull() || icon.availableSizes().isEmpty())
            return shell::Err(std::string("Failed to load info icon: not a readable icon"));
    } else {
        icon = QApplication::windowIcon();
        if (icon.isNull()) return shell::Err(std::string("Default window icon not found"));
    }
    shell::Window* window = app.window(constants::kMainWindowLabel);
    if (window == nullptr) return shell::Err(std::string("Main window not found"));
    window->setWindowIcon(icon);
    // The window already has the new icon here: a missing tray is reported as an error but does
    // not undo that.
    auto state = app.try_state<TrayMenuState>();
    if (!state || state->tray == nullptr) return shell::Err(std::string("Tray icon not found"));
    state->tray->setIcon(icon);
    return shell::ok();
}

namespace {
// The pointer to member selects which of the two items to switch, so both commands share one
// lookup and one error.
shell::Status<> set_enabled(shell::AppHandle& app, QAction* TrayMenuState::*item, bool enabled) {
    auto state = app.try_state<TrayMenuState>();
    if (!state || (*state).*item == nullptr)
        return shell::Err(std::string("Failed to set menu item enabled: the tray menu does not exist"));
    ((*state).*item)->setEnabled(enabled);
    return shell::ok();
}
}  // namespace

shell::Status<> cmd_set_sync_now_enabled(shell::AppHandle& app, bool enabled) {
    return set_enabled(app, &TrayMenuState::sync_now, enabled);
}

shell::Status<> cmd_set_select_datarooms_enabled(shell::AppHandle& app, bool enabled) {
    return set_enabled(app, &TrayMenuState::select_datarooms, enabled);
}

}  // namespace vbd::system_tray

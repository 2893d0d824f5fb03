#include "src/shutdown_service.h"

#include "shell/app_handle.h"
#include "shell/application.h"
#include "shell/log.h"
#include "shell/window.h"
#include "src/bridge_error.h"
#include "src/cbfs_bridge/operations/file_ops/http_client.h"
#include "src/cbfs_bridge/registries.h"
#include "src/lib.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace vbd::shutdown_service {

namespace {

constexpr const char* kTarget = "vaultbays_drive_lib::shutdown_service";

// What a quit may take: native requests get a few seconds to end (an upload's
// session abort among them), and the process ends at the latest at the bound.
constexpr std::chrono::seconds kRequestsGrace{3};
constexpr std::chrono::seconds kQuitBound{9};

void stop_sync(shell::AppHandle& app) {
    VBD_INFO(kTarget, "Application exit triggered");
    VBD_INFO(kTarget, "Application RunEvent::Exit triggered - event loop is shutting down");

    if (shell::Window* window = app.window("login")) {
        window->hide_window();
        VBD_INFO(kTarget, "Application window hidden during shutdown");
    } else {
        VBD_INFO(kTarget, "No window to hide during shutdown");
    }

    auto data = app.try_state<AppData>();
    if (!data || !data->sync_manager) {
        VBD_INFO(kTarget, "Sync was already stopped manually, skipping shutdown cleanup");
        return;
    }
    auto& manager = *data->sync_manager;

    bool running = false;
    {
        auto guard = manager.lock();
        if (!guard) {
            VBD_ERROR(kTarget, "Sync manager lock poisoned during shutdown: {}", guard.error());
            // The kit object is still released: a mount must not outlive the process.
            auto forced = manager.lock_ignoring_poison();
            (void)forced->dispose();
            return;
        }
        running = guard.value()->is_running();
    }
    if (!running) {
        VBD_INFO(kTarget, "Sync was already stopped manually, skipping shutdown cleanup");
        return;
    }

    VBD_INFO(kTarget, "Sync still running, performing shutdown cleanup");
    std::optional<BridgeError> failure;
    {
        auto guard = manager.lock();
        if (!guard) {
            failure = BridgeError::shutdown(fmt::format("Failed to acquire sync manager lock: {}", guard.error()));
            auto forced = manager.lock_ignoring_poison();
            (void)forced->dispose();
        } else {
            auto deactivated = guard.value()->deactivate();
            // Disposed even when deactivation failed: destroying the kit object unmounts it.
            auto disposed = guard.value()->dispose();
            if (!deactivated)
                failure = BridgeError::shutdown(
                    fmt::format("Failed to deactivate sync: {}", bridge_error_text(deactivated.error())));
            else if (!disposed)
                failure = BridgeError::shutdown(
                    fmt::format("Failed to deactivate sync: {}", bridge_error_text(disposed.error())));
        }
    }
    if (failure) VBD_ERROR(kTarget, "[stop_sync_deactivate] {}", bridge_error_text(*failure));
}

void on_exit(shell::AppHandle& app) {
    stop_sync(app);
    // No bridge thread runs on while the process ends.
    if (auto data = app.try_state<AppData>()) data->stop_workers();
    cbfs_bridge::IconJobRegistry::instance().stop_passes();
}

}  // namespace

// Ends the native requests by the grace, stops the uploads, and makes sure the
// process ends by the bound whatever still waits.
void bound_the_quit(int code) {
    static std::once_flag once;
    std::call_once(once, [code] {
        const auto started = std::chrono::steady_clock::now();
        cbfs_bridge::operations::file_ops::end_requests_by(started + kRequestsGrace);
        if (const std::size_t cancelled = cbfs_bridge::UploadRegistry::instance().close_and_cancel_all())
            VBD_INFO(kTarget, "Cancelled {} upload(s) for the quit", cancelled);
        std::thread([code, started] {
            std::this_thread::sleep_until(started + kQuitBound);
            VBD_ERROR(kTarget, "The quit did not end within {} s; ending the process", kQuitBound.count());
            std::_Exit(code);
        }).detach();
    });
}

void on_run_event(shell::AppHandle& app, const shell::RunEvent& event) {
    switch (event.kind) {
        case shell::RunEventKind::ExitRequested:
            VBD_INFO(kTarget, "Exit requested, proceeding with shutdown");
            break;
        case shell::RunEventKind::Exit: on_exit(app); break;
        default: break;
    }
}

}  // namespace vbd::shutdown_service

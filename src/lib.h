#pragma once
// Start-up, managed state and command dispatch of the native core.

#include "shell/ipc.h"
#include "shell/result.h"
#include "src/cbfs_bridge/concurrency.h"
#include "src/cbfs_bridge/events/blocking.h"
#include "src/cbfs_bridge/events/create_debounce.h"
#include "src/cbfs_bridge/events/delete_debounce.h"
#include "src/cbfs_bridge/events/update_debounce.h"
#include "src/cbfs_bridge/operations/sync_lifecycle.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
class AppHandle;
class Window;
class WindowEvent;
struct Context;
}  // namespace shell

namespace vbd {

struct AppConfig {
    std::string base_url;
    std::optional<bool> resumable_upload_enabled;
};

// The native managed state, built once by the setup step and shared with
// every command for the whole run.
struct AppData {
    using SyncManager = cbfs_bridge::Guarded<cbfs_bridge::operations::CbfsSyncManager>;

    AppConfig config;
    std::optional<std::string> base_url;  // validated; none when invalid or empty
    std::shared_ptr<SyncManager> sync_manager;
    std::shared_ptr<cbfs_bridge::events::BlockingManager> blocking_manager;
    cbfs_bridge::events::CreateDebouncer create_debouncer;
    cbfs_bridge::events::DeleteSender delete_sender;
    cbfs_bridge::events::UpdateSender update_sender;
    // The highest task id of a change, deletion or rename the kit raised: the program's own
    // moves on disk are ordered after it, as the debouncers order their events by task id.
    std::atomic<std::int64_t> last_raised_change{0};
    // The debouncer threads: stopped and joined by stop_workers or at the latest
    // when the state is released.
    cbfs_bridge::WorkerThread create_worker;
    cbfs_bridge::WorkerThread delete_worker;
    cbfs_bridge::WorkerThread update_worker;

    AppData() = default;
    AppData(const AppData&) = delete;
    AppData& operator=(const AppData&) = delete;
    ~AppData();

    // Builds the state and starts the three debouncer threads.
    static std::shared_ptr<AppData> create(AppConfig config);
    // Stops the debouncer threads and waits for them; the delete debouncer
    // still reports the deletions that are due.
    void stop_workers();
};

// {"resumable_upload_enabled":…}
std::string write_release_flags_json(const AppData& app_data);

// The product name without any Unicode White_Space character.
std::string release_name(std::string_view product_name);

// True when one argument (the program path included) is exactly "--uninstall".
bool is_uninstall_requested(const std::vector<std::string>& args);

// The compiled-in application configuration.
shell::Context generate_context();

// A later start of the program handed over its arguments.
void single_instance_callback(shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);
// A deep link as it may appear in logs: scheme and path, without query or fragment.
std::string deep_link_for_log(std::string_view link);

// The command dispatcher: answers false for a name it does not know.
bool invoke_handler(shell::InvokeRequest& request);

// The setup step, run once when the event loop is ready.
shell::Status<> app_setup(shell::AppHandle& app, std::optional<std::string> proxy);

// Hides a window instead of closing it.
void on_window_close_requested(shell::Window& window, shell::WindowEvent& event);

// The `--uninstall` path; answers the process exit code.
int run_uninstall();
// The normal run; answers the process exit code.
int run(int argc, char** argv);

}  // namespace vbd

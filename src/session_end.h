#pragma once
// Handling of the end of the desktop session: when logind announces a
// shutdown, uploads stop, new transfers and kit tasks are refused, every open
// kit task is finalised with an error and reported to the page, and the
// process waits a short, bounded time for the kit before letting the
// shutdown go on. A cancelled shutdown lets transfers and tasks in again.

#include "shell/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shell {
class AppHandle;
class Window;
}  // namespace shell

namespace vbd {
struct AppData;
}

namespace vbd::session_end {

inline constexpr const char* kTarget = "vaultbays_drive_lib::session_end";
inline constexpr const char* kStatPendingTasks = "StatPendingTasks";
inline constexpr std::int32_t kFinalizeCode = 0x21000030;  // kit OperationError
inline constexpr std::chrono::milliseconds kPollInterval{20};
inline constexpr std::chrono::milliseconds kCountedWaitLimit{4000};
inline constexpr std::chrono::milliseconds kBlindWaitLimit{1500};

// Has SIGTERM and SIGHUP (how a log-out ends the session's processes) prepare
// for the end like a shutdown before the exit, then connects to logind on the
// system bus, takes a shutdown delay inhibitor and subscribes to
// PrepareForShutdown. A system without logind is not a failure (it logs a
// warning and relies on the signals); anything else that cannot be installed is.
shell::Status<> install_session_end_handler(shell::AppHandle& app, shell::Window& window);
shell::Status<> install_session_end_handler(shell::AppHandle& app);

// The termination-signal hook: SIGTERM and SIGHUP run the session end; others pass.
void on_terminate_signal(int signal);

// How the main thread waits: a clock, a sleep, and the dispatch of one queued
// event of its loop (answers whether there was one).
struct WaitHooks {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::nanoseconds)> sleep;
    std::function<bool()> dispatch_one;
};
// The steady clock, a thread sleep and the Qt event loop of the calling thread.
WaitHooks event_loop_wait_hooks();

enum class QueryOutcome {
    Ignored,               // a session end was already being handled
    NoTaskClosed,          // nothing to finalise; no wait
    NoPendingAtFirstRead,  // the kit had applied everything already
    Applied,               // the count fell to 0 during the wait
    StillPending,          // the 4 s limit passed with tasks pending
    BlindWaitOver,         // the count could not be read; 1.5 s passed
    CancelledDuringWait,   // the session end was cancelled while waiting
};

// The session is ending. `app_data` is the managed state reached through the
// event handle (null when the handle is not set). Bounded and not re-entrant:
// a call made while one runs (from an event dispatched by the wait) is ignored.
QueryOutcome handle_query_end_session(const std::shared_ptr<AppData>& app_data, const WaitHooks& hooks);
// The same with the event handle's AppData and the event loop's wait.
QueryOutcome on_query_end_session();
bool query_end_session_running();

// The end of the session was cancelled: uploads and tasks are accepted again.
void handle_end_session_cancelled();

// The kit's number of pending tasks through the event handle; none when it cannot be read.
std::optional<std::uint64_t> read_pending_task_count();
std::optional<std::uint64_t> read_pending_task_count(AppData* app_data);
// Trimmed unsigned decimal with an optional '+'; none for anything else or on overflow.
std::optional<std::uint64_t> parse_pending_task_count(std::string_view text);

// 4s, 1.5s, 37.204ms, 12µs, 5ns.
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace vbd::session_end

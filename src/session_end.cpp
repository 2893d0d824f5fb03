/*
 * Shutdown notices from logind and the termination signals both reach on_prepare_for_shutdown,
 * which runs handle_query_end_session while it holds the shutdown inhibitor. That handler closes
 * the upload and task registries first, finalises what is still open, then polls the kit until its
 * pending count is 0 or a time limit passes. The wait keeps dispatching Qt events, so a
 * cancellation or a second notice can arrive inside it: g_cancellations carries the first to the
 * waiting loop, and g_query_running turns the second away. The registries stay closed afterwards
 * until a cancellation reopens them.
 */
#include "src/session_end.h"

#include "platform/session_end.h"
#include "shell/app_handle.h"
#include "shell/log.h"
#include "src/bridge_error.h"
#include "src/cbfs_bridge/events/blocking.h"
#include "src/cbfs_bridge/events/emitter.h"
#include "src/cbfs_bridge/operations/setup.h"
#include "src/cbfs_bridge/registries.h"
#include "src/lib.h"
#include "src/logging_plugin.h"
#include "src/sentry_utils.h"
#include "src/support/text.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace vbd::session_end {
namespace {

using cbfs_bridge::IconJobRegistry;
using cbfs_bridge::PendingTaskRegistry;
using cbfs_bridge::UploadRegistry;
using Clock = std::chrono::steady_clock;

constexpr const char* kInhibitorWho = "Vaultbays Drive";
constexpr const char* kInhibitorWhy = "Finishing open synchronisation tasks before the session ends";

// Set for the whole of one handling, including the events its wait dispatches; the exchange in
// handle_query_end_session decides which caller goes on.
std::atomic<bool> g_query_running{false};
// Counts cancelled session ends, so that a wait sees a cancellation that came in meanwhile.
std::atomic<std::uint64_t> g_cancellations{0};

// Finalises one task with the error code under the sync-manager lock and
// removes it from the registry while the lock is still held.
BridgeStatus finalize_task(AppData* app_data, std::int64_t task_id) {
    if (app_data == nullptr || !app_data->sync_manager) return shell::Err(cbfs_bridge::events::no_handle_error());
    // The guard lives until this function returns, so the reporting that finalize_open_tasks does
    // afterwards runs without the sync-manager lock.
    auto guard = app_data->sync_manager->lock();
    if (!guard.ok()) return shell::Err(BridgeError::operation(fmt::format("sync manager lock poisoned: {}", guard.error())));
    auto& manager = *guard.value();
    if (!manager.has_kit()) return shell::Err(BridgeError::operation("Can't get CBFS instance"));
    auto kit = manager.get_cbfs_instance();
    if (!kit.ok()) return shell::Err(kit.error());
    if (auto done = kit.value()->FinalizeTask(task_id, kFinalizeCode); !done.ok())
        return shell::Err(cbfs_bridge::operations::kit_error(done.error()));
    // Reached only once the kit has accepted the finalisation, so a task whose call failed stays
    // in the registry.
    PendingTaskRegistry::instance().remove(task_id);
    return shell::Unit{};
}

// Closes every open task; answers the number finalised.
std::size_t finalize_open_tasks(AppData* app_data) {
    auto& pending = PendingTaskRegistry::instance();
    std::size_t closed = 0;
    for (const auto& [task_id, path] : pending.sorted_open_tasks()) {
        // The page finalised it after the snapshot.
        if (!pending.contains(task_id)) continue;
        // A task that cannot be finalised is logged and left out of the count, and the loop goes
        // on with the others.
        if (auto done = finalize_task(app_data, task_id); !done.ok()) {
            VBD_DEBUG(kTarget, "Session end: task {} ({}) not finalized: {}", task_id, logging_plugin::redact_path_lossy(path),
                      bridge_error_text(done.error()));
            continue;
        }
        VBD_DEBUG(kTarget, "Session end: finalized task {} ({})", task_id, logging_plugin::redact_path_lossy(path));
        sentry_utils::finish_transfer_transaction(std::to_string(task_id));
        IconJobRegistry::instance().discard(task_id);
        // Failures from here on are only logged: the kit task is already finalised, so it counts
        // as closed even when its descendants or the frontend could not be told.
        if (auto failed = cbfs_bridge::events::fail_cascade(task_id, kFinalizeCode); !failed.ok())
            VBD_WARN(kTarget, "Session end: could not fail the blocked descendants of task {}: {}", task_id,
                     bridge_error_text(failed.error()));
        if (auto sent = cbfs_bridge::events::emit_cancel_task(task_id, path); !sent.ok())
            VBD_DEBUG(kTarget, "Session end: could not report task {} to the frontend: {}", task_id,
                      bridge_error_text(sent.error()));
        ++closed;
    }
    return closed;
}

// Polls the pending count until it is 0, the deadline passes, or g_cancellations differs from the
// value the caller took before it closed the registries.
QueryOutcome wait_for_kit(AppData* app_data, const WaitHooks& hooks, std::uint64_t cancellations) {
    // Taken before the first read, so time that read spends on the lock or in the kit counts
    // against the limit.
    const auto start = hooks.now();
    const auto first = read_pending_task_count(app_data);
    if (first && *first == 0) {
        VBD_INFO(kTarget, "CBFS reports no pending task");
        return QueryOutcome::NoPendingAtFirstRead;
    }
    // The first read fixes the limit for the whole wait: 4 s when it gave a count, 1.5 s when it
    // did not, even if a later read succeeds.
    const std::chrono::nanoseconds limit = first ? std::chrono::nanoseconds(kCountedWaitLimit)
                                                 : std::chrono::nanoseconds(kBlindWaitLimit);
    if (!first) VBD_WARN(kTarget, "Pending-task count not readable; waiting {} blind", format_duration(limit));

    const auto deadline = start + limit;
    std::optional<std::uint64_t> last;  // the most recent read inside the loop
    auto next_poll = start + kPollInterval;
    for (;;) {
        auto now = hooks.now();
        if (now >= deadline) break;
        // Checked on every pass, so a cancellation delivered by the event just dispatched ends the
        // wait before another poll or sleep.
        if (g_cancellations.load() != cancellations) {
            VBD_INFO(kTarget, "Session end was cancelled during the wait; not waiting for CBFS any longer");
            return QueryOutcome::CancelledDuringWait;
        }
        if (now < next_poll) {
            // Queued events first, so the window and the tray keep working;
            // a steady stream of them still leaves the polls on time.
            if (hooks.dispatch_one && hooks.dispatch_one()) continue;
            // Sleeps only when no event was waiting, and for what is left of the interval: 5 ms
            // after the last poll was due to start counting, that is about 15 ms.
            hooks.sleep(next_poll - now);
        }
        // Counted from the end of the sleep rather than from the previous due time, so a late pass
        // is not followed by a burst of catch-up polls.
        next_poll = hooks.now() + kPollInterval;
        // An unreadable count also overwrites the earlier one, so the outcome after the deadline
        // rests on the latest read alone.
        last = read_pending_task_count(app_data);
        if (last && *last == 0) {
            VBD_INFO(kTarget, "CBFS applied the finalizations after {}", format_duration(hooks.now() - start));
            return QueryOutcome::Applied;
        }
    }
    // Chosen by the last read, not the first: a wait that began blind but last read 2 ends as
    // StillPending, and one that began with a count but last read nothing ends as BlindWaitOver.
    if (last) {
        VBD_WARN(kTarget, "CBFS still reports {} pending task(s) after {}; letting the session end anyway", *last,
                 format_duration(limit));
        return QueryOutcome::StillPending;
    }
    VBD_INFO(kTarget, "Blind wait of {} over; letting the session end", format_duration(limit));
    return QueryOutcome::BlindWaitOver;
}

// ---- logind
std::unique_ptr<platform::session_end::ShutdownMonitor>& monitor() {
    // Built on first use and handed out by reference, so the installer can fill it; it stays null
    // when logind could not be reached, and callers check for that.
    static std::unique_ptr<platform::session_end::ShutdownMonitor> instance;
    return instance;
}

void take_inhibitor() {
    auto& m = monitor();
    // Makes repeated calls harmless: without a monitor, or with the inhibitor still held, nothing
    // is requested.
    if (!m || m->holds_inhibitor()) return;
    if (auto taken = m->take_inhibitor(); taken.ok())
        VBD_INFO(kTarget, "Shutdown delay inhibitor taken; logind notifies this process before the session ends");
    else
        VBD_WARN(kTarget, "logind Inhibit failed: {}", taken.error());
}

void on_prepare_for_shutdown(bool starting) {
    // A cancelled shutdown: the registries reopen first, then a new inhibitor is requested,
    // because the handling of the announced shutdown detached the earlier one.
    if (!starting) {
        handle_end_session_cancelled();
        take_inhibitor();
        return;
    }
    // Tested before the inhibitor is detached, so a nested notice leaves it alone; the outer call
    // still holds its own until its wait is over.
    if (query_end_session_running()) {
        on_query_end_session();  // logs and ignores it
        return;
    }
    // Held until the handling is over; dropping it lets the shutdown go on.
    std::shared_ptr<void> inhibitor = monitor() ? monitor()->detach_inhibitor() : nullptr;
    on_query_end_session();
    inhibitor.reset();
}

}  // namespace

shell::Status<> install_session_end_handler(shell::AppHandle& app, shell::Window&) {
    // The window plays no part in the installation.
    return install_session_end_handler(app);
}

shell::Status<> install_session_end_handler(shell::AppHandle& app) {
    // Collects the errors of both steps instead of returning at the first, so a failed signal hook
    // does not keep logind from being tried; two errors are joined with "; ".
    std::optional<std::string> failure;
    if (auto hooked = app.on_terminate_signal(&on_terminate_signal); !hooked.ok())
        failure = "SIGTERM and SIGHUP cannot be handled: " + hooked.error();
    // A second installation keeps the existing monitor and does not connect again.
    if (!monitor()) {
        auto connected = platform::session_end::ShutdownMonitor::connect(kInhibitorWho, kInhibitorWhy,
                                                                          &on_prepare_for_shutdown);
        if (connected.ok()) {
            monitor() = std::move(connected).value();
            // Must follow the assignment, since take_inhibitor works on monitor(). A refused
            // inhibitor is only logged and does not fail the installation.
            take_inhibitor();
            VBD_INFO(kTarget, "Session-end handler installed on the system bus (logind PrepareForShutdown)");
        } else if (connected.error().logind_absent) {
            VBD_WARN(kTarget, "No shutdown notice from logind; the session end is prepared for on SIGTERM and SIGHUP only: {}",
                     connected.error().text);
        } else {
            const std::string text = "logind: " + connected.error().text;
            failure = failure ? *failure + "; " + text : text;
        }
    }
    if (failure) return shell::Err(*failure);
    return shell::ok();
}

void on_terminate_signal(int signal) {
    if (signal != SIGTERM && signal != SIGHUP) return;
    VBD_INFO(kTarget, "{} received: the session is ending", signal == SIGTERM ? "SIGTERM" : "SIGHUP");
    // Takes the same path as a logind announcement; without a monitor the inhibitor is simply
    // null.
    on_prepare_for_shutdown(true);
}

WaitHooks event_loop_wait_hooks() {
    WaitHooks hooks;
    hooks.now = [] { return Clock::now(); };
    hooks.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
    hooks.dispatch_one = [] {
        auto* dispatcher = QAbstractEventDispatcher::instance(QThread::currentThread());
        // With no dispatcher or application the hook reports no event, and the wait falls back to
        // plain sleeping.
        if (dispatcher == nullptr || QCoreApplication::instance() == nullptr) return false;
        QCoreApplication::sendPostedEvents();
        // AllEvents does not include WaitForMoreEvents, so this returns at once when nothing is
        // queued instead of blocking past the next poll.
        return dispatcher->processEvents(QEventLoop::AllEvents);
    };
    return hooks;
}

bool query_end_session_running() { return g_query_running.load(); }

QueryOutcome handle_query_end_session(const std::shared_ptr<AppData>& app_data, const WaitHooks& hooks) {
    // Setting and testing in one atomic step lets just one of two overlapping callers through.
    if (g_query_running.exchange(true)) {
        VBD_DEBUG(kTarget, "Session end is already being handled; the repeated request is ignored");
        return QueryOutcome::Ignored;
    }
    // Clears the flag on every way out, an exception included, so a later session end can be
    // handled.
    struct Running {
        ~Running() { g_query_running.store(false); }
    } running;
    // Read before anything is closed, so a cancellation arriving at any later point of this
    // handling shows as a difference in the wait.
    const std::uint64_t cancellations = g_cancellations.load();

    const std::size_t cancelled = UploadRegistry::instance().close_and_cancel_all();
    // Closed before the open tasks are listed; otherwise a task added after the listing would be
    // missed.
    PendingTaskRegistry::instance().close();
    VBD_INFO(kTarget, "The session is ending; cancelled {} in-flight upload(s), refusing new transfers and tasks",
             cancelled);

    const std::size_t closed = finalize_open_tasks(app_data.get());
    // Also the case when tasks were open but none could be finalised: there is then nothing for
    // the kit to apply, so no wait follows.
    if (closed == 0) {
        VBD_INFO(kTarget, "No open CBFS task to close before the session ends");
        return QueryOutcome::NoTaskClosed;
    }
    VBD_INFO(kTarget, "Closed {} open CBFS task(s) with error {:#x}; waiting for CBFS to apply it", closed,
             kFinalizeCode);
    return wait_for_kit(app_data.get(), hooks, cancellations);
}

QueryOutcome on_query_end_session() {
    return handle_query_end_session(cbfs_bridge::events::event_app_data(), event_loop_wait_hooks());
}

void handle_end_session_cancelled() {
    UploadRegistry::instance().reopen();
    PendingTaskRegistry::instance().reopen();
    // Raised whether or not a wait is running; a later handling takes the new value as its
    // starting point and is not affected.
    g_cancellations.fetch_add(1);
    VBD_INFO(kTarget, "Session end was cancelled; accepting transfers and tasks again");
}

std::optional<std::uint64_t> read_pending_task_count() {
    return read_pending_task_count(cbfs_bridge::events::event_app_data().get());
}

// Every obstacle, from missing state to a failed kit call, gives the same empty answer, which
// wait_for_kit treats as a blind read.
std::optional<std::uint64_t> read_pending_task_count(AppData* app_data) {
    if (app_data == nullptr || !app_data->sync_manager) return std::nullopt;
    auto guard = app_data->sync_manager->lock();
    if (!guard.ok()) return std::nullopt;
    auto& manager = *guard.value();
    if (!manager.has_kit()) return std::nullopt;
    auto kit = manager.get_cbfs_instance();
    if (!kit.ok()) return std::nullopt;
    auto value = kit.value()->Config(kStatPendingTasks);
    // Released as soon as the kit has answered; checking and parsing the text do not need the
    // lock.
    guard.value().unlock();
    if (!value.ok()) return std::nullopt;
    return parse_pending_task_count(value.value());
}

std::optional<std::uint64_t> parse_pending_task_count(std::string_view text) {
    text = support::text::trim_white_space(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Checked after the sign is removed, so a lone "+" is refused as well as blank text.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value never wraps. With value 1844674407370955161, digit 5
        // gives exactly UINT64_MAX and passes, while digit 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string format_duration(std::chrono::nanoseconds duration) {
    // A negative duration is shown as 0ns.
    const std::uint64_t total = duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
    // Whole part, fraction and its width in digits, trailing zeros dropped.
    auto render = [](std::uint64_t whole, std::uint64_t fraction, int width, const char* unit) {
        std::string out = std::to_string(whole);
        if (fraction != 0) {
            // Padding to the unit's width keeps leading zeros: 1'050'000 ns leaves a fraction of
            // 50'000, padded to "050000" and trimmed to "05", which gives 1.05ms.
            std::string digits = fmt::format("{:0{}}", fraction, width);
            while (!digits.empty() && digits.back() == '0') digits.pop_back();
            out += "." + digits;
        }
        return out + unit;
    };
    if (total >= 1'000'000'000) return render(total / 1'000'000'000, total % 1'000'000'000, 9, "s");
    if (total >= 1'000'000) return render(total / 1'000'000, total % 1'000'000, 6, "ms");
    if (total >= 1'000) return render(total / 1'000, total % 1'000, 3, "\u00b5s");
    return render(total, 0, 0, "ns");
}

}  // namespace vbd::session_end

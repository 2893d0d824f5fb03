/*
 * Runs the thread that holds content changes per path and emits each one when its release time has
 * come. Events enter through the channel; a cancel or a move edits the pending map, and any other
 * event is merged into it. Each round waits for one event, then takes the release order mutex,
 * drains the channel and releases what is due. A released change goes to a blocking folder's queue
 * or to the page, and the tasks it superseded are finalised here.
 */
#include "src/cbfs_bridge/events/update_debounce.h"

#include "kit/codes.h"
#include "shell/log.h"
#include "src/cbfs_bridge/events/blocking.h"
#include "src/cbfs_bridge/events/create_debounce.h"
#include "src/cbfs_bridge/events/emitter.h"
#include "src/logging_plugin.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vbd::cbfs_bridge::events {
namespace {

constexpr const char* kTarget = "vaultbays_drive_lib::cbfs_bridge::events::update_debounce";

// The pending map and the move log belong to this thread alone, so they need no lock. The stop
// token is looked at once per round, which means a stop may be noticed only after the current wait
// ends.
void update_debouncer_thread(std::stop_token stop, Receiver<FileSystemEvent> receiver) {
    std::map<std::string, PendingEvent> pending;
    MoveLog moves;
    for (;;) {
        if (stop.stop_requested()) {
            VBD_DEBUG(kTarget, "Update debouncer stopped, exiting thread");
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        std::optional<FileSystemEvent> received;
        RecvStatus status;
        // Adding the deadline to a time this close to the clock's maximum would overflow, so the
        // wait then has no time limit.
        if (start > std::chrono::steady_clock::time_point::max() - kUpdateReceiveDeadline)
            status = receiver.recv(received);
        else
            status = receiver.recv_until(start + kUpdateReceiveDeadline, received);

        if (status == RecvStatus::Disconnected) {
            VBD_DEBUG(kTarget, "Update debouncer channel disconnected, exiting thread");
            return;
        }
        auto take = [&](FileSystemEvent event) {
            if (std::holds_alternative<kind::CancelTask>(event.kind)) {
                // The kit withdrew this task: only it leaves; a change it
                // superseded takes its place.
                cancel_pending(pending, event.taskid);
            } else if (auto* moved = std::get_if<kind::MoveItem>(&event.kind)) {
                // Renamed or moved while waiting: the change is reported at the new path.
                move_pending(pending, event.path, moved->new_path, event.taskid);
                // Logged as well as applied: a change sent before the move may be received after
                // it, when the pending map no longer shows that the path was left.
                moves.record(event.taskid, event.path, moved->new_path, std::chrono::steady_clock::now());
            } else {
                // Raised before a move it reaches us after: it follows that move too.
                event.path = moves.follow(std::move(event.path), event.taskid);
                merge_pending(pending, std::move(event), std::chrono::steady_clock::now());
            }
        };
        // Done before the mutex is taken, so the wait for an event does not hold up others that
        // need the same mutex. A timeout simply goes on to the release step.
        if (status == RecvStatus::Received) take(std::move(*received));

        // What a rename sent before it was reported is taken in before anything
        // is released, so nothing goes out under the path it left.
        std::lock_guard order(release_order_mutex());
        for (;;) {
            std::optional<FileSystemEvent> more;
            const auto next = receiver.try_recv(more);
            if (next != RecvStatus::Received) break;
            take(std::move(*more));
        }
        // Read after the draining, so a change that was just merged is judged by its new release
        // time.
        const auto now = std::chrono::steady_clock::now();
        // Paths are collected first, because extracting an entry while walking the map would
        // invalidate the iterator in use.
        std::vector<std::string> due;
        for (const auto& [path, entry] : pending)
            if (entry.release_at <= now) due.push_back(path);
        for (const auto& path : due) {
            // The entry leaves the map before it is sent, so a later change at the same path
            // starts a fresh one.
            auto node = pending.extract(path);
            PendingEvent& entry = node.mapped();
            VBD_DEBUG(kTarget, "Update debouncer releasing event for path: {} (collected {} events, using task_id: {})",
                      logging_plugin::redact_path(path), entry.collected, entry.event.taskid);
            // Copied now, because the event is moved into the emitter and the failure branch still
            // needs the id.
            const auto task_id = entry.event.taskid;
            // Below a folder still being created it waits for that folder, in order.
            auto held = hold_if_parent_blocking(entry.event);
            if (!held.ok()) {
                VBD_ERROR(kTarget, "Failed to check blocking status for debounced event | path={} | error='{}'",
                          logging_plugin::redact_path(path), bridge_error_text(held.error()));
                // Nothing was sent or held, so the task and those it superseded end with the
                // error.
                finalize_debounced_task(task_id, kit::codes::OperationError);
                for (const auto& other : entry.superseded) finalize_debounced_task(other.taskid, kit::codes::OperationError);
                continue;
            }
            if (*held) {
                // The held event's own task stays open, as its change is still to be reported. The
                // superseded tasks have no report of their own to wait for and end with 0.
                for (const auto& other : entry.superseded) finalize_debounced_task(other.taskid, 0);
                continue;
            }
            if (auto sent = emit_fs_event(std::move(entry.event)); !sent.ok()) {
                VBD_ERROR(kTarget, "Failed to emit debounced update file event: {}", bridge_error_text(sent.error()));
                finalize_debounced_task(task_id, kit::codes::OperationError);
            }
            for (const auto& other : entry.superseded) finalize_debounced_task(other.taskid, 0);
        }
    }
}

}  // namespace

UpdateSender spawn_update_debouncer(WorkerThread& worker) {
    // The receiver moves into the thread and the sender goes to the caller. Once the last sender
    // is gone, the receive reports Disconnected and the thread ends.
    auto [sender, receiver] = make_channel<FileSystemEvent>();
    try {
        worker = WorkerThread(update_debouncer_thread, std::move(receiver));
    } catch (const std::system_error&) {
        throw std::runtime_error("failed to spawn thread");
    }
    return sender;
}

}  // namespace vbd::cbfs_bridge::events

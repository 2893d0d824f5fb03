/*
 * Holds back create events in a map keyed by path until the path has been quiet for the release
 * delay, then hands one event per path on for emission. Callers merge, touch, move, cancel or
 * withdraw entries under the map's lock, while a worker thread takes out what is due on each tick
 * and checks, emits or ends it after letting go of that lock. Task ids decide which of several
 * events for a path is kept; the others stay with it as superseded tasks so that they can be ended
 * too. Withdrawn entries sit in the same map under "#" plus a task id and are ended without being
 * emitted. The worker takes the release order mutex before the map's lock and keeps it until the
 * whole batch is dealt with.
 */
#include "src/cbfs_bridge/events/create_debounce.h"

#include "shell/log.h"
#include "src/cbfs_bridge/events/blocking.h"
#include "kit/codes.h"
#include "src/cbfs_bridge/events/cbfs_callbacks.h"
#include "src/cbfs_bridge/registries.h"
#include "src/config/mod.h"
#include "src/lib.h"
#include "src/cbfs_bridge/events/emitter.h"
#include "src/cbfs_bridge/operations/setup.h"
#include "src/logging_plugin.h"
#include "src/sentry_utils.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vbd::cbfs_bridge::events {
namespace {

constexpr const char* kTarget = "vaultbays_drive_lib::cbfs_bridge::events::create_debounce";

// The item under the synchronisation root; the kit answers our own process
// from its local state, so this raises no event.
bool exists_locally(const std::string& path) {
    // symlink_status reports a missing item as not_found, but other failures, such as denied
    // access, as a different type. Those count as existing, so an unreadable item is still
    // reported rather than dropped.
    std::error_code error;
    // relative_path strips the leading separator, so "/Room/a" becomes "Room/a". Appending a
    // rooted path would discard the folders of the synchronisation root instead of going below
    // them.
    const auto local = config::default_sync_root_path() / std::filesystem::path(path).relative_path();
    return std::filesystem::symlink_status(local, error).type() != std::filesystem::file_type::not_found;
}


void create_debouncer_thread(std::stop_token stop, std::weak_ptr<CreateDebouncerMap> weak) {
    for (;;) {
        if (sleep_unless_stopped(stop, kCreateTick)) {
            VBD_DEBUG(kTarget, "Debouncer stopped, exiting thread");
            return;
        }
        // The map is owned only for the length of one pass. Holding a strong pointer across the
        // sleep would keep it alive, and the thread would never notice that its owners had let go.
        auto debouncer = weak.lock();
        if (!debouncer) {
            VBD_DEBUG(kTarget, "Debouncer dropped, exiting thread");
            return;
        }

        // Taken before the entries leave the map and held until the batch is done. Otherwise a
        // rename could run between the two, find nothing in the map to carry along, and the event
        // would go out under the old path.
        std::lock_guard order(release_order_mutex());
        std::vector<PendingEvent> due;
        {
            auto guard = debouncer->lock_ignoring_poison();
            const auto now = std::chrono::steady_clock::now();
            for (auto it = guard->begin(); it != guard->end();) {
                if (it->second.release_at <= now) {
                    // Moving the entry out leaves only a husk for erase, whose return value is the
                    // one valid way to go on iterating.
                    due.push_back(std::move(it->second));
                    it = guard->erase(it);
                } else {
                    ++it;
                }
            }
        }

        // Blocking check and emission run without the map's lock so that a slow
        // emit never holds up the kit's callbacks.
        for (auto& pending : due) {
            // Path and task id are copied because the event itself is moved into the emitter
            // below, while the failure branch still needs them.
            const std::string path = pending.event.path;
            const std::string redacted = logging_plugin::redact_path(path);
            VBD_DEBUG(kTarget, "Debouncer releasing event for path: {} (collected {} events, using task_id: {})",
                      redacted, pending.collected, pending.event.taskid);
            const auto task_id = pending.event.taskid;
            auto end_all = [&](std::int32_t code) {
                for (const auto& other : pending.superseded) finalize_debounced_task(other.taskid, code);
                finalize_debounced_task(task_id, code);
            };
            if (pending.withdrawn) {
                VBD_DEBUG(kTarget, "Debouncer ending task {} of {} unreported: it was withdrawn before it was reported",
                          task_id, redacted);
                end_all(kit::codes::OperationError);
                continue;
            }
            if (is_excel_temp_name(path) && !exists_locally(path)) {
                VBD_DEBUG(kTarget, "Debouncer dropping spreadsheet save step {} (task_id: {}): it no longer exists",
                          redacted, task_id);
                end_all(kit::codes::OperationError);
                continue;
            }
            // This runs before any superseded task is ended, so a failed check can still end the
            // whole group with OperationError. A true answer means the event now waits for its
            // folder: its task stays open and nothing is emitted here.
            auto held = hold_if_parent_blocking(pending.event);
            if (!held.ok()) {
                VBD_ERROR(kTarget, "Failed to check blocking status for debounced event | path={} | error='{}'",
                          redacted, bridge_error_text(held.error()));
                end_all(kit::codes::OperationError);
                continue;
            }
            // The kept task carries the work of the ones it superseded.
            for (const auto& other : pending.superseded) finalize_debounced_task(other.taskid, 0);
            if (held.value()) {
                VBD_DEBUG(kTarget, "Debounced event blocked by parent | path={} | task_id={}", redacted, task_id);
                continue;
            }
            // Success leaves the kept task open. On failure only that task is ended with an error,
            // since the superseded ones were already ended with 0 above.
            if (auto sent = emit_fs_event(std::move(pending.event)); !sent.ok()) {
                VBD_ERROR(kTarget, "Failed to emit debounced create file event: {}", bridge_error_text(sent.error()));
                finalize_debounced_task(task_id, kit::codes::OperationError);
            }
        }
    }
}

}  // namespace

// The function-local static gives both debouncers and renames the same mutex, created
// thread-safely on first use.
std::mutex& release_order_mutex() {
    static std::mutex mutex;
    return mutex;
}

// With task 12 stored, an arriving task 15 takes its place and 12 joins the superseded list,
// answering true. An arriving task 10 goes straight to that list and 12 stays, answering false.
// Either way the release delay starts again from `now`. The caller must hold the lock of the map
// it passes in.
bool merge_pending(std::map<std::string, PendingEvent>& pending, FileSystemEvent event,
                   std::chrono::steady_clock::time_point now, FileSystemEvent* replaced, bool holds_path) {
    auto found = pending.find(event.path);
    if (found == pending.end()) {
        // The key is a copy of its own because the event, path included, is moved into the entry
        // in the next statement.
        std::string key = event.path;
        pending.emplace(std::move(key), PendingEvent{std::move(event), now + kReleaseDelay, 1, {}, false});
        return false;
    }
    PendingEvent& stored = found->second;
    stored.collected += 1;
    stored.release_at = now + kReleaseDelay;
    // A repeat of the stored task has already extended the delay and raised the count. Going
    // further would list the task as superseded by itself.
    if (event.taskid == stored.event.taskid) return false;
    // Keeps a task id from being listed twice, which would finalize the same task twice on
    // release.
    auto known = [&](std::int64_t id) {
        return std::any_of(stored.superseded.begin(), stored.superseded.end(),
                           [&](const FileSystemEvent& e) { return e.taskid == id; });
    };
    if (holds_path || event.taskid > stored.event.taskid) {
        // Must come before the next line, which may move the stored event away.
        if (replaced) *replaced = stored.event;
        if (!known(stored.event.taskid)) stored.superseded.push_back(std::move(stored.event));
        stored.event = std::move(event);
        return true;
    }
    if (!known(event.taskid)) stored.superseded.push_back(std::move(event));
    return false;
}

// Looks through all entries, in both the superseded lists and the kept events. If kept task 12 is
// cancelled with 8 and 10 superseded, 10 is promoted and 8 stays behind it; with nothing
// superseded the entry goes.
bool cancel_pending(std::map<std::string, PendingEvent>& pending, std::int64_t task_id) {
    bool found = false;
    for (auto it = pending.begin(); it != pending.end();) {
        auto& others = it->second.superseded;
        const auto before = others.size();
        others.erase(std::remove_if(others.begin(), others.end(),
                                    [&](const FileSystemEvent& e) { return e.taskid == task_id; }),
                     others.end());
        found = found || others.size() != before;
        if (it->second.event.taskid != task_id) {
            ++it;
            continue;
        }
        found = true;
        if (others.empty()) {
            it = pending.erase(it);
            continue;
        }
        // The newest one left, in the kit's order, is the creation at the path now.
        auto newest = std::max_element(others.begin(), others.end(), [](const FileSystemEvent& a, const FileSystemEvent& b) {
            return a.taskid < b.taskid;
        });
        // Only the event is exchanged, so the entry keeps its release time, count and withdrawn
        // mark. The move has to precede the erase, which invalidates `newest`.
        it->second.event = std::move(*newest);
        others.erase(newest);
        ++it;
    }
    return found;
}

std::size_t withdraw_pending(std::map<std::string, PendingEvent>& pending, const std::string& path,
                             std::chrono::steady_clock::time_point now) {
    // Keys are gathered first because the second loop re-keys nodes, which would disturb an
    // iteration still under way.
    std::vector<std::string> keys;
    for (const auto& [key, entry] : pending)
        if (!entry.withdrawn && (key == path || is_ancestor_path(path, key))) keys.push_back(key);
    for (const auto& key : keys) {
        auto node = pending.extract(key);
        node.mapped().withdrawn = true;
        node.mapped().release_at = now;
        // An entry at "/Room/a" with task 7 is stored under "#7" from here on. That frees the
        // path, so a new creation there starts a separate entry instead of merging into the
        // withdrawn one.
        node.key() = "#" + std::to_string(node.mapped().event.taskid);
        pending.insert(std::move(node));
    }
    return keys.size();
}

CreateDebouncer spawn_create_debouncer(WorkerThread& worker) {
    auto debouncer = std::make_shared<CreateDebouncerMap>();
    // The thread receives a weak pointer, so the returned pointer and its copies decide how long
    // the map lives.
    std::weak_ptr<CreateDebouncerMap> weak = debouncer;
    try {
        worker = WorkerThread(create_debouncer_thread, std::move(weak));
    } catch (const std::system_error&) {
        throw std::runtime_error("failed to spawn thread");
    }
    return debouncer;
}

void submit_create_event(const CreateDebouncer& debouncer, FileSystemEvent event) {
    if (!debouncer) return;
    FileSystemEvent replaced;
    bool swapped;
    {
        auto guard = debouncer->lock_ignoring_poison();
        swapped = merge_pending(*guard, std::move(event), std::chrono::steady_clock::now(), &replaced);
    }
    // The replaced event is never emitted, so its transfer report ends here.
    if (swapped) sentry_utils::finish_transfer_transaction(std::to_string(replaced.taskid));
}

// The transfer report ends first, whatever happens to the kit call. The task leaves the registry
// when the kit accepts the code or no longer knows the task; after any other failure it stays
// registered and the error is only logged.
void finalize_debounced_task(std::int64_t task_id, std::int32_t code) {
    sentry_utils::finish_transfer_transaction(std::to_string(task_id));
    auto fail = [&](const std::string& why) {
        VBD_ERROR(kTarget, "Failed to finalize task {} with code {}: {}", task_id, code, why);
    };
    auto data = event_app_data();
    if (!data || !data->sync_manager) return fail(kNoHandleText);
    auto guard = data->sync_manager->lock();
    if (!guard.ok()) return fail(guard.error());
    auto cbfs = (*guard)->get_cbfs_instance();
    if (!cbfs.ok()) return fail(bridge_error_text(cbfs.error()));
    if (auto done = (*cbfs)->FinalizeTask(task_id, code); !done.ok()) {
        // The kit ended it meanwhile (its item went, a cancel_task is on its way): nothing is owed.
        if (done.error().code == kit::codes::InvalidOpId) {
            VBD_DEBUG(kTarget, "Task {} was already ended by the kit; not finalizing it", task_id);
            PendingTaskRegistry::instance().remove(task_id);
            return;
        }
        return fail(bridge_error_text(operations::kit_error(done.error())));
    }
    PendingTaskRegistry::instance().remove(task_id);
}

void end_unreported(const CreateDebouncer& debouncer, std::vector<FileSystemEvent> events) {
    if (!debouncer || events.empty()) return;
    auto guard = debouncer->lock_ignoring_poison();
    const auto now = std::chrono::steady_clock::now();
    for (auto& event : events) {
        // Kept apart from the paths: no creation can merge with it.
        std::string key = "#" + std::to_string(event.taskid);
        // The entry is due at once and marked withdrawn, so the worker ends it on its next pass
        // without any path check.
        PendingEvent entry{std::move(event), now, 1, {}, true};
        // A task handed over twice replaces its own entry and is therefore ended once.
        guard->insert_or_assign(std::move(key), std::move(entry));
    }
}

std::optional<std::string> moved_path(const std::string& path, const std::string& from, const std::string& to) {
    if (path == from) return to;
    if (!is_ancestor_path(from, path)) return std::nullopt;
    // Trailing separators of `from` are left out of the cut so that the remainder keeps its
    // leading one. With from "/Room/Old/", the cut drops from 10 to 9, and "/Room/Old/a.txt" moved
    // to "/Room/New" gives "/Room/New/a.txt".
    std::size_t cut = from.size();
    while (cut > 0 && (from[cut - 1] == '/' || from[cut - 1] == '\\')) --cut;
    return to + path.substr(cut);
}

std::size_t move_pending(std::map<std::string, PendingEvent>& pending, const std::string& old_path,
                         const std::string& new_path, std::int64_t move_task) {
    std::vector<std::pair<std::string, std::string>> moves;
    for (const auto& [key, entry] : pending) {
        // Withdrawn entries no longer stand for a path. Events raised at or after the move already
        // name their own place and must not be shifted again.
        if (entry.withdrawn || entry.event.taskid >= move_task) continue;
        if (auto moved = moved_path(key, old_path, new_path)) moves.emplace_back(key, *moved);
    }
    for (auto& [from, to] : moves) {
        auto node = pending.extract(from);
        node.mapped().event.path = to;
        // The superseded events must follow too, since one of them can be promoted later and would
        // then be emitted with its own path.
        for (auto& other : node.mapped().superseded) other.path = to;
        node.key() = to;
        // When the target key is taken, insert hands the node back instead of dropping it, which
        // the merge below depends on.
        auto placed = pending.insert(std::move(node));
        if (placed.inserted) continue;
        // Renamed over a path that has its own pending event: the renamed one
        // holds the path now, and no task is lost.
        PendingEvent& moved = placed.node.mapped();
        // Taken out first because merge_pending carries over just the single event. If task 5 is
        // renamed onto a path where task 7 waits, 5 becomes the kept event despite its lower id,
        // and 7 plus the older tasks of 5 end up superseded.
        auto superseded = std::move(moved.superseded);
        merge_pending(pending, std::move(moved.event), std::chrono::steady_clock::now(), nullptr, true);
        auto& others = placed.position->second.superseded;
        for (auto& other : superseded) others.push_back(std::move(other));
    }
    return moves.size();
}

std::size_t move_pending_creates(const CreateDebouncer& debouncer, const std::string& old_path,
                                 const std::string& new_path, std::int64_t move_task) {
    if (!debouncer) return 0;
    auto guard = debouncer->lock_ignoring_poison();
    return move_pending(*guard, old_path, new_path, move_task);
}

void MoveLog::record(std::int64_t task_id, std::string from, std::string to,
                     std::chrono::steady_clock::time_point now) {
    expire(now);
    // The oldest record gives way at the cap, so the log stays bounded even when many moves arrive
    // within the keep time.
    if (entries_.size() >= kMost) entries_.erase(entries_.begin());
    entries_.push_back(Entry{task_id, std::move(from), std::move(to), now});
}

// Each move works on the result of the one before. With task 10 moving "/A" to "/B" and task 20
// moving "/B" to "/C", "/A/x" from task 5 becomes "/C/x", while "/A/x" from task 15 stays where it
// is.
std::string MoveLog::follow(std::string path, std::int64_t task_id) const {
    std::vector<const Entry*> later;
    for (const auto& entry : entries_)
        if (entry.task_id > task_id) later.push_back(&entry);
    // A move and its refusal share a task id and keep the order they were recorded in.
    std::stable_sort(later.begin(), later.end(),
                     [](const Entry* a, const Entry* b) { return a->task_id < b->task_id; });
    for (const auto* entry : later)
        if (auto moved = moved_path(path, entry->from, entry->to)) path = std::move(*moved);
    return path;
}

void MoveLog::expire(std::chrono::steady_clock::time_point now) {
    std::erase_if(entries_, [&](const Entry& entry) { return entry.at + kKeep <= now; });
}

// Without a debouncer there is nothing to withdraw and the answer is 0. The entries are ended
// later by the worker thread, not in this call.
std::size_t withdraw_pending_creates(const CreateDebouncer& debouncer, const std::string& path) {
    if (!debouncer) return 0;
    auto guard = debouncer->lock_ignoring_poison();
    return withdraw_pending(*guard, path, std::chrono::steady_clock::now());
}

bool purge_pending_create(const CreateDebouncer& debouncer, std::int64_t task_id) {
    if (!debouncer) return false;
    auto guard = debouncer->lock_ignoring_poison();
    return cancel_pending(*guard, task_id);
}

bool touch_pending_create(const CreateDebouncer& debouncer, const std::string& path,
                          std::optional<FileMetaData> latest) {
    if (!debouncer) return false;
    auto guard = debouncer->lock_ignoring_poison();
    // An exact key lookup, so withdrawn entries, which sit under "#" keys, are not found and
    // cannot be delayed.
    auto found = guard->find(path);
    if (found == guard->end()) return false;
    // The delay restarts even without `latest`, or when the event is not a file creation; just the
    // metadata update is skipped then.
    found->second.release_at = std::chrono::steady_clock::now() + kReleaseDelay;
    if (auto* created = std::get_if<kind::CreateFile>(&found->second.event.kind); created && latest)
        created->file_meta_data = *latest;
    return true;
}

}  // namespace vbd::cbfs_bridge::events

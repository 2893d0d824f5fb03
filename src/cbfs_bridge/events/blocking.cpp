/*
 * Keeps events on items below a folder whose creation is still under way from being reported
 * before that folder is done. Marks (task id to folder path) and held events (task id to event)
 * sit in one shared state behind the manager's lock. A folder is marked first and later events
 * below it are held. When its task ends, one road takes the mark out and hands the freed events
 * on, while the failure road ends their tasks with an error. Moves rewrite the stored paths
 * meanwhile, and the `rescan` flag tells the next release to look at every held event.
 */
#include "src/cbfs_bridge/events/blocking.h"

#include "kit/codes.h"
#include "shell/log.h"
#include "src/cbfs_bridge/events/cbfs_callbacks.h"
#include "src/cbfs_bridge/events/create_debounce.h"
#include "src/cbfs_bridge/events/emitter.h"
#include "src/cbfs_bridge/operations/setup.h"
#include "src/cbfs_bridge/registries.h"
#include "src/lib.h"
#include "src/logging_plugin.h"
#include "src/sentry_utils.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace vbd::cbfs_bridge::events {
namespace {

constexpr const char* kTarget = "vaultbays_drive_lib::cbfs_bridge::events::blocking";

BridgeError poisoned(const std::string& why) {
    return BridgeError::event(fmt::format("BlockingManager lock poisoned: {}", why));
}

// Answers a shared pointer, so the manager outlives the caller's work even if the app data lets go
// of it meanwhile. Without an event handle, app data or manager it fails with the same no-handle
// error.
BridgeResult<std::shared_ptr<BlockingManager>> manager() {
    if (event_handle() == nullptr) return shell::Err(no_handle_error());
    auto app_data = event_app_data();
    if (!app_data || !app_data->blocking_manager) return shell::Err(no_handle_error());
    return app_data->blocking_manager;
}

// Where the event puts its item: a move's destination, else its path.
const std::string& placed_path(const FileSystemEvent& event) {
    // The answer refers into the event, so it must not be used after the event is moved or erased.
    if (const auto* move = std::get_if<kind::MoveItem>(&event.kind)) return move->new_path;
    return event.path;
}

// A path as the kit writes them: "/" or "/a/b", no empty or "." part, no backslash.
bool canonical(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    // The root has to pass before the next test, which refuses a trailing slash: "/" is accepted,
    // "/a/" is not.
    if (path.size() == 1) return true;
    if (path.back() == '/') return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '\\') return false;
        // Refuses "/a//b", "/a/./b" and a closing "/a/.", but accepts "/a/.b", where the dot
        // merely starts a name.
        if (path[i] == '/' && i + 1 < path.size() &&
            (path[i + 1] == '/' || (path[i + 1] == '.' && (i + 2 == path.size() || path[i + 2] == '/'))))
            return false;
    }
    return true;
}

// is_ancestor_path without splitting both paths for the kit's own: every held event is
// compared with every mark, thousands of each in a large copy.
bool lies_below(std::string_view folder, std::string_view path) {
    // Any other spelling takes the slower road, as comparing raw characters would miss equal paths
    // written differently.
    if (!canonical(folder) || !canonical(path)) return is_ancestor_path(folder, path);
    if (folder.size() == 1) return path.size() > 1;
    // The slash after the prefix is what separates a child from a namesake: for "/a", "/a/b" lies
    // below and "/ab" does not. A path is never below itself, so a folder's own mark does not hold
    // that folder's creation.
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// The event touches something below `folder`: its item, or a move's source or destination.
bool below(const std::string& folder, const FileSystemEvent& event) {
    return lies_below(folder, event.path) || lies_below(folder, placed_path(event));
}

// The caller must hold the manager's lock, since this walks the live marks. Marks can nest: with
// "/a" and "/a/b" both marked, an event at "/a/b/f" stays held until both are gone.
bool below_any_mark(const BlockingState& state, const FileSystemEvent& event) {
    for (const auto& [task, folder] : state.marks)
        if (below(folder, event)) return true;
    return false;
}

// Kinds whose task stays open until it is finalised; the others were answered at once.
bool holds_open_task(const FileSystemEvent& event) {
    return std::holds_alternative<kind::CreateFile>(event.kind) ||
           std::holds_alternative<kind::CreateFolder>(event.kind) ||
           std::holds_alternative<kind::UpdateFile>(event.kind);
}

// Takes the task's mark out; none when it had no mark.
BridgeResult<std::optional<std::string>> take_mark(BlockingManager& blocking, std::int64_t task_id) {
    // The lock ends with this function. Whoever takes a mark and then the held events does so in
    // two steps, and other threads may change the state in between.
    auto guard = blocking.lock();
    if (!guard.ok()) return shell::Err(poisoned(guard.error()));
    auto& marks = (*guard)->marks;
    auto it = marks.find(task_id);
    if (it == marks.end()) return std::optional<std::string>{};
    std::optional<std::string> path = std::move(it->second);
    marks.erase(it);
    return path;
}

// Takes out every held event whose path matches `below`.
template <class Pred>
BridgeResult<std::vector<FileSystemEvent>> take_held(BlockingManager& blocking, Pred matches) {
    auto guard = blocking.lock();
    if (!guard.ok()) return shell::Err(poisoned(guard.error()));
    auto& held = (*guard)->held_events;
    std::vector<FileSystemEvent> taken;
    for (auto it = held.begin(); it != held.end();) {
        if (matches(it->second)) {
            // The event is moved out before its entry is erased, and the iterator goes on from
            // what `erase` answers. The events come out in the map's order.
            taken.push_back(std::move(it->second));
            it = held.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

}  // namespace

void report_done_locally(const std::vector<FileSystemEvent>& events) {
    for (const FileSystemEvent& event : events) {
        // A failed report is logged and the loop goes on, so one event cannot keep the later ones
        // from being told.
        if (auto sent = reemit_blocked_event(event); !sent.ok())
            VBD_ERROR(kTarget, "[UNBLOCK] Failed to re-emit | task={} | type='{}' | path={} | error='{}'", event.taskid,
                      event.type(), logging_plugin::redact_path(event.path), bridge_error_text(sent.error()));
    }
}

std::shared_ptr<BlockingManager> new_blocking_manager() { return std::make_shared<BlockingManager>(); }

BridgeStatus mark_blocking(const FileSystemEvent& event) {
    auto blocking = manager();
    if (!blocking.ok()) return shell::Err(blocking.error());
    if (!event.is_blocking_kind()) {
        std::string text = fmt::format(
            "Invalid blocking event type: only blocking events can be marked as blocking | found_type='{}' | "
            "task_id={}",
            event.type(), event.taskid);
        VBD_ERROR(kTarget, "[BLOCKING] {}", text);
        return shell::Err(BridgeError::event(std::move(text)));
    }
    std::size_t total;
    {
        auto guard = (*blocking)->lock();
        if (!guard.ok()) return shell::Err(poisoned(guard.error()));
        auto& marks = (*guard)->marks;
        total = marks.size() + 1;
        // A second mark for the same task replaces the first path, so a task has one marked folder
        // at most.
        marks[event.taskid] = event.path;
    }
    VBD_INFO(kTarget, "[BLOCKING] Task {} registered as blocking operation | path={} | total_blocking_tasks={}",
             event.taskid, logging_plugin::redact_path(event.path), total);
    return shell::Unit{};
}

BridgeResult<bool> hold_if_parent_blocking(const FileSystemEvent& event) {
    auto blocking = manager();
    if (!blocking.ok()) return shell::Err(blocking.error());
    std::size_t total;
    {
        // The look at the marks and the insertion share one lock. Were it released between them,
        // the folder's mark could be taken and its events released in the gap, and this event
        // would then be held with nothing left to free it.
        auto guard = (*blocking)->lock();
        if (!guard.ok()) return shell::Err(poisoned(guard.error()));
        if (!below_any_mark(**guard, event)) return false;
        auto& held = (*guard)->held_events;
        total = held.size() + 1;
        // A copy is stored under the task id; a later event of the same task replaces the one held
        // before.
        held.insert_or_assign(event.taskid, event);
    }
    VBD_WARN(kTarget,
             "[BLOCKED] Task {} waiting for parent to complete | event_type='{}' | path={} | total_blocked_events={}",
             event.taskid, event.type(), logging_plugin::redact_path(event.path), total);
    return true;
}

// Forgets a task without reporting or finalizing anything: its mark goes, and so does its own held
// event. Events that waited below its folder stay held until the next `take_unblocked`, which the
// flag makes look at them all.
BridgeStatus clear_blocking_mark(std::int64_t task_id) {
    auto blocking = manager();
    if (!blocking.ok()) return shell::Err(blocking.error());
    auto guard = (*blocking)->lock();
    if (!guard.ok()) return shell::Err(poisoned(guard.error()));
    // What it held may be free now, though no unblocking names this folder.
    if ((*guard)->marks.erase(task_id) > 0) (*guard)->rescan = true;
    (*guard)->held_events.erase(task_id);
    return shell::Unit{};
}

BridgeResult<bool> extend_held_create(const std::string& path, const FileMetaData& latest) {
    auto blocking = manager();
    if (!blocking.ok()) return shell::Err(blocking.error());
    auto guard = (*blocking)->lock();
    if (!guard.ok()) return shell::Err(poisoned(guard.error()));
    for (auto& [task, event] : (*guard)->held_events) {
        auto* created = std::get_if<kind::CreateFile>(&event.kind);
        if (created && event.path == path) {
            // The held creation keeps its task and its place and just gets the newer metadata, so
            // it is reported with that once freed. False tells the caller that no creation of
            // exactly this path is held.
            created->file_meta_data = latest;
            return true;
        }
    }
    return false;
}

// Follows a rename or move of an item through marks and held events, under one lock so that no
// release sees half of them changed. Answers true when a held event's own item is at `old_path`,
// not merely something below it.
BridgeResult<bool> move_blocking_paths(const std::string& old_path, const std::string& new_path) {
    auto blocking = manager();
    if (!blocking.ok()) return shell::Err(blocking.error());
    auto guard = (*blocking)->lock();
    if (!guard.ok()) return shell::Err(poisoned(guard.error()));
    (*guard)->rescan = true;  // marks and held events change places
    for (auto& [task, folder] : (*guard)->marks)
        if (auto moved = moved_path(folder, old_path, new_path)) folder = *moved;
    bool held_itself = false;
    for (auto& [task, event] : (*guard)->held_events) {
        if (auto* move = std::get_if<kind::MoveItem>(&event.kind)) {
            // A held move's item is at its destination; its source only follows its folders.
            if (auto moved = moved_path(move->new_path, old_path, new_path)) {
                // Compared before the next line overwrites the destination. Example: with "/a/x"
                // to "/b/x" held, moving "/b/x" to "/c/x" answers true and leaves a held move from
                // "/a/x" to "/c/x"; moving "/b" to "/c" gives the same destination but does not
                // count as the item itself.
                held_itself = held_itself || move->new_path == old_path;
                move->new_path = *moved;
            }
            if (is_ancestor_path(old_path, event.path))
                if (auto moved = moved_path(event.path, old_path, new_path)) event.path = *moved;
            continue;
        }
        // What is at a deleted item's path now is another item.
        if (std::holds_alternative<kind::DeleteItem>(event.kind) && event.path == old_path) continue;
        auto moved = moved_path(event.path, old_path, new_path);
        if (!moved) continue;
        held_itself = held_itself || event.path == old_path;
        event.path = *moved;
        if (auto* folder = std::get_if<kind::CreateFolder>(&event.kind)) {
            // A folder creation carries its parent and name beside its path, so both are derived
            // again from the new path. If no name can be read from it, the old one stays.
            folder->parent = parent_path_text(*moved);
            if (auto name = final_name_of_path(*moved); name.ok()) folder->name = *name;
        }
    }
    return held_itself;
}

// Takes out the held events that no mark covers any more. The mark of `freed` must be gone before
// the call, or it would still hold everything below it. Without a `freed` folder every held event
// is looked at.
BridgeResult<std::vector<FileSystemEvent>> take_unblocked(const std::optional<std::string>& freed) {
    auto blocking = manager();
    if (!blocking.ok()) return shell::Err(blocking.error());
    auto guard = (*blocking)->lock();
    if (!guard.ok()) return shell::Err(poisoned(guard.error()));
    auto& state = **guard;
    // Only what was below the folder whose mark went can be free now, unless marks went or
    // moved otherwise since the last look.
    const bool everything = !freed || state.rescan;
    // Cleared under the same lock as the walk below, so a change of marks after it sets the flag
    // again for the next call.
    state.rescan = false;
    std::vector<FileSystemEvent> released;
    // In the kit's order (the map's, by task id).
    for (auto it = state.held_events.begin(); it != state.held_events.end();) {
        // Example: "/a" is freed while "/a/b" is still marked. The creation of "/a/b" and the file
        // "/a/f" are released, but "/a/b/g" stays. Testing against the freed folder first spares
        // unrelated events the walk over all marks.
        if ((!everything && !below(*freed, it->second)) || below_any_mark(state, it->second)) {
            ++it;
            continue;
        }
        released.push_back(std::move(it->second));
        it = state.held_events.erase(it);
    }
    return released;
}

// Moves folder creations ahead of file changes but not across any other event, as a move or
// deletion may decide what is at a path. Files f and g with folders b and c, arriving as f, b, g,
// c, leave as b, c, f, g when no file is at or below either folder.
void folders_first(std::vector<FileSystemEvent>& events) {
    const auto is_file_change = [](const FileSystemEvent& e) {
        return std::holds_alternative<kind::CreateFile>(e.kind) || std::holds_alternative<kind::UpdateFile>(e.kind);
    };
    std::vector<FileSystemEvent> out;
    out.reserve(events.size());
    // Where the next folder creation may go: after every event that is not a file's change.
    std::size_t front = 0;
    for (FileSystemEvent& event : events) {
        if (std::holds_alternative<kind::CreateFolder>(event.kind)) {
            const std::string& folder = event.path;
            // Looks for a file change at or below this folder's path that came earlier. Overtaking
            // it would swap two events on the same place, so the folder then goes to the end and
            // becomes the new barrier.
            const bool after_own = std::any_of(out.begin() + static_cast<std::ptrdiff_t>(front), out.end(),
                                               [&](const FileSystemEvent& e) {
                                                   return e.path == folder || lies_below(folder, e.path);
                                               });
            if (after_own) {
                out.push_back(std::move(event));
                front = out.size();
            } else {
                out.insert(out.begin() + static_cast<std::ptrdiff_t>(front), std::move(event));
                ++front;
            }
        } else {
            // Read before the event is moved away. A file change leaves `front` alone, so later
            // folders can pass it; any other kind pushes `front` behind itself.
            const bool file = is_file_change(event);
            out.push_back(std::move(event));
            if (!file) front = out.size();
        }
    }
    events = std::move(out);
}

// Takes a task and all that waits below its folder out of the state in one locked step, and hands
// the waiting events to the caller. `held` tells whether the task's own event was still waiting.
// Nothing is finalized or reported here.
BridgeResult<CancelledBlocking> cancel_blocking(std::int64_t task_id) {
    auto blocking = manager();
    if (!blocking.ok()) return shell::Err(blocking.error());
    auto guard = (*blocking)->lock();
    if (!guard.ok()) return shell::Err(poisoned(guard.error()));
    CancelledBlocking out;
    auto& state = **guard;
    out.held = state.held_events.erase(task_id) > 0;
    auto mark = state.marks.find(task_id);
    if (mark == state.marks.end()) return out;
    // The path is taken over before the erase destroys the entry; the loop still needs it.
    const std::string folder = std::move(mark->second);
    state.marks.erase(mark);
    for (auto it = state.held_events.begin(); it != state.held_events.end();) {
        if (!below(folder, it->second)) {
            ++it;
            continue;
        }
        // A waiting subfolder has its own mark, which must go with it or it would keep holding
        // later events. This comes before the event's erase because it reads the key through the
        // iterator.
        state.marks.erase(it->first);
        out.descendants.push_back(std::move(it->second));
        it = state.held_events.erase(it);
    }
    return out;
}

// Ends the tasks waiting below a failed folder with the same error code; the folder's own task is
// not finalized here. Without a mark there is nothing to do and the call succeeds, so repeating it
// does no harm.
BridgeStatus fail_cascade(std::int64_t task_id, std::int32_t error_code) {
    auto blocking = manager();
    if (!blocking.ok()) return shell::Err(blocking.error());
    BlockingManager& marks = **blocking;

    auto folder = take_mark(marks, task_id);
    if (!folder.ok()) return shell::Err(folder.error());
    if (!*folder) return shell::Unit{};
    const std::string folder_path = std::move(**folder);

    auto all = take_held(marks, [&](const FileSystemEvent& event) { return below(folder_path, event); });
    if (!all.ok()) return shell::Err(all.error());
    if (all->empty()) return shell::Unit{};
    // Moves and deletions held below it were done on disk already: the page is told of them
    // (and puts back what it cannot carry) once the failed tasks are ended.
    std::vector<FileSystemEvent> done_locally;
    auto taken = std::vector<FileSystemEvent>{};
    // Example for a failed "/a": a held creation of "/a/f" goes to `taken` and is finalized with
    // the error, while a held move of "/a/x" to "/b/x" goes to `done_locally` and is reported.
    for (auto& event : *all) (holds_open_task(event) ? taken : done_locally).push_back(std::move(event));
    // A destructor does the reporting so that it happens on every return below, the failing ones
    // too. Being declared before the sync manager's guard, it is destroyed after it, so the
    // reports are sent with that lock released.
    struct ReportAfter {
        std::vector<FileSystemEvent>& events;
        ~ReportAfter() { report_done_locally(events); }
    } report_after{done_locally};
    if (taken.empty()) return shell::Unit{};

    auto app_data = event_app_data();
    if (!app_data || !app_data->sync_manager) return shell::Err(no_handle_error());
    // Lock order: the sync manager before the BlockingManager.
    auto sync = app_data->sync_manager->lock();
    if (!sync.ok())
        return shell::Err(BridgeError::operation(fmt::format("Failed to acquire sync manager lock: {}", sync.error())));
    auto cbfs = (*sync)->get_cbfs_instance();
    if (!cbfs.ok()) return shell::Err(cbfs.error());

    for (const FileSystemEvent& event : taken) {
        {
            // This inner scope gives the manager's lock back before the kit is called.
            auto guard = marks.lock();
            if (!guard.ok()) return shell::Err(poisoned(guard.error()));
            (*guard)->marks.erase(event.taskid);
        }
        // The registry forgets the task once the kit has accepted its end. A refusal is logged and
        // the remaining tasks still get their turn.
        if (auto done = (*cbfs)->FinalizeTask(event.taskid, error_code); done.ok()) {
            PendingTaskRegistry::instance().remove(event.taskid);
        } else {
            VBD_ERROR(kTarget, "[FAIL CASCADE] Failed to finalize descendant task {} | error='{}'", event.taskid,
                      bridge_error_text(operations::kit_error(done.error())));
        }
        sentry_utils::finish_transfer_transaction(std::to_string(event.taskid));
    }
    VBD_INFO(kTarget, "[FAIL CASCADE] Completed | parent_task={} | failed_descendants={} | error_code={}", task_id,
             taken.size(), error_code);
    return shell::Unit{};
}

// Ends the wait for a finished folder and reports what it held. The mark goes first, since the
// release skips whatever a mark still covers; a task without a mark is a success with nothing to
// do. Reporting happens outside the manager's lock.
BridgeStatus unblock_and_reemit(std::int64_t task_id) {
    auto blocking = manager();
    if (!blocking.ok()) return shell::Err(blocking.error());
    BlockingManager& marks = **blocking;

    auto folder = take_mark(marks, task_id);
    if (!folder.ok()) return shell::Err(folder.error());
    if (!*folder) return shell::Unit{};
    const std::string folder_path = std::move(**folder);

    // What no folder still being created holds any more: the folder's own children, and
    // whatever waited for it and for folders finished before it.
    auto taken = take_unblocked(folder_path);
    if (!taken.ok()) return shell::Err(taken.error());
    if (taken->empty()) return shell::Unit{};
    // The subfolders' creations go ahead of the files: what waits below them (most of a large
    // copy) waits for them, and the files have their folder already.
    folders_first(*taken);

    for (std::size_t i = 0; i < taken->size(); ++i) {
        const FileSystemEvent& event = (*taken)[i];
        if (auto sent = reemit_blocked_event(event); !sent.ok()) {
            VBD_ERROR(kTarget, "[UNBLOCK] Failed to re-emit | task={} | type='{}' | path={} | error='{}'",
                      event.taskid, event.type(), logging_plugin::redact_path(event.path), bridge_error_text(sent.error()));
            // Never reported, so never finalised by the page: they end here, undone.
            for (std::size_t j = i; j < taken->size(); ++j) {
                // Starts at the event that failed, as those before it were sent. Moves and
                // deletions are passed over because they have no open task to end.
                if (!holds_open_task((*taken)[j])) continue;
                // The guard lives for this one statement, so the lock is free again when the task
                // is finalized. A poisoned lock skips the erase but not the finalizing.
                if (auto guard = marks.lock(); guard.ok()) (*guard)->marks.erase((*taken)[j].taskid);
                finalize_debounced_task((*taken)[j].taskid, kit::codes::OperationError);
            }
            return sent;
        }
    }
    VBD_INFO(kTarget,
             "[UNBLOCK] Successfully unblocked and re-emitted {} child event(s) | parent_task={} | parent_path={}",
             taken->size(), task_id, logging_plugin::redact_path(folder_path));
    return shell::Unit{};
}

}  // namespace vbd::cbfs_bridge::events

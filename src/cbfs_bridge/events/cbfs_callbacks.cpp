#include "src/cbfs_bridge/events/cbfs_callbacks.h"

#include "src/cbfs_bridge/events/create_debounce.h"
#include "src/lib.h"

#include "shell/log.h"
#include "src/cbfs_bridge/events/blocking.h"
#include "src/cbfs_bridge/events/delete_debounce.h"
#include "src/cbfs_bridge/events/emitter.h"
#include "src/cbfs_bridge/registries.h"
#include "src/logging_plugin.h"
#include "src/sentry_utils.h"
#include "src/support/path.h"
#include "src/support/text.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

namespace vbd::cbfs_bridge::events {
namespace {

constexpr const char* kTarget = "vaultbays_drive_lib::cbfs_bridge::events::cbfs_callbacks";

using logging_plugin::redact_path;
using sentry_utils::finish_transfer_transaction;

std::string task_key(std::int64_t task_id) { return std::to_string(task_id); }

using support::path::Components;
using support::path::is_separator;
using support::path::split_path;

// The containing folder's parts, or none for the root (and the empty path).
std::optional<Components> parent_of(const Components& c) {
    if (c.names.empty()) return std::nullopt;
    Components parent = c;
    parent.names.pop_back();
    return parent;
}

std::optional<std::string_view> final_name(std::string_view path) {
    Components c = split_path(path);
    if (c.names.empty() || c.names.back() == "..") return std::nullopt;
    return c.names.back();
}

bool is_valid_text(std::string_view bytes) { return support::text::is_utf8(bytes); }

// A creation held below a folder still being created that a rename or move
// took out of every such folder: nothing holds it back now, so it is reported
// at its new place (after the rename or move itself, which the page applies first).
void report_unblocked(std::int64_t task_id) {
    auto released = take_unblocked();
    if (!released.ok()) {
        VBD_ERROR(kTarget, "Failed to release held creations after task {}: {}", task_id,
                  bridge_error_text(released.error()));
        return;
    }
    for (FileSystemEvent& held : *released) {
        VBD_DEBUG(kTarget, "task {}: the held creation of task {} left the folders being created, reporting it at {}",
                  task_id, held.taskid, redact_path(held.path));
        if (auto sent = reemit_blocked_event(held); !sent.ok()) {
            VBD_ERROR(kTarget, "Failed to report the released creation of task {}: {}", held.taskid,
                      bridge_error_text(sent.error()));
            clear_blocking_mark_logged(held.taskid);
            if (auto data = event_app_data()) end_unreported(data->create_debouncer, std::vector<FileSystemEvent>{held});
        }
    }
}

// Raised before whatever the page moves on disk from now on (see AppData::last_raised_change).
void note_raised(std::int64_t task_id) {
    auto data = event_app_data();
    if (!data) return;
    std::int64_t seen = data->last_raised_change.load();
    while (seen < task_id && !data->last_raised_change.compare_exchange_weak(seen, task_id)) {
    }
}

template <class Event>
void on_rename(Event& event, const char* what, ItemType type, bool filter_temporary) {
    note_raised(event.task_id);
    const std::string old_red = redact_path(event.old_path);
    const std::string new_red = redact_path(event.new_path);
    VBD_DEBUG(kTarget, "on_rename_{} (task={}): {} -> {}", what, event.task_id, old_red, new_red);
    auto data = event_app_data();
    if (filter_temporary && (is_temporary_file_name(event.old_path) || is_temporary_file_name(event.new_path))) {
        // A file given a scratch name before it was reported is never created.
        if (data && is_temporary_file_name(event.new_path)) withdraw_pending_creates(data->create_debouncer, event.old_path);
        return;
    }
    // A deletion still waiting at the new path keeps the deleted item there on the
    // server, which would refuse the move: it is reported first.
    if (data) flush_deletions_at(event.new_path);
    // Whichever way the rename ends, a held creation it took out of the folders being created is reported.
    struct ReportUnblocked {
        std::int64_t task;
        ~ReportUnblocked() { report_unblocked(task); }
    } report_after{event.task_id};
    // No debouncer releases under the old path between carrying and reporting.
    std::lock_guard order(release_order_mutex());
    // What waits to be reported follows the item and is reported at its new path.
    std::size_t carried = 0;
    bool held = false;
    auto carry = [&](const std::string& from, const std::string& to) {
        if (data) {
            carried = move_pending_creates(data->create_debouncer, from, to, event.task_id);
            (void)data->update_sender.send(new_move_item_event(event.task_id, from, to, type));
            (void)data->delete_sender.send(new_move_item_event(event.task_id, from, to, type));
        }
        if (auto moved = move_blocking_paths(from, to); moved.ok()) held = *moved;
    };
    carry(event.old_path, event.new_path);
    if (held || (type == ItemType::File && carried > 0)) {
        // The page never heard of the old path.
        VBD_DEBUG(kTarget, "on_rename_{} (task={}): not reported yet, carried to {}", what, event.task_id, new_red);
        return;
    }
    // Refused: the item stays where it was, and so does what waits for it.
    auto refuse = [&] {
        event.result_code = kit::codes::OperationError;
        carry(event.new_path, event.old_path);
    };
    if (!is_rename(event.old_path, event.new_path)) {
        // Into a folder still being created: reported once that folder is on the server,
        // at wherever the item is by then.
        auto move = new_move_item_event(event.task_id, event.old_path, event.new_path, type);
        if (auto waits = hold_if_parent_blocking(move); waits.ok() && *waits) {
            VBD_DEBUG(kTarget, "on_rename_{} (task={}): waits for the folder it went into", what, event.task_id);
            return;
        }
        // A move the server never hears of must not happen locally either.
        if (auto sent = emit_move_item(event.task_id, event.old_path, event.new_path, type); !sent.ok()) {
            VBD_ERROR(kTarget, "Failed to emit move_item event: {}", bridge_error_text(sent.error()));
            refuse();
        }
        return;
    }
    auto name = final_name_of_path(event.new_path);
    if (!name.ok()) {
        VBD_ERROR(kTarget, "Failed to extract new folder name: {} ({})", bridge_error_text(name.error()), new_red);
        refuse();
        return;
    }
    if (auto sent = emit_rename_item(event.task_id, event.old_path, *name); !sent.ok()) {
        VBD_ERROR(kTarget, "Failed to emit rename_item event: {}", bridge_error_text(sent.error()));
        refuse();
    }
}

template <class Event>
void on_delete(Event& event, const char* what, ItemType type) {
    note_raised(event.task_id);
    VBD_DEBUG(kTarget, "on_delete_{} (task={}): {}", what, event.task_id, redact_path(event.path));
    // Done locally only once its report is sure to reach a page, now or later.
    if (!can_keep_event()) {
        VBD_ERROR(kTarget, "Refusing delete_{} (task={}): too many events wait for a page", what, event.task_id);
        event.result_code = kit::codes::OperationError;
        return;
    }
    // A file created and deleted before its creation was reported never reaches the server.
    if (auto data = event_app_data()) withdraw_pending_creates(data->create_debouncer, event.path);
    auto delete_event = new_simple_event(event.task_id, event.path, kind::DeleteItem{type});
    if (auto queued = queue_delete_event(std::move(delete_event)); !queued.ok()) {
        VBD_ERROR(kTarget, "Failed to send delete_{} event to debouncer: {}", what,
                  bridge_error_text(queued.error()));
        event.result_code = kit::codes::OperationError;
    }
}

}  // namespace

// ---- name and path rules ----------------------------------------------------

BridgeResult<std::string> final_name_of_path(std::string_view path) {
    auto name = final_name(path);
    if (!name || name->empty() || !is_valid_text(*name))
        return shell::Err(BridgeError::operation("Failed to extract folder/file name from path"));
    return std::string(*name);
}

bool is_temporary_file_name(std::string_view path) {
    auto name = final_name(path);
    if (!name || !is_valid_text(*name)) return false;
    const std::string lower = support::text::ascii_lower(*name);
    return lower.starts_with("~$") || lower.ends_with(".tmp") || lower.ends_with(".temp") ||
           lower.ends_with(".bak") || lower.ends_with("~") || lower.ends_with("___jb_tmp___") ||
           lower.ends_with("___jb_old___");
}

bool is_excel_temp_name(std::string_view path) {
    auto name = final_name(path);
    if (!name || name->size() != 8) return false;
    for (char c : *name) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// The containing folder as text, separators as given: "/Room/New" -> "/Room", "/Room" -> "/".
std::string parent_path_text(std::string_view path) {
    std::size_t end = path.size();
    while (end > 0 && is_separator(path[end - 1])) --end;
    while (end > 0 && !is_separator(path[end - 1])) --end;
    while (end > 0 && is_separator(path[end - 1])) --end;
    if (end == 0) return !path.empty() && is_separator(path.front()) ? std::string(path.substr(0, 1)) : std::string();
    return std::string(path.substr(0, end));
}

bool is_ancestor_path(std::string_view a, std::string_view b) {
    const Components ca = split_path(a), cb = split_path(b);
    return ca.size() < cb.size() && ca.is_prefix_of(cb);
}

bool is_direct_child_path(std::string_view a, std::string_view b) {
    const Components ca = split_path(a), cb = split_path(b);
    return ca.size() == cb.size() + 1 && cb.is_prefix_of(ca);
}

bool is_rename(std::string_view old_path, std::string_view new_path) {
    const Components co = split_path(old_path), cn = split_path(new_path);
    if (parent_of(co) != parent_of(cn)) return false;
    return final_name(old_path) != final_name(new_path);
}

std::string change_flags_to_names(std::uint32_t flags) {
    static constexpr std::pair<std::uint32_t, const char*> kNames[] = {
        {kit::change::CTime, "CTIME"},           {kit::change::MTime, "MTIME"},
        {kit::change::ATime, "ATIME"},           {kit::change::ChTime, "CHTIME"},
        {kit::change::Attributes, "ATTRIBUTES"}, {kit::change::Content, "CONTENT"},
        {kit::change::RestoredFromTrash, "RESTORED_FROM_TRASH"},
    };
    std::string names;
    for (const auto& [bit, name] : kNames) {
        if ((flags & bit) == 0) continue;
        if (!names.empty()) names += '|';
        names += name;
    }
    return fmt::format("0x{:04X} ({})", flags, names.empty() ? "NONE" : names);
}

std::int64_t file_time_to_unix_millis(std::int64_t file_time) {
    // Floor division so that times before 1970 round towards the earlier millisecond.
    const std::int64_t ticks = file_time - kit::FileTimeUnixEpoch;
    std::int64_t millis = ticks / 10000;
    if (ticks % 10000 < 0) --millis;
    return millis;
}

// ---- task admission -----------------------------------------------------------

std::int32_t admit_task(std::int64_t task_id, const std::string& path) {
    if (PendingTaskRegistry::instance().insert(task_id, path)) return kit::codes::Pending;
    VBD_WARN(kTarget, "Refusing task {} ({}): the session is ending, no new pending task is accepted", task_id,
             redact_path(path));
    return kit::codes::OperationError;
}

void clear_blocking_mark_logged(std::int64_t task_id) {
    if (auto cleared = clear_blocking_mark(task_id); !cleared.ok())
        VBD_ERROR(kTarget, "Failed to clear the blocking mark of task {}: {}", task_id,
                  bridge_error_text(cleared.error()));
}

// ---- handlers -----------------------------------------------------------------

void on_list_directory(kit::ListDirectoryEvent& event) {
    IconJobRegistry::instance().register_listing(event.task_id, event.path);
    const bool root = !parent_of(split_path(event.path)).has_value();
    auto emitted = root ? emit_get_datarooms(event.task_id, event.path)
                        : emit_get_parent_content(event.task_id, event.path);
    if (!emitted.ok()) {
        // Answering 0 would show the folder as listed and empty.
        VBD_ERROR(kTarget, "Failed to trigger event: {}", bridge_error_text(emitted.error()));
        IconJobRegistry::instance().discard(event.task_id);
        event.result_code = kit::codes::OperationError;
        return;
    }
    event.result_code = admit_task(event.task_id, event.path);
}

void on_get_file_data(kit::GetFileDataEvent& event) {
    const std::string key = task_key(event.task_id);
    const auto size = static_cast<std::uint64_t>(event.length < 0 ? 0 : event.length);
    std::string trace = sentry_utils::start_download_transaction(key, size).trace_header();
    if (auto emitted = emit_get_file_content(event.task_id, event.path, std::move(trace)); !emitted.ok()) {
        VBD_ERROR(kTarget, "Failed to throw get file content event: {}", bridge_error_text(emitted.error()));
        event.result_code = kit::codes::OperationError;
        finish_transfer_transaction(key);
        return;
    }
    event.result_code = admit_task(event.task_id, event.path);
    if (event.result_code != kit::codes::Pending) finish_transfer_transaction(key);
}

void on_create_file(kit::CreateFileEvent& event) {
    // Scratch files never reach the server; the kit excludes them, so a safe
    // save onto a real name arrives as a change of that file.
    if (is_temporary_file_name(event.path)) {
        VBD_DEBUG(kTarget, "on_create_file (task={}): ignoring temporary file path={}", event.task_id,
                  redact_path(event.path));
        return;
    }
    // A name of 8 hex digits may be a spreadsheet's save step or a user's file
    // ("20241231"): the create debouncer decides at release, when the save
    // step would be gone.
    const std::string key = task_key(event.task_id);
    const auto size = static_cast<std::uint64_t>(event.size < 0 ? 0 : event.size);
    std::string trace = sentry_utils::start_upload_transaction(key, size).trace_header();
    VBD_DEBUG(kTarget, "on_create_file (task={}): path={}, attributes={}, size={}, created={}, accessed={}",
              event.task_id, redact_path(event.path), event.attributes, event.size, event.creation_time,
              event.last_access_time);
    auto created = new_create_file_event(event.task_id, event.path, event.size,
                                         file_time_to_unix_millis(event.last_write_time), std::move(trace));
    if (auto queued = queue_create_file_event(std::move(created)); !queued.ok()) {
        VBD_ERROR(kTarget, "Failed to add event to create file event debouncer: {}",
                  bridge_error_text(queued.error()));
        event.result_code = kit::codes::OperationError;
        finish_transfer_transaction(key);
        return;
    }
    event.result_code = admit_task(event.task_id, event.path);
    if (event.result_code != kit::codes::Pending) finish_transfer_transaction(key);
}

void on_update_file(kit::UpdateFileEvent& event) {
    note_raised(event.task_id);
    const std::string path_red = redact_path(event.path);
    if (is_temporary_file_name(event.path)) {
        VBD_DEBUG(kTarget, "on_update_file (task={}): ignoring temporary file path={}", event.task_id, path_red);
        return;
    }
    if ((event.change_flags & kit::change::Content) == 0) {
        VBD_DEBUG(kTarget,
                  "on_update_file (task={}): discarding non-content update for path={}, size={}, flags={} (CONTENT "
                  "bit not set)",
                  event.task_id, path_red, event.size, change_flags_to_names(event.change_flags));
        return;
    }
    // A change of a file still waiting to be created is folded into that
    // creation, which then reports the size that is there now.
    auto extended = extend_pending_create(
        event.path, FileMetaData{event.size, file_time_to_unix_millis(event.last_write_time)});
    if (!extended.ok() || *extended) {
        VBD_DEBUG(kTarget, "on_update_file (task={}): dropping event and extending pending create for path={}, flags={}",
                  event.task_id, path_red, change_flags_to_names(event.change_flags));
        return;
    }
    // Its creation waits for a folder: the held creation takes the change.
    auto held = extend_held_create(event.path, FileMetaData{event.size, file_time_to_unix_millis(event.last_write_time)});
    if (held.ok() && *held) {
        VBD_DEBUG(kTarget, "on_update_file (task={}): dropping event and extending held create for path={}, flags={}",
                  event.task_id, path_red, change_flags_to_names(event.change_flags));
        return;
    }
    auto queued = queue_update_file_event(event.task_id, event.path, event.size,
                                          file_time_to_unix_millis(event.last_write_time));
    if (!queued.ok()) {
        VBD_ERROR(kTarget, "on_update_file (task={}): failed to queue update_file event for path={}: {}",
                  event.task_id, path_red, bridge_error_text(queued.error()));
        event.result_code = kit::codes::OperationError;
        return;
    }
    VBD_DEBUG(kTarget, "on_update_file (task={}): queued update_file event in debouncer for path={}, size={}",
              event.task_id, path_red, event.size);
    event.result_code = admit_task(event.task_id, event.path);
}

void on_create_folder(kit::CreateFolderEvent& event) {
    VBD_DEBUG(kTarget, "on_create_folder (task={}): path={}, attributes={}, created={}, modified={}", event.task_id,
              redact_path(event.path), event.attributes, event.creation_time, event.last_write_time);
    auto name = final_name_of_path(event.path);
    if (!name.ok()) {
        // The kit never reports such a path; refuse it rather than report a nameless folder.
        VBD_ERROR(kTarget, "{}", bridge_error_text(name.error()));
        event.result_code = kit::codes::OperationError;
        return;
    }
    auto folder_event = new_create_folder_event(event.task_id, event.path, *name, parent_path_text(event.path));

    if (auto marked = mark_blocking(folder_event); !marked.ok()) {
        VBD_ERROR(kTarget, "Failed to mark folder as blocking: {}", bridge_error_text(marked.error()));
        event.result_code = kit::codes::OperationError;
        return;
    }
    auto held = hold_if_parent_blocking(folder_event);
    if (!held.ok()) {
        VBD_ERROR(kTarget, "Failed to check if parent is blocking: {}", bridge_error_text(held.error()));
        clear_blocking_mark_logged(event.task_id);
        event.result_code = kit::codes::OperationError;
        return;
    }
    if (*held) {
        event.result_code = admit_task(event.task_id, event.path);
        if (event.result_code != kit::codes::Pending) clear_blocking_mark_logged(event.task_id);
        return;
    }
    if (auto emitted = emit_fs_event(std::move(folder_event)); !emitted.ok()) {
        clear_blocking_mark_logged(event.task_id);
        event.result_code = kit::codes::OperationError;
        return;
    }
    event.result_code = admit_task(event.task_id, event.path);
    if (event.result_code != kit::codes::Pending) clear_blocking_mark_logged(event.task_id);
}

void on_rename_file(kit::RenameFileEvent& event) { on_rename(event, "file", ItemType::File, true); }

void on_rename_folder(kit::RenameFolderEvent& event) { on_rename(event, "folder", ItemType::Folder, false); }

void on_delete_file(kit::DeleteFileEvent& event) { on_delete(event, "file", ItemType::File); }

void on_delete_folder(kit::DeleteFolderEvent& event) { on_delete(event, "folder", ItemType::Folder); }

void on_update_folder(kit::UpdateFolderEvent& event) {
    VBD_DEBUG(kTarget, "on_update_folder (task={}): accepting folder update, flags={}", event.task_id,
              change_flags_to_names(event.change_flags));
}

void on_cancel_task(kit::CancelTaskEvent& event) {
    VBD_DEBUG(kTarget, "on_cancel_task (task={}): path={}", event.task_id, redact_path(event.path));
    IconJobRegistry::instance().discard(event.task_id);
    PendingTaskRegistry::instance().remove(event.task_id);
    // Nothing may emit or hold the withdrawn task later.
    bool unreported = false;
    auto data = event_app_data();
    if (data) {
        unreported = purge_pending_create(data->create_debouncer, event.task_id);
        (void)data->update_sender.send(new_simple_event(event.task_id, event.path, kind::CancelTask{}));
    }
    if (auto cancelled = cancel_blocking(event.task_id); cancelled.ok()) {
        unreported = unreported || cancelled->held;
        // Moves and deletions done on disk below it are told all the same; the page puts back what it cannot carry.
        std::vector<FileSystemEvent> unopened;
        std::vector<FileSystemEvent> done_locally;
        for (auto& held : cancelled->descendants)
            (std::holds_alternative<kind::MoveItem>(held.kind) || std::holds_alternative<kind::DeleteItem>(held.kind)
                 ? done_locally
                 : unopened)
                .push_back(std::move(held));
        if (!unopened.empty()) {
            // Their folder will never be created: they end as failed.
            VBD_WARN(kTarget, "on_cancel_task (task={}): ending {} creation(s) held below it", event.task_id,
                     unopened.size());
            if (data) end_unreported(data->create_debouncer, std::move(unopened));
        }
        report_done_locally(done_locally);
    }
    if (unreported) {
        VBD_DEBUG(kTarget, "on_cancel_task (task={}): it was never reported, the page is not told", event.task_id);
    } else if (auto emitted = emit_cancel_task(event.task_id, event.path); !emitted.ok()) {
        VBD_ERROR(kTarget, "on_cancel_task (task={}): failed to emit cancel_task event: {}", event.task_id,
                  bridge_error_text(emitted.error()));
    }
    finish_transfer_transaction(task_key(event.task_id));
    event.result_code = kit::codes::Cancelled;
}

}  // namespace vbd::cbfs_bridge::events

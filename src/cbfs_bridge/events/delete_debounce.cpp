/*
 * Collects deletions for a while and reports the fewest that cover them, so a deleted folder
 * stands for everything deleted inside it. Deletions, moves and flush requests arrive through one
 * channel at a single thread, which groups the deletions into sequences by the first name in their
 * path. Moves are logged and shift the paths of deletions raised before them, regrouping the
 * sequences when needed. A sequence is processed once it has gone without additions for the
 * timeout, or earlier when a flush touches one of its paths. The sequences and the move log belong
 * to that thread and need no lock, but releases happen under the release order mutex shared with
 * the create debouncer.
 */
#include "src/cbfs_bridge/events/delete_debounce.h"

#include "shell/log.h"

#include <fmt/format.h>
#include "src/cbfs_bridge/events/blocking.h"
#include "src/cbfs_bridge/events/cbfs_callbacks.h"
#include "src/cbfs_bridge/events/create_debounce.h"
#include "src/cbfs_bridge/events/emitter.h"
#include "src/lib.h"
#include "src/logging_plugin.h"
#include "src/support/path.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace vbd::cbfs_bridge::events {
namespace {

constexpr const char* kTarget = "vaultbays_drive_lib::cbfs_bridge::events::delete_debounce";
constexpr const char* kUnknown = "unknown";

std::string redacted_root(const std::optional<std::string>& root) {
    return root ? logging_plugin::redact_path(*root) : std::string(kUnknown);
}

// The components of a path: "/" first when it is absolute, then its names
// (empty parts and "." dropped).
std::vector<std::string_view> components(std::string_view path) {
    const auto split = support::path::split_path(path);
    std::vector<std::string_view> parts;
    // The "/" marker keeps absolute and relative paths apart: "/a" has two parts and "a" has one,
    // so neither equals the other.
    if (split.absolute) parts.push_back("/");
    parts.insert(parts.end(), split.names.begin(), split.names.end());
    return parts;
}

// Component-wise, so /a/bc is not under /a/b; a path lies under itself.
bool lies_under_or_equals(std::string_view file, std::string_view folder) {
    const auto file_parts = components(file);
    const auto folder_parts = components(folder);
    // A folder with more parts cannot contain the file, and the check keeps the indexing below in
    // range. A folder path without any parts matches every file.
    if (folder_parts.size() > file_parts.size()) return false;
    for (std::size_t i = 0; i < folder_parts.size(); ++i)
        if (file_parts[i] != folder_parts[i]) return false;
    return true;
}

bool is_folder_deletion(const FileSystemEvent& event) {
    const auto* deleted = std::get_if<kind::DeleteItem>(&event.kind);
    return deleted != nullptr && deleted->item_type == ItemType::Folder;
}

// One text per path however it is spelled, so "//R/A" repeats "/R/A".
std::string path_key(std::string_view path) {
    std::string key;
    for (const auto part : components(path)) {
        // The root part already ends in a separator, so none is added after it: "/", "R", "A" join
        // to "/R/A" rather than "//R/A".
        if (!key.empty() && key.back() != '/') key += '/';
        key += part;
    }
    return key;
}

// The deleted items no deleted folder contains, each path's first entry only,
// in entry order: exactly what has to be reported.
std::vector<const DeleteEntry*> minimal_cover(const std::vector<DeleteEntry>& entries) {
    // Folders are gathered in a pass of their own because a folder's deletion may come after those
    // of its contents. For "/R/A/x", "/R/A", "/R/b", with "/R/A" a folder, the cover is "/R/A" and
    // "/R/b". The returned pointers refer into `entries`, which must outlive them and not be
    // resized meanwhile.
    std::vector<const DeleteEntry*> folders;
    for (const auto& entry : entries)
        if (entry.is_folder) folders.push_back(&entry);
    std::vector<const DeleteEntry*> cover;
    std::set<std::string> seen;
    for (const auto& entry : entries) {
        bool contained = false;
        for (const auto* folder : folders) {
            // This relies on a path not counting as its own ancestor; otherwise each deleted
            // folder would rule itself out and never be reported.
            if (is_ancestor_path(folder->event.path, entry.event.path)) {
                contained = true;
                break;
            }
        }
        if (!contained && seen.insert(path_key(entry.event.path)).second) cover.push_back(&entry);
    }
    return cover;
}

// Stops early only when the event was really put on hold. If the hold check itself fails, the
// event is emitted all the same. A failed emit is logged, and the task is not finalized here.
void emit_delete_event(FileSystemEvent event) {
    // Below a folder still being created, or moved into one, it waits for that folder
    // and is reported in the kit's order after what it is the deletion of.
    if (auto held = hold_if_parent_blocking(event); held.ok() && *held) {
        VBD_DEBUG(kTarget, "[Delete_Debounce] Delete event for path {} (task_id: {}) waits for its folder",
                  logging_plugin::redact_path(event.path), event.taskid);
        return;
    }
    VBD_DEBUG(kTarget, "[Delete_Debounce] Emitting delete event for path: {} (task_id: {})",
              logging_plugin::redact_path(event.path), event.taskid);
    if (auto sent = emit_fs_event(std::move(event)); !sent.ok())
        VBD_ERROR(kTarget, "Failed to emit delete event: {}", bridge_error_text(sent.error()));
}

void emit_folder_deletion(const DeleteEntry& folder, const std::vector<DeleteEntry>& entries) {
    // The count serves the log line alone. What is actually left out is decided by minimal_cover.
    std::size_t suppressed = 0;
    for (const auto& entry : entries)
        if (!entry.is_folder && lies_under_or_equals(entry.event.path, folder.event.path)) ++suppressed;
    VBD_INFO(kTarget,
             "[Delete_Debounce] Folder deletion {} - emitting folder delete event, suppressing {} file event(s)",
             logging_plugin::redact_path(folder.event.path), suppressed);
    emit_delete_event(folder.event);
}

void process_sequence(const DeleteSequence& sequence) {
    VBD_DEBUG(kTarget, "[Delete_Debounce] Processing sequence {} with {} item(s).", redacted_root(sequence.root),
              sequence.entries.size());
    // Analysis fails only for a sequence without entries, so the early return leaves no deletion
    // behind.
    auto analysed = analyze_delete_sequence(sequence);
    if (!analysed.ok()) {
        VBD_ERROR(kTarget,
                  "[Delete_Debounce] Failed to analyze delete sequence: {} - skipping all events to avoid incorrect "
                  "deletions",
                  analysed.error());
        return;
    }
    // The verdict selects the log wording. Which deletions go out is decided by the cover computed
    // below, so both must keep using the same minimal_cover rule.
    const auto& verdict = analysed.value();
    if (const auto* single = std::get_if<analysis::SingleFolder>(&verdict)) {
        VBD_INFO(kTarget, "[Delete_Debounce] Detected single folder deletion: {}",
                 logging_plugin::redact_path(single->folder));
    } else if (const auto* multiple = std::get_if<analysis::MultipleFolders>(&verdict)) {
        VBD_INFO(kTarget, "[Delete_Debounce] Detected multiple folder deletions: {} folders", multiple->folders.size());
    } else if (std::holds_alternative<analysis::IndividualFiles>(verdict)) {
        VBD_INFO(kTarget, "[Delete_Debounce] Individual file deletions detected - emitting all events");
    } else if (const auto* mixed = std::get_if<analysis::Mixed>(&verdict)) {
        VBD_INFO(kTarget, "[Delete_Debounce] Detected mixed deletions: {} folder(s) and {} individual file(s)",
                 mixed->folders.size(), mixed->files.size());
    }
    const bool mixed = std::holds_alternative<analysis::Mixed>(verdict);
    // Built from this very vector because the last loop finds the uncovered entries by comparing
    // addresses. With a copy of the entries, none would match and the reported tasks would be
    // finalized as well.
    const auto cover = minimal_cover(sequence.entries);
    // Entry order, so a folder and a file deleted after it keep their order.
    for (const auto* entry : cover) {
        if (entry->is_folder) {
            emit_folder_deletion(*entry, sequence.entries);
            continue;
        }
        if (mixed)
            VBD_INFO(kTarget, "[Delete_Debounce] Emit single file deletion {}",
                     logging_plugin::redact_path(entry->event.path));
        emit_delete_event(entry->event);
    }
    // The rest go with a deleted folder (or repeat a path) that is reported: the kit may
    // forget them, the covering deletion stays recorded until the page answers it.
    for (const auto& entry : sequence.entries)
        if (std::find(cover.begin(), cover.end(), &entry) == cover.end()) finalize_debounced_task(entry.event.taskid, 0);
}

bool has_expired(const DeleteSequence& sequence, std::chrono::steady_clock::time_point now) {
    // The wait counts from the latest addition, not the first, so a long run of deletions stays
    // together. A sequence exactly as old as the timeout counts as expired.
    return sequence.last_added + kDeleteSequenceTimeout <= now;
}

// Moves the expired sequences out, keeping creation order on both sides.
std::vector<DeleteSequence> take_expired(std::vector<DeleteSequence>& sequences,
                                         std::chrono::steady_clock::time_point now) {
    std::vector<DeleteSequence> expired;
    std::vector<DeleteSequence> open;
    // Each sequence is moved to one side or the other, so the old list holds empty shells until it
    // is replaced on the next line.
    for (auto& sequence : sequences) (has_expired(sequence, now) ? expired : open).push_back(std::move(sequence));
    sequences = std::move(open);
    return expired;
}

// The sequences whose first entry moved into another room join that room's sequence.
void regroup(std::vector<DeleteSequence>& sequences) {
    std::vector<DeleteSequence> grouped;
    for (auto& sequence : sequences) {
        // Reading the first entry is valid because sequences are created with one entry and
        // entries are not taken out singly.
        auto normalized = normalize_delete_path(sequence.entries.front().event.path);
        sequence.root = normalized.ok() ? std::optional<std::string>(normalized.value()) : std::nullopt;
        auto same = std::find_if(grouped.begin(), grouped.end(), [&](const DeleteSequence& other) {
            // The check for a root comes first because two empty optionals compare equal, which
            // would lump together unrelated paths that have no usable root.
            return sequence.root && other.root == sequence.root;
        });
        if (same == grouped.end()) {
            grouped.push_back(std::move(sequence));
            continue;
        }
        for (auto& entry : sequence.entries) same->entries.push_back(std::move(entry));
        // The merged sequence takes the later time, so it waits out the full timeout after its
        // most recent deletion.
        same->last_added = std::max(same->last_added, sequence.last_added);
    }
    sequences = std::move(grouped);
}

void delete_debouncer_thread(std::stop_token stop, Receiver<DeleteMessage> receiver) {
    std::vector<DeleteSequence> sequences;
    MoveLog moves;
    std::vector<DeleteFlush> flushes;
    // Events are worked in at once, whereas flushes are set aside until the channel has been
    // drained. A flush handled on arrival could miss messages still queued in this round.
    auto take = [&](DeleteMessage message) {
        if (auto* event = std::get_if<FileSystemEvent>(&message))
            take_delete_channel_event(sequences, moves, std::move(*event));
        else
            flushes.push_back(std::get<DeleteFlush>(std::move(message)));
    };
    for (;;) {
        // Checked once per round, so a stop is noticed after at most one receive wait plus the
        // work of that round.
        if (stop.stop_requested()) {
            VBD_DEBUG(kTarget, "[Delete_Debounce] Delete debouncer stopped, exiting thread");
            end_delete_sequences(sequences, std::chrono::steady_clock::now());
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        std::optional<DeleteMessage> received;
        RecvStatus status;
        // Adding the deadline to a start too close to the clock's maximum would overflow, so such
        // a deadline is treated as no deadline at all.
        if (start > std::chrono::steady_clock::time_point::max() - kDeleteReceiveDeadline)
            status = receiver.recv(received);
        else
            status = receiver.recv_until(start + kDeleteReceiveDeadline, received);

        if (status == RecvStatus::Disconnected) {
            VBD_DEBUG(kTarget, "[Delete_Debounce] Delete debouncer channel disconnected, exiting thread");
            end_delete_sequences(sequences, std::chrono::steady_clock::now());
            return;
        }
        if (status == RecvStatus::Received) take(std::move(*received));
        // What a rename sent before it was reported is taken in before anything is
        // released, so no deletion goes out under a path that rename took away.
        std::lock_guard order(release_order_mutex());
        for (;;) {
            std::optional<DeleteMessage> waiting;
            if (receiver.try_recv(waiting) != RecvStatus::Received) break;
            take(std::move(*waiting));
        }
        // Everything sent before a flush was taken in above, so it sees every deletion raised before its move.
        for (auto& flush : flushes) {
            process_delete_sequences_touching(sequences, flush.path);
            // Fulfilled even if no sequence touched the path, since the waiting caller needs to
            // know only that nothing is left to report there.
            if (flush.done) flush.done->set_value();
        }
        // Each flush must be dropped after its round, because setting the same promise a second
        // time throws.
        flushes.clear();
        // A steady stream never times out the receive; others must not wait for it.
        process_expired_delete_sequences(sequences, std::chrono::steady_clock::now());
    }
}

}  // namespace

DeleteSender spawn_delete_debouncer(WorkerThread& worker) {
    auto [sender, receiver] = make_channel<DeleteMessage>();
    try {
        worker = WorkerThread(delete_debouncer_thread, std::move(receiver));
    } catch (const std::system_error&) {
        throw std::runtime_error("failed to spawn thread");
    }
    return sender;
}

// Success means that the deletion was queued, not that it was reported. Errors are returned rather
// than just logged so that the caller can refuse the deletion.
BridgeStatus queue_delete_event(FileSystemEvent event) {
    if (event_handle() == nullptr) return shell::Err(no_handle_error());
    auto app_data = event_app_data();
    if (!app_data) return shell::Err(no_handle_error());
    // A deletion the debouncer never gets must not happen locally.
    if (auto sent = app_data->delete_sender.send(std::move(event)); !sent.ok()) {
        VBD_ERROR(kTarget, "Failed to send delete event to debouncer: {}", sent.error());
        return shell::Err(BridgeError::event(fmt::format("Failed to send delete event to debouncer: {}", sent.error())));
    }
    return shell::ok();
}

// Yields the first name below the root as the grouping key: "/Room/a/b.txt" gives "/Room".
// "Room/a", "/" and "/../x" are errors, and add_to_delete_sequence then gives such a path a
// sequence without a root.
shell::Result<std::string, std::string> normalize_delete_path(const std::string& path) {
    const auto parts = components(path);
    if (path.empty() || parts.empty()) return shell::Err(std::string("Path is empty"));
    if (parts.front() != "/") return shell::Err(std::string("Path must be absolute (start with '/')"));
    if (parts.size() < 2 || parts[1] == "..") return shell::Err(std::string("Path has no component after root"));
    return "/" + std::string(parts[1]);
}

shell::Result<DeleteSequenceAnalysis, std::string> analyze_delete_sequence(const DeleteSequence& sequence) {
    if (sequence.entries.empty()) {
        VBD_DEBUG(kTarget, "[Delete_Debounce] No delete events found in sequence during analysis - skip sequence");
        return shell::Err(std::string("No delete events found in sequence"));
    }
    std::vector<std::string> folders;
    std::vector<std::string> files;
    // Sorting only the cover means that contained files do not affect the verdict. "/R/A/x" with
    // folder "/R/A" is a single folder deletion; adding a file "/R/b" makes it mixed.
    for (const auto* entry : minimal_cover(sequence.entries))
        (entry->is_folder ? folders : files).push_back(entry->event.path);

    if (folders.empty()) return DeleteSequenceAnalysis{analysis::IndividualFiles{}};
    if (!files.empty()) return DeleteSequenceAnalysis{analysis::Mixed{std::move(folders), std::move(files)}};
    // At this point at least one folder and no separate file is left, so the remaining question is
    // one folder or several.
    if (folders.size() == 1) {
        std::size_t contained = 0;
        for (const auto& entry : sequence.entries)
            if (!entry.is_folder) ++contained;
        if (contained > 0)
            VBD_DEBUG(kTarget, "[Delete_Debounce] Folder delete event {} is parent of all {} deleted file(s)",
                      logging_plugin::redact_path(folders.front()), contained);
        return DeleteSequenceAnalysis{analysis::SingleFolder{std::move(folders.front())}};
    }
    VBD_DEBUG(kTarget,
              "[Delete_Debounce] Multiple sibling/unrelated folder deletions detected ({} folders) - treating as "
              "separate folder deletions",
              folders.size());
    return DeleteSequenceAnalysis{analysis::MultipleFolders{std::move(folders)}};
}

void add_to_delete_sequence(std::vector<DeleteSequence>& sequences, FileSystemEvent event,
                            std::optional<std::string> raised_path) {
    // The event is copied because its path is still read below. Without a raised path, the event's
    // current path counts as the place where it was raised.
    DeleteEntry entry{event, is_folder_deletion(event), raised_path.value_or(event.path)};
    auto normalized = normalize_delete_path(event.path);
    const auto now = std::chrono::steady_clock::now();
    if (normalized.ok()) {
        for (auto& sequence : sequences) {
            // Sequences without a root are passed over, so a path that cannot be normalised does
            // not attract later deletions.
            if (!sequence.root || *sequence.root != normalized.value()) continue;
            VBD_DEBUG(kTarget, "[Delete_Debounce] Adding event path {} to existing sequence: {} (now {} items)",
                      logging_plugin::redact_path(event.path), logging_plugin::redact_path(*sequence.root),
                      sequence.entries.size() + 1);
            sequence.entries.push_back(std::move(entry));
            // Restarts the timeout for the whole sequence, not just for the new entry.
            sequence.last_added = now;
            return;
        }
    }
    std::optional<std::string> root;
    if (normalized.ok()) root = normalized.value();
    VBD_DEBUG(kTarget, "[Delete_Debounce] Starting new delete sequence #{} with path: {}", sequences.size() + 1,
              redacted_root(root));
    // Reached for the first deletion under a root, and for each path without a usable one, which
    // gets a sequence to itself.
    sequences.push_back(DeleteSequence{std::move(root), {std::move(entry)}, now});
}

void take_delete_channel_event(std::vector<DeleteSequence>& sequences, MoveLog& moves, FileSystemEvent event) {
    const auto now = std::chrono::steady_clock::now();
    // Kept while deletions wait, so that each one's place can be worked out again from where it was raised.
    if (sequences.empty()) moves.expire(now);
    if (const auto* move = std::get_if<kind::MoveItem>(&event.kind)) {
        // Recorded even when no deletion is waiting, so that a deletion raised earlier but
        // received later can still follow the move.
        moves.record(event.taskid, event.path, move->new_path, now);
        bool carried = false;
        for (auto& sequence : sequences) {
            for (auto& entry : sequence.entries) {
                // A deletion raised after the move already names the new place and must not be
                // shifted a second time.
                if (entry.event.taskid >= event.taskid) continue;
                // Worked out from the raised path, not the current one, because moves can arrive
                // out of order. Say task 5 deletes "/R/a", and move 20 from "/R/b" to "/S/c"
                // arrives before move 10 from "/R/a" to "/R/b". Replaying both in task order gives
                // "/S/c", whereas applying them on arrival would stop at "/R/b".
                auto placed = moves.follow(entry.raised_path, entry.event.taskid);
                if (placed == entry.event.path) continue;
                VBD_DEBUG(kTarget, "[Delete_Debounce] Delete event of task {} follows its item to {}",
                          entry.event.taskid, logging_plugin::redact_path(placed));
                entry.event.path = std::move(placed);
                carried = true;
            }
        }
        // A new path can lie under another first name, so the grouping is redone, but only if some
        // entry really changed.
        if (carried) regroup(sequences);
        return;
    }
    if (!std::holds_alternative<kind::DeleteItem>(event.kind)) return;
    // The original path is kept next to the followed one, as later moves are replayed from it.
    std::string raised = event.path;
    if (!moves.empty()) event.path = moves.follow(raised, event.taskid);
    add_to_delete_sequence(sequences, std::move(event), std::move(raised));
}

void process_delete_sequences(std::vector<DeleteSequence>& sequences) {
    for (const auto& sequence : sequences) process_sequence(sequence);
}

void process_expired_delete_sequences(std::vector<DeleteSequence>& sequences,
                                      std::chrono::steady_clock::time_point now) {
    // Expired sequences leave the caller's list before they are processed, so they cannot be
    // reported again in a later round.
    auto expired = take_expired(sequences, now);
    if (expired.empty()) return;
    VBD_INFO(kTarget,
             "[Delete_Debounce] {} sequence(s) expired after {}ms, {} still open. No more delete events recognized - "
             "processing expired sequences.",
             expired.size(), std::chrono::milliseconds(kDeleteSequenceTimeout).count(), sequences.size());
    process_delete_sequences(expired);
}

void process_delete_sequences_touching(std::vector<DeleteSequence>& sequences, const std::string& path) {
    std::vector<DeleteSequence> touching;
    std::vector<DeleteSequence> open;
    for (auto& sequence : sequences) {
        // Both directions count: a deletion inside the path, and one of a folder above it. A
        // single match releases the whole sequence, so its entries are still reduced together and
        // a folder is not split from its contents.
        const bool touches = std::any_of(sequence.entries.begin(), sequence.entries.end(), [&](const DeleteEntry& entry) {
            return lies_under_or_equals(entry.event.path, path) || lies_under_or_equals(path, entry.event.path);
        });
        (touches ? touching : open).push_back(std::move(sequence));
    }
    sequences = std::move(open);
    if (touching.empty()) return;
    VBD_INFO(kTarget, "[Delete_Debounce] {} sequence(s) hold a deletion a move onto {} waits for - processing them now",
             touching.size(), logging_plugin::redact_path(path));
    process_delete_sequences(touching);
}

// The caller must not hold the release order mutex: the debouncer thread takes it before answering
// a flush, so the wait would simply run out. For the same reason it must not be called on that
// thread. Without app data or a working channel it returns at once.
void flush_deletions_at(const std::string& path, std::chrono::milliseconds wait) {
    auto app_data = event_app_data();
    if (!app_data) return;
    // Shared with the message, so the promise stays valid for the debouncer thread even when this
    // call has given up waiting.
    auto done = std::make_shared<std::promise<void>>();
    auto emitted = done->get_future();
    if (!app_data->delete_sender.send(DeleteFlush{path, done}).ok()) return;
    // A debouncer that ends first drops the promise, which readies the future as well.
    if (emitted.wait_for(wait) != std::future_status::ready)
        VBD_WARN(kTarget, "[Delete_Debounce] The deletions at {} were not reported within {}ms; the move goes on",
                 logging_plugin::redact_path(path), wait.count());
}

// Sequences whose timeout has passed are still reported on the way out. Those still open are
// cleared without emitting, because more deletions belonging to them might have followed.
void end_delete_sequences(std::vector<DeleteSequence>& sequences, std::chrono::steady_clock::time_point now) {
    auto expired = take_expired(sequences, now);
    process_delete_sequences(expired);
    VBD_DEBUG(kTarget,
              "[Delete_Debounce] Remaining {} delete sequences are skipped to avoid deleting files incorrectly",
              sequences.size());
    sequences.clear();
}

}  // namespace vbd::cbfs_bridge::events

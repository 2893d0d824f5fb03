#include "src/cbfs_bridge/events/delete_debounce.h"

#include "shell/log.h"
#include "src/cbfs_bridge/events/cbfs_callbacks.h"
#include "src/cbfs_bridge/events/emitter.h"
#include "src/lib.h"
#include "src/logging_plugin.h"

#include <optional>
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
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    if (!path.empty() && path.front() == '/') {
        parts.push_back("/");
        i = 1;
    }
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(i, end - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        i = end + 1;
    }
    return parts;
}

// Component-wise, so /a/bc is not under /a/b; a path lies under itself.
bool lies_under_or_equals(std::string_view file, std::string_view folder) {
    const auto file_parts = components(file);
    const auto folder_parts = components(folder);
    if (folder_parts.size() > file_parts.size()) return false;
    for (std::size_t i = 0; i < folder_parts.size(); ++i)
        if (file_parts[i] != folder_parts[i]) return false;
    return true;
}

bool is_folder_deletion(const FileSystemEvent& event) {
    const auto* deleted = std::get_if<kind::DeleteItem>(&event.kind);
    return deleted != nullptr && deleted->item_type == ItemType::Folder;
}

void emit_delete_event(FileSystemEvent event) {
    VBD_DEBUG(kTarget, "[Delete_Debounce] Emitting delete event for path: {} (task_id: {})",
              logging_plugin::redact_path(event.path), event.taskid);
    if (auto sent = emit_fs_event(std::move(event)); !sent.ok())
        VBD_ERROR(kTarget, "Failed to emit delete event: {}", bridge_error_text(sent.error()));
}

void emit_folder_deletion(std::vector<std::string> folders, const std::vector<DeleteEntry>& entries) {
    for (const auto& folder : folders) {
        const DeleteEntry* found = nullptr;
        for (const auto& entry : entries) {
            if (entry.is_folder && entry.event.path == folder) {
                found = &entry;
                break;
            }
        }
        if (found == nullptr) {
            VBD_INFO(kTarget, "[Delete_Debounce] SAFETY: Folder delete event not found for path {} - skipping",
                     logging_plugin::redact_path(folder));
            continue;
        }
        std::size_t suppressed = 0;
        for (const auto& entry : entries)
            if (!entry.is_folder && lies_under_or_equals(entry.event.path, folder)) ++suppressed;
        VBD_INFO(kTarget,
                 "[Delete_Debounce] Folder deletion {} - emitting folder delete event, suppressing {} file event(s)",
                 logging_plugin::redact_path(folder), suppressed);
        emit_delete_event(found->event);
    }
}

void process_sequence(const DeleteSequence& sequence) {
    VBD_DEBUG(kTarget, "[Delete_Debounce] Processing sequence {} with {} item(s).", redacted_root(sequence.root),
              sequence.entries.size());
    auto analysed = analyze_delete_sequence(sequence);
    if (!analysed.ok()) {
        VBD_ERROR(kTarget,
                  "[Delete_Debounce] Failed to analyze delete sequence: {} - skipping all events to avoid incorrect "
                  "deletions",
                  analysed.error());
        return;
    }
    auto& verdict = analysed.value();
    if (auto* single = std::get_if<analysis::SingleFolder>(&verdict)) {
        VBD_INFO(kTarget, "[Delete_Debounce] Detected single folder deletion: {}",
                 logging_plugin::redact_path(single->folder));
        emit_folder_deletion({single->folder}, sequence.entries);
    } else if (auto* multiple = std::get_if<analysis::MultipleFolders>(&verdict)) {
        VBD_INFO(kTarget, "[Delete_Debounce] Detected multiple folder deletions: {} folders", multiple->folders.size());
        emit_folder_deletion(std::move(multiple->folders), sequence.entries);
    } else if (std::holds_alternative<analysis::IndividualFiles>(verdict)) {
        VBD_INFO(kTarget, "[Delete_Debounce] Individual file deletions detected - emitting all events");
        for (const auto& entry : sequence.entries) emit_delete_event(entry.event);
    } else if (auto* mixed = std::get_if<analysis::Mixed>(&verdict)) {
        VBD_INFO(kTarget, "[Delete_Debounce] Detected mixed deletions: {} folder(s) and {} individual file(s)",
                 mixed->folders.size(), mixed->files.size());
        emit_folder_deletion(std::move(mixed->folders), sequence.entries);
        for (const auto& file : mixed->files) {
            for (const auto& entry : sequence.entries) {
                if (!entry.is_folder && entry.event.path == file) {
                    VBD_INFO(kTarget, "[Delete_Debounce] Emit single file deletion {}",
                             logging_plugin::redact_path(file));
                    emit_delete_event(entry.event);
                    break;
                }
            }
        }
    }
}

void delete_debouncer_thread(Receiver<FileSystemEvent> receiver) {
    std::vector<DeleteSequence> sequences;
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        std::optional<FileSystemEvent> received;
        RecvStatus status;
        if (start > std::chrono::steady_clock::time_point::max() - kDeleteReceiveDeadline)
            status = receiver.recv(received);
        else
            status = receiver.recv_until(start + kDeleteReceiveDeadline, received);

        if (status == RecvStatus::Received) {
            add_to_delete_sequence(sequences, std::move(*received));
            for (;;) {
                std::optional<FileSystemEvent> waiting;
                if (receiver.try_recv(waiting) != RecvStatus::Received) break;
                add_to_delete_sequence(sequences, std::move(*waiting));
            }
            continue;
        }
        if (status == RecvStatus::Disconnected) {
            VBD_DEBUG(kTarget, "[Delete_Debounce] Delete debouncer channel disconnected, exiting thread");
            VBD_DEBUG(kTarget,
                      "[Delete_Debounce] Remaining {} delete sequences are skipped to avoid deleting files incorrectly",
                      sequences.size());
            return;
        }
        if (sequences.empty()) continue;
        const auto now = std::chrono::steady_clock::now();
        bool all_expired = true;
        for (const auto& sequence : sequences) {
            if (sequence.last_added + kDeleteSequenceTimeout > now) {
                all_expired = false;
                break;
            }
        }
        if (!all_expired) continue;
        VBD_INFO(kTarget,
                 "[Delete_Debounce] All {} sequence(s) expired after {}ms. No more delete events recognized - "
                 "processing sequences.",
                 sequences.size(), std::chrono::milliseconds(kDeleteSequenceTimeout).count());
        process_delete_sequences(sequences);
        sequences.clear();
    }
}

}  // namespace

DeleteSender spawn_delete_debouncer() {
    auto [sender, receiver] = make_channel<FileSystemEvent>();
    try {
        std::thread(delete_debouncer_thread, std::move(receiver)).detach();
    } catch (const std::system_error&) {
        throw std::runtime_error("failed to spawn thread");
    }
    return sender;
}

BridgeStatus queue_delete_event(FileSystemEvent event) {
    if (event_handle() == nullptr) return shell::Err(no_handle_error());
    auto app_data = event_app_data();
    if (!app_data) return shell::Err(no_handle_error());
    if (auto sent = app_data->delete_sender.send(std::move(event)); !sent.ok())
        VBD_ERROR(kTarget, "Failed to send delete event to debouncer: {}", sent.error());
    return shell::ok();
}

shell::Result<std::string, std::string> normalize_delete_path(const std::string& path) {
    const auto parts = components(path);
    if (path.empty() || parts.empty()) return shell::Err(std::string("Path is empty"));
    if (parts.front() != "/") return shell::Err(std::string("Path must be absolute (start with '/')"));
    if (parts.size() < 2 || parts[1] == "..") return shell::Err(std::string("Path has no component after root"));
    return "/" + std::string(parts[1]);
}

shell::Result<DeleteSequenceAnalysis, std::string> analyze_delete_sequence(const DeleteSequence& sequence) {
    std::vector<std::string> folders;
    std::vector<std::string> files;
    for (const auto& entry : sequence.entries) (entry.is_folder ? folders : files).push_back(entry.event.path);

    if (folders.empty() && files.empty()) {
        VBD_DEBUG(kTarget, "[Delete_Debounce] No delete events found in sequence during analysis - skip sequence");
        return shell::Err(std::string("No delete events found in sequence"));
    }
    if (folders.empty()) return DeleteSequenceAnalysis{analysis::IndividualFiles{}};

    if (folders.size() >= 2 && files.empty()) {
        bool nested = false;
        for (std::size_t i = 0; i < folders.size() && !nested; ++i)
            for (std::size_t j = i + 1; j < folders.size() && !nested; ++j)
                nested = is_ancestor_path(folders[i], folders[j]) || is_ancestor_path(folders[j], folders[i]);
        if (!nested) {
            VBD_DEBUG(kTarget,
                      "[Delete_Debounce] Multiple sibling/unrelated folder deletions detected ({} folders) - treating "
                      "as separate folder deletions",
                      folders.size());
            return DeleteSequenceAnalysis{analysis::MultipleFolders{folders}};
        }
    }

    if (!files.empty()) {
        for (const auto& folder : folders) {
            bool covers_all = true;
            for (const auto& file : files) {
                VBD_DEBUG(kTarget, "[Delete_Debounce] Checking if {} is child of {}", logging_plugin::redact_path(file),
                          logging_plugin::redact_path(folder));
                if (!lies_under_or_equals(file, folder)) {
                    covers_all = false;
                    break;
                }
            }
            if (covers_all) {
                VBD_DEBUG(kTarget, "[Delete_Debounce] Folder delete event {} is parent of all {} deleted file(s)",
                          logging_plugin::redact_path(folder), files.size());
                return DeleteSequenceAnalysis{analysis::SingleFolder{folder}};
            }
        }
    }

    std::vector<std::string> loose;
    for (const auto& file : files) {
        bool under_any = false;
        for (const auto& folder : folders) {
            if (lies_under_or_equals(file, folder)) {
                under_any = true;
                break;
            }
        }
        if (!under_any) loose.push_back(file);
    }
    if (loose.empty()) return DeleteSequenceAnalysis{analysis::MultipleFolders{std::move(folders)}};
    return DeleteSequenceAnalysis{analysis::Mixed{std::move(folders), std::move(loose)}};
}

void add_to_delete_sequence(std::vector<DeleteSequence>& sequences, FileSystemEvent event) {
    DeleteEntry entry{event, is_folder_deletion(event)};
    auto normalized = normalize_delete_path(event.path);
    const auto now = std::chrono::steady_clock::now();
    if (normalized.ok()) {
        for (auto& sequence : sequences) {
            if (!sequence.root || *sequence.root != normalized.value()) continue;
            VBD_DEBUG(kTarget, "[Delete_Debounce] Adding event path {} to existing sequence: {} (now {} items)",
                      logging_plugin::redact_path(event.path), logging_plugin::redact_path(*sequence.root),
                      sequence.entries.size() + 1);
            sequence.entries.push_back(std::move(entry));
            sequence.last_added = now;
            return;
        }
    }
    std::optional<std::string> root;
    if (normalized.ok()) root = normalized.value();
    VBD_DEBUG(kTarget, "[Delete_Debounce] Starting new delete sequence #{} with path: {}", sequences.size() + 1,
              redacted_root(root));
    sequences.push_back(DeleteSequence{std::move(root), {std::move(entry)}, now});
}

void process_delete_sequences(std::vector<DeleteSequence>& sequences) {
    for (const auto& sequence : sequences) process_sequence(sequence);
}

}  // namespace vbd::cbfs_bridge::events

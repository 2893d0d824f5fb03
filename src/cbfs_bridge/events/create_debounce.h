#pragma once
// The create debouncer: one pending create_file event per path, released 5 s
// after the path was last submitted or touched.

#include "src/cbfs_bridge/concurrency.h"
#include "src/cbfs_bridge/events/file_system_event.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vbd::cbfs_bridge::events {

inline constexpr std::chrono::seconds kReleaseDelay{5};
inline constexpr std::chrono::milliseconds kCreateTick{100};
inline constexpr std::chrono::milliseconds kUpdateReceiveDeadline{100};

struct PendingEvent {
    FileSystemEvent event;
    std::chrono::steady_clock::time_point release_at;
    std::uint64_t collected = 1;
    // Tasks of events this one superseded; they end when it is released.
    std::vector<std::int64_t> superseded;
    // Deleted before it was reported: released at once and never emitted.
    bool withdrawn = false;
    // The kit already ended the kept task; only the superseded ones are left.
    bool kept_ended = false;
};

using CreateDebouncerMap = Guarded<std::map<std::string, PendingEvent>>;
using CreateDebouncer = std::shared_ptr<CreateDebouncerMap>;

// Starts the thread in `worker`; it ends when stopped or once the answered
// debouncer is gone.
CreateDebouncer spawn_create_debouncer(WorkerThread& worker);
void submit_create_event(const CreateDebouncer& debouncer, FileSystemEvent event);
// Pushes back the release of the pending create of `path`; with `latest`, the
// event also carries the file's new size and time, so the creation reports
// the content that is there when it is released.
bool touch_pending_create(const CreateDebouncer& debouncer, const std::string& path,
                          std::optional<FileMetaData> latest = std::nullopt);

// Ends a task the debouncers hold (0 for a superseded or vanished creation,
// OperationError for one dropped after an error) so none stays open for the run.
void finalize_debounced_task(std::int64_t task_id, std::int32_t code);
// Marks the pending creates at or below `path` as deleted; answers how many.
std::size_t withdraw_pending_creates(const CreateDebouncer& debouncer, const std::string& path);
// Forgets the pending create of a task the kit withdrew; answers whether it
// was waiting there (so the page never heard of it).
bool purge_pending_create(const CreateDebouncer& debouncer, std::int64_t task_id);
// Hands tasks that will never be reported to the debouncer thread, which ends
// them with OperationError (the kit's callbacks must not finalise themselves).
void end_unreported(const CreateDebouncer& debouncer, std::vector<FileSystemEvent> events);
// Carries the pending creates at or below `old_path` to `new_path`; answers how many.
std::size_t move_pending_creates(const CreateDebouncer& debouncer, const std::string& old_path,
                                 const std::string& new_path);
// The same over one debouncer's map, for both debouncers.
std::size_t move_pending(std::map<std::string, PendingEvent>& pending, const std::string& old_path,
                         const std::string& new_path);
// `path` with its leading `from` part replaced by `to`, when `path` is `from` or below it.
std::optional<std::string> moved_path(const std::string& path, const std::string& from, const std::string& to);

// The merge rule shared by both debouncers: the strictly newer event (by
// created_at) stays; answers whether the stored event was replaced.
bool merge_pending(std::map<std::string, PendingEvent>& pending, FileSystemEvent event,
                   std::chrono::steady_clock::time_point now, FileSystemEvent* replaced = nullptr);

}  // namespace vbd::cbfs_bridge::events

#pragma once
// The create debouncer: one pending create_file event per path, released 5 s
// after the path was last submitted or touched.

#include "src/cbfs_bridge/concurrency.h"
#include "src/cbfs_bridge/events/file_system_event.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vbd::cbfs_bridge::events {

inline constexpr std::chrono::seconds kReleaseDelay{5};
inline constexpr std::chrono::milliseconds kCreateTick{100};
inline constexpr std::chrono::milliseconds kUpdateReceiveDeadline{100};
// Above every task id the kit hands out.
inline constexpr std::int64_t kLatestTask = INT64_MAX;

struct PendingEvent {
    FileSystemEvent event;
    std::chrono::steady_clock::time_point release_at;
    std::uint64_t collected = 1;
    // Events this one superseded, whole (each is its own item, with its own
    // size); they end when it is released, and the newest takes its place if
    // the kit cancels it.
    std::vector<FileSystemEvent> superseded;
    // Deleted or given a scratch name before it was reported: released at
    // once and never emitted. Kept apart from the paths, so that a creation
    // raised afterwards starts an entry of its own.
    bool withdrawn = false;
};

using CreateDebouncerMap = Guarded<std::map<std::string, PendingEvent>>;
using CreateDebouncer = std::shared_ptr<CreateDebouncerMap>;

// Held while due events are taken out and emitted, and by a rename while it
// carries what waits and is reported: so no event reaches the page under a
// path that a rename it was told of before took away.
std::mutex& release_order_mutex();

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
                                 const std::string& new_path, std::int64_t move_task = kLatestTask);
// The same over one debouncer's map, for both debouncers. Only events the kit
// raised before the move (task ids below `move_task`) follow it: a later one
// already names the path it was raised at.
std::size_t move_pending(std::map<std::string, PendingEvent>& pending, const std::string& old_path,
                         const std::string& new_path, std::int64_t move_task = kLatestTask);
// `path` with its leading `from` part replaced by `to`, when `path` is `from` or below it.
std::optional<std::string> moved_path(const std::string& path, const std::string& from, const std::string& to);

// The renames and moves a debouncer was told of, kept a while: an event the kit
// raised before one of them but that reaches the debouncer after it (another
// queue, another thread) still follows it to where the item is now.
class MoveLog {
public:
    static constexpr std::chrono::seconds kKeep{30};
    static constexpr std::size_t kMost = 4096;

    void record(std::int64_t task_id, std::string from, std::string to, std::chrono::steady_clock::time_point now);
    // `path` after every recorded move the kit raised after `task_id`, in the kit's order.
    std::string follow(std::string path, std::int64_t task_id) const;
    void expire(std::chrono::steady_clock::time_point now);
    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        std::int64_t task_id;
        std::string from;
        std::string to;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Entry> entries_;  // in the order recorded
};

// The merge rule shared by both debouncers: the newer event in the kit's order
// (its task ids count up as it raises them) stays, whatever thread built it
// first; with `holds_path`, the event is the one now at the path (renamed
// over the stored one) and stays in any case. Answers whether the stored
// event was replaced.
bool merge_pending(std::map<std::string, PendingEvent>& pending, FileSystemEvent event,
                   std::chrono::steady_clock::time_point now, FileSystemEvent* replaced = nullptr,
                   bool holds_path = false);
// The kit cancelled `task_id`: it leaves whichever entry holds it, and only
// it. A cancelled kept event gives its place to the newest one it superseded,
// released as usual. Answers whether the task was there.
bool cancel_pending(std::map<std::string, PendingEvent>& pending, std::int64_t task_id);
// Takes the entries at or below `path` out of the paths, withdrawn, to be
// released at once; answers how many.
std::size_t withdraw_pending(std::map<std::string, PendingEvent>& pending, const std::string& path,
                             std::chrono::steady_clock::time_point now);

}  // namespace vbd::cbfs_bridge::events

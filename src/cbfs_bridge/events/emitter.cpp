/*
 * Sends file system events as JSON text to a listening page, and keeps in one shared outbox those
 * that no page has yet or that a later page may need again. Emitters build an event and pass it to
 * emit_file_system_events, which delivers it at once or queues it. When a page starts listening
 * the queue is drained in order; when it goes away, what it had and still matters waits again.
 * Upload progress, navigation and sync messages bypass the outbox, and queued file creations and
 * updates go to the debouncers in AppData. init_cbfs_events has to run first, since the entry
 * points that look up the handle fail without it.
 */
#include "src/cbfs_bridge/events/emitter.h"

#include "shell/app_handle.h"
#include "shell/log.h"
#include "src/cbfs_bridge/events/create_debounce.h"
#include "src/cbfs_bridge/events/update_debounce.h"
#include "src/lib.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

namespace vbd::cbfs_bridge::events {
namespace {

constexpr const char* kContextTarget = "vaultbays_drive_lib::cbfs_bridge::events::context";
constexpr const char* kEmitterTarget = "vaultbays_drive_lib::cbfs_bridge::events::emitter";
constexpr const char* kUpdateTarget = "vaultbays_drive_lib::cbfs_bridge::events::update_debounce";

// The only channel the outbox serves; page_listening_changed ignores listeners of other channels.
constexpr const char* kFileSystemEvents = "file_system_events";

// Set once, read without a lock from any thread.
std::atomic<shell::AppHandle*> g_handle{nullptr};

// ---- what waits for a page, and what a page took whose task is still open

struct KeptEvent {
    // Given out under the outbox lock, so a lower number means an earlier event; forget_task_event
    // relies on this to tell earlier changes from later ones.
    std::uint64_t seq = 0;
    std::int64_t task = 0;
    std::string type;
    std::string path;
    std::string target;      // a rename's or move's new path
    // Built once when the event is accepted, so a repeated delivery sends exactly the same text.
    std::string text;
    bool owes_task = false;  // the kit waits until the page ends the task
    bool change = false;     // a rename, move or deletion: given again for a while
    bool creation = false;   // a file's creation or change, a folder's creation
    // False exactly while the stored event is counted in Outbox::waiting; change both together
    // under the lock.
    bool delivered = false;
    // Has a meaning only once `delivered` is true; the redelivery span of a change is measured
    // from here.
    std::chrono::steady_clock::time_point delivered_at;
};

// Invariant: `waiting` equals the number of stored events that are not delivered. Code that
// delivers, requeues or erases an event has to adjust it while holding `mutex`, or new events
// would be held back or refused for no reason.
struct Outbox {
    std::mutex mutex;
    std::deque<KeptEvent> events;  // in the order they were made
    std::uint64_t next_seq = 1;
    std::size_t waiting = 0;
};

Outbox& outbox() {
    static Outbox box;
    return box;
}

// Events of these kinds stay stored after delivery until their task is taken out by
// forget_task_event or take_task_event. A kind that is neither here nor in is_change is dropped
// once a page has it.
bool owes_task(const FileSystemEvent& event) {
    return std::holds_alternative<kind::GetDatarooms>(event.kind) ||
           std::holds_alternative<kind::GetParentContent>(event.kind) ||
           std::holds_alternative<kind::GetFileContent>(event.kind) ||
           std::holds_alternative<kind::CreateFile>(event.kind) ||
           std::holds_alternative<kind::UpdateFile>(event.kind) ||
           std::holds_alternative<kind::CreateFolder>(event.kind);
}

// These are kept by time and not by task: owes_task leaves them out, so ending their task does not
// remove them from the outbox.
bool is_change(const FileSystemEvent& event) {
    return std::holds_alternative<kind::RenameItem>(event.kind) ||
           std::holds_alternative<kind::MoveItem>(event.kind) ||
           std::holds_alternative<kind::DeleteItem>(event.kind);
}

// For a rename the new name replaces the last part of the path: "/Room/a.txt" renamed to "b.txt"
// keeps "/Room/" and gives "/Room/b.txt". Kinds without a new path give an empty string.
std::string target_of(const FileSystemEvent& event) {
    if (const auto* moved = std::get_if<kind::MoveItem>(&event.kind)) return moved->new_path;
    if (const auto* renamed = std::get_if<kind::RenameItem>(&event.kind)) {
        const auto slash = event.path.find_last_of('/');
        return (slash == std::string::npos ? std::string() : event.path.substr(0, slash + 1)) + renamed->new_name;
    }
    return {};
}

// `path` is `base` or lies below it.
bool at_or_below(const std::string& path, const std::string& base) {
    // An empty base matches nothing; this also keeps base.back() below from being called on an
    // empty string.
    if (base.empty()) return false;
    // The separator check stops siblings with a common prefix from matching: "/a/bc" starts with
    // "/a/b", but the character after it is 'c' and not '/', so it is not below it.
    return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                            (base.back() == '/' || path[base.size()] == '/'));
}

// A change that, repeated, would act on what now stands at `created`.
bool lands_on(const KeptEvent& change, const std::string& created) {
    return at_or_below(created, change.path) || (!change.target.empty() && at_or_below(created, change.target));
}

// Delivered events that no later page needs: those without a task, and changes past their span.
void drop_settled(Outbox& box, std::chrono::steady_clock::time_point now) {
    // Caller holds the lock. Undelivered events are never removed, so `waiting` needs no
    // adjustment. Delivered events that owe a task stay however old they are.
    std::erase_if(box.events, [&](const KeptEvent& e) {
        if (!e.delivered || e.owes_task) return false;
        return !e.change || now - e.delivered_at > kRedeliverySpan;
    });
}

// Caller holds the lock.
BridgeStatus deliver(shell::AppHandle& app, KeptEvent& event, std::chrono::steady_clock::time_point now) {
    // On failure the event is left undelivered. `waiting` is left to the caller, because
    // emit_file_system_events also delivers events that were never counted. The outbox mutex is
    // not recursive and is held during emit_text, so that call must not lead back into
    // page_listening_changed on the same thread.
    if (auto sent = app.emit_text(kFileSystemEvents, event.text); !sent.ok()) {
        VBD_ERROR(kEmitterTarget, "[FS EVENT EMITTER] Failed to emit event: {}", sent.error());
        return shell::Err(BridgeError::event(fmt::format("Failed to emit event: {}", sent.error())));
    }
    event.delivered = true;
    event.delivered_at = now;
    return shell::Unit{};
}

// Every waiting event, in order. Caller holds the lock.
void deliver_waiting(shell::AppHandle& app, Outbox& box, std::chrono::steady_clock::time_point now) {
    if (box.waiting == 0) return;
    std::size_t delivered = 0;
    for (auto& event : box.events) {
        if (event.delivered) continue;
        // Stops at the first failure so that no later event overtakes an earlier one. With three
        // waiting and the second failing, one is delivered and two stay counted.
        if (!deliver(app, event, now).ok()) break;
        --box.waiting;
        ++delivered;
    }
    VBD_INFO(kEmitterTarget, "[FS EVENT EMITTER] Delivered {} kept event(s) to the page ({} still waiting)", delivered,
             box.waiting);
}

}  // namespace

bool init_cbfs_events(shell::AppHandle& app) {
    shell::AppHandle* expected = nullptr;
    // Only the first of several callers, even concurrent ones, swaps the null pointer and
    // registers the listener. The pointer is not owned and the callback holds `app` by reference,
    // so the handle has to outlive both.
    if (g_handle.compare_exchange_strong(expected, &app)) {
        VBD_INFO(kContextTarget, "CBFS events initialized with AppHandle");
        app.on_listening_changed(
            [&app](std::string_view event, bool on) { page_listening_changed(app, event, on); });
        return true;
    }
    VBD_INFO(kContextTarget, "CBFS events already initialized, ignoring duplicate initialization");
    return false;
}

shell::AppHandle* event_handle() { return g_handle.load(); }

// Null when no handle is set or when the handle has no AppData, so callers check the result even
// after checking the handle.
std::shared_ptr<AppData> event_app_data() {
    shell::AppHandle* app = event_handle();
    if (app == nullptr) return nullptr;
    return app->try_state<AppData>();
}

BridgeError no_handle_error() { return BridgeError::event(kNoHandleText); }

namespace testing {
// Leaves next_seq running, so sequence numbers are not reused after a reset.
void reset_event_handle() {
    g_handle.store(nullptr);
    Outbox& box = outbox();
    std::lock_guard lock(box.mutex);
    box.events.clear();
    box.waiting = 0;
}
}  // namespace testing

// The answer holds only while the lock is held: other threads may fill the outbox before the
// caller acts on it. That is why emit_file_system_events still accepts a deletion above the bound.
bool can_keep_event() {
    Outbox& box = outbox();
    std::lock_guard lock(box.mutex);
    return box.waiting < kKeptEventBound;
}

// Gives the waiting count first, then the delivered events still stored. Settled ones are dropped
// beforehand so that expired changes are not counted.
KeptEvents kept_events() {
    Outbox& box = outbox();
    std::lock_guard lock(box.mutex);
    drop_settled(box, std::chrono::steady_clock::now());
    return {box.waiting, box.events.size() - box.waiting};
}

void page_listening_changed(shell::AppHandle& app, std::string_view event, bool on) {
    if (event != kFileSystemEvents) return;
    Outbox& box = outbox();
    std::lock_guard lock(box.mutex);
    const auto now = std::chrono::steady_clock::now();
    // Has to come before the requeue below: a delivered change past its span would otherwise be
    // marked as waiting and repeated to the next page.
    drop_settled(box, now);
    if (on) {
        deliver_waiting(app, box, now);
        // Removes what was just delivered and needs no repeat, such as a cancellation.
        drop_settled(box, now);
        return;
    }
    // One listener going away does not matter while another still listens on the channel.
    if (app.listening(kFileSystemEvents)) return;
    // The page went away with these: the next one answers them, in their order.
    std::size_t again = 0;
    // Entries are only marked, not moved, so the deque stays in order of creation. No bound is
    // checked here, so `waiting` can rise above kKeptEventBound; new events other than deletions
    // are then refused until a page drains the queue.
    for (auto& kept : box.events) {
        if (!kept.delivered) continue;
        kept.delivered = false;
        ++box.waiting;
        ++again;
    }
    if (again > 0)
        VBD_INFO(kEmitterTarget, "[FS EVENT EMITTER] The page went away: {} event(s) it had are kept for the next one",
                 again);
}

// Ends the keeping of a task's event, so no later page is given it. An id without a stored event,
// including one already taken out, changes nothing.
void forget_task_event(std::int64_t task_id) {
    Outbox& box = outbox();
    std::lock_guard lock(box.mutex);
    auto it = std::find_if(box.events.begin(), box.events.end(),
                           [&](const KeptEvent& e) { return e.owes_task && e.task == task_id; });
    if (it == box.events.end()) return;
    // Copied before the erase, which invalidates `it`.
    const std::uint64_t seq = it->seq;
    const std::string path = it->path;
    const bool creation = it->creation;
    if (!it->delivered) --box.waiting;
    box.events.erase(it);
    if (!creation) return;
    // The page has what now stands there: repeating an earlier change of that path would hit it.
    std::erase_if(box.events, [&](const KeptEvent& e) {
        // Example: a delivered deletion of "/a" has seq 5 and the creation of "/a/x" has seq 8.
        // Ending the creation's task drops the deletion, since "/a/x" lies below "/a". A deletion
        // with seq 9 stays because it is newer, and an undelivered one stays because no page has
        // been told of it yet.
        return e.change && e.delivered && e.seq < seq && lands_on(e, path);
    });
}

namespace {

// The task's event left the outbox: was it waiting (no page has it now)?
std::optional<bool> take_task_event(std::int64_t task_id) {
    // Three answers: true if the event was still waiting, false if a page had it, nullopt if none
    // is stored. Unlike forget_task_event, it leaves earlier changes of the same path alone.
    Outbox& box = outbox();
    std::lock_guard lock(box.mutex);
    auto it = std::find_if(box.events.begin(), box.events.end(),
                           [&](const KeptEvent& e) { return e.owes_task && e.task == task_id; });
    if (it == box.events.end()) return std::nullopt;
    const bool waiting = !it->delivered;
    if (waiting) --box.waiting;
    box.events.erase(it);
    return waiting;
}

}  // namespace

// ---- low-level emitters

BridgeStatus emit_file_system_events(shell::AppHandle& app, FileSystemEvent event) {
    Outbox& box = outbox();
    // Held to the end, so that numbering, delivery and storing form one step and events from two
    // threads cannot swap places.
    std::lock_guard lock(box.mutex);
    const auto now = std::chrono::steady_clock::now();
    drop_settled(box, now);
    KeptEvent kept;
    kept.seq = box.next_seq++;
    kept.task = event.taskid;
    kept.type = std::string(event.type());
    kept.path = event.path;
    kept.target = target_of(event);
    kept.text = to_json_text(event);
    // Task id 0 stands for no task, so such an event is not kept for an answer.
    kept.owes_task = owes_task(event) && event.taskid != 0;
    kept.change = is_change(event);
    kept.creation = std::holds_alternative<kind::CreateFile>(event.kind) ||
                    std::holds_alternative<kind::UpdateFile>(event.kind) ||
                    std::holds_alternative<kind::CreateFolder>(event.kind);
    const bool listening = app.listening(kFileSystemEvents);
    // Whatever waits goes first, so the page sees the order in which things happened.
    if (listening) deliver_waiting(app, box, now);
    // `waiting` can still be above zero with a page listening if a delivery just failed; the new
    // event then queues behind the others.
    if (listening && box.waiting == 0) {
        // If this direct send fails, the caller gets the error and the event is not stored.
        if (auto sent = deliver(app, kept, now); !sent.ok()) return sent;
        if (kept.owes_task || kept.change) box.events.push_back(std::move(kept));
        return shell::Unit{};
    }
    // A deletion was admitted before it happened (can_keep_event): it is never refused afterwards.
    if (box.waiting >= kKeptEventBound && !std::holds_alternative<kind::DeleteItem>(event.kind)) {
        VBD_ERROR(kEmitterTarget, "[FS EVENT EMITTER] No page is listening and {} events wait: {} event of task {} refused",
                  box.waiting, kept.type, kept.task);
        return shell::Err(BridgeError::event(
            fmt::format("{}, and {} events already wait for one", kNoPageListensText, box.waiting)));
    }
    ++box.waiting;
    VBD_INFO(kEmitterTarget, "[FS EVENT EMITTER] No page is listening: {} event of task {} kept for the next page ({} waiting)",
             kept.type, kept.task, box.waiting);
    box.events.push_back(std::move(kept));
    return shell::Unit{};
}

BridgeStatus emit_upload_progress_event(shell::AppHandle& app, const std::string& upload_id,
                                        std::uint64_t bytes_uploaded, std::uint64_t total_bytes) {
    // Goes straight to its own channel and is not stored, so a later page is not given it. The
    // counts have to stay below 2^63, or the casts make them negative.
    FileSystemEvent event = new_simple_event(
        0, "",
        kind::UploadProgress{upload_id, static_cast<std::int64_t>(bytes_uploaded),
                             static_cast<std::int64_t>(total_bytes)});
    if (auto sent = app.emit_text("upload_progress", to_json_text(event)); !sent.ok()) {
        VBD_ERROR(kEmitterTarget, "[UPLOAD PROGRESS EMITTER] Failed to emit event: {}", sent.error());
        return shell::Err(BridgeError::event(fmt::format("Failed to emit upload progress event: {}", sent.error())));
    }
    return shell::Unit{};
}

BridgeStatus emit_navigate(shell::AppHandle& app, const std::string& route) {
    if (auto sent = app.emit("navigate", nlohmann::json(route)); !sent.ok()) {
        VBD_ERROR(kEmitterTarget, "[ROUTER EMITTER] Failed to emit navigation event: {}", sent.error());
        return shell::Err(BridgeError::event(fmt::format("Failed to emit navigation event: {}", sent.error())));
    }
    return shell::Unit{};
}

BridgeStatus emit_sync_listener(shell::AppHandle& app, const std::string& action) {
    if (auto sent = app.emit("sync_listener", nlohmann::json(action)); !sent.ok()) {
        VBD_ERROR(kEmitterTarget, "[SYNC EMITTER] Failed to emit sync action event: {}", sent.error());
        return shell::Err(BridgeError::event(fmt::format("Failed to emit sync action event: {}", sent.error())));
    }
    return shell::Unit{};
}

// ---- entry points

BridgeStatus emit_fs_event(FileSystemEvent event) {
    shell::AppHandle* app = event_handle();
    if (app == nullptr) return shell::Err(no_handle_error());
    return emit_file_system_events(*app, std::move(event));
}

BridgeStatus emit_get_datarooms(std::int64_t task_id, const std::string& path) {
    // Checked here so that no event is built without a handle; emit_fs_event checks again because
    // it is called directly too.
    if (event_handle() == nullptr) return shell::Err(no_handle_error());
    return emit_fs_event(new_simple_event(task_id, path, kind::GetDatarooms{}));
}

BridgeStatus emit_get_parent_content(std::int64_t task_id, const std::string& path) {
    if (event_handle() == nullptr) return shell::Err(no_handle_error());
    return emit_fs_event(new_simple_event(task_id, path, kind::GetParentContent{}));
}

BridgeStatus emit_get_file_content(std::int64_t task_id, const std::string& path, std::optional<std::string> trace) {
    if (event_handle() == nullptr) return shell::Err(no_handle_error());
    return emit_fs_event(new_get_file_content_event(task_id, path, std::move(trace)));
}

BridgeStatus emit_rename_item(std::int64_t task_id, const std::string& old_path, const std::string& new_name) {
    if (event_handle() == nullptr) return shell::Err(no_handle_error());
    return emit_fs_event(new_rename_item_event(task_id, old_path, new_name));
}

BridgeStatus emit_move_item(std::int64_t task_id, const std::string& old_path, const std::string& new_path,
                            ItemType type) {
    if (event_handle() == nullptr) return shell::Err(no_handle_error());
    return emit_fs_event(new_move_item_event(task_id, old_path, new_path, type));
}

// A waiting event is removed and no cancellation is sent. An event a page already has is removed
// as well, so that the next page is not given it again, and the cancellation follows. If none is
// stored, the cancellation is sent all the same.
BridgeStatus emit_cancel_task(std::int64_t task_id, const std::string& path) {
    if (event_handle() == nullptr) return shell::Err(no_handle_error());
    // No page holds a task whose event still waits: it simply never reaches one.
    if (take_task_event(task_id).value_or(false)) {
        VBD_DEBUG(kEmitterTarget, "[FS EVENT EMITTER] Task {} ended before a page took its event", task_id);
        return shell::Unit{};
    }
    return emit_fs_event(new_simple_event(task_id, path, kind::CancelTask{}));
}

BridgeStatus emit_cbfs_error(const std::string& description) {
    if (event_handle() == nullptr) return shell::Err(no_handle_error());
    return emit_fs_event(new_simple_event(0, "", kind::CbfsError{0, description}));
}

// Passes through the outbox like a new event: it gets a new sequence number and comes after
// whatever is waiting.
BridgeStatus reemit_blocked_event(const FileSystemEvent& event) {
    if (event_handle() == nullptr) return shell::Err(no_handle_error());
    return emit_fs_event(event);
}

BridgeStatus emit_upload_progress_update(const std::string& upload_id, std::uint64_t bytes_uploaded,
                                         std::uint64_t total_bytes) {
    shell::AppHandle* app = event_handle();
    if (app == nullptr) return shell::Err(no_handle_error());
    return emit_upload_progress_event(*app, upload_id, bytes_uploaded, total_bytes);
}

BridgeStatus emit_navigate_to_dataroom_selection() {
    shell::AppHandle* app = event_handle();
    if (app == nullptr) return shell::Err(no_handle_error());
    return emit_navigate(*app, "/dataroomselection");
}

BridgeStatus emit_trigger_immediate_sync() {
    shell::AppHandle* app = event_handle();
    if (app == nullptr) return shell::Err(no_handle_error());
    return emit_sync_listener(*app, "triggerImmediateSync");
}

// ---- routing to the debouncers

BridgeStatus queue_create_file_event(FileSystemEvent event) {
    if (event_handle() == nullptr) return shell::Err(no_handle_error());
    auto app_data = event_app_data();
    // AppData is managed before the handle is set; without it the event has nowhere to go.
    if (!app_data) return shell::Err(no_handle_error());
    // Success means that the debouncer was handed the event, not that a page has it. The local
    // shared pointer keeps AppData alive during the call.
    submit_create_event(app_data->create_debouncer, std::move(event));
    return shell::Unit{};
}

// A missing handle or AppData is returned as an error, so it cannot be mistaken for the answer
// false from touch_pending_create.
BridgeResult<bool> extend_pending_create(const std::string& path, std::optional<FileMetaData> latest) {
    if (event_handle() == nullptr) return shell::Err(no_handle_error());
    auto app_data = event_app_data();
    if (!app_data) return shell::Err(no_handle_error());
    return touch_pending_create(app_data->create_debouncer, path, latest);
}

// The update goes into the debouncer's channel and not into the outbox, so a return without error
// says nothing about delivery to a page.
BridgeStatus queue_update_file_event(std::int64_t task_id, const std::string& path, std::int64_t size,
                                     std::int64_t last_modified) {
    if (event_handle() == nullptr) return shell::Err(no_handle_error());
    auto app_data = event_app_data();
    if (!app_data) return shell::Err(no_handle_error());
    auto event = new_simple_event(task_id, path, kind::UpdateFile{FileMetaData{size, last_modified}});
    if (auto sent = app_data->update_sender.send(std::move(event)); !sent.ok())
        VBD_ERROR(kUpdateTarget, "Failed to send event to update debouncer: {}", sent.error());
    return shell::Unit{};
}

}  // namespace vbd::cbfs_bridge::events

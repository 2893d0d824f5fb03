/*
 * Carries out the page's commands: each one checks its arguments, reaches the sync kit under the
 * manager's lock and answers with a value or a BridgeError. The kit object is used only while a
 * manager guard lives, either inside with_kit or in a command that holds the guard itself.
 * Download bytes, sent by the page or read from an HTTP response, meet in put_item_data, which
 * takes the senders' lock before the manager's. Moves and finalised tasks have follow-up work on
 * waiting events, which runs after the manager's lock has been released. Code that takes several
 * of these locks must keep that order.
 */
#include "src/cbfs_bridge/commands.h"

#include "shell/app_handle.h"
#include "shell/http.h"
#include "shell/log.h"
#include "kit/codes.h"
#include "src/cbfs_bridge/events/blocking.h"
#include "src/cbfs_bridge/events/create_debounce.h"
#include "src/cbfs_bridge/events/emitter.h"
#include "src/cbfs_bridge/operations/file_ops/file_ops.h"
#include "src/cbfs_bridge/operations/folder_ops.h"
#include "src/cbfs_bridge/operations/list_ops.h"
#include "src/cbfs_bridge/operations/setup.h"
#include "src/cbfs_bridge/registries.h"
#include "src/cbfs_bridge/validation.h"
#include "src/lib.h"
#include "src/logging_plugin.h"
#include "src/sentry_utils.h"
#include "src/support/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <span>
#include <unordered_map>

namespace vbd::cbfs_bridge {
namespace {

constexpr const char* kTarget = "vaultbays_drive_lib::cbfs_bridge::commands";

using Manager = Guarded<operations::CbfsSyncManager>;
using ManagerGuard = Manager::Guard;

namespace file_ops = operations::file_ops;
namespace folder_ops = operations::folder_ops;
namespace list_ops = operations::list_ops;

// The caller chooses the error kind through `make`: the page's commands report a failed lock as an
// operation error, read_task_file_data_blocking as an upload error. The message is the same for
// both.
BridgeResult<ManagerGuard> lock_manager(Manager& manager, BridgeError (*make)(std::string)) {
    auto guard = manager.lock();
    if (!guard.ok()) return shell::Err(make(fmt::format("Failed to acquire sync manager lock: {}", guard.error())));
    // The lock travels with the returned guard and stays held until the caller's result goes out
    // of scope, so callers keep that result alive for as long as they use the manager.
    return std::move(guard).value();
}

BridgeResult<ManagerGuard> lock_manager(AppData& app_data) {
    return lock_manager(*app_data.sync_manager, &BridgeError::operation);
}

// Item paths pass through here before they go into a log line; names on their own go through
// redact_name.
std::string redacted(const std::string& path) { return logging_plugin::redact_path(std::filesystem::path(path)); }

BridgeResult<std::string> icon_path(shell::AppHandle& app) {
    std::filesystem::path path;
    // resource_dir reports failure by throwing, while a command answers with a BridgeResult, so
    // the exception is turned into an error here.
    try {
        path = app.resource_dir() / "icons/normal/icon.ico";
    } catch (const std::exception& e) {
        return shell::Err(BridgeError::operation(fmt::format("Failed to resolve icon path: {}", e.what())));
    }
    std::string text = path.string();
    // path.string() gives the platform's narrow encoding, which on Windows need not be UTF-8. The
    // text is checked before it is passed on to the manager.
    if (!support::text::is_utf8(text)) return shell::Err(BridgeError::operation("Failed to convert root icon path to string"));
    return text;
}

// A page that starts while the synchronisation runs (a reload, a renderer that
// came back) joins it: "running" tells it so.
template <class Start>
BridgeResult<std::optional<std::string>> start_with(AppData& app_data, shell::AppHandle& app, Start start) {
    // The icon is resolved before events are set up or the lock is taken, so a path that cannot be
    // resolved ends the command with nothing begun.
    auto icon = icon_path(app);
    if (!icon.ok()) return shell::Err(icon.error());
    // Runs on each start command, also when the page turns out to join a running synchronisation,
    // and before the manager's lock is taken.
    events::init_cbfs_events(app);
    auto guard = lock_manager(app_data);
    if (!guard.ok()) return shell::Err(guard.error());
    // This check and the start below share one guard, so two pages that start at the same moment
    // cannot both pass the check before either has started.
    if ((*guard)->is_running()) {
        VBD_INFO(kTarget, "The synchronisation already runs; the page joins it");
        return std::optional<std::string>(kSyncRunningAnswer);
    }
    if (auto started = start(**guard, *icon); !started.ok()) return shell::Err(started.error());
    // An empty optional tells the page that this call did the start itself; kSyncRunningAnswer
    // above is the joining case.
    return std::optional<std::string>{};
}

// Runs `body` with the kit object inside the lock.
template <class Body>
auto with_kit(AppData& app_data, Body body) -> decltype(body(std::declval<kit::CBSync&>())) {
    // The guard is local to this function and outlives the call to `body`. The kit reference is
    // good only during that call and must not be stored or handed to another thread. The return
    // type is the body's own, so lock and kit failures come back in the same result type as the
    // body's errors.
    auto guard = lock_manager(app_data);
    if (!guard.ok()) return shell::Err(guard.error());
    auto cbfs = (*guard)->get_cbfs_instance();
    if (!cbfs.ok()) return shell::Err(cbfs.error());
    return body(**cbfs);
}

// Gives folder operations a way to reach the kit instead of the kit itself. The lock is taken and
// released for each call of the returned function, so an operation can do work between kit steps
// without holding it. The function refers to app_data and must not outlive it.
folder_ops::WithKit kit_access(AppData& app_data) {
    return [&app_data](const folder_ops::KitBody& body) { return with_kit(app_data, body); };
}

// Which page sends each open download task's bytes. Held while a chunk goes into the
// kit, so that a takeover never falls between another page's check and its write.
struct DownloadSenders {
    std::mutex mutex;
    // Keyed by the kit's task id. An entry appears with a task's first chunk and goes when the
    // task is finalised or the kit answers InvalidOpId for it.
    std::unordered_map<std::int64_t, SendingPage> by_task;
};

DownloadSenders& download_senders() {
    // One table for the whole process, since the pages that may compete for a task all pass
    // through it. A function-local static is initialised once even if several threads arrive
    // together.
    static DownloadSenders senders;
    return senders;
}

// Once the entry is gone, a further chunk for the same id would count as a first one and make its
// page the sender.
void forget_download_sender(std::int64_t task) {
    auto& senders = download_senders();
    std::lock_guard lock(senders.mutex);
    senders.by_task.erase(task);
}

// Appends bytes to an open download task: every byte of a download reaches the kit here.
// The first page to send bytes for a task sends them all; a later load of its window
// (a reload, a new renderer) takes the task over and the kit starts again at byte 0, so
// two transfers never write into one task.
BridgeStatus put_item_data(AppData& app_data, const SendingPage& page, std::int64_t task,
                           std::span<const std::uint8_t> bytes, std::int32_t position, std::int32_t count) {
    auto& senders = download_senders();
    // Taken before the manager's lock, which with_kit acquires below. Code that needs both must
    // use the same order, or two threads could each wait for the lock the other holds.
    std::lock_guard lock(senders.mutex);
    // try_emplace records the page if the task has no sender yet and otherwise leaves the existing
    // entry as it is; `first` tells the two cases apart.
    auto [it, first] = senders.by_task.try_emplace(task, page);
    bool restart = false;
    if (!first && it->second != page) {
        // With generation 2 of a window on record, generation 3 of that window may take over. A
        // late chunk from generation 1, or a chunk from another window, is refused and the entry
        // stays unchanged.
        if (it->second.window != page.window || page.generation < it->second.generation)
            return shell::Err(BridgeError::operation(fmt::format("Download task {} is sent by another page", task)));
        restart = true;
    }
    return with_kit(app_data, [&](kit::CBSync& cbfs) -> BridgeStatus {
        if (restart) {
            auto again = cbfs.RestartItemData(task);
            if (!again.ok()) {
                // InvalidOpId means the kit does not know the task, so its entry is dropped. The
                // iterator is still valid because the senders' lock has been held since
                // try_emplace, and it is not used again after the erase.
                if (again.error().code == kit::codes::InvalidOpId) senders.by_task.erase(it);
                return shell::Err(operations::kit_error(again.error()));
            }
            // The new page is recorded only after the kit has accepted the restart. If
            // RestartItemData fails, the old page stays on record, so the new page's next chunk
            // attempts the restart again instead of appending to the old bytes.
            it->second = page;
            VBD_INFO(kTarget, "Download task {} is sent again by a new page: it starts again at byte 0", task);
        }
        // position and count select a range inside `bytes`, not a place in the file. The callers
        // make sure the range fits.
        auto done = cbfs.PutItemData(task, bytes, position, count);
        if (!done.ok()) {
            // After other errors the page stays the recorded sender and may send again without a
            // restart.
            if (done.error().code == kit::codes::InvalidOpId) senders.by_task.erase(it);
            return shell::Err(operations::kit_error(done.error()));
        }
        return shell::Unit{};
    });
}

// The most a response chunk carries into the kit at once.
constexpr std::size_t kResponseChunk = 1024 * 1024;
// One day, 86,400,000 ms, is the longest stall limit a page may ask for.
constexpr std::int64_t kMaxStallLimitMs = 24LL * 3600 * 1000;

// A validated stamp as the kit's file time.
BridgeResult<std::int64_t> file_time_of(std::int64_t millis) {
    // Validation comes first, so a stamp outside the accepted range never reaches the conversion.
    auto instant = validate_timestamp(millis);
    if (!instant.ok()) return shell::Err(instant.error());
    return to_file_time(*instant);
}

}  // namespace

BridgeResult<bool> cmd_is_sync_running(AppData& app_data) {
    VBD_DEBUG(kTarget, "is_sync_running command called");
    auto guard = lock_manager(app_data);
    if (!guard.ok()) return shell::Err(guard.error());
    return (*guard)->is_running();
}

BridgeResult<PendingState> cmd_get_pending_state(AppData& app_data) {
    auto guard = lock_manager(app_data);
    if (!guard.ok()) return shell::Err(guard.error());
    // While nothing runs, or the manager has no kit, the answer is a default PendingState rather
    // than an error, and the kit is not asked.
    if (!(*guard)->is_running() || !(*guard)->has_kit()) return PendingState{};
    auto cbfs = (*guard)->get_cbfs_instance();
    if (!cbfs.ok()) return shell::Err(cbfs.error());
    // The kit answers a setting as text, so both counts are read and parsed here. The lambda uses
    // the kit through the guard above and must not outlive this call.
    auto count = [&](const char* setting) -> BridgeResult<std::uint64_t> {
        auto text = (*cbfs)->Config(setting);
        if (!text.ok()) return shell::Err(operations::kit_error(text.error()));
        std::uint64_t value = 0;
        // Builds the number digit by digit: "42" gives 4, then 4 * 10 + 2 = 42. A sign, a space or
        // any other character that is not a digit is refused, and an empty text counts as 0.
        for (char c : *text) {
            if (c < '0' || c > '9') return shell::Err(BridgeError::operation(fmt::format("The kit's {} is not a count", setting)));
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return value;
    };
    auto tasks = count("StatPendingChanges");
    if (!tasks.ok()) return shell::Err(tasks.error());
    auto unsynced = count("StatUnsyncedChanges");
    if (!unsynced.ok()) return shell::Err(unsynced.error());
    return PendingState{*tasks, *unsynced};
}

// The root is answered just as the kit gives it, even when it is empty; cmd_keep_unsynced_items is
// the one that refuses an empty root.
BridgeResult<std::string> cmd_get_sync_root_path(AppData& app_data) {
    return with_kit(app_data, [](kit::CBSync& cbfs) -> BridgeResult<std::string> {
        auto path = cbfs.SyncRootPath();
        if (!path.ok()) return shell::Err(operations::kit_error(path.error()));
        return *path;
    });
}

// Differs from cmd_install_and_start_sync only in the operation it hands to start_with, which runs
// under the manager's lock and is skipped if the synchronisation already runs.
BridgeResult<std::optional<std::string>> cmd_start_sync(AppData& app_data, shell::AppHandle& app) {
    VBD_DEBUG(kTarget, "start_sync command called");
    return start_with(app_data, app, [](operations::CbfsSyncManager& manager, const std::string& icon) {
        return operations::ensure_initialized_then_start_without_install(manager, icon);
    });
}

BridgeResult<std::optional<std::string>> cmd_install_and_start_sync(AppData& app_data, shell::AppHandle& app) {
    VBD_DEBUG(kTarget, "install_and_start_sync command called");
    return start_with(app_data, app, [](operations::CbfsSyncManager& manager, const std::string& icon) {
        return operations::ensure_initialized_then_start(manager, icon);
    });
}

BridgeResult<operations::UnsyncedRecovery> cmd_uninstall_sync(AppData& app_data) {
    VBD_DEBUG(kTarget, "uninstall_sync command called");
    auto guard = lock_manager(app_data);
    if (!guard.ok()) return shell::Err(guard.error());
    if (auto removed = (*guard)->uninstall(); !removed.ok()) return shell::Err(removed.error());
    // Read under the same guard as the uninstall, so no other command can replace the recovery in
    // between. A failed uninstall has returned its error above.
    return (*guard)->last_recovery();
}

// The arguments are checked inside with_kit, so a lock or kit failure is answered before a bad
// argument. The create and delete commands do it the other way round: they check first and take
// the lock afterwards. A room has a single stamp, while folders and files carry a second one.
BridgeStatus cmd_list_dataroom(AppData& app_data, const std::string& task_id, const std::string& name,
                               std::int64_t created_at, bool is_public) {
    return with_kit(app_data, [&](kit::CBSync& cbfs) -> BridgeStatus {
        auto id = validate_task_id(task_id);
        if (!id.ok()) return shell::Err(id.error());
        auto trimmed = validate_item_name(name);
        if (!trimmed.ok()) return shell::Err(trimmed.error());
        auto created = file_time_of(created_at);
        if (!created.ok()) return shell::Err(created.error());
        return list_ops::list_dataroom(cbfs, *id, *trimmed, *created, is_public);
    });
}

// The name handed on is the one validate_item_name returns, not the page's raw text, and both
// stamps are converted to file times before the kit is involved. The first bad argument ends the
// command.
BridgeStatus cmd_list_folder(AppData& app_data, const std::string& task_id, const std::string& name,
                             std::int64_t created_at, std::int64_t last_modified_date, bool is_public) {
    return with_kit(app_data, [&](kit::CBSync& cbfs) -> BridgeStatus {
        auto id = validate_task_id(task_id);
        if (!id.ok()) return shell::Err(id.error());
        auto trimmed = validate_item_name(name);
        if (!trimmed.ok()) return shell::Err(trimmed.error());
        auto created = file_time_of(created_at);
        if (!created.ok()) return shell::Err(created.error());
        auto modified = file_time_of(last_modified_date);
        if (!modified.ok()) return shell::Err(modified.error());
        return list_ops::list_folder(cbfs, *id, *trimmed, *created, *modified, is_public);
    });
}

BridgeStatus cmd_list_file(AppData& app_data, const std::string& task_id, const std::string& name, std::int64_t size,
                           std::int64_t created_at, std::int64_t last_modified_date) {
    return with_kit(app_data, [&](kit::CBSync& cbfs) -> BridgeStatus {
        auto id = validate_task_id(task_id);
        if (!id.ok()) return shell::Err(id.error());
        auto trimmed = validate_item_name(name);
        if (!trimmed.ok()) return shell::Err(trimmed.error());
        auto created = file_time_of(created_at);
        if (!created.ok()) return shell::Err(created.error());
        auto modified = file_time_of(last_modified_date);
        if (!modified.ok()) return shell::Err(modified.error());
        return list_ops::list_file(cbfs, *id, *trimmed, size, *created, *modified);
    });
}

namespace {

// A required member of one listed item, or the text naming what is wrong with it.
template <class T>
BridgeResult<T> member(const nlohmann::json& item, const char* key, bool (nlohmann::json::*is)() const noexcept,
                       const char* expected) {
    // `is` points to one of the JSON type tests. A missing key and a value of the wrong type give
    // the same answer: a size that is absent, "12" or 1.5 yields "size must be an integer".
    auto it = item.find(key);
    if (it == item.end() || !((*it).*is)())
        return shell::Err(BridgeError::validation(fmt::format("{} must be {}", key, expected)));
    // The type test above has passed, so get does not throw for a mismatched type.
    return it->get<T>();
}

// One child of the page, checked and handed to the kit as the single list commands do.
BridgeStatus list_item(kit::CBSync& cbfs, std::int64_t task, const nlohmann::json& item) {
    // find on a value that is not an object finds nothing, so without this test a number or an
    // array in the list would be reported as having a bad name.
    if (!item.is_object()) return shell::Err(BridgeError::validation("item must be an object"));
    auto name = member<std::string>(item, "name", &nlohmann::json::is_string, "a string");
    if (!name.ok()) return shell::Err(name.error());
    auto is_folder = member<bool>(item, "isFolder", &nlohmann::json::is_boolean, "a boolean");
    if (!is_folder.ok()) return shell::Err(is_folder.error());
    auto created_at = member<std::int64_t>(item, "createdAt", &nlohmann::json::is_number_integer, "an integer");
    if (!created_at.ok()) return shell::Err(created_at.error());
    auto modified_at = member<std::int64_t>(item, "lastModifiedDate", &nlohmann::json::is_number_integer, "an integer");
    if (!modified_at.ok()) return shell::Err(modified_at.error());
    auto trimmed = validate_item_name(*name);
    if (!trimmed.ok()) return shell::Err(trimmed.error());
    auto created = file_time_of(*created_at);
    if (!created.ok()) return shell::Err(created.error());
    auto modified = file_time_of(*modified_at);
    if (!modified.ok()) return shell::Err(modified.error());
    // The kind decides what else is required: isPublic for a folder, size for a file. A file
    // without isPublic or a folder without size is therefore accepted.
    if (*is_folder) {
        auto is_public = member<bool>(item, "isPublic", &nlohmann::json::is_boolean, "a boolean");
        if (!is_public.ok()) return shell::Err(is_public.error());
        return list_ops::list_folder(cbfs, task, *trimmed, *created, *modified, *is_public);
    }
    auto size = member<std::int64_t>(item, "size", &nlohmann::json::is_number_integer, "an integer");
    if (!size.ok()) return shell::Err(size.error());
    return list_ops::list_file(cbfs, task, *trimmed, *size, *created, *modified);
}

}  // namespace

// Lists a whole page of children in one hold of the lock. Only a failed lock, a missing kit or a
// bad task id fails the command; a bad item is reported in its own slot and the others are still
// listed.
BridgeResult<std::vector<std::optional<std::string>>> cmd_list_items(AppData& app_data, const std::string& task_id,
                                                                     const nlohmann::json& items) {
    using Outcomes = std::vector<std::optional<std::string>>;
    return with_kit(app_data, [&](kit::CBSync& cbfs) -> BridgeResult<Outcomes> {
        auto id = validate_task_id(task_id);
        if (!id.ok()) return shell::Err(id.error());
        Outcomes outcomes;
        outcomes.reserve(items.size());
        for (const auto& item : items) {
            auto done = list_item(cbfs, *id, item);
            // Outcomes keep the order and number of the items, so the page can match them by
            // index. For three items whose second has no name, the result is nullopt, "Validation
            // error: name must be a string", nullopt.
            outcomes.push_back(done.ok() ? std::nullopt : std::optional<std::string>(bridge_error_text(done.error())));
        }
        return outcomes;
    });
}

BridgeStatus cmd_create_file(AppData& app_data, const std::string& path, std::int32_t attributes, std::int64_t size,
                             std::int64_t creation_time, std::int64_t last_modified_time) {
    auto kit_path = validate_path(path);
    if (!kit_path.ok()) return shell::Err(kit_path.error());
    auto created = file_time_of(creation_time);
    if (!created.ok()) return shell::Err(created.error());
    auto modified = file_time_of(last_modified_time);
    if (!modified.ok()) return shell::Err(modified.error());
    return with_kit(app_data, [&](kit::CBSync& cbfs) {
        // The attributes are a bit mask that arrives as a signed number. The cast keeps the bits:
        // -2147483648 becomes 0x80000000.
        return file_ops::create_placeholder_file(cbfs, *kit_path, static_cast<std::uint32_t>(attributes), size,
                                                 *created, *modified);
    });
}

BridgeStatus cmd_create_folder(AppData& app_data, const std::string& path, std::int32_t attributes,
                               std::int64_t creation_time, std::int64_t last_modified_time, bool is_public) {
    VBD_DEBUG(kTarget, "create_folder command called");
    auto kit_path = validate_path(path);
    if (!kit_path.ok()) return shell::Err(kit_path.error());
    auto created = file_time_of(creation_time);
    if (!created.ok()) return shell::Err(created.error());
    auto modified = file_time_of(last_modified_time);
    if (!modified.ok()) return shell::Err(modified.error());
    // Called outside with_kit because the operation takes the lock itself through kit_access.
    // Wrapping this call in with_kit would ask for the lock a second time on the same thread.
    return folder_ops::create_placeholder_folder(kit_access(app_data), *kit_path,
                                                 static_cast<std::uint32_t>(attributes), *created, *modified,
                                                 is_public);
}

// From here on the path has the form validate_path returns, with a leading backslash and
// backslashes between levels, which is what the kit's methods take.
BridgeStatus cmd_delete_file(AppData& app_data, const std::string& path) {
    auto kit_path = validate_path(path);
    if (!kit_path.ok()) return shell::Err(kit_path.error());
    return with_kit(app_data, [&](kit::CBSync& cbfs) { return file_ops::delete_placeholder_file(cbfs, *kit_path); });
}

BridgeStatus cmd_delete_folder(AppData& app_data, const std::string& path) {
    VBD_DEBUG(kTarget, "delete_folder command called");
    auto kit_path = validate_path(path);
    if (!kit_path.ok()) return shell::Err(kit_path.error());
    return with_kit(app_data,
                    [&](kit::CBSync& cbfs) { return folder_ops::delete_placeholder_folder(cbfs, *kit_path); });
}

BridgeStatus cmd_mark_file_unsynced(AppData& app_data, const std::string& path) {
    VBD_DEBUG(kTarget, "mark_file_unsynced command called: path={}", redacted(path));
    auto kit_path = validate_path(path);
    if (!kit_path.ok()) return shell::Err(kit_path.error());
    return with_kit(app_data, [&](kit::CBSync& cbfs) -> BridgeStatus {
        if (auto marked = cbfs.MarkUnsynced(*kit_path); !marked) return shell::Err(operations::kit_error(marked.error()));
        return shell::ok();
    });
}

BridgeResult<std::int64_t> cmd_raise_unsynced_items(AppData& app_data) {
    // What a debouncer or an open task already carries reaches the page by itself.
    std::set<std::string> carried;
    // Open tasks are stored with event paths such as "/Room/f", so the set is kept in that form
    // and the kit's items are converted when they are compared.
    for (const auto& [id, path] : PendingTaskRegistry::instance().sorted_open_tasks()) carried.insert(path);
    if (app_data.create_debouncer) {
        // This guard ends with the block, before with_kit takes the manager's lock, so the two are
        // not held together here.
        auto guard = app_data.create_debouncer->lock_ignoring_poison();
        for (const auto& [key, pending] : *guard) {
            // Superseded events count too: each keeps its own path, which can differ from that of
            // the event that replaced it.
            carried.insert(pending.event.path);
            for (const auto& other : pending.superseded) carried.insert(other.path);
        }
    }
    auto raised = with_kit(app_data, [&](kit::CBSync& cbfs) -> BridgeResult<std::int64_t> {
        auto unsynced = operations::unsynced_items_of(cbfs);
        if (!unsynced.ok()) return shell::Err(unsynced.error());
        std::int64_t count = 0;
        for (const auto& item : *unsynced) {
            // The kit's list holds relative paths with forward slashes, "Room/a/f". A slash in
            // front makes that the event form used in `carried`.
            if (carried.count("/" + item) > 0) continue;
            std::string kit_path = "\\" + item;
            // "Room/a/f" has become "\Room/a/f" above and is now "\Room\a\f", the form the kit's
            // methods expect.
            std::replace(kit_path.begin(), kit_path.end(), '/', '\\');
            auto done = cbfs.RaiseUnsynced(kit_path);
            if (!done) {
                // Gone meanwhile, or refused: the next pass looks again.
                VBD_DEBUG(kTarget, "raise_unsynced_items: {} left: {}", redacted("/" + item), done.error().message);
                continue;
            }
            // A call that succeeds may still answer false; only items for which the kit answered
            // true are counted and logged.
            if (*done) ++count;
        }
        return count;
    });
    if (raised.ok() && *raised > 0) VBD_INFO(kTarget, "Raised {} item(s) not in sync again", *raised);
    return raised;
}

BridgeResult<operations::KeptUnsynced> cmd_keep_unsynced_items(AppData& app_data, const std::vector<std::string>& items,
                                                              const std::string& room) {
    VBD_DEBUG(kTarget, "keep_unsynced_items command called: {} item(s)", items.size());
    // The same rule as every page path: a real name at every level, below the root.
    auto relative_of = [](const std::string& path) -> BridgeResult<std::string> {
        // Turns a page path into the form of the kit's unsynced list: "\Room\a\f" loses its first
        // character and becomes "Room/a/f". A path that passed validate_path starts with a
        // backslash, so substr(1) drops just that.
        auto checked = validate_path(path);
        if (!checked.ok()) return shell::Err(checked.error());
        std::string rel = checked->substr(1);
        std::replace(rel.begin(), rel.end(), '\\', '/');
        return rel;
    };
    std::vector<std::string> relative;
    relative.reserve(items.size());
    for (const auto& item : items) {
        auto rel = relative_of(item);
        // One bad path refuses the whole command, before the kit is asked or anything is copied.
        if (!rel.ok()) return shell::Err(rel.error());
        relative.push_back(std::move(*rel));
    }
    auto room_rel = relative_of(room);
    if (!room_rel.ok()) return shell::Err(room_rel.error());
    // The root and the kit's own list are read under the lock; the copying runs
    // without it, since it goes through the mount and raises the kit's events.
    struct Found {
        std::string root;
        std::vector<std::string> unsynced;
    };
    // Both values are copied out into Found, because the kit may not be used once with_kit has
    // returned and released the lock.
    auto found = with_kit(app_data, [](kit::CBSync& cbfs) -> BridgeResult<Found> {
        auto path = cbfs.SyncRootPath();
        if (!path.ok()) return shell::Err(operations::kit_error(path.error()));
        auto unsynced = operations::unsynced_items_of(cbfs);
        if (!unsynced.ok()) return shell::Err(unsynced.error());
        return Found{*path, std::move(*unsynced)};
    });
    if (!found.ok()) return shell::Err(found.error());
    // The items are relative, so without a root there would be no folder to find them in.
    if (found->root.empty()) return shell::Err(BridgeError::operation("The synchronisation root is not set"));
    // Files the page has no upload for (a refused one, a change made while the
    // program was not running) are not in sync either, and would keep the room.
    std::set<std::string> known(relative.begin(), relative.end());
    for (auto& item : found->unsynced) {
        // The slash test keeps out rooms that merely share a prefix. For the room "Room", "Room/f"
        // is below it, while "Room2/f" has a '2' at index 4 and is not. The size test comes first
        // so that this index exists.
        const bool below = item.size() > room_rel->size() && item.compare(0, room_rel->size(), *room_rel) == 0 &&
                           item[room_rel->size()] == '/';
        // insert reports whether the path was new, which keeps out items the page already named.
        // The set holds its own copy, so moving the item into the list afterwards is fine.
        if ((below || item == *room_rel) && known.insert(item).second) relative.push_back(std::move(item));
    }
    // Parents first, whichever list an item came from.
    auto depth = [](const std::string& path) { return std::count(path.begin(), path.end(), '/'); };
    // Depth is the number of slashes: "Room" has 0, "Room/a" 1, "Room/a/f" 2. The sort is stable,
    // so at equal depth the page's items stay ahead of those added from the kit's list.
    std::stable_sort(relative.begin(), relative.end(),
                     [&](const std::string& a, const std::string& b) { return depth(a) < depth(b); });
    return operations::keep_unsynced_items(found->root, relative);
}

namespace {

// \Room\f (the kit's methods) as /Room/f (its events).
std::string event_path_of(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// The page's own move has no task of the kit's. Placed after every task still open and every
// change, deletion and rename raised so far (those are answered at once, so never open), it is
// followed by each change still waiting or on its way, and by none the kit raises later.
std::int64_t after_raised_tasks(const AppData& app_data) {
    // The list is sorted by task id, so its last entry is the highest open one. With tasks 4 and 9
    // open and 11 as the last raised change, the result is 12; with nothing open and nothing
    // raised it is 1.
    const auto open = PendingTaskRegistry::instance().sorted_open_tasks();
    return std::max(open.empty() ? 0 : open.back().first, app_data.last_raised_change.load()) + 1;
}

// Creations, changes and deletions still waiting to be reported follow an item the page moved
// on disk (one put back after a refusal, one the server moved), as they follow a user's move:
// left behind, they are reported at a path that no longer exists, a change there even as a new
// file, and never reach the item.
BridgeStatus carrying_pending_events(AppData& app_data, BridgeStatus moved, const std::string& from,
                                     const std::string& to, events::ItemType type) {
    // If the item did not move, its waiting events still have the right path and must stay as they
    // are.
    if (!moved.ok()) return moved;
    const auto old_path = event_path_of(from);
    const auto new_path = event_path_of(to);
    // Held until both sends are done, so code that takes the same mutex sees the moved creations
    // and the two move events as one step. The manager's lock has already been released by the
    // time this is taken.
    std::lock_guard order(events::release_order_mutex());
    (void)events::move_pending_creates(app_data.create_debouncer, old_path, new_path);
    // Computed once, so the update and the delete side place the move at the same point in the
    // order of tasks.
    const auto task = after_raised_tasks(app_data);
    (void)app_data.update_sender.send(events::new_move_item_event(task, old_path, new_path, type));
    (void)app_data.delete_sender.send(events::new_move_item_event(task, old_path, new_path, type));
    // The item has moved on disk by now, so the command answers with that result whatever became
    // of the sends.
    return moved;
}

}  // namespace

// A rename is a move within the same parent. For "\Room\a.txt" and the name "b.txt" the last
// backslash is at index 5, so the first six characters, "\Room\", are kept and the new path is
// "\Room\b.txt". For "\Room" only the leading backslash remains.
BridgeStatus cmd_rename_item(AppData& app_data, const std::string& path, const std::string& new_name,
                             const std::string& item_type) {
    VBD_DEBUG(kTarget, "rename_item command called: path={}, new_name={}, item_type={}", redacted(path),
              logging_plugin::redact_name(new_name), item_type);
    auto name = validate_item_name(new_name);
    if (!name.ok()) return shell::Err(name.error());
    auto old_path = validate_path(path);
    if (!old_path.ok()) return shell::Err(old_path.error());
    auto type = parse_item_type(item_type);
    if (!type.ok()) return shell::Err(type.error());
    // The parent keeps its trailing "\" (for an item just below the root, the root itself).
    std::string new_path = old_path->substr(0, old_path->rfind('\\') + 1) + *name;
    auto renamed = with_kit(app_data, [&](kit::CBSync& cbfs) {
        return *type == events::ItemType::Folder ? folder_ops::rename_or_move_folder(cbfs, *old_path, new_path)
                                                 : file_ops::rename_or_move_file(cbfs, *old_path, new_path);
    });
    return carrying_pending_events(app_data, std::move(renamed), *old_path, new_path, *type);
}

// new_path is the item's complete new path, its name included; nothing is appended to it. The type
// picks the folder or the file operation and also goes into the move events that follow.
BridgeStatus cmd_move_item(AppData& app_data, const std::string& old_path, const std::string& new_path,
                           const std::string& item_type) {
    VBD_DEBUG(kTarget, "move_item command called: old_path={}, new_path={}, item_type={}", redacted(old_path),
              redacted(new_path), item_type);
    auto from = validate_path(old_path);
    if (!from.ok()) return shell::Err(from.error());
    auto to = validate_path(new_path);
    if (!to.ok()) return shell::Err(to.error());
    auto type = parse_item_type(item_type);
    if (!type.ok()) return shell::Err(type.error());
    auto moved = with_kit(app_data, [&](kit::CBSync& cbfs) {
        return *type == events::ItemType::Folder ? folder_ops::rename_or_move_folder(cbfs, *from, *to)
                                                 : file_ops::rename_or_move_file(cbfs, *from, *to);
    });
    return carrying_pending_events(app_data, std::move(moved), *from, *to, *type);
}

BridgeStatus cmd_update_folder_public_state(AppData& app_data, const std::string& path, bool is_public) {
    auto kit_path = validate_path(path);
    if (!kit_path.ok()) return shell::Err(kit_path.error());
    // As with cmd_create_folder, the operation takes the manager's lock itself, so this call must
    // stay outside with_kit.
    return folder_ops::update_folder_public_state(kit_access(app_data), *kit_path, is_public);
}

BridgeResult<std::vector<std::uint8_t>> cmd_get_file_data(AppData& app_data, const std::string& task_id,
                                                          std::int64_t position, std::int32_t buffer_size) {
    VBD_DEBUG(kTarget, "get_file_data command called: task_id={}, position={}, buffer_size={}", task_id, position,
              buffer_size);
    // The lock is held for this one read, so a page that reads a file piece by piece lets other
    // commands in between the pieces.
    return with_kit(app_data, [&](kit::CBSync& cbfs) -> BridgeResult<std::vector<std::uint8_t>> {
        auto id = validate_task_id(task_id);
        if (!id.ok()) return shell::Err(id.error());
        return file_ops::read_task_file_data(cbfs, *id, position, buffer_size);
    });
}

// The lock is taken twice: once with an empty body, which only brings out lock and kit failures
// ahead of argument errors, and again in put_item_data. The manager can change in between, and the
// second call reports its own failures.
BridgeStatus cmd_put_file_data(AppData& app_data, const SendingPage& page, const std::string& task_id,
                               const std::vector<std::uint8_t>& file_content, std::int32_t position,
                               std::int32_t count) {
    // Without a kit the lock's and the kit's own failures answer first.
    if (auto checked = with_kit(app_data, [](kit::CBSync&) -> BridgeStatus { return shell::Unit{}; }); !checked.ok())
        return checked;
    auto id = validate_task_id(task_id);
    if (!id.ok()) return shell::Err(id.error());
    // The kit must never be handed a range outside the bytes it receives.
    auto length = static_cast<std::int64_t>(file_content.size());
    // The sum is made in 64 bits, because two large 32-bit values such as 2,000,000,000 each would
    // overflow. For 10 bytes, position 4 with count 6 is accepted and count 7 is refused; position
    // 10 with count 0 is an empty range and passes.
    if (position < 0 || count < 0 || std::int64_t{position} + std::int64_t{count} > length)
        return shell::Err(BridgeError::validation(
            fmt::format("position {} and count {} lie outside the {} bytes of file content", position, count,
                        length)));
    return put_item_data(app_data, page, *id, file_content, position, count);
}

// Callers that name no page share one default SendingPage, so they count as a single sender and a
// second call never restarts the task.
BridgeStatus cmd_put_file_data(AppData& app_data, const std::string& task_id,
                               const std::vector<std::uint8_t>& file_content, std::int32_t position,
                               std::int32_t count) {
    return cmd_put_file_data(app_data, SendingPage{}, task_id, file_content, position, count);
}

// The text names the limit, not the time measured: a limit of 30000 gives "No data from the server
// for 30000 ms".
std::string stalled_download_text(std::int64_t stall_limit_ms) {
    return fmt::format("No data from the server for {} ms", stall_limit_ms);
}

// With the generation fixed at 0, repeated calls from one window count as the same page and do not
// restart the task. No file size is known here, so only a Content-Length can show that the body is
// too short or too long.
BridgeResult<BodyDelivery> cmd_put_file_data_from_response(AppData& app_data, shell::AppHandle& app,
                                                           const std::string& window_label,
                                                           const std::string& task_id, std::int64_t rid,
                                                           std::int64_t stall_limit_ms) {
    return cmd_put_file_data_from_response(app_data, app, SendingPage{window_label, 0}, task_id, rid, stall_limit_ms,
                                           std::nullopt);
}

// Reads the body chunk by chunk and puts each chunk into the kit before reading the next, so the
// file is never held in memory as a whole. The locks are taken per chunk and not while waiting for
// the server, which leaves room for other commands during a slow transfer.
BridgeResult<BodyDelivery> cmd_put_file_data_from_response(AppData& app_data, shell::AppHandle& app,
                                                           const SendingPage& page, const std::string& task_id,
                                                           std::int64_t rid, std::int64_t stall_limit_ms,
                                                           std::optional<std::int64_t> file_size) {
    using Clock = std::chrono::steady_clock;
    using Read = shell::TakenBody::Read;
    auto id = validate_task_id(task_id);
    if (!id.ok()) return shell::Err(id.error());
    if (stall_limit_ms <= 0 || stall_limit_ms > kMaxStallLimitMs)
        return shell::Err(BridgeError::validation(
            fmt::format("stall limit {} ms must lie between 1 ms and {} ms", stall_limit_ms, kMaxStallLimitMs)));
    // Keeps the casts to unsigned below honest: a size of -1 would turn into a huge number that no
    // body could reach.
    if (file_size && *file_size < 0)
        return shell::Err(BridgeError::validation(fmt::format("file size {} must not be negative", *file_size)));
    auto* http = app.facility_as<shell::HttpFacility>("http");
    if (http == nullptr) return shell::Err(BridgeError::operation("the HTTP facility is not available"));
    // The arguments and the facility are checked first, so a command refused for one of those
    // leaves the body untaken.
    auto taken = http->take_body(rid, page.window);
    if (!taken.ok()) return shell::Err(BridgeError::operation(taken.error()));
    // Dropped before the end (any failure below), it cancels the transfer.
    std::unique_ptr<shell::TakenBody> body = std::move(taken).value();
    // The length may be absent. The checks below then rely on file_size, and if that is missing
    // too, the end of the body is accepted at whatever count was reached.
    const std::optional<std::uint64_t> expected = body->content_length();
    VBD_DEBUG(kTarget, "put_file_data_from_response: task_id={}, rid={}, content_length={}", task_id, rid,
              expected ? std::to_string(*expected) : std::string("none"));

    const auto ms_since = [](Clock::time_point from) {
        return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
    };
    BodyDelivery delivery;
    for (;;) {
        const auto read_at = Clock::now();
        // The limit applies to each read and not to the whole transfer: with 30000 ms a download
        // may run for an hour as long as no single read stays idle that long.
        Read read = body->read(kResponseChunk, std::chrono::milliseconds(stall_limit_ms));
        delivery.wait_ms += ms_since(read_at);
        switch (read.kind) {
        case Read::Kind::Idle:
            return shell::Err(BridgeError::operation(stalled_download_text(stall_limit_ms)));
        case Read::Kind::Failed:
            return shell::Err(BridgeError::operation(read.error));
        case Read::Kind::End:
            // The bytes delivered so far are already in the kit when a short body is noticed; the
            // error tells the page not to treat them as the whole file.
            if (expected && delivery.bytes != *expected)
                return shell::Err(BridgeError::operation(
                    fmt::format("Response body ended after {} of {} bytes", delivery.bytes, *expected)));
            if (file_size && delivery.bytes != static_cast<std::uint64_t>(*file_size))
                return shell::Err(BridgeError::operation(fmt::format(
                    "Response body ended after {} bytes of a file of {} bytes", delivery.bytes, *file_size)));
            return delivery;
        case Read::Kind::Bytes:
            break;
        }
        // Counted before the put, so the length checks below cover this chunk too. If 1000 bytes
        // are announced, 900 have arrived and a chunk of 200 follows, the count is 1100 and none
        // of the 200 reaches the kit.
        delivery.bytes += read.bytes.size();
        // Nothing beyond the announced length or the file's size reaches the kit.
        if (expected && delivery.bytes > *expected)
            return shell::Err(BridgeError::operation(
                fmt::format("Response body is longer than its Content-Length of {} bytes", *expected)));
        if (file_size && delivery.bytes > static_cast<std::uint64_t>(*file_size))
            return shell::Err(BridgeError::operation(
                fmt::format("Response body is longer than the file's {} bytes", *file_size)));
        const auto put_at = Clock::now();
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(read.bytes.data()),
                                                  read.bytes.size());
        // Position 0 is the start of this chunk, not of the file: the kit appends each put to what
        // the task already has. A chunk holds at most 1,048,576 bytes, so its size fits into 32
        // bits.
        auto put = put_item_data(app_data, page, *id, bytes, 0, static_cast<std::int32_t>(bytes.size()));
        // The time put in here includes waiting for the senders' and the manager's lock, not just
        // the kit's own work.
        delivery.put_ms += ms_since(put_at);
        if (!put.ok()) return shell::Err(put.error());
        ++delivery.chunks;
    }
}

// Closes a task in the kit and then settles what depended on it. Without an error code the task
// counts as successful, the same as code 0. A lock or kit failure returns early, before any
// dependent work is released or failed.
BridgeStatus cmd_finalize_task(AppData& app_data, const std::string& task_id, std::optional<std::int32_t> error_code) {
    auto id = validate_task_id(task_id);
    if (!id.ok()) return shell::Err(id.error());
    std::int32_t code = error_code.value_or(0);
    // Answered or not, the page has spoken for it: no later page is given its event again.
    events::forget_task_event(*id);
    // The senders' lock is taken and released here, before the manager's lock, so the order
    // put_item_data relies on is kept.
    forget_download_sender(*id);
    {
        // The guard ends with this block, so the icon job and the events below run without the
        // manager's lock.
        auto guard = lock_manager(app_data);
        if (!guard.ok()) return shell::Err(guard.error());
        auto cbfs = (*guard)->get_cbfs_instance();
        if (!cbfs.ok()) return shell::Err(cbfs.error());
        auto done = (*cbfs)->FinalizeTask(*id, code);
        if (!done.ok()) return shell::Err(operations::kit_error(done.error()));
        // Removed only after the kit has accepted the result. If FinalizeTask fails, the task
        // still counts as open for cmd_raise_unsynced_items and after_raised_tasks.
        PendingTaskRegistry::instance().remove(*id);
    }
    sentry_utils::finish_transfer_transaction(task_id);
    // After a failure the icon job kept for this task is dropped, and the code is passed on to
    // whatever waited for the task.
    if (code != 0) {
        IconJobRegistry::instance().discard(*id);
        return events::fail_cascade(*id, code);
    }
    // The icon job runs before the events held back by this task are released again.
    IconJobRegistry::instance().run_on_finalize(*id);
    return events::unblock_and_reemit(*id);
}

BridgeStatus cmd_cancel_upload(const std::string& task_id) {
    auto id = validate_task_id(task_id);
    if (!id.ok()) return shell::Err(id.error());
    // The registry takes the id as text; the parsed number above only serves to refuse a malformed
    // id. Neither the kit nor the manager's lock is needed.
    UploadRegistry::instance().cancel(task_id);
    return shell::Unit{};
}

BridgeResult<std::string> configured_base_url(const AppData& app_data) {
    // A missing base URL is an error here, so callers need not test for an empty address;
    // otherwise they get their own copy.
    if (!app_data.base_url) return shell::Err(BridgeError::operation("Base URL is not configured"));
    return *app_data.base_url;
}

// The upload counterpart of cmd_get_file_data: it takes the manager alone, without AppData, and a
// failed lock carries the Upload kind. The guard lives until the read is done, and the kit is
// checked before the task id.
BridgeResult<std::vector<std::uint8_t>> read_task_file_data_blocking(const std::string& task_id,
                                                                     Guarded<operations::CbfsSyncManager>& sync_manager,
                                                                     std::int64_t position, std::int32_t buffer_size) {
    auto guard = lock_manager(sync_manager, &BridgeError::upload);
    if (!guard.ok()) return shell::Err(guard.error());
    auto cbfs = (*guard)->get_cbfs_instance();
    if (!cbfs.ok()) return shell::Err(cbfs.error());
    auto id = validate_task_id(task_id);
    if (!id.ok()) return shell::Err(id.error());
    return file_ops::read_task_file_data(**cbfs, *id, position, buffer_size);
}

}  // namespace vbd::cbfs_bridge

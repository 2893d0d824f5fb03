#include "src/cbfs_bridge/events/create_debounce.h"

#include "shell/log.h"
#include "src/cbfs_bridge/events/blocking.h"
#include "kit/codes.h"
#include "src/cbfs_bridge/events/cbfs_callbacks.h"
#include "src/cbfs_bridge/registries.h"
#include "src/config/mod.h"
#include "src/lib.h"
#include "src/cbfs_bridge/events/emitter.h"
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
    std::error_code error;
    const auto local = config::default_sync_root_path() / std::filesystem::path(path).relative_path();
    return std::filesystem::symlink_status(local, error).type() != std::filesystem::file_type::not_found;
}


void create_debouncer_thread(std::stop_token stop, std::weak_ptr<CreateDebouncerMap> weak) {
    for (;;) {
        if (sleep_unless_stopped(stop, kCreateTick)) {
            VBD_DEBUG(kTarget, "Debouncer stopped, exiting thread");
            return;
        }
        auto debouncer = weak.lock();
        if (!debouncer) {
            VBD_DEBUG(kTarget, "Debouncer dropped, exiting thread");
            return;
        }

        std::vector<std::pair<std::string, PendingEvent>> due;
        {
            auto guard = debouncer->lock_ignoring_poison();
            const auto now = std::chrono::steady_clock::now();
            for (auto it = guard->begin(); it != guard->end();) {
                if (it->second.release_at <= now) {
                    due.emplace_back(it->first, std::move(it->second));
                    it = guard->erase(it);
                } else {
                    ++it;
                }
            }
        }

        // Blocking check and emission run unlocked so that a slow emit never
        // holds up the kit's callbacks.
        for (auto& [path, pending] : due) {
            const std::string redacted = logging_plugin::redact_path(path);
            VBD_DEBUG(kTarget, "Debouncer releasing event for path: {} (collected {} events, using task_id: {})",
                      redacted, pending.collected, pending.event.taskid);
            if (pending.withdrawn) {
                VBD_DEBUG(kTarget, "Debouncer dropping create of {} (task_id: {}): it was deleted before it was reported",
                          redacted, pending.event.taskid);
                finalize_debounced_task(pending.event.taskid, kit::codes::OperationError);
                for (auto id : pending.superseded) finalize_debounced_task(id, 0);
                continue;
            }
            if (is_excel_temp_name(path) && !exists_locally(path)) {
                VBD_DEBUG(kTarget, "Debouncer dropping spreadsheet save step {} (task_id: {}): it no longer exists",
                          redacted, pending.event.taskid);
                finalize_debounced_task(pending.event.taskid, 0);
                for (auto id : pending.superseded) finalize_debounced_task(id, 0);
                continue;
            }
            auto held = hold_if_parent_blocking(pending.event);
            if (!held.ok()) {
                VBD_ERROR(kTarget, "Failed to check blocking status for debounced event | path={} | error='{}'",
                          redacted, bridge_error_text(held.error()));
                finalize_debounced_task(pending.event.taskid, kit::codes::OperationError);
                for (auto id : pending.superseded) finalize_debounced_task(id, 0);
                continue;
            }
            if (held.value()) {
                VBD_DEBUG(kTarget, "Debounced event blocked by parent | path={} | task_id={}", redacted,
                          pending.event.taskid);
                for (auto id : pending.superseded) finalize_debounced_task(id, 0);
                continue;
            }
            const auto task_id = pending.event.taskid;
            if (auto sent = emit_fs_event(std::move(pending.event)); !sent.ok()) {
                VBD_ERROR(kTarget, "Failed to emit debounced create file event: {}", bridge_error_text(sent.error()));
                finalize_debounced_task(task_id, kit::codes::OperationError);
            }
            for (auto id : pending.superseded) finalize_debounced_task(id, 0);
        }
    }
}

}  // namespace

bool merge_pending(std::map<std::string, PendingEvent>& pending, FileSystemEvent event,
                   std::chrono::steady_clock::time_point now, FileSystemEvent* replaced) {
    auto found = pending.find(event.path);
    if (found == pending.end()) {
        std::string key = event.path;
        pending.emplace(std::move(key), PendingEvent{std::move(event), now + kReleaseDelay, 1, {}, false});
        return false;
    }
    PendingEvent& stored = found->second;
    bool swapped = false;
    const std::int64_t loser = event.created_at > stored.event.created_at ? stored.event.taskid : event.taskid;
    if (event.created_at > stored.event.created_at) {
        if (replaced) *replaced = std::move(stored.event);
        stored.event = std::move(event);
        swapped = true;
    }
    if (loser != stored.event.taskid && std::find(stored.superseded.begin(), stored.superseded.end(), loser) ==
                                            stored.superseded.end())
        stored.superseded.push_back(loser);
    stored.collected += 1;
    stored.release_at = now + kReleaseDelay;
    return swapped;
}

CreateDebouncer spawn_create_debouncer(WorkerThread& worker) {
    auto debouncer = std::make_shared<CreateDebouncerMap>();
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

void finalize_debounced_task(std::int64_t task_id, std::int32_t code) {
    sentry_utils::finish_transfer_transaction(std::to_string(task_id));
    auto data = event_app_data();
    if (!data || !data->sync_manager) return;
    auto guard = data->sync_manager->lock();
    if (!guard.ok()) return;
    auto cbfs = (*guard)->get_cbfs_instance();
    if (!cbfs.ok()) return;
    if ((*cbfs)->FinalizeTask(task_id, code).ok()) PendingTaskRegistry::instance().remove(task_id);
}

std::size_t withdraw_pending_creates(const CreateDebouncer& debouncer, const std::string& path) {
    if (!debouncer) return 0;
    std::size_t withdrawn = 0;
    auto guard = debouncer->lock_ignoring_poison();
    const auto now = std::chrono::steady_clock::now();
    for (auto& [key, pending] : *guard) {
        if (key != path && !is_ancestor_path(path, key)) continue;
        pending.withdrawn = true;
        pending.release_at = now;
        ++withdrawn;
    }
    return withdrawn;
}

void purge_pending_create(const CreateDebouncer& debouncer, std::int64_t task_id) {
    if (!debouncer) return;
    auto guard = debouncer->lock_ignoring_poison();
    for (auto it = guard->begin(); it != guard->end();) {
        auto& ids = it->second.superseded;
        ids.erase(std::remove(ids.begin(), ids.end(), task_id), ids.end());
        if (it->second.event.taskid == task_id)
            it = guard->erase(it);
        else
            ++it;
    }
}

bool touch_pending_create(const CreateDebouncer& debouncer, const std::string& path,
                          std::optional<FileMetaData> latest) {
    if (!debouncer) return false;
    auto guard = debouncer->lock_ignoring_poison();
    auto found = guard->find(path);
    if (found == guard->end()) return false;
    found->second.release_at = std::chrono::steady_clock::now() + kReleaseDelay;
    if (auto* created = std::get_if<kind::CreateFile>(&found->second.event.kind); created && latest)
        created->file_meta_data = *latest;
    return true;
}

}  // namespace vbd::cbfs_bridge::events

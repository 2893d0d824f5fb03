/*
 * Keeps three process-wide tables behind locks: uploads with a hold count, open kit tasks with
 * their paths, and icon jobs of listings. An upload enters with acquire and leaves with the
 * release that drops its last hold; in between, a cancel reaches its holders through the shared
 * token. While closed, uploads get cancelled tokens and kit tasks are refused, until reopen. An
 * icon job is registered, gathers names, and is then discarded or moved by run_on_finalize into a
 * worker thread. Upload and kit-task calls give up when the lock fails, while the icon calls carry
 * on despite poison.
 */
#include "src/cbfs_bridge/registries.h"

#include "src/cbfs_bridge/operations/folder_icon.h"

#include <algorithm>
#include <thread>

namespace vbd::cbfs_bridge {

// ---- uploads ------------------------------------------------------------------

UploadRegistry& UploadRegistry::instance() {
    static auto* registry = new UploadRegistry();  // never destroyed: detached threads may outlive main
    return *registry;
}

CancellationToken UploadRegistry::acquire(const std::string& task_id) {
    auto guard = entries_.lock();
    if (!guard.ok()) {
        // Not registered, but still refused while closed.
        CancellationToken token;
        if (closed_.load()) token.cancel();
        return token;
    }
    // Read under the lock. close_and_cancel_all sets the flag before it locks, so an acquire
    // either sees the flag here or has its entry in the map before the cancelling loop runs.
    const bool closed = closed_.load();
    auto& entries = **guard;
    // The first acquire creates the entry. Later ones for the same id share its token, so one
    // cancel reaches every holder.
    UploadEntry& entry = entries[task_id];
    ++entry.holds;
    if (closed) entry.token.cancel();
    return entry.token.child();
}

void UploadRegistry::release(const std::string& task_id) {
    auto guard = entries_.lock();
    if (!guard.ok()) return;
    auto& entries = **guard;
    auto it = entries.find(task_id);
    if (it == entries.end()) return;
    // The count is unsigned, so decrementing it at zero would wrap around and keep the entry for
    // good.
    if (it->second.holds > 0) --it->second.holds;
    // With two holds, the first release leaves 1 and keeps the entry; the second leaves 0 and
    // erases it, so a later acquire starts with a fresh token.
    if (it->second.holds == 0) entries.erase(it);
}

void UploadRegistry::cancel(const std::string& task_id) {
    auto guard = entries_.lock();
    if (!guard.ok()) return;
    auto& entries = **guard;
    if (auto it = entries.find(task_id); it != entries.end()) it->second.token.cancel();
}

std::size_t UploadRegistry::close_and_cancel_all() {
    closed_.store(true);
    auto guard = entries_.lock();
    if (!guard.ok()) return 0;
    auto& entries = **guard;
    for (auto& [id, entry] : entries) entry.token.cancel();
    // Counts tasks, not holds: an upload held three times adds one.
    return entries.size();
}

// Clears only the flag. Entries cancelled by the close keep their cancelled token until their last
// hold is released.
void UploadRegistry::reopen() {
    auto guard = entries_.lock();
    closed_.store(false);
}

std::uint64_t UploadRegistry::holds(const std::string& task_id) {
    auto guard = entries_.lock();
    if (!guard.ok()) return 0;
    auto& entries = **guard;
    auto it = entries.find(task_id);
    return it == entries.end() ? 0 : it->second.holds;
}

// ---- open kit tasks -----------------------------------------------------------

PendingTaskRegistry& PendingTaskRegistry::instance() {
    static auto* registry = new PendingTaskRegistry();
    return *registry;
}

bool PendingTaskRegistry::insert(std::int64_t task_id, std::string path) {
    auto guard = state_.lock();
    if (!guard.ok()) return false;
    auto& state = **guard;
    // The flag shares the map's lock, so no task can slip in once close() has set it. Tasks
    // entered earlier stay listed until removed.
    if (state.closed) return false;
    state.tasks[task_id] = std::move(path);
    return true;
}

void PendingTaskRegistry::remove(std::int64_t task_id) {
    auto guard = state_.lock();
    if (!guard.ok()) return;
    (*guard)->tasks.erase(task_id);
}

bool PendingTaskRegistry::contains(std::int64_t task_id) {
    auto guard = state_.lock();
    if (!guard.ok()) return false;
    return (*guard)->tasks.count(task_id) != 0;
}

std::vector<std::pair<std::int64_t, std::string>> PendingTaskRegistry::sorted_open_tasks() {
    auto guard = state_.lock();
    if (!guard.ok()) return {};
    const auto& tasks = (*guard)->tasks;
    // Copied under the lock, so the caller can walk the list while tasks are added or removed.
    std::vector<std::pair<std::int64_t, std::string>> open(tasks.begin(), tasks.end());
    std::stable_sort(open.begin(), open.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return open;
}

void PendingTaskRegistry::close() {
    auto guard = state_.lock();
    if (!guard.ok()) return;
    (*guard)->closed = true;
}

void PendingTaskRegistry::reopen() {
    auto guard = state_.lock();
    if (!guard.ok()) return;
    (*guard)->closed = false;
}

// ---- public-folder icon jobs --------------------------------------------------

IconJobRegistry& IconJobRegistry::instance() {
    static auto* registry = new IconJobRegistry();
    return *registry;
}

// Registering an id again replaces its job and drops the names gathered so far.
void IconJobRegistry::register_listing(std::int64_t task_id, std::string listing_path) {
    auto guard = jobs_.lock_ignoring_poison();
    (*guard)[task_id] = IconJob{std::move(listing_path), {}};
}

void IconJobRegistry::add_public_folder(std::int64_t task_id, std::string name) {
    auto guard = jobs_.lock_ignoring_poison();
    // Names for an id that is not registered, or already finalized, are dropped.
    if (auto it = guard->find(task_id); it != guard->end()) it->second.public_names.push_back(std::move(name));
}

void IconJobRegistry::discard(std::int64_t task_id) {
    auto guard = jobs_.lock_ignoring_poison();
    guard->erase(task_id);
}

void IconJobRegistry::run_on_finalize(std::int64_t task_id) {
    // The job is moved out and erased under one lock, so a second finalize of the same id finds
    // nothing and starts no second pass.
    std::optional<IconJob> job;
    {
        auto guard = jobs_.lock_ignoring_poison();
        if (auto it = guard->find(task_id); it != guard->end()) {
            job = std::move(it->second);
            guard->erase(it);
        }
    }
    if (!job || job->public_names.empty()) return;
    auto passes = passes_.lock_ignoring_poison();
    // Finished passes are joined here, so the list holds only running ones.
    passes->remove_if([](const Pass& pass) { return pass.done->load(); });
    // Shared by the list entry and the thread. It is set after the pass returns, so joining a
    // finished entry waits only for the thread's last steps.
    auto done = std::make_shared<std::atomic<bool>>(false);
    passes->push_back(Pass{WorkerThread([task_id, job = std::move(*job), done](std::stop_token stop) mutable {
                               operations::folder_icon::public_folder_icon_pass(task_id, std::move(job), stop);
                               done->store(true);
                           }),
                           done});
}

void IconJobRegistry::stop_passes() {
    std::list<Pass> running;
    {
        auto passes = passes_.lock_ignoring_poison();
        // Taken out under the lock but joined outside it, so a long pass does not block
        // run_on_finalize meanwhile.
        running.swap(*passes);
    }
    for (auto& pass : running) pass.thread.stop_and_join();
}

std::optional<IconJob> IconJobRegistry::job(std::int64_t task_id) {
    auto guard = jobs_.lock_ignoring_poison();
    if (auto it = guard->find(task_id); it != guard->end()) return it->second;
    return std::nullopt;
}

}  // namespace vbd::cbfs_bridge

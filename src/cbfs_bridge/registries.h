#pragma once
// Process-wide registries of what is still running: uploads in flight, kit
// tasks left open by a callback, and public-folder icon jobs of listings.

#include "src/cbfs_bridge/concurrency.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vbd::cbfs_bridge {

class UploadRegistry {
public:
    static UploadRegistry& instance();

    // One hold of the upload; the token is a child of the entry's token
    // (already cancelled while the registry is closed).
    CancellationToken acquire(const std::string& task_id);
    void release(const std::string& task_id);
    void cancel(const std::string& task_id);
    // Marks the registry closed and cancels every entry; answers the number of entries.
    std::size_t close_and_cancel_all();
    void reopen();

    // Tests: the number of holds of a task (0 when it has no entry).
    std::uint64_t holds(const std::string& task_id);
    bool is_closed() const { return closed_.load(); }

    UploadRegistry() = default;

private:
    struct UploadEntry {
        CancellationToken token;
        std::uint64_t holds = 0;
    };
    Guarded<std::map<std::string, UploadEntry>> entries_;
    std::atomic<bool> closed_{false};
};

class PendingTaskRegistry {
public:
    static PendingTaskRegistry& instance();

    // Refused (false) while closed.
    bool insert(std::int64_t task_id, std::string path);
    void remove(std::int64_t task_id);
    bool contains(std::int64_t task_id);
    // Ascending by task id.
    std::vector<std::pair<std::int64_t, std::string>> sorted_open_tasks();
    void close();
    void reopen();

    PendingTaskRegistry() = default;

private:
    struct State {
        std::map<std::int64_t, std::string> tasks;
        bool closed = false;
    };
    Guarded<State> state_;
};

struct IconJob {
    std::string listing_path;
    std::vector<std::string> public_names;
};

class IconJobRegistry {
public:
    static IconJobRegistry& instance();

    void register_listing(std::int64_t task_id, std::string listing_path);
    void add_public_folder(std::int64_t task_id, std::string name);
    void discard(std::int64_t task_id);
    // Takes the job out; with names, runs the public-folder icon pass on a new thread.
    void run_on_finalize(std::int64_t task_id);
    // Stops the running icon passes and waits for them (at exit).
    void stop_passes();

    // Tests: a copy of the task's job.
    std::optional<IconJob> job(std::int64_t task_id);

    IconJobRegistry() = default;

private:
    struct Pass {
        WorkerThread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    Guarded<std::map<std::int64_t, IconJob>> jobs_;
    Guarded<std::list<Pass>> passes_;
};

}  // namespace vbd::cbfs_bridge

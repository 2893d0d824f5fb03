#pragma once
// The FUSE kit: one Core per kit object, one Mount per activation.
//
// Locking: Mount::mu guards the tree, the tasks and the waiting requests. It is
// never held while a handler runs; the job queues have their own small locks
// and may be pushed to while holding mu. libfuse's interrupt callback only
// pushes to the interrupt queue, so calling libfuse with mu held cannot invert
// lock order.

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include "kit/cbsync.h"
#include "kit/fuse/backing.h"
#include "kit/fuse/meta.h"
#include "kit/support/names.h"
#include "kit/support/settings.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kit::fusekit {

class Core;
class Mount;
struct FileHandle;
using Clock = std::chrono::steady_clock;

enum class TaskKind {
    ListDirectory,
    GetFileData,
    CreateFile,
    UpdateFile,
    CreateFolder,
    DeleteFile,
    DeleteFolder,
    RenameFile,
    RenameFolder,
    UpdateFolder,
};

// Queued: not raised yet. Raising: its handler runs. Open: the handler answered
// Pending. Finishing: FinalizeTask is completing a download. Ended: done.
enum class TaskState { Queued, Raising, Open, Finishing, Ended };

struct Node {
    fuse_ino_t id = 0;
    Node* parent = nullptr;
    std::string name;
    bool dir = false;
    Meta meta;
    ino_t backing_ino = 0;

    std::map<std::string, Node*> children;          // exact names
    // Names whose tracked file was moved to a temporary name (a save in
    // progress): the server still has a file there, with this state.
    std::map<std::string, Meta> vacated;
    std::unordered_map<std::string, int> folded;     // case-folded name -> count

    std::uint64_t nlookup = 0;  // kernel references
    int opens = 0;
    std::vector<FileHandle*> handles;  // the open ones
    bool removed = false;       // no longer in the tree; freed once unreferenced

    bool modified = false;       // content changed since the last CreateFile/UpdateFile
    bool raise_on_close = false; // a change from another process wants an event at last close
    std::uint64_t change_seq = 0;

    // The last failed download: the kernel retries a failed read at once, and that
    // retry gets the same answer instead of a second download.
    pid_t failed_pid = 0;
    int failed_errno = 0;
    std::chrono::steady_clock::time_point failed_at{};

    int writers = 0;             // open handles that can write

    // Pages stored into the kernel's cache ahead of a sequential reader (mount.cpp).
    // Only while no handle can write: a store racing a write would put old bytes
    // over new ones in the cache.
    struct ReadAhead {
        off_t pos = 0;    // end of the stream's furthest read
        off_t seq = 0;    // bytes the stream read in order
        off_t next = 0;   // next offset to store
        off_t limit = 0;  // store up to here
        int pumps = 0;    // workers storing for this file
        int stores = 0;   // stores in progress
        int held = 0;     // requests that wait for the stores to end
        std::shared_ptr<Fd> fd;
        std::vector<std::uint64_t> after;  // those requests (pending ids), resumed once no store is in progress
    } ra;

    std::int64_t list_task = 0;  // open ListDirectory task
    std::int64_t data_task = 0;  // open GetFileData task
    int sync_tasks = 0;          // open CreateFile/UpdateFile/CreateFolder tasks

    bool tracked() const { return meta.has(Meta::Tracked); }
    bool content() const { return meta.has(Meta::Content); }
};

struct ListedChild {
    std::string name;
    bool dir = false;
    std::uint32_t attributes = 0;
    std::int64_t size = 0;
    std::int64_t creation_time = 0, last_access_time = 0, last_write_time = 0;
};

// A listed file's backing file, made whole (times, state) before it has a name: it
// is linked into its folder under the lock, so a crash never leaves a half-made one.
struct PreparedFile {
    Fd fd;
    struct stat st{};
    bool state_kept = false;  // the state is on the file; else it is stored when linked
};

struct Task {
    std::int64_t id = 0;
    TaskKind kind = TaskKind::ListDirectory;
    TaskState state = TaskState::Queued;
    fuse_ino_t node = 0;   // the item (the folder for listings)
    std::string path;      // event path
    std::string new_path;  // renames
    std::vector<std::uint64_t> waiters;
    std::vector<pid_t> waiter_pids;
    Clock::time_point deadline{};
    // FinalizeTask while the handler of a deferred change still runs takes effect at its return.
    std::optional<std::int32_t> early_code;
    bool answered = false;  // FinalizeTask reached it
    // Deletions and renames: the handler's own 0 made it, so it is recorded until answered.
    bool record = false;
    std::int64_t replay_seq = 0;  // raised again from the record of an earlier process

    // ListDirectory
    std::vector<ListedChild> children;
    std::unordered_set<std::string> child_names;  // folded
    std::unordered_map<std::string, PreparedFile> prepared;  // by name, made by FinalizeTask
    std::size_t prepared_fds = 0;
    int listing_errno = 0;  // a child could not be made: the listing failed
    // GetFileData
    Fd data_fd;
    std::int64_t received = 0;
    bool overrun = false;     // bytes past the file's size were offered: the transfer is not the file
    bool downloaded = false;  // complete and on disk (FinalizeTask did it)
    std::int64_t length = 0;
    struct timespec times[2]{};  // atime, mtime to restore after writing
    // CreateFile / UpdateFile: opened by the first ReadItemData, closed when the task ends
    std::shared_ptr<Fd> read_fd;
    std::uint64_t change_seq = 0;
    // CreateFolder / UpdateFolder / UpdateFile flags
    std::uint32_t attributes = 0;
    std::uint32_t change_flags = 0;
    std::int64_t creation_time = 0, last_write_time = 0;
};

// A request whose reply waits for a task (or for the stores of its file: task 0).
// `resume` runs exactly once: with 0 when the wait ended well (it redoes or
// completes the request), or with an errno.
struct Pending {
    fuse_req_t req = nullptr;
    std::int64_t task = 0;
    std::function<void(fuse_req_t, int)> resume;
    // A change the task asked leave for, made under the lock the moment the task
    // ends with 0 (before the item's next event is raised); its errno goes to `resume`.
    std::function<int()> apply;
    // A read the kernel may have sent as read-ahead, which it never interrupts:
    // the kit watches the reader's signals itself.
    pid_t watch_pid = 0;
};

struct FileHandle {
    fuse_ino_t node = 0;
    Fd fd;
    bool writable = false;
    bool own = false;
    pid_t opener = 0;  // the thread that opened it
};

struct DirEntry {
    std::string name;
    fuse_ino_t id = 0;
    mode_t type = 0;
    ino_t backing_ino = 0;
};

struct DirHandle {
    std::vector<DirEntry> entries;
};

// A queue served by its own threads.
class JobQueue {
public:
    using Job = std::function<void()>;
    void start(int threads, const char* name);
    void push(Job job);
    // Runs what is queued, then stops; waits at most `limit` for the threads and
    // leaves stragglers (a handler that does not return) detached.
    void stop(std::chrono::milliseconds limit);
    bool stopped() const;
    // Some thread did not end within the limit of stop().
    bool abandoned() const {
        std::lock_guard lock(mutex_);
        return abandoned_;
    }
    // After stop(): waits until the threads left behind have ended too.
    void wait_ended();

private:
    void run();
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable done_cv_;
    std::deque<Job> jobs_;
    std::vector<std::thread> threads_;
    int running_ = 0;
    bool stop_ = false;
    bool abandoned_ = false;
};

// Jobs run in order per key. A job may wait long (an entry invalidation waits
// for its folder's lock, held by a request that waits for a handler), so it may
// hold up only the later jobs of its key: whenever the last free thread takes a
// key, another one starts, and threads beyond kFree free ones end. There are so
// as many threads as keys run at once, and one more.
class KeyedQueue {
public:
    using Job = std::function<void()>;
    void push(std::uint64_t key, Job job);
    // Drops what is queued and waits at most `limit` for the jobs running.
    void stop(std::chrono::milliseconds limit);
    bool abandoned() const {
        std::lock_guard lock(mutex_);
        return abandoned_;
    }
    void wait_ended();

private:
    static constexpr int kFree = 2;
    bool start_thread();  // mutex_ held
    void run();
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable done_cv_;
    std::unordered_map<std::uint64_t, std::deque<Job>> queues_;  // a key being run: its front job is the running one
    std::deque<std::uint64_t> ready_;                             // keys with jobs and no thread on them
    int running_ = 0;                                             // threads
    int free_ = 0;                                                // threads on no key
    bool stop_ = false;
    bool abandoned_ = false;
};

// Appends the root-relative paths below `dirfd` that the server does not have,
// parents first, each ended by a NUL character (core.cpp). Answers 0 or the
// errno of a folder that could not be read: then the list is incomplete.
int collect_unsynced(int dirfd, const std::string& rel, MetaStore& meta, bool below_unsynced, std::string& out);

// The libfuse operation table of the kit (ops.cpp).
fuse_lowlevel_ops lowlevel_ops();

class Mount : public std::enable_shared_from_this<Mount> {
public:
    Mount(std::shared_ptr<Core> core, std::string root_path, Fd backing, std::unique_ptr<MetaStore> meta,
          std::unique_ptr<ChangeRecords> records);
    ~Mount();

    // Loads the tree from the backing store, mounts and starts the threads.
    Status start();
    // Cancels tasks, answers waiting requests, unmounts and stops the threads.
    void shutdown();

    // ---- methods of the kit object (from any thread)
    Status create_file(const std::vector<std::string>& parts, std::uint32_t attributes, std::int64_t size,
                       std::int64_t c, std::int64_t a, std::int64_t w);
    Status create_folder(const std::vector<std::string>& parts, std::uint32_t attributes, std::int64_t c,
                         std::int64_t a, std::int64_t w);
    Status delete_file(const std::vector<std::string>& parts);
    Status delete_folder(const std::vector<std::string>& parts, std::int32_t flags);
    Status rename(const std::vector<std::string>& from, const std::vector<std::string>& to, bool folder,
                  std::int32_t flags);
    Status update_folder(const std::vector<std::string>& parts, std::uint32_t attributes, std::int64_t c,
                         std::int64_t a, std::int64_t w);
    Status reset_folder(const std::vector<std::string>& parts);
    Status mark_unsynced(const std::vector<std::string>& parts);
    Result<bool> raise_unsynced(const std::vector<std::string>& parts);
    Status list_child(std::int64_t task, ListedChild child);
    Status put_item_data(std::int64_t task, std::span<const std::uint8_t> buffer, std::int32_t position,
                         std::int32_t count);
    Status restart_item_data(std::int64_t task);
    Status read_item_data(std::int64_t task, std::int64_t position, std::span<std::uint8_t> buffer,
                          std::int32_t offset, std::int32_t count);
    Status finalize_task(std::int64_t task, std::int32_t code);
    std::size_t pending_tasks();
    // Open tasks of local changes only (creations, changes, deletions, renames),
    // not listings or reads.
    std::size_t pending_changes();
    // Items a failed creation or change left out of sync, with no change task open on them.
    std::size_t unsynced_changes();
    // The root-relative paths of the items the server does not have, parents
    // first, each ended by a NUL character.
    Result<std::string> unsynced_items();

    // ---- FUSE operations (ops.cpp)
    void op_init(fuse_conn_info* conn);
    void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
    void op_forget(fuse_ino_t ino, std::uint64_t nlookup);
    void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi,
                    bool resumed = false);
    void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
    void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name);
    void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name);
    void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
                   unsigned int flags);
    void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, bool resumed = false);
    void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
    void op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi);
    void op_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void op_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi);
    void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi, bool plus);
    void op_releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void op_statfs(fuse_req_t req, fuse_ino_t ino);
    void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi);

    void on_interrupt(std::uint64_t pending_id);
    // Ends waiting reads whose reader has a signal pending or has ended (service thread).
    void check_waiting_readers();

private:
    friend class Core;
    using Lock = std::unique_lock<std::mutex>;

    // tree (mu held)
    Status load_tree();
    void load_children(Node* dir, int dirfd, const std::string& rel, std::vector<Node*>& to_raise);
    Node* node(fuse_ino_t id);
    Node* find(const std::vector<std::string>& parts);
    Node* child(Node* dir, const std::string& name);
    Node* add_node(Node* parent, const std::string& name, bool dir, const Meta& meta, ino_t backing_ino);
    void detach(Node* n);
    void maybe_free(Node* n);
    bool has_twin(Node* dir, const std::string& name, const Node* except);
    bool seen_by_handler(const Node* n) const;  // an event of it raised, its task not ended
    std::string rel_path(const Node* n) const;
    // The content a change task sent: through its read descriptor, else at the item's path.
    bool stat_content(const Task& t, const Node* n, struct stat& st) const;
    std::string event_path(const Node* n) const;
    // event_path with the renames and moves of it or of a folder above it applied
    // that were raised but are not made yet: their handlers carried what waited.
    std::string raised_path(const Node* n) const;
    // A CreateFile or UpdateFile of `n` or below it whose handler is running.
    bool change_raising_at_or_below(const Node* n) const;
    std::string method_path(const Node* n) const;
    // A removed node answers ESTALE: it has no path any more (the kernel then
    // looks its name up again).
    int stat_node(const Node* n, struct stat* st);
    // Through an open handle: the file it opened, also one the server removed meanwhile.
    int stat_handle(const Node* n, const FileHandle& fh, struct stat* st);
    // A handle of a removed file for a request that came without one (fstat,
    // fchmod, fchown, futimens), as a local file system answers for an unlinked
    // open file; only for a process that holds it (its old name may still lead
    // anyone else to it).
    FileHandle* held_handle(const Node* n, fuse_req_t req) const;
    void persist(Node* n);
    bool excluded(const std::string& name) const;
    bool protected_content(const Node* n) const;  // would lose local data if deleted

    // requests
    bool from_own_process(fuse_req_t req) const;
    bool needs_listing(const Node* dir, fuse_req_t req) const;
    int fill_entry(Node* n, fuse_entry_param* e);
    void wait_for_listing(Lock& l, Node* dir, fuse_req_t req, std::function<void(fuse_req_t, int)> resume);
    void wait_for_data(Lock& l, Node* file, fuse_req_t req, std::function<void(fuse_req_t, int)> resume,
                       bool read = false);
    std::uint64_t add_waiter(Task& t, fuse_req_t req, std::function<void(fuse_req_t, int)> resume,
                             bool interruptible, std::function<int()> apply = {});
    void resume_waiters(Task& t, int err);

    // tasks (mu held)
    std::shared_ptr<Task> new_task(TaskKind kind, Node* n);
    Task* task(std::int64_t id);
    void queue_raise(const std::shared_ptr<Task>& t);
    void raise_task(const std::shared_ptr<Task>& t);
    void after_handler(Lock& l, const std::shared_ptr<Task>& t, std::int32_t code);
    void end_task(Task& t, std::int32_t code);
    void finish(Task& t, std::int32_t code, int waiter_errno);
    // Keeps or forgets the record of an ending deletion or rename (mu held).
    void keep_record(Task& t, std::int32_t code);
    void complete_download(Task& t, Node* n, bool synced);
    // Whether ending `t` with success makes `n` known to the server: only an
    // accepted creation does (not a change folded into one still open).
    bool accepts_creation(const Task& t, const Node* n) const;
    static void interrupt_callback(fuse_req_t req, void* data);
    bool stopping_flag();
    // Ends `t` with CancelTask; a download being finished (Finishing) is left to
    // FinalizeTask, which still uses its descriptor.
    void cancel_task(Task& t, int waiter_errno);
    void cancel_node_tasks(Node* n);
    void queue_sync_event(Node* n);
    void queue_attribute_event(Node* n, std::uint32_t flags);
    // Answers 0, or the errno of a child that could not be made (then nothing is made).
    int apply_listing(Task& t, Node* dir);
    // Makes the backing files of the listed files that apply_listing will create
    // (mu not held): the listing's cost stays off the lock.
    void prepare_listed_files(Task& t, std::vector<ListedChild> files);
    // Makes unnamed files for `files` (without the lock) into `out`; answers the descriptors taken.
    std::size_t prepare_files(const std::vector<ListedChild>& files, std::unordered_map<std::string, PreparedFile>& out);
    void drop_prepared(Task& t);
    void arm_deadline(Task& t);
    void refresh_deadline(Task& t);

    // changes applied by requests (mu held)
    int do_unlink(Node* parent, const std::string& name, fuse_ino_t expected);
    void raise_removal(TaskKind kind, Node* n, fuse_req_t req, fuse_ino_t parent, const std::string& name,
                       int (Mount::*apply)(Node*, const std::string&, fuse_ino_t));
    int do_rmdir(Node* parent, const std::string& name, fuse_ino_t expected);
    int do_rename(Node* parent, const std::string& name, Node* newparent, const std::string& newname,
                  fuse_ino_t expected, bool safe_save);
    void finish_mkdir(fuse_req_t req, fuse_ino_t parent, const std::string& name, mode_t mode,
                      std::int64_t task_id, std::int32_t code);
    void mark_modified(Node* n, bool foreign);
    void remove_subtree(Node* n);

    // kernel cache invalidation (mu held): queued for the notifier, one queue per
    // folder for entries and one per inode, except what takes no lock a request
    // holds (a folder's cached listing, attributes), which goes before the method
    // returns
    void inval_entry(fuse_ino_t parent, const std::string& name);
    // `content`: also the cached pages (a folder's cached listing), not only the attributes.
    void inval_inode(fuse_ino_t ino, bool content = false);
    // An item the server removed or replaced: the kernel drops what it keeps of it.
    void inval_removed(Node* n);
    // Answers every waiting request with `err` (mu not held).
    void answer_waiting(int err);

    // read-ahead (mu held, except pump_read_ahead)
    void note_read(Node* n, off_t off, size_t size);
    void stop_read_ahead(Node* n);
    // Whether a request that changes the content must wait for stores in progress:
    // then `again` runs once they ended (with 0, and must call
    // done_waiting_for_stores) or at a shutdown (with EIO).
    bool wait_for_stores(Node* n, fuse_req_t req, std::function<void(fuse_req_t, int)> again);
    void done_waiting_for_stores(Node* n);
    void pump_read_ahead(fuse_ino_t ino);

    // service thread: interrupts and time-outs
    void service_loop();
    void loop_thread();
    void drain();
    void log(int level, std::string message);
    void report_error(std::int32_t code, std::string description);

    std::shared_ptr<Core> core_;
    std::string root_path_;
    Fd backing_;
    std::unique_ptr<MetaStore> meta_;
    std::unique_ptr<ChangeRecords> records_;
    fuse_session* se_ = nullptr;
    std::atomic<bool> mounted_{false};

    std::mutex mu;
    bool stopping_ = false;
    std::unordered_map<fuse_ino_t, std::unique_ptr<Node>> nodes_;
    fuse_ino_t next_id_ = FUSE_ROOT_ID + 1;
    Node* root_ = nullptr;
    std::unordered_map<std::int64_t, std::shared_ptr<Task>> tasks_;
    // Open CreateFile tasks by node: whether another creation decides a file, without a walk
    // of every task (a large copy has thousands open).
    std::unordered_map<fuse_ino_t, int> creations_by_node_;
    // Items whose creation or change task ended failed; counted while still not in sync.
    std::unordered_set<fuse_ino_t> failed_changes_;
    std::unordered_map<std::uint64_t, Pending> pending_;
    std::uint64_t next_pending_ = 1;
    std::vector<Node*> initial_raises_;
    // Items whose CreateFile or UpdateFile handler is running (one entry each).
    std::unordered_multiset<fuse_ino_t> changes_raising_;
    std::condition_variable change_raised_cv_;
    std::atomic<std::size_t> prepared_fds_{0};
    std::size_t prepared_fd_budget_ = 0;  // a quarter of the descriptor limit, set at start

    // threads
    // Handlers run on these, one thread each; the events of one item always go to
    // the same one, so that they are raised in the order they happened.
    std::vector<std::unique_ptr<JobQueue>> events_;
    void push_event(std::uint64_t key, JobQueue::Job job);
    JobQueue completions_; // resumes waiting requests
    KeyedQueue notifier_;  // kernel cache invalidations
    JobQueue io_;          // slow backing calls (fsync) that must not hold a request thread
    JobQueue read_ahead_;  // stores pages ahead of sequential readers
    std::vector<std::thread> loop_threads_;
    Fd stop_fd_;           // eventfd that ends the loop threads
    std::thread service_;
    std::mutex service_mu_;
    std::condition_variable service_cv_;
    std::deque<std::uint64_t> interrupts_;
    bool service_stop_ = false;
};

class Core : public std::enable_shared_from_this<Core> {
public:
    explicit Core(CBSync* owner) : owner_(owner) {}

    Result<std::string> root_path() const;
    Status set_root_path(std::string path);
    Result<std::string> label() const;
    Status set_label(std::string v);
    Result<std::string> icon() const;
    Status set_icon(std::string v);
    Result<std::int32_t> active() const;
    Result<std::string> config(std::string_view setting);
    Status install();
    Status uninstall();
    Status activate();
    Status deactivate();
    Status reset_folder(std::string_view path);
    std::shared_ptr<Mount> mount() const;

    // Called by the kit object's destructor: deactivates and forgets the owner,
    // so that a late worker raises nothing.
    void detach_owner();

    // Raises an event through the owner's slot; false when no handler ran (none set,
    // or the owner is gone).
    template <class Event>
    bool raise(EventSlot<Event> CBSync::*slot, Event& event) {
        std::shared_ptr<const Handler<Event>> handler;
        {
            std::shared_lock gate(gate_);
            if (!owner_) return false;
            handler = (owner_->*slot).Get();
        }
        if (!handler || !*handler) return false;
        (*handler)(event);
        return true;
    }

    support::Settings settings;

private:
    mutable std::shared_mutex gate_;
    CBSync* owner_;

    mutable std::mutex props_mu_;
    std::string root_path_, label_, icon_;

    std::mutex lifecycle_mu_;
    mutable std::mutex mount_mu_;
    std::shared_ptr<Mount> mount_;
};

}  // namespace kit::fusekit

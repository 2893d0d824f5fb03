#pragma once
// An in-memory kit for unit tests. It keeps the preconditions and result codes
// of the FUSE kit, raises its events on its own worker thread, records every
// call, fails chosen methods on request, and lets a test act as a process in
// the synchronisation folder (Local* methods) or raise any event itself.

#include "kit/cbsync.h"
#include "kit/support/settings.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kit::fake {

// One recorded call: the method's name and its arguments as text.
struct Call {
    std::string method;
    std::vector<std::string> args;
};

// An item of the in-memory tree. Paths are method paths ("\Room\f").
struct Item {
    std::string path;
    bool folder = false;
    bool tracked = false;   // known to the server
    bool content = false;   // file: hydrated; folder: populated
    bool dirty = false;     // local change not in sync
    std::string data;       // the local content of a file
    std::int64_t size = 0;  // listed size of a placeholder, else data.size()
    std::uint32_t attributes = 0;
    std::int64_t creation_time = 0, last_access_time = 0, last_write_time = 0;
};

// The outcome of a local action: 0 or an errno, with the value it reads.
template <class T>
struct Local {
    int error = 0;
    T value{};
    bool ok() const { return error == 0; }
};

class FakeKit final : public CBSync {
public:
    FakeKit();
    ~FakeKit() override;

    // ---- CBSync
    Result<std::string> SyncRootPath() const override;
    Status SetSyncRootPath(std::string path) override;
    Result<std::string> SyncRootLabel() const override;
    Status SetSyncRootLabel(std::string label) override;
    Result<std::string> SyncRootIcon() const override;
    Status SetSyncRootIcon(std::string icon_path) override;
    Result<std::int32_t> Active() const override;
    Result<std::string> Config(std::string_view setting) override;
    Status Install() override;
    Status Uninstall() override;
    Status Activate(bool value) override;
    Status Deactivate() override;
    Status ResetFolder(std::string_view path) override;
    Status CreateFile(std::string_view path, std::uint32_t attributes, std::int64_t size, std::int64_t creation_time,
                      std::int64_t last_access_time, std::int64_t last_write_time) override;
    Status CreateFolder(std::string_view path, std::uint32_t attributes, std::int64_t creation_time,
                        std::int64_t last_access_time, std::int64_t last_write_time) override;
    Status DeleteFile(std::string_view path) override;
    Status MarkUnsynced(std::string_view path) override;
    Result<bool> RaiseUnsynced(std::string_view path) override;
    Status DeleteFolder(std::string_view path, std::int32_t flags) override;
    Status RenameFile(std::string_view old_path, std::string_view new_path, std::int32_t flags) override;
    Status RenameFolder(std::string_view old_path, std::string_view new_path) override;
    Status UpdateFolder(std::string_view path, std::uint32_t attributes, std::int64_t creation_time,
                        std::int64_t last_access_time, std::int64_t last_write_time) override;
    Status ListFolder(std::int64_t task_id, std::string_view name, std::uint32_t attributes, std::int64_t creation_time,
                      std::int64_t last_access_time, std::int64_t last_write_time) override;
    Status ListFile(std::int64_t task_id, std::string_view name, std::uint32_t attributes, std::int64_t size,
                    std::int64_t creation_time, std::int64_t last_access_time, std::int64_t last_write_time) override;
    Status PutItemData(std::int64_t task_id, std::span<const std::uint8_t> buffer, std::int32_t position,
                       std::int32_t count) override;
    Status RestartItemData(std::int64_t task_id) override;
    Status ReadItemData(std::int64_t task_id, std::int64_t position, std::span<std::uint8_t> buffer,
                        std::int32_t offset, std::int32_t count) override;
    Status FinalizeTask(std::int64_t task_id, std::int32_t result_code) override;

    // As if the process were killed: the kit is inactive at once, its open tasks end
    // without CancelTask and nothing more is raised for them. The tree and the
    // records of accepted deletions and renames stay, as the disk would keep them;
    // the next Activate is that of a new process.
    void Crash();

    // ---- record and failures
    std::vector<Call> Calls() const;
    // Calls of one method only.
    std::vector<Call> Calls(const std::string& method) const;
    void ClearCalls();
    // The next `times` calls of `method` (e.g. "FinalizeTask") fail with `error`.
    void FailNext(const std::string& method, Error error, int times = 1);
    // Config("UnsyncedItems") answers these (root-relative) instead of every entry below the root.
    void SetUnsyncedItems(std::vector<std::string> items);
    // Every call of `method` fails with `error` until ClearFailures.
    void FailAlways(const std::string& method, Error error);
    void ClearFailures();
    // A listed child of this name cannot be made (a full disk): a listing that holds it
    // fails, and its FinalizeTask(0) answers OperationError.
    void FailListedCreation(std::string name);

    // ---- scripted events: raised on the kit's worker thread with the given task id;
    // answer the handler's result code. A handler answering codes::Pending leaves the
    // task open (ListDirectory, GetFileData, CreateFile, UpdateFile, CreateFolder
    // tasks take the matching calls). A task id that is already open is refused
    // with InvalidOpId.
    Result<std::int32_t> Raise(ListDirectoryEvent event);
    Result<std::int32_t> Raise(GetFileDataEvent event);
    Result<std::int32_t> Raise(CreateFileEvent event);
    Result<std::int32_t> Raise(UpdateFileEvent event);
    Result<std::int32_t> Raise(DeleteFileEvent event);
    Result<std::int32_t> Raise(DeleteFolderEvent event);
    Result<std::int32_t> Raise(RenameFileEvent event);
    Result<std::int32_t> Raise(RenameFolderEvent event);
    Result<std::int32_t> Raise(CreateFolderEvent event);
    Result<std::int32_t> Raise(UpdateFolderEvent event);
    Result<std::int32_t> Raise(CancelTaskEvent event);
    Result<std::int32_t> Raise(LogEvent event);
    Result<std::int32_t> Raise(ErrorEvent event);

    // ---- a process in the folder (paths "/Room/f" or "\Room\f"). Each call waits for
    // the tasks it needs, as a process would (at most the task time-out), and answers
    // 0 or an errno (ENOENT, EIO, EEXIST, EINVAL, ENOTEMPTY, ...).
    Local<std::string> LocalRead(std::string_view path);
    // Opens and closes without reading: never downloads. `truncate` (O_TRUNC, also
    // read-only) empties the file, and the close raises its UpdateFile or CreateFile.
    int LocalOpenClose(std::string_view path, bool truncate = false);
    // Writes and closes: `append` keeps the content (a placeholder is downloaded
    // first), otherwise the file is truncated. The close raises CreateFile or
    // UpdateFile without waiting for it.
    int LocalWrite(std::string_view path, std::string_view data, bool append = false);
    int LocalDelete(std::string_view path);
    int LocalRemoveFolder(std::string_view path);
    int LocalMakeFolder(std::string_view path);
    int LocalRename(std::string_view from, std::string_view to);
    Local<std::vector<std::string>> LocalList(std::string_view path);
    Local<Item> LocalStat(std::string_view path);

    // ---- inspection
    std::optional<Item> Find(std::string_view path) const;
    std::vector<Item> Items() const;
    std::vector<std::int64_t> OpenTasks() const;

private:
    struct Node;
    struct Task;
    using Lock = std::unique_lock<std::mutex>;

    Status precheck(const char* method, std::vector<std::string> args);
    Status add_listed_child(std::int64_t task_id, Item child);
    Node* find_node(const std::vector<std::string>& parts) const;
    Node* child(Node* dir, const std::string& name) const;
    bool has_twin(Node* dir, const std::string& name, const Node* except) const;
    std::string method_path(const Node* n) const;
    std::string event_path(const Node* n) const;
    bool excluded(const std::string& name) const;
    bool protected_content(const Node* n) const;
    void remove(Node* n);
    Item snapshot(const Node* n) const;
    void collect(const Node* n, std::vector<Item>& out) const;

    std::shared_ptr<Task> new_task(int kind, Node* n, std::int64_t id = 0);
    void end_task(Task& t, std::int32_t code);
    void cancel_task(Task& t);
    void keep_record(Task& t, std::int32_t code);
    // Raises on the worker thread and waits for the handler (never called with mu_ held).
    std::int32_t raise_now(std::function<std::int32_t()> raise);
    void raise_async(std::function<void()> raise);
    void after_handler(const std::shared_ptr<Task>& t, std::int32_t code);
    // Waits until the task ends; answers the errno for the waiting action.
    int wait_task(Lock& l, const std::shared_ptr<Task>& t);
    int wait_new(Lock& l, const std::shared_ptr<Task>& t, std::function<std::int32_t()> handler);
    int ensure_listed(Lock& l, Node* dir);
    int ensure_hydrated(Lock& l, Node* file);
    int walk(Lock& l, const std::vector<std::string>& parts, size_t count, bool list_last, Node** out);
    void raise_sync_event(Node* n);
    int local_rename_apply(Node* src, Node* newparent, const std::string& newname, bool safe_save);
    void worker();

    mutable std::mutex mu_;
    std::optional<std::vector<std::string>> unsynced_items_;
    std::condition_variable task_cv_;
    support::Settings settings_;
    std::string root_path_, label_, icon_;
    bool active_ = false;
    std::unique_ptr<Node> root_;
    std::map<std::int64_t, std::shared_ptr<Task>> tasks_;
    // Deletions and renames accepted and not answered yet, oldest first, kept across Crash().
    struct Record {
        std::int64_t seq = 0;
        int process = 0;
        std::int64_t task = 0;
        int kind = 0;
        std::string path, new_path;
    };
    std::vector<Record> records_;
    // The rename just recorded (the last) takes the earlier records below its source along.
    void follow_rename();
    std::int64_t next_record_ = 1;
    int process_ = 0;
    std::vector<Call> calls_;
    struct Failure {
        Error error;
        int remaining;  // -1: always
    };
    std::map<std::string, std::deque<Failure>> failures_;
    std::set<std::string> unmakeable_;

    std::mutex queue_mu_;
    std::condition_variable queue_cv_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    std::thread worker_;
};

}  // namespace kit::fake

#pragma once
// The cloud-files kit: one CBSync object per synchronisation root.
//
// Every call answers success or a kit::Error (a kit result code from
// kit/codes.h and a short message without local paths). Method paths use "\"
// separators with one leading "\" (the root is "\"); event paths use "/" with
// one leading "/" (the root is "/"). Times are Windows file times.
//
// Events are raised on the kit's worker threads, never on the thread of a
// method call and never while the kit holds one of its locks. Methods may be
// called from any thread, also from inside a handler, and never wait for a
// handler or for a file-system request. See kit/README.md.

#include "kit/codes.h"
#include "shell/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kit {

struct Error {
    std::int32_t code = codes::OperationError;
    std::string message;
};

template <class T>
using Result = shell::Result<T, Error>;
using Status = shell::Result<shell::Unit, Error>;

inline shell::Err<Error> fail(std::int32_t code, std::string message) {
    return shell::Err<Error>{Error{code, std::move(message)}};
}

// ---- events ----------------------------------------------------------------
// Each handler receives its event by reference and may change `result_code`
// (0 when the handler is called): 0 completes the operation when the handler
// returns, codes::Pending keeps the task open until FinalizeTask, anything
// else fails it.

// A folder's children are wanted: answer with ListFolder/ListFile for the task.
struct ListDirectoryEvent {
    std::int64_t task_id = 0;
    std::string path;
    std::int32_t result_code = 0;
};

// A file's content is wanted: answer with PutItemData for the task.
struct GetFileDataEvent {
    std::int64_t task_id = 0;
    std::string path;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::int32_t result_code = 0;
};

// A new local file, closed; its content is readable with ReadItemData while the task is open.
struct CreateFileEvent {
    std::int64_t task_id = 0;
    std::string path;
    std::uint32_t attributes = 0;
    std::int64_t size = 0;
    std::int64_t creation_time = 0;
    std::int64_t last_access_time = 0;
    std::int64_t last_write_time = 0;
    std::int32_t result_code = 0;
};

// A tracked file changed; `change_flags` holds kit::change bits (Content for new content).
struct UpdateFileEvent {
    std::int64_t task_id = 0;
    std::string path;
    std::uint32_t change_flags = 0;
    std::int64_t size = 0;
    std::int64_t last_write_time = 0;
    std::int32_t result_code = 0;
};

// A local deletion, raised before it happens: it happens only when the task ends with 0.
struct DeleteFileEvent {
    std::int64_t task_id = 0;
    std::string path;
    std::int32_t result_code = 0;
};

struct DeleteFolderEvent {
    std::int64_t task_id = 0;
    std::string path;
    std::int32_t result_code = 0;
};

// A local rename or move, raised before it happens: it happens only when the task ends with 0.
struct RenameFileEvent {
    std::int64_t task_id = 0;
    std::string old_path;
    std::string new_path;
    std::int32_t result_code = 0;
};

struct RenameFolderEvent {
    std::int64_t task_id = 0;
    std::string old_path;
    std::string new_path;
    std::int32_t result_code = 0;
};

// A local folder creation, raised before the folder exists. An error code
// refuses the creation; with codes::Pending the folder is made at once and stays
// out of sync until FinalizeTask.
struct CreateFolderEvent {
    std::int64_t task_id = 0;
    std::string path;
    std::uint32_t attributes = 0;
    std::int64_t creation_time = 0;
    std::int64_t last_write_time = 0;
    std::int32_t result_code = 0;
};

// A tracked folder's attributes or times changed locally.
struct UpdateFolderEvent {
    std::int64_t task_id = 0;
    std::string path;
    std::uint32_t change_flags = 0;
    std::int32_t result_code = 0;
};

// The kit withdraws a task (interrupted, timed out, deactivated, reset). The task
// has ended: every later call on it answers InvalidOpId.
struct CancelTaskEvent {
    std::int64_t task_id = 0;
    std::string path;
    std::int32_t result_code = 0;
};

// level: 1 error, 2 warning, 3 information, 4 debug (filtered by "LogLevel").
struct LogEvent {
    std::int32_t level = 0;
    std::string message;
    std::int32_t result_code = 0;
};

// A failure of the kit's background work that no call can report.
struct ErrorEvent {
    std::int32_t code = 0;
    std::string description;
    std::int32_t result_code = 0;
};

template <class Event>
using Handler = std::function<void(Event&)>;

// One handler slot. Setting and raising are thread-safe; a handler set while
// the kit is active applies to the events raised after it.
template <class Event>
class EventSlot {
public:
    void Set(Handler<Event> handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::make_shared<const Handler<Event>>(std::move(handler));
    }
    void Clear() { Set(nullptr); }
    bool IsSet() const {
        std::lock_guard lock(mutex_);
        return handler_ && *handler_;
    }
    // The current handler, to be called without holding any lock.
    std::shared_ptr<const Handler<Event>> Get() const {
        std::lock_guard lock(mutex_);
        return handler_;
    }
    // Calls the handler (without holding the slot's lock); no handler leaves the code at 0.
    void Raise(Event& event) const {
        auto handler = Get();
        if (handler && *handler) (*handler)(event);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Handler<Event>> handler_;
};

// ---- the component -----------------------------------------------------------

class CBSync {
public:
    CBSync() = default;
    CBSync(const CBSync&) = delete;
    CBSync& operator=(const CBSync&) = delete;
    // Destroying an active object deactivates it first (CancelTask for open tasks).
    virtual ~CBSync() = default;

    // -- properties
    // The root folder, an absolute local path. Settable only while inactive; reads
    // back exactly what was set.
    virtual Result<std::string> SyncRootPath() const = 0;
    virtual Status SetSyncRootPath(std::string path) = 0;
    // Display name and icon path of the root, stored with the registration.
    virtual Result<std::string> SyncRootLabel() const = 0;
    virtual Status SetSyncRootLabel(std::string label) = 0;
    virtual Result<std::string> SyncRootIcon() const = 0;
    virtual Status SetSyncRootIcon(std::string icon_path) = 0;
    // The activity state: non-zero while active.
    virtual Result<std::int32_t> Active() const = 0;

    // -- settings
    // "Name=Value" sets a setting (answers ""); a bare "Name" answers its value.
    // Names: WindowsUpdateIconOnRetrieveErrors, WindowsUpdateIconOnUpdateErrors,
    // ResetPinnedFiles (accepted, no effect), ExcludeTemporaryFiles, ExcludedFiles,
    // LogLevel, TaskTimeout (seconds a task with waiting requests may stay idle),
    // ForceMetadataDatabase; read-only: BuildInfo, StatPendingTasks, StatPendingChanges
    // (open tasks of local changes), StatUnsyncedChanges (items a failed change left out of sync).
    virtual Result<std::string> Config(std::string_view setting) = 0;

    // -- lifecycle
    // Registers the root (idempotent; keeps its NamespaceCLSID).
    virtual Status Install() = 0;
    // Removes the registration and the kit's state (inactive only); plain content stays.
    virtual Status Uninstall() = 0;
    // Connects the installed root (the argument is accepted for compatibility; both
    // values activate). Clears a stale mount left by a crash.
    virtual Status Activate(bool value) = 0;
    // Cancels open tasks (CancelTask), answers waiting requests with EIO and disconnects.
    // Never waits for FinalizeTask.
    virtual Status Deactivate() = 0;
    // Cancels the tasks below `path`, removes placeholders without content and turns
    // everything else below it into plain files and folders.
    virtual Status ResetFolder(std::string_view path) = 0;

    // -- items (changes from the server: applied without events)
    virtual Status CreateFile(std::string_view path, std::uint32_t attributes, std::int64_t size,
                              std::int64_t creation_time, std::int64_t last_access_time,
                              std::int64_t last_write_time) = 0;
    virtual Status CreateFolder(std::string_view path, std::uint32_t attributes, std::int64_t creation_time,
                                std::int64_t last_access_time, std::int64_t last_write_time) = 0;
    virtual Status DeleteFile(std::string_view path) = 0;
    // flags: DeleteFolderRecursive deletes the content too.
    virtual Status DeleteFolder(std::string_view path, std::int32_t flags) = 0;
    // flags: RenameReplaceExisting replaces an existing target file.
    virtual Status RenameFile(std::string_view old_path, std::string_view new_path, std::int32_t flags) = 0;
    virtual Status RenameFolder(std::string_view old_path, std::string_view new_path) = 0;
    virtual Status UpdateFolder(std::string_view path, std::uint32_t attributes, std::int64_t creation_time,
                                std::int64_t last_access_time, std::int64_t last_write_time) = 0;
    // A hydrated file in sync is held as never uploaded and raised again as a
    // CreateFile (the server lost it); a file not in sync yet is left as it is.
    virtual Status MarkUnsynced(std::string_view path) = 0;
    // An item not in sync that no open or queued creation or change of its own
    // carries is raised again as at activation (CreateFile or UpdateFile, and
    // CreateFolder for a folder); answers whether it was. Items in sync, the kit's
    // own, and scratch and excluded names are left (false).
    virtual Result<bool> RaiseUnsynced(std::string_view path) = 0;

    // -- tasks
    // One child of an open ListDirectory task (`name` is a single name).
    virtual Status ListFolder(std::int64_t task_id, std::string_view name, std::uint32_t attributes,
                              std::int64_t creation_time, std::int64_t last_access_time,
                              std::int64_t last_write_time) = 0;
    virtual Status ListFile(std::int64_t task_id, std::string_view name, std::uint32_t attributes,
                            std::int64_t size, std::int64_t creation_time, std::int64_t last_access_time,
                            std::int64_t last_write_time) = 0;
    // Appends buffer[position, position + count) to an open GetFileData task, never
    // past the file's size (OperationDenied).
    virtual Status PutItemData(std::int64_t task_id, std::span<const std::uint8_t> buffer,
                               std::int32_t position, std::int32_t count) = 0;
    // The transfer of an open GetFileData task starts again: what it received is
    // dropped and the next PutItemData writes at byte 0.
    virtual Status RestartItemData(std::int64_t task_id) = 0;
    // Reads `count` bytes of the item's content at `position` into buffer[offset, ...)
    // for an open CreateFile/UpdateFile task; fails with FileDataReadError when fewer
    // bytes are there (it never pads).
    virtual Status ReadItemData(std::int64_t task_id, std::int64_t position, std::span<std::uint8_t> buffer,
                                std::int32_t offset, std::int32_t count) = 0;
    // Ends a task that a handler left open: 0 completes it, any other code fails it.
    // A download answered 0 with other than exactly the file's size fails (FileDataReadError).
    virtual Status FinalizeTask(std::int64_t task_id, std::int32_t result_code) = 0;

    // -- event handler slots
    EventSlot<ListDirectoryEvent> OnListDirectory;
    EventSlot<GetFileDataEvent> OnGetFileData;
    EventSlot<CreateFileEvent> OnCreateFile;
    EventSlot<UpdateFileEvent> OnUpdateFile;
    EventSlot<DeleteFileEvent> OnDeleteFile;
    EventSlot<DeleteFolderEvent> OnDeleteFolder;
    EventSlot<RenameFileEvent> OnRenameFile;
    EventSlot<RenameFolderEvent> OnRenameFolder;
    EventSlot<CreateFolderEvent> OnCreateFolder;
    EventSlot<UpdateFolderEvent> OnUpdateFolder;
    EventSlot<CancelTaskEvent> OnCancelTask;
    EventSlot<LogEvent> OnLog;
    EventSlot<ErrorEvent> OnError;
};

// Creates a kit object of the FUSE kit. The first creation in the process loads
// libcbfssync26.so from the program's folder (or the file named by the environment
// variable VBD_KIT_LIBRARY); a library that cannot be loaded fails the creation
// with OperationError.
Result<std::unique_ptr<CBSync>> create_cbsync();

// The name of the kit library file.
inline constexpr const char* kLibraryFile = "libcbfssync26.so";

// Interface revision shared by the loader and the library; a library built from
// other headers is refused.
inline constexpr int kAbiVersion = 4;

}  // namespace kit

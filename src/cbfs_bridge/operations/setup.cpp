/*
 * Takes the kit object through its life: creation, configuration, installation, activation,
 * deactivation and removal. Starting runs configuration before activation, so handlers are in
 * place when events begin. Removal asks the kit which items are unsynced, unregisters the root,
 * moves those items to a recovery folder beside it and then empties the root, but only if nothing
 * had to be left behind. The same moving code also works on a live mount, where it copies instead
 * of renaming. File work goes through directory descriptors and refuses links, so a path swapped
 * meanwhile does not lead it outside the root.
 */
#include "src/cbfs_bridge/operations/setup.h"

#include "platform/system_error.h"
#include "shell/log.h"
#include "src/cbfs_bridge/events/cbfs_callbacks.h"
#include "src/cbfs_bridge/events/emitter.h"
#include "src/config/mod.h"
#include "src/logging_plugin.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

namespace vbd::cbfs_bridge::operations {

namespace {

constexpr const char* kTarget = "vaultbays_drive_lib::cbfs_bridge::operations::setup";

// How a file leaves the root: renamed (the root is no longer mounted) or copied through the mount.
enum class Transfer { Rename, Copy };

// Each entry is one name=value string for Config, applied in this order; the first one refused
// ends the configuration. ExcludedFiles packs several patterns into one value, separated by a bar.
constexpr const char* kKitSettings[] = {
    "WindowsUpdateIconOnRetrieveErrors=true",
    "WindowsUpdateIconOnUpdateErrors=true",
    "ExcludeTemporaryFiles=true",
    "ExcludedFiles=*.tmp|*.TMP|*.temp|*.ini",
    "ResetPinnedFiles=true",
};

// Guards factory_slot. Both are function-local statics, so they exist from their first use
// regardless of the order in which other globals are built.
std::mutex& factory_mutex() {
    static std::mutex mutex;
    return mutex;
}

KitFactory& factory_slot() {
    static KitFactory factory;
    return factory;
}

using platform::system_error_text;

shell::Err<BridgeError> fail_kit(const kit::Error& error) { return shell::Err<BridgeError>{kit_error(error)}; }

// Closes the descriptor at the end of the scope. A negative value is accepted and ignored, so the
// result of a failed open can be wrapped before it is checked.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Direct entry names of an open directory, in listing order.
shell::Result<std::vector<std::string>, int> list_names(int dir_fd) {
    // closedir also closes the descriptor it was given, so a duplicate is handed over and the
    // caller's stays open. The two share one read position: listing the same dir_fd a second time
    // would start at the end.
    const int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return shell::Err(errno);
    DIR* dir = ::fdopendir(dup_fd);
    if (dir == nullptr) {
        // Saved before close, which may overwrite errno.
        const int error = errno;
        ::close(dup_fd);
        return shell::Err(error);
    }
    std::vector<std::string> names;
    while (true) {
        // readdir answers null both at the end and on an error. Only errno tells them apart, so it
        // must be zero before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            const int error = errno;
            ::closedir(dir);
            if (error != 0) return shell::Err(error);
            return names;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
}

// Empties the directory: links are removed themselves, never followed, and a
// folder on another file system (a mount) is left alone rather than entered.
shell::Result<shell::Unit, int> empty_directory(int dir_fd, dev_t device) {
    // The names are gathered in full before anything is removed, so deleting entries cannot
    // disturb the listing. The first error ends the work and is handed up through the recursion;
    // what was deleted by then stays deleted.
    auto names = list_names(dir_fd);
    if (!names) return shell::Err(names.error());
    for (const auto& name : *names) {
        struct stat info {};
        if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished after the listing is already what this function wants.
            if (errno == ENOENT) continue;
            return shell::Err(errno);
        }
        if (S_ISDIR(info.st_mode)) {
            // The device is that of the root and is passed down unchanged, so every level is
            // compared with the root and not with its own parent.
            if (info.st_dev != device) {
                VBD_WARN(kTarget, "Skipping a mounted folder while removing local-only files");
                continue;
            }
            // O_NOFOLLOW makes the open fail if the folder was replaced by a link after fstatat
            // looked at it.
            const int child = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) return shell::Err(errno);
            FdCloser closer{child};
            if (auto emptied = empty_directory(child, device); !emptied) return emptied;
            // The folder must be empty by now, because AT_REMOVEDIR behaves like rmdir and refuses
            // one that still has content.
            if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return shell::Err(errno);
        } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
            return shell::Err(errno);
        }
    }
    return shell::Unit{};
}

// Deletes what is left in the root after the kit's uninstall; the root stays.
void remove_local_only_files(const std::string& root) {
    // Nothing is returned: a failure is at most logged, and the uninstall that calls this still
    // counts as done.
    struct stat info {};
    // A root that is a link, or not a folder, is not emptied.
    if (::lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        VBD_WARN(kTarget, "Failed to remove local-only files from the sync folder: {}", system_error_text(errno));
        return;
    }
    FdCloser closer{fd};
    struct stat opened {};
    // The device is read from the opened descriptor, so it belongs to the very folder that is
    // about to be emptied, not to whatever the path named earlier.
    if (::fstat(fd, &opened) != 0) {
        VBD_WARN(kTarget, "Failed to remove local-only files from the sync folder: {}", system_error_text(errno));
        return;
    }
    if (auto emptied = empty_directory(fd, opened.st_dev); !emptied)
        VBD_WARN(kTarget, "Failed to remove local-only files from the sync folder: {}",
                 system_error_text(emptied.error()));
}

// Opens the folder `parts` below `base` without following links; with
// `create`, missing folders are made (0700).
int open_folder_beneath(int base, const std::vector<std::string>& parts, bool create) {
    // Starts from a duplicate, so the caller always owns the result and closes it, even when parts
    // is empty and the result stands for base itself. For the parts "a" and "b" it opens a below
    // base, closes the duplicate, opens b below a and closes a. Any failure gives -1.
    int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
    for (const auto& part : parts) {
        if (fd < 0) return -1;
        // An existing name is accepted here; if it turns out to be a file or a link, the openat
        // below refuses it.
        if (create && ::mkdirat(fd, part.c_str(), 0700) != 0 && errno != EEXIST) {
            ::close(fd);
            return -1;
        }
        const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    return fd;
}

std::vector<std::string> split_relative(const std::string& rel) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= rel.size()) {
        // When no slash is left, find gives npos and the minimum turns that into the end of the
        // text. Empty pieces are dropped, so "a//b/" gives "a" and "b", and an empty text gives no
        // parts.
        const std::size_t end = std::min(rel.find('/', start), rel.size());
        if (end > start) parts.push_back(rel.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Copies the regular file `name` of `from` to a new file in `to`. It counts only
// once every byte is written, the copy is flushed and closed and the source was
// not changed meanwhile; otherwise the partial copy goes and the errno is answered.
int copy_file_beneath(int from, int to, const std::string& name) {
    const int in = ::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return errno;
    FdCloser in_closer{in};
    struct stat before {};
    if (::fstat(in, &before) != 0) return errno;
    // The type is checked on the opened descriptor, so it holds for the file that is actually
    // read.
    if (!S_ISREG(before.st_mode)) return EINVAL;
    // O_EXCL refuses a name that is already taken. This return leaves that entry alone; the unlink
    // at the end therefore only ever concerns a file created here.
    const int out = ::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return errno;
    int error = 0;
    off_t copied = 0;
    std::vector<char> buffer(1 << 20);
    while (error == 0) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        // An interrupted read is tried again. Any other error is stored, and the loop condition
        // then ends the copying.
        if (got < 0) {
            if (errno != EINTR) error = errno;
            continue;
        }
        if (got == 0) break;
        // write may take fewer bytes than offered, so the rest is offered again from the position
        // reached.
        for (ssize_t done = 0; done < got && error == 0;) {
            const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno != EINTR) error = errno;
                continue;
            }
            done += put;
        }
        copied += got;
    }
    struct stat after {};
    // Size and modification time must both match. If 10 bytes were copied and the file has
    // meanwhile grown to 12, copied differs from st_size and the copy is rejected.
    if (error == 0 && (::fstat(in, &after) != 0 || after.st_size != copied || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                       after.st_mtim.tv_nsec != before.st_mtim.tv_nsec))
        error = EAGAIN;  // changed while it was copied
    if (error == 0) {
        // The copy gets the access and modification times the source had before it was read. A
        // failure here is ignored, since the content does not depend on it.
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        (void)::futimens(out, times);
        if (::fsync(out) != 0) error = errno;
    }
    // Closed by hand because close can report a late write error, and the source may only be
    // removed once that is ruled out. An earlier error takes precedence.
    if (::close(out) != 0 && error == 0) error = errno;
    if (error != 0) ::unlinkat(to, name.c_str(), 0);
    return error;
}

// A link is carried as a link: its text is copied, its target never opened.
int copy_link_beneath(int from, int to, const std::string& name) {
    std::vector<char> target(PATH_MAX + 1);
    // readlinkat neither adds a terminator nor reports a text that was cut off. A length that
    // fills the whole buffer is therefore treated as too long, which also leaves room for the zero
    // written below.
    const ssize_t length = ::readlinkat(from, name.c_str(), target.data(), target.size());
    if (length < 0) return errno;
    if (static_cast<std::size_t>(length) >= target.size()) return ENAMETOOLONG;
    target[static_cast<std::size_t>(length)] = '\0';
    if (::symlinkat(target.data(), to, name.c_str()) != 0) return errno;
    return 0;
}

// Moves the listed items (root-relative, parents first) into a new recovery
// folder beside the root, keeping their relative paths. `Transfer::Rename`
// renames files (the root is no longer mounted); `Transfer::Copy` copies them
// through the live mount and removes each source only after its copy is
// complete, then removes the listed folders that were emptied. Links are never
// followed. Answers false when an item could not be moved: it stays where it was,
// and is named in `failed` when that is given.
bool move_unsynced(const std::string& root, const std::vector<std::string>& items, Transfer how,
                   UnsyncedRecovery& out, std::vector<std::string>* failed) {
    const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root_fd < 0) {
        VBD_WARN(kTarget, "Failed to keep the unsynced files of the sync folder: {}", system_error_text(errno));
        if (failed) *failed = items;
        return false;
    }
    FdCloser root_closer{root_fd};
    std::filesystem::path folder;
    // mkdir both tests and claims the name, so two runs cannot share one folder. Only a taken name
    // leads to the next number; any other error, or a taken name at number 10000, gives up with
    // every item reported as failed.
    for (int number = 1;; ++number) {
        folder = recovery_folder_for(root, number);
        if (::mkdir(folder.c_str(), 0700) == 0) break;
        if (errno != EEXIST || number >= 10000) {
            VBD_WARN(kTarget, "Failed to create the folder for unsynced files: {}", system_error_text(errno));
            if (failed) *failed = items;
            return false;
        }
    }
    const int keep_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (keep_fd < 0) {
        VBD_WARN(kTarget, "Failed to keep the unsynced files of the sync folder: {}", system_error_text(errno));
        if (failed) *failed = items;
        return false;
    }
    FdCloser keep_closer{keep_fd};
    // Set only once the folder exists and is open, so an empty folder in the result means that
    // nothing was moved.
    out.folder = folder.string();
    bool all = true;
    std::vector<std::string> copied_folders;
    // A failed item does not stop the others; it clears the overall answer and the loop goes on.
    auto fail = [&](const std::string& item, int error) {
        VBD_WARN(kTarget, "Failed to move an unsynced item out of the sync folder: {}", system_error_text(error));
        all = false;
        if (failed) failed->push_back(item);
    };
    for (const auto& item : items) {
        auto parts = split_relative(item);
        if (parts.empty()) continue;
        const std::string name = parts.back();
        parts.pop_back();
        const int from = open_folder_beneath(root_fd, parts, false);
        FdCloser from_closer{from};
        // Missing parents are created in the recovery folder, so an item keeps its relative path
        // even if its folder was not listed itself.
        const int to = from < 0 ? -1 : open_folder_beneath(keep_fd, parts, true);
        FdCloser to_closer{to};
        struct stat info {};
        int error = 0;
        if (from < 0 || to < 0) {
            error = errno;
        } else if (::fstatat(from, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile, nothing to keep
            error = errno;
        } else if (S_ISDIR(info.st_mode)) {
            // Its content follows one by one; the folder itself is made there.
            if (::mkdirat(to, name.c_str(), 0700) != 0 && errno != EEXIST) error = errno;
            else if (how == Transfer::Copy) copied_folders.push_back(item);
        } else if (how == Transfer::Rename) {
            // Renaming works only within one file system, which is why the recovery folder lies
            // beside the root and why this way is kept for a root that is no longer mounted.
            if (::renameat(from, name.c_str(), to, name.c_str()) != 0) error = errno;
        } else {
            error = S_ISLNK(info.st_mode) ? copy_link_beneath(from, to, name) : copy_file_beneath(from, to, name);
            // The source goes last. A failure before this point leaves it untouched, and a failure
            // here removes the copy again, so the item does not end up in both places.
            if (error == 0 && ::unlinkat(from, name.c_str(), 0) != 0) {
                error = errno;
                ::unlinkat(to, name.c_str(), 0);  // the source stays, so the copy goes
            }
        }
        if (error != 0) {
            fail(item, error);
            continue;
        }
        // Folders count as well: with "a" and "a/b.txt" copied, moved is 2, and the loop below
        // then removes the emptied "a" from the root.
        ++out.moved;
    }
    // Deepest first; a folder that still holds something stays, and says so.
    for (auto it = copied_folders.rbegin(); it != copied_folders.rend(); ++it) {
        auto parts = split_relative(*it);
        const std::string name = parts.back();
        parts.pop_back();
        const int from = open_folder_beneath(root_fd, parts, false);
        FdCloser from_closer{from};
        if (from < 0 || ::unlinkat(from, name.c_str(), AT_REMOVEDIR) != 0) {
            if (errno == ENOENT) continue;
            fail(*it, errno);
        }
    }
    return all;
}

}  // namespace

// Trailing separators are stripped first, since such a path has no file name to extend.
// "/data/Sync/" with number 1 gives "/data/Sync (unsynced files)", and number 2 gives "/data/Sync
// (unsynced files 2)". Nothing is created here; move_unsynced tries the numbers in turn.
std::filesystem::path recovery_folder_for(const std::filesystem::path& root, int number) {
    std::filesystem::path base = root;
    while (!base.has_filename() && base.has_parent_path() && base != base.parent_path()) base = base.parent_path();
    const std::string suffix = number <= 1 ? " (unsynced files)" : fmt::format(" (unsynced files {})", number);
    return base.parent_path() / (base.filename().string() + suffix);
}

// Meant for a root that is still mounted, hence copying. An empty list returns at once, so no
// empty recovery folder appears. What could not be moved is named in the result's failed list
// rather than reported as an error.
KeptUnsynced keep_unsynced_items(const std::string& root, const std::vector<std::string>& items) {
    KeptUnsynced kept;
    if (items.empty()) return kept;
    move_unsynced(root, items, Transfer::Copy, kept.recovery, &kept.failed);
    VBD_INFO(kTarget, "Moved {} unsynced item(s) out of the sync folder to {}, {} left in place", kept.recovery.moved,
             logging_plugin::redact_path(kept.recovery.folder), kept.failed.size());
    return kept;
}

// The answer is one text with zero bytes between the paths: "a", zero, "b", zero gives two items,
// and empty pieces are skipped. A failed query is an error and not an empty list. The uninstall
// relies on this, because an empty list lets it clear the root.
BridgeResult<std::vector<std::string>> unsynced_items_of(kit::CBSync& cbfs) {
    auto listed = cbfs.Config("UnsyncedItems");
    if (!listed) return shell::Err(kit_error(listed.error()));
    std::vector<std::string> items;
    const std::string& text = listed.value();
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        if (end > start) items.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

BridgeError kit_error(const kit::Error& error) { return BridgeError::cbfs_sync(error.code, error.message); }

BridgeResult<std::unique_ptr<kit::CBSync>> init_cbfs_sync() {
    VBD_DEBUG(kTarget, "Initializing CBFS sync...");
    KitFactory factory;
    {
        // The factory is copied under the lock and called after it is released, so a slow factory,
        // or one that calls set_kit_factory itself, does not block on this mutex.
        std::lock_guard lock(factory_mutex());
        factory = factory_slot();
    }
    auto created = factory ? factory() : kit::create_cbsync();
    if (!created) return fail_kit(created.error());
    // A creation that succeeds with a null pointer is turned into an error, so a successful result
    // always holds an object.
    if (!created.value()) return fail_kit(kit::Error{kit::codes::OperationError, "No kit object was created"});
    VBD_INFO(kTarget, "CBFS sync initialized successfully");
    return std::move(created).value();
}

// Must run before activation. The folder is created before its path is given to the kit, and a
// refused setting or label ends the call with an error. The icon and the build description are
// optional: their failure is only logged or shown as "Unknown".
BridgeStatus configure_cbfs_sync(kit::CBSync& cbfs, const std::string& icon_path) {
    VBD_INFO(kTarget, "Configuring cbfsync for windows");

    const std::filesystem::path root = config::default_sync_root_path();
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) {
        return shell::Err(BridgeError::config(
            fmt::format("Failed to create sync root directory: {}", system_error_text(ec.value()))));
    }

    if (auto set = cbfs.SetSyncRootPath(root.string()); !set) return fail_kit(set.error());

    for (const char* setting : kKitSettings)
        if (auto configured = cbfs.Config(setting); !configured) return fail_kit(configured.error());

    // Both start functions activate the kit only after this function has succeeded, so no event
    // can arrive while a handler is still unset.
    cbfs.OnCancelTask.Set(events::on_cancel_task);
    cbfs.OnCreateFile.Set(events::on_create_file);
    cbfs.OnCreateFolder.Set(events::on_create_folder);
    cbfs.OnDeleteFile.Set(events::on_delete_file);
    cbfs.OnDeleteFolder.Set(events::on_delete_folder);
    cbfs.OnError.Set(on_cbfs_error);
    cbfs.OnGetFileData.Set(events::on_get_file_data);
    cbfs.OnListDirectory.Set(events::on_list_directory);
    cbfs.OnLog.Set(on_cbfs_log);
    cbfs.OnRenameFile.Set(events::on_rename_file);
    cbfs.OnRenameFolder.Set(events::on_rename_folder);
    cbfs.OnUpdateFile.Set(events::on_update_file);
    cbfs.OnUpdateFolder.Set(events::on_update_folder);

    if (auto labelled = cbfs.SetSyncRootLabel(kSyncRootLabel); !labelled) {
        VBD_ERROR(kTarget, "Failed to set sync root label: {}", labelled.error().message);
        return fail_kit(labelled.error());
    }
    if (auto logging = cbfs.Config("LogLevel=3"); !logging) {
        VBD_ERROR(kTarget, "Failed to configure logging: {}", logging.error().message);
        return fail_kit(logging.error());
    }
    if (auto icon = cbfs.SetSyncRootIcon(icon_path); !icon)
        VBD_ERROR(kTarget, "Failed to set sync root icon: {}", icon.error().message);

    // The log hub offers no level query, so the build description is always read.
    auto build_info = cbfs.Config("BuildInfo");
    VBD_INFO(kTarget, "CBFS version: {}", build_info ? build_info.value() : std::string("Unknown"));
    return shell::Unit{};
}

BridgeStatus activate_cbfs_sync(kit::CBSync& cbfs) {
    VBD_DEBUG(kTarget, "Activating CBFS sync...");
    if (auto activated = cbfs.Activate(true); !activated) {
        VBD_ERROR(kTarget, "Failed to activate sync: {}", activated.error().message);
        return fail_kit(activated.error());
    }
    VBD_DEBUG(kTarget, "CBFS sync activated successfully");
    return shell::Unit{};
}

BridgeStatus deactivate_cbfs_sync(kit::CBSync& cbfs) {
    VBD_DEBUG(kTarget, "Deactivating CBFS sync...");
    auto active = cbfs.Active();
    // A state that cannot be read is handled like an inactive one. Calling this on a stopped kit
    // is therefore a success, which lets the uninstall call it without checking first.
    if (!active || active.value() == 0) {
        VBD_INFO(kTarget, "CBFS sync already deactivated");
        return shell::Unit{};
    }
    if (auto deactivated = cbfs.Deactivate(); !deactivated) {
        VBD_ERROR(kTarget, "Failed to deactivate sync: {}", deactivated.error().message);
        return fail_kit(deactivated.error());
    }
    VBD_INFO(kTarget, "CBFS sync deactivated successfully");
    return shell::Unit{};
}

// The order is configure, install, activate. The first step that fails is returned and the later
// ones do not run.
BridgeStatus start_cbfs_sync(kit::CBSync& cbfs, const std::string& icon_path) {
    VBD_DEBUG(kTarget, "Starting CBFS sync...");
    if (auto configured = configure_cbfs_sync(cbfs, icon_path); !configured) return configured;
    VBD_DEBUG(kTarget, "Installing CBFS sync...");
    if (auto installed = cbfs.Install(); !installed) {
        VBD_ERROR(kTarget, "Failed to install sync: {}", installed.error().message);
        return fail_kit(installed.error());
    }
    VBD_DEBUG(kTarget, "CBFS sync installed successfully");
    if (auto activated = activate_cbfs_sync(cbfs); !activated) return activated;
    VBD_INFO(kTarget, "CBFS sync started successfully");
    return shell::Unit{};
}

// The same sequence without the registration step, for a root that is already installed.
BridgeStatus start_cbfs_sync_without_install(kit::CBSync& cbfs, const std::string& icon_path) {
    VBD_DEBUG(kTarget, "Starting CBFS sync (without install)...");
    if (auto configured = configure_cbfs_sync(cbfs, icon_path); !configured) return configured;
    if (auto activated = activate_cbfs_sync(cbfs); !activated) return activated;
    VBD_INFO(kTarget, "CBFS sync started successfully (without install)");
    return shell::Unit{};
}

// The order protects local work: learn the root and the unsynced items, reset, deactivate,
// uninstall, and only then touch the files. If deactivation or uninstalling fails, the call
// returns before any file is moved or deleted here.
BridgeStatus reset_and_uninstall_cbfs_sync(kit::CBSync& cbfs, UnsyncedRecovery* recovered) {
    VBD_DEBUG(kTarget, "Resetting and Uninstalling CBFS sync...");
    std::optional<std::string> root;
    // Read while the kit still has its root. Without a path the file steps at the end are skipped
    // and recovered is not written.
    if (auto path = cbfs.SyncRootPath(); path) root = path.value();

    // Asked before the reset, which forgets what is in sync.
    std::optional<std::vector<std::string>> unsynced;
    if (auto listed = unsynced_items_of(cbfs); listed.ok())
        unsynced = std::move(*listed);
    else
        VBD_WARN(kTarget, "Failed to learn which files of the sync folder are not in sync: {}", listed.error().message);

    // A failed reset is logged and the removal goes on.
    if (auto reset = cbfs.ResetFolder("\\"); !reset)
        VBD_ERROR(kTarget, "Failed to reset sync folder: {}", reset.error().message);

    if (auto deactivated = deactivate_cbfs_sync(cbfs); !deactivated) return deactivated;

    if (auto uninstalled = cbfs.Uninstall(); !uninstalled) {
        VBD_ERROR(kTarget, "Failed to uninstall sync: {}", uninstalled.error().message);
        return fail_kit(uninstalled.error());
    }

    if (root && !root->empty()) {
        UnsyncedRecovery kept;
        // There are three cases. An unknown list leaves the root alone, an empty list allows it to
        // be emptied, and a filled list allows that only if every item was moved out.
        bool removable = unsynced.has_value();
        if (unsynced && !unsynced->empty()) {
            // The kit is uninstalled by now, so renaming is enough. No list of failures is
            // requested, because a single failure already keeps the whole root.
            removable = move_unsynced(*root, *unsynced, Transfer::Rename, kept, nullptr);
            VBD_INFO(kTarget, "Moved {} unsynced item(s) of the sync folder to {}", kept.moved,
                     logging_plugin::redact_path(kept.folder));
        }
        // What the server does not have is never deleted.
        if (removable)
            remove_local_only_files(*root);
        else
            VBD_WARN(kTarget, "The sync folder is left as it is: some of its files may not be in sync");
        if (recovered) *recovered = kept;
    }

    VBD_INFO(kTarget, "CBFS sync uninstalled successfully");
    return shell::Unit{};
}

void on_cbfs_log(kit::LogEvent& event) {
    const std::string& message = event.message;
    // These two messages are dropped at every level, before they reach the log or the frontend.
    if (message.find("event handler switched to async mode") != std::string::npos ||
        message.find("Event handler result code: 0x21000001") != std::string::npos)
        return;
    switch (event.level) {
        // Level 1 is the only one that is also sent to the frontend. If sending fails, that is
        // logged here directly and does not come back through this handler.
        case 1: {
            VBD_ERROR(kTarget, "CBFS: {}", message);
            if (auto emitted = events::emit_cbfs_error(message); !emitted)
                VBD_ERROR(kTarget, "Failed to emit CBFS log error event to frontend: {}",
                          bridge_error_text(emitted.error()));
            break;
        }
        case 2: VBD_WARN(kTarget, "CBFS: {}", message); break;
        case 3: VBD_INFO(kTarget, "CBFS: {}", message); break;
        default: VBD_DEBUG(kTarget, "CBFS: {}", message); break;
    }
}

// Only logs; unlike a level 1 log message, an error event is not passed on to the frontend from
// here.
void on_cbfs_error(kit::ErrorEvent& event) {
    VBD_ERROR(kTarget, "CBFS Error {}: {}", event.code, event.description);
}

namespace testing {
// Affects later init_cbfs_sync calls, not objects that already exist. An empty factory brings back
// kit::create_cbsync.
void set_kit_factory(KitFactory factory) {
    std::lock_guard lock(factory_mutex());
    factory_slot() = std::move(factory);
}
}  // namespace testing

}  // namespace vbd::cbfs_bridge::operations

// The kit object of the FUSE kit: properties, settings and lifecycle; the
// exported factory.

#include "kit/fuse/core.h"

#include "kit/factory.h"
#include "kit/fuse/system.h"
#include "kit/registration.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace kit::fusekit {
namespace {

// The type find_mount reports for a mount of this kit; clear_stale_mount compares against it to
// recognise a root that is already connected.
constexpr const char* kFsType = "fuse.vaultbays-drive";

Status check_root_path(const std::string& path) {
    if (path.empty() || path.front() != '/') {
        return fail(codes::OperationError, "The synchronisation root path must be an absolute path");
    }
    return shell::ok();
}

// Names the database after the entry's class id without its braces: "{AB-1}" becomes "AB-1.db" in
// the state directory.
std::string database_path(const registration::Entry& entry) {
    std::string id;
    for (char c : entry.namespace_clsid) {
        if (c != '{' && c != '}') id.push_back(c);
    }
    return registration::state_directory() + "/" + id + ".db";
}

// Cuts the three characters of ".db" off the database path, so "AB-1.db" gives "AB-1.changes.db".
// It relies on database_path ending that way.
std::string records_path(const registration::Entry& entry) {
    std::string db = database_path(entry);
    return db.substr(0, db.size() - 3) + ".changes.db";
}

// A crashed kit leaves its mount behind ("Transport endpoint is not connected").
Status clear_stale_mount(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOTCONN || errno == ECONNABORTED) {
            // The second stat proves that the unmount worked, and it also fills st for the folder
            // check at the end.
            unmount_root(path, true);
            if (stat(path.c_str(), &st) != 0) {
                return fail(codes::OperationError, "A stale mount of the synchronisation root could not be cleared");
            }
        } else if (errno == ENOENT) {
            return fail(codes::OperationError, "The synchronisation root folder does not exist");
        } else {
            return fail(codes::OperationError,
                        std::string("The synchronisation root folder cannot be read: ") + std::strerror(errno));
        }
    }
    // The folder answers at this point, so a mount of the kit's type that is still on it is being
    // served and must not be taken away.
    if (auto m = find_mount(path); m && m->fs_type == kFsType) {
        return fail(codes::OperationError, "The synchronisation root is already connected by another kit");
    }
    if (!S_ISDIR(st.st_mode)) return fail(codes::OperationError, "The synchronisation root is not a folder");
    return shell::ok();
}

// ResetFolder without a mount: the same result, worked directly on the folder.
void reset_offline(int dirfd, const std::string& rel, MetaStore& meta) {
    // closedir closes the descriptor it was given, so the listing works on a duplicate and dirfd
    // stays usable for the calls below. Both share one read position, which is why dirfd has to be
    // freshly opened. A folder that cannot be listed is left as it is.
    int dup_fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    DIR* d = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
    if (!d) {
        if (dup_fd >= 0) close(dup_fd);
        return;
    }
    // The names are gathered before anything is deleted, because readdir gives no firm promise
    // about a folder that changes while it is read.
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
    }
    closedir(d);
    for (const auto& name : names) {
        struct stat st{};
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Links and special files stay untouched, with their metadata.
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
        const std::string crel = join_rel(rel, name);
        auto m = meta.get(dirfd, name, crel);
        // A placeholder stands for a server item whose content is not here and which has no local
        // change. Tracked alone qualifies; Tracked with Content or with Dirty does not.
        const bool placeholder = m && m->has(Meta::Tracked) && !m->has(Meta::Content) && !m->has(Meta::Dirty);
        if (S_ISDIR(st.st_mode)) {
            // Children go first, so that a placeholder folder can be empty by the time it is
            // removed. If one of them had to stay, unlinkat fails and the folder stays too, losing
            // just its metadata.
            int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                reset_offline(sub, crel, meta);
                close(sub);
            }
            if (placeholder && unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0) {
                meta.erase_rows(crel);
                continue;
            }
        } else if (placeholder && (st.st_size == 0 || m->has(Meta::Hydrating))) {
            // An empty placeholder holds nothing to lose, and the bytes of a Hydrating one are a
            // partial download. A placeholder of, say, 10 bytes without Hydrating was written
            // locally, so it does not get here and is kept.
            if (unlinkat(dirfd, name.c_str(), 0) == 0) {
                meta.erase_rows(crel);
                continue;
            }
        }
        // Whatever was not deleted stays on disk as a plain local item without the kit's state.
        if (m) meta.erase(dirfd, name, crel);
    }
}

// Answers the unsynced paths by walking the folder itself, with no mount on it. The caller holds
// lifecycle_mu_, so this Core cannot activate during the walk.
Result<std::string> unsynced_inactive(const std::string& root) {
    if (auto ok = check_root_path(root); !ok) return shell::Err(ok.error());
    auto reg = registration::find(root);
    if (!reg) return shell::Err(reg.error());
    // Two different outcomes: an error means the lookup failed, an empty result means it worked
    // and found no registration.
    if (!*reg) return fail(codes::OperationError, "The synchronisation root is not installed");
    if (auto ok = clear_stale_mount(root); !ok) return shell::Err(ok.error());
    MetaStore meta(database_path(**reg), false);
    int rootfd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (rootfd < 0)
        return fail(codes::OperationError, std::string("Failed to open the synchronisation root: ") + std::strerror(errno));
    Fd guard(rootfd);
    std::string out;
    // A failed walk leaves a partial list in out; it is dropped, so a caller cannot take it for
    // the full answer.
    if (int err = collect_unsynced(rootfd, "", meta, false, out); err != 0)
        return fail(codes::OperationError, std::string("Failed to read the synchronisation root: ") + std::strerror(err));
    return out;
}

// Resets the folder named by parts while nothing is mounted; no parts means the root. The folder
// itself survives: what is below it is reset, then its own metadata is erased.
Status reset_inactive(const std::string& root, const std::vector<std::string>& parts) {
    if (auto ok = clear_stale_mount(root); !ok) return ok;
    auto reg = registration::find(root);
    if (!reg) return shell::Err(reg.error());
    // Unlike in unsynced_inactive, a missing registration does not end the work; the store is then
    // given an empty database path.
    MetaStore meta(*reg ? database_path(**reg) : std::string(), false);
    int rootfd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootfd < 0) return fail(codes::OperationError, std::string("Failed to open the synchronisation root: ") + std::strerror(errno));
    Fd guard(rootfd);
    std::string rel;
    // The parts "a" and "b" become "a/b"; without parts rel stays empty, which open_beneath takes
    // as the root.
    for (const auto& p : parts) rel = join_rel(rel, p);
    // O_DIRECTORY makes a path that names a file fail as well, and it gets the same not-found
    // answer. O_RDONLY is needed because reset_offline lists through this descriptor, which O_PATH
    // would not allow.
    int dirfd = open_beneath(rootfd, rel, O_RDONLY | O_DIRECTORY);
    if (dirfd < 0) return fail(codes::FileOrFolderNotFound, "The file or folder does not exist");
    Fd dguard(dirfd);
    reset_offline(dirfd, rel, meta);
    if (parts.empty()) meta.erase(rootfd, "", "");
    else {
        // The metadata is addressed by folder and name, so the parent has to be opened: "a/b/c"
        // gives "a/b", while "a" has no slash and gives the empty path, the root.
        int pfd = open_beneath(rootfd, rel.substr(0, rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/')),
                               O_PATH | O_DIRECTORY);
        if (pfd >= 0) {
            meta.erase(pfd, parts.back(), rel);
            close(pfd);
        }
    }
    return shell::ok();
}

}  // namespace

// Whether an item's local state is something the server does not have.
static bool unsynced_state(const std::optional<Meta>& m, const struct stat& st) {
    if (!m) return true;  // never seen by the kit
    // Tested ahead of Tracked and Dirty, so an item marked Own is not reported whatever its other
    // flags say.
    if (m->has(Meta::Own)) return false;
    if (!m->has(Meta::Tracked) || m->has(Meta::Dirty)) return true;
    // A folder's size and times change with its entries and prove nothing about the folder itself,
    // and a Hydrating file differs because its download was still under way.
    if (S_ISDIR(st.st_mode) || m->has(Meta::Hydrating)) return false;
    if (!m->has(Meta::Content)) return st.st_size > 0;  // written while not mounted
    // Content counts as changed when size or modification time differs from the values kept at the
    // last sync. A negative sync_size means there is nothing to compare with, and the file passes
    // as synced. The time is one 64-bit count of nanoseconds: 5 s and 7 ns become 5000000007.
    return m->sync_size >= 0 && (st.st_size != m->sync_size ||
                                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec !=
                                     m->sync_mtime_ns);
}

// The items below `dirfd` the server does not have, parents before children;
// links and special files are never synced and never followed.
int collect_unsynced(int dirfd, const std::string& rel, MetaStore& meta, bool below_unsynced, std::string& out) {
    // Listed through a duplicate for the same reason as in reset_offline, but here a failure is
    // answered to the caller, with errno saved before close can change it.
    int dup_fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    DIR* d = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
    if (!d) {
        const int err = errno;
        if (dup_fd >= 0) close(dup_fd);
        return err;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
    }
    closedir(d);
    // Directory order is arbitrary; sorting makes the result the same for the same content.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        struct stat st{};
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // The item was removed between the listing and this call, so there is nothing to
            // report. Any other error ends the walk, since skipping the item would hide it.
            if (errno == ENOENT) continue;
            return errno;
        }
        const std::string crel = join_rel(rel, name);
        const bool plain = S_ISDIR(st.st_mode) || S_ISREG(st.st_mode);
        // The order saves work: below an unsynced folder everything counts as unsynced, and
        // neither that case nor a link or special file reads any metadata.
        const bool unsynced = below_unsynced || !plain || unsynced_state(meta.get(dirfd, name, crel), st);
        // NUL is the one separator that cannot occur in a file name, whereas a newline can. A new
        // folder "a" holding "b" adds "a", NUL, "a/b", NUL; appending before the recursion puts
        // the parent first.
        if (unsynced) out.append(crel).push_back('\0');
        if (!S_ISDIR(st.st_mode)) continue;
        int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) return errno;
        // Passes this folder's verdict down. A synced folder is entered too, because a new item
        // may lie inside it.
        const int err = collect_unsynced(sub, crel, meta, unsynced, out);
        close(sub);
        if (err != 0) return err;
    }
    return 0;
}

// ---- properties and settings ------------------------------------------------------------

Result<std::string> Core::root_path() const {
    std::lock_guard lock(props_mu_);
    return root_path_;
}

Status Core::set_root_path(std::string path) {
    std::lock_guard lock(props_mu_);
    // mount() takes mount_mu_ while props_mu_ is held. Code that holds mount_mu_ must therefore
    // not take props_mu_, or two threads could block each other.
    if (mount()) return fail(codes::OperationError, "The root path can be changed only while inactive");
    root_path_ = std::move(path);
    return shell::ok();
}

Result<std::string> Core::label() const {
    std::lock_guard lock(props_mu_);
    return label_;
}

Status Core::set_label(std::string v) {
    std::lock_guard lock(props_mu_);
    label_ = std::move(v);
    return shell::ok();
}

Result<std::string> Core::icon() const {
    std::lock_guard lock(props_mu_);
    return icon_;
}

Status Core::set_icon(std::string v) {
    std::lock_guard lock(props_mu_);
    icon_ = std::move(v);
    return shell::ok();
}

Result<std::int32_t> Core::active() const { return mount() ? 1 : 0; }

// Hands out a shared reference, so a Mount in use by one thread stays alive when another
// deactivates. Callers should fetch it once and keep it, as a second call may answer null.
std::shared_ptr<Mount> Core::mount() const {
    std::lock_guard lock(mount_mu_);
    return mount_;
}

Result<std::string> Core::config(std::string_view setting) {
    // Answered ahead of the settings because it can fail with an error of its own, which the
    // lookup function below has no way to express: it returns a string or nothing.
    if (strcasecmp(std::string(setting).c_str(), "UnsyncedItems") == 0) {
        if (auto m = mount()) return m->unsynced_items();
        // Keeps activation and uninstallation through this object away while the folder is read
        // directly.
        std::lock_guard lc(lifecycle_mu_);
        return unsynced_inactive(*root_path());
    }
    return settings.handle(setting, [this](std::string_view name) -> std::optional<std::string> {
        // A string_view need not end in NUL, which strcasecmp requires, hence the copy.
        auto is = [&](const char* known) { return strcasecmp(std::string(name).c_str(), known) == 0; };
        if (is("BuildInfo")) {
            return std::string("Vaultbays Drive cloud-files kit on FUSE (libfuse ") + fuse_pkgversion() +
                   ", interface " + std::to_string(kAbiVersion) + ")";
        }
        if (is("StatPendingTasks")) {
            // The pointer is fetched once and tested, so a deactivation in between cannot leave it
            // null; an inactive kit counts 0.
            auto m = mount();
            return std::to_string(m ? m->pending_tasks() : 0);
        }
        if (is("StatPendingChanges")) {
            auto m = mount();
            return std::to_string(m ? m->pending_changes() : 0);
        }
        if (is("StatUnsyncedChanges")) {
            auto m = mount();
            return std::to_string(m ? m->unsynced_changes() : 0);
        }
        // The name is none of those above; settings.handle decides what follows.
        return std::nullopt;
    });
}

// ---- lifecycle -----------------------------------------------------------------------------

Status Core::install() {
    std::string path, label, icon;
    {
        // The three values are copied together, so they belong to one moment, and the lock is free
        // again before the registration work starts.
        std::lock_guard lock(props_mu_);
        path = root_path_;
        label = label_;
        icon = icon_;
    }
    if (auto ok = check_root_path(path); !ok) return ok;
    auto entry = registration::install(path, label, icon);
    if (!entry) return shell::Err(entry.error());
    return shell::ok();
}

// Removes the placeholders, then the databases, then the registration. The order matters: the
// reset reads the metadata to tell placeholders from real files, and the database paths come from
// the registration entry.
Status Core::uninstall() {
    std::lock_guard lc(lifecycle_mu_);
    if (mount()) return fail(codes::OperationError, "The synchronisation root must be deactivated first");
    auto path = root_path();
    if (auto ok = check_root_path(*path); !ok) return ok;
    auto reg = registration::find(*path);
    if (!reg) return shell::Err(reg.error());
    // Placeholders never stay behind as empty files that look real.
    struct stat st{};
    // A dead mount is let through because reset_inactive clears it first. A folder that no longer
    // exists skips this step, so its registration can still be removed. The result of the reset is
    // ignored, so a failed one does not block the removal either.
    if (stat(path->c_str(), &st) == 0 || errno == ENOTCONN || errno == ECONNABORTED) {
        (void)reset_inactive(*path, {});
    }
    if (*reg) {
        // A database in write-ahead mode keeps "-wal" and "-shm" files beside it, so up to six
        // files go. One that does not exist makes unlink fail, which is harmless. The reset's
        // MetaStore has been destroyed by now.
        for (const std::string& db : {database_path(**reg), records_path(**reg)})
            for (const char* suffix : {"", "-wal", "-shm"}) unlink((db + suffix).c_str());
    }
    return registration::remove(*path);
}

// Checks the root, opens its backing folder, then starts a Mount over it. lifecycle_mu_ is held
// throughout, so two activations cannot both pass the first check.
Status Core::activate() {
    std::lock_guard lc(lifecycle_mu_);
    if (mount()) return fail(codes::OperationError, "The synchronisation root is already active");
    std::string path = *root_path();
    if (auto ok = check_root_path(path); !ok) return ok;
    auto reg = registration::find(path);
    if (!reg) return shell::Err(reg.error());
    if (!*reg) return fail(codes::OperationError, "The synchronisation root is not installed");
    if (auto ok = clear_stale_mount(path); !ok) return ok;
    // The backing view: the folder as it is under the mount we are about to put on it.
    int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Opening must come before start(): once the mount is in place, the same path leads into the
    // mount instead of the folder below.
    if (fd < 0) {
        return fail(codes::OperationError, std::string("Failed to open the synchronisation root: ") + std::strerror(errno));
    }
    auto meta = std::make_unique<MetaStore>(database_path(**reg), settings.values().force_metadata_database);
    auto records = std::make_unique<ChangeRecords>(records_path(**reg));
    // The Mount takes over the descriptor and holds a reference to this Core, while mount_ refers
    // back to the Mount. deactivate breaks that circle by emptying mount_; without it neither
    // object would be freed.
    auto m = std::make_shared<Mount>(shared_from_this(), path, Fd(fd), std::move(meta), std::move(records));
    // On failure mount_ was not set, so the kit stays inactive and the Mount is released on
    // return.
    if (auto started = m->start(); !started) return started;
    // Published after a successful start, so mount() does not hand out one that failed to come up.
    std::lock_guard lock(mount_mu_);
    mount_ = std::move(m);
    return shell::ok();
}

// Ends the activation; calling it while inactive succeeds and does nothing. lifecycle_mu_ is held
// until the shutdown is over, so a new activation waits for the old mount to go.
Status Core::deactivate() {
    std::lock_guard lc(lifecycle_mu_);
    std::shared_ptr<Mount> m;
    {
        std::lock_guard lock(mount_mu_);
        // Taken out under the lock but shut down outside it. From here other calls see an inactive
        // kit, and a handler that calls a task method during the shutdown does not block on
        // mount_mu_.
        m = std::move(mount_);
    }
    if (m) m->shutdown();
    return shell::ok();
}

Status Core::reset_folder(std::string_view path) {
    auto parts = support::parse_method_path(path);
    if (!parts) return shell::Err(parts.error());
    // An active mount does the reset itself, since its tree and the kernel's cache must follow;
    // the direct way below is for a folder nothing is mounted on.
    if (auto m = mount()) return m->reset_folder(*parts);
    std::lock_guard lc(lifecycle_mu_);
    std::string root = *root_path();
    if (auto ok = check_root_path(root); !ok) return ok;
    return reset_inactive(root, *parts);
}

void Core::detach_owner() {
    // The exclusive lock waits until no raise() is reading the owner's slot. Later raises find a
    // null owner and answer false without touching the kit object.
    std::unique_lock gate(gate_);
    owner_ = nullptr;
}

// ---- the kit object ---------------------------------------------------------------------------

namespace {

Status not_active() { return fail(codes::OperationError, "The synchronisation root is not active"); }
// The task methods answer this while inactive too: without a mount no task can be open, so any id
// is unknown.
Status no_task() { return fail(codes::InvalidOpId, "No open task has this id"); }

// Connects the public interface to the implementation: properties and lifecycle go to Core, item
// and task methods to the current Mount. It holds the Core by shared reference, because a Mount
// refers to it too and may live longer than this object.
class FuseKit final : public CBSync {
public:
    // Core keeps the plain pointer to this object for raising events; it stays valid until
    // detach_owner clears it.
    FuseKit() : core_(std::make_shared<Core>(this)) {}
    ~FuseKit() override {
        (void)core_->deactivate();
        // Comes after the deactivation, so handlers can still be reached during the shutdown. Both
        // calls run in the destructor's body, while the base class with its event slots still
        // exists.
        core_->detach_owner();
    }

    Result<std::string> SyncRootPath() const override { return core_->root_path(); }
    Status SetSyncRootPath(std::string path) override { return core_->set_root_path(std::move(path)); }
    Result<std::string> SyncRootLabel() const override { return core_->label(); }
    Status SetSyncRootLabel(std::string label) override { return core_->set_label(std::move(label)); }
    Result<std::string> SyncRootIcon() const override { return core_->icon(); }
    Status SetSyncRootIcon(std::string icon) override { return core_->set_icon(std::move(icon)); }
    Result<std::int32_t> Active() const override { return core_->active(); }
    Result<std::string> Config(std::string_view setting) override { return core_->config(setting); }

    Status Install() override { return core_->install(); }
    Status Uninstall() override { return core_->uninstall(); }
    Status Activate(bool) override { return core_->activate(); }
    Status Deactivate() override { return core_->deactivate(); }
    Status ResetFolder(std::string_view path) override { return core_->reset_folder(path); }

    Status CreateFile(std::string_view path, std::uint32_t attributes, std::int64_t size, std::int64_t c,
                      std::int64_t a, std::int64_t w) override {
        return with_path(path, [&](Mount& m, const auto& parts) { return m.create_file(parts, attributes, size, c, a, w); });
    }
    Status CreateFolder(std::string_view path, std::uint32_t attributes, std::int64_t c, std::int64_t a,
                        std::int64_t w) override {
        return with_path(path, [&](Mount& m, const auto& parts) { return m.create_folder(parts, attributes, c, a, w); });
    }
    Status DeleteFile(std::string_view path) override {
        return with_path(path, [&](Mount& m, const auto& parts) { return m.delete_file(parts); });
    }
    Status DeleteFolder(std::string_view path, std::int32_t flags) override {
        return with_path(path, [&](Mount& m, const auto& parts) { return m.delete_folder(parts, flags); });
    }
    Status RenameFile(std::string_view old_path, std::string_view new_path, std::int32_t flags) override {
        return rename(old_path, new_path, false, flags);
    }
    Status RenameFolder(std::string_view old_path, std::string_view new_path) override {
        // Folder renames have no flags in this interface, so the shared helper gets 0.
        return rename(old_path, new_path, true, 0);
    }
    Status UpdateFolder(std::string_view path, std::uint32_t attributes, std::int64_t c, std::int64_t a,
                        std::int64_t w) override {
        return with_path(path, [&](Mount& m, const auto& parts) { return m.update_folder(parts, attributes, c, a, w); });
    }
    Status MarkUnsynced(std::string_view path) override {
        return with_path(path, [&](Mount& m, const auto& parts) { return m.mark_unsynced(parts); });
    }
    Result<bool> RaiseUnsynced(std::string_view path) override {
        // Repeats the steps of with_path, which returns a Status and cannot carry the bool.
        auto parts = support::parse_method_path(path);
        if (!parts) return shell::Err(parts.error());
        auto m = core_->mount();
        if (!m) return shell::Err(not_active().error());
        return m->raise_unsynced(*parts);
    }

    Status ListFolder(std::int64_t task, std::string_view name, std::uint32_t attributes, std::int64_t c,
                      std::int64_t a, std::int64_t w) override {
        auto m = core_->mount();
        if (!m) return no_task();
        // The fields are filled by position: true marks a folder and 0 is its size. The three
        // times share one type, so swapping them would still compile.
        return m->list_child(task, ListedChild{std::string(name), true, attributes, 0, c, a, w});
    }
    Status ListFile(std::int64_t task, std::string_view name, std::uint32_t attributes, std::int64_t size,
                    std::int64_t c, std::int64_t a, std::int64_t w) override {
        auto m = core_->mount();
        if (!m) return no_task();
        return m->list_child(task, ListedChild{std::string(name), false, attributes, size, c, a, w});
    }
    Status PutItemData(std::int64_t task, std::span<const std::uint8_t> buffer, std::int32_t position,
                       std::int32_t count) override {
        auto m = core_->mount();
        if (!m) return no_task();
        return m->put_item_data(task, buffer, position, count);
    }
    Status RestartItemData(std::int64_t task) override {
        auto m = core_->mount();
        if (!m) return no_task();
        return m->restart_item_data(task);
    }
    Status ReadItemData(std::int64_t task, std::int64_t position, std::span<std::uint8_t> buffer,
                        std::int32_t offset, std::int32_t count) override {
        auto m = core_->mount();
        if (!m) return no_task();
        return m->read_item_data(task, position, buffer, offset, count);
    }
    Status FinalizeTask(std::int64_t task, std::int32_t code) override {
        auto m = core_->mount();
        if (!m) return no_task();
        return m->finalize_task(task, code);
    }

private:
    // Runs f on the current Mount with the parsed path. A malformed path is reported even while
    // inactive, because parsing comes first. m keeps the Mount alive until f returns, so f must
    // not store the reference.
    template <class F>
    Status with_path(std::string_view path, F&& f) {
        auto parts = support::parse_method_path(path);
        if (!parts) return shell::Err(parts.error());
        auto m = core_->mount();
        if (!m) return not_active();
        return f(*m, *parts);
    }

    // Both paths are parsed before anything happens, so a bad new path leaves the item alone; if
    // both are bad, the old one's error is answered.
    Status rename(std::string_view old_path, std::string_view new_path, bool folder, std::int32_t flags) {
        auto from = support::parse_method_path(old_path);
        if (!from) return shell::Err(from.error());
        auto to = support::parse_method_path(new_path);
        if (!to) return shell::Err(to.error());
        auto m = core_->mount();
        if (!m) return not_active();
        return m->rename(*from, *to, folder, flags);
    }

    std::shared_ptr<Core> core_;
};

}  // namespace

}  // namespace kit::fusekit

// C linkage keeps the symbol name plain and default visibility exports it, so a loader can find it
// by name.
extern "C" __attribute__((visibility("default"))) int vbd_kit_abi_version() { return kit::kAbiVersion; }

// Creates a kit object that the caller then owns. A standard exception is turned into a null
// result, as it should not cross the C interface; error may be null and is left alone on success.
extern "C" __attribute__((visibility("default"))) kit::CBSync* vbd_kit_create(kit::Error* error) {
    try {
        return new kit::fusekit::FuseKit();
    } catch (const std::exception& e) {
        if (error) *error = kit::Error{kit::codes::OperationError, std::string("Failed to create the kit object: ") + e.what()};
        return nullptr;
    }
}

// The file-system requests of the FUSE kit. Requests that need a task keep
// their reply for later (deferred replies); no FUSE thread waits for a handler.

#include "kit/fuse/core.h"
#include "kit/fuse/system.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kit::fusekit {
namespace {

// Every change to the backing store goes through this process, so the kernel may
// keep what it was told; changes from the server invalidate it explicitly.
constexpr double kTimeout = 30.0;
// A missing name is believed for one second only, far shorter than a found one, so a name that
// turns up by some other way is soon asked for again.
constexpr double kNegativeTimeout = 1.0;

// The session's user data is the Mount itself, the same pointer ll_init receives as ud.
Mount* M(fuse_req_t req) { return static_cast<Mount*>(fuse_req_userdata(req)); }
// Valid for files only: op_open and op_create store a FileHandle in fi->fh, while op_opendir
// stores a DirHandle in the same field. The pointer lives until op_release deletes it.
FileHandle* FH(fuse_file_info* fi) { return reinterpret_cast<FileHandle*>(fi->fh); }

// Writes through a write-only descriptor go straight to the backing file in
// requests of up to max_write, without filling the page cache page by page; the
// kernel drops the cached pages they overwrite. Such a descriptor cannot be
// mapped, so nothing needs the page cache there.
bool write_only(int flags) { return (flags & O_ACCMODE) == O_WRONLY; }

// The root already ends in a slash, so "/" and "a" give "/a" and not "//a", while "/docs" and "a"
// give "/docs/a".
std::string child_event_path(const std::string& parent_path, const std::string& name) {
    return parent_path == "/" ? "/" + name : parent_path + "/" + name;
}

}  // namespace

// A request with no context or with a pid of 0 or less cannot be matched to a process and counts
// as foreign.
bool Mount::from_own_process(fuse_req_t req) const {
    const fuse_ctx* c = fuse_req_ctx(req);
    return c && c->pid > 0 && same_process(getpid(), c->pid);
}

// True only for a tracked folder whose children have not arrived yet. While the mount is stopping
// it is false, so requests fall through to the local state instead of queueing a task.
bool Mount::needs_listing(const Node* dir, fuse_req_t req) const {
    // The kit's own process is answered from local state: it never waits for a listing.
    // A removed folder is never listed: it has no path any more.
    return dir->tracked() && !dir->content() && !dir->removed && !stopping_ && !from_own_process(req);
}

// For a removed item, finds an open handle through which the caller may still reach it. Returns
// null for a live item, where op_getattr and op_setattr go by path, and for a caller that holds no
// descriptor of it.
FileHandle* Mount::held_handle(const Node* n, fuse_req_t req) const {
    if (!n->removed || n->handles.empty()) return nullptr;
    const fuse_ctx* c = fuse_req_ctx(req);
    if (!c || c->pid <= 0) return nullptr;
    for (FileHandle* fh : n->handles)
        if (same_process(c->pid, fh->opener)) return fh;
    // Or a process it was passed to (a child, a socket). Anyone else came through
    // the old name, which the kernel may still resolve to it however long after
    // its invalidation was sent: answered ESTALE, it looks the name up again and
    // finds what the server put there.
    std::vector<ino_t> inos{n->backing_ino};
    // The inodes the open descriptors report are added to the recorded one, so that a descriptor
    // still matches where the two differ.
    for (FileHandle* fh : n->handles) {
        struct stat st{};
        if (fstat(fh->fd.get(), &st) == 0) inos.push_back(st.st_ino);
    }
    // Which handle the caller's descriptor came from is not worked out; the first one open stands
    // for the file.
    return holds_descriptor(c->pid, inos, root_path_ + "/") ? n->handles.front() : nullptr;
}

// Success counts one kernel lookup on the node, which must reach the kernel in a reply or be taken
// back, as op_lookup and finish_mkdir do through op_forget. On failure nothing is counted. The
// caller holds mu.
int Mount::fill_entry(Node* n, fuse_entry_param* e) {
    std::memset(e, 0, sizeof *e);
    if (int err = stat_node(n, &e->attr); err != 0) return err;
    e->ino = n->id;
    e->generation = 1;
    e->attr_timeout = kTimeout;
    e->entry_timeout = kTimeout;
    n->nlookup++;
    return 0;
}

// Parks a request until the folder's children are known. Requests for the same folder share one
// task through list_task, and `resume` gets 0 or an errno; the callers use it to run their whole
// operation again, because the tree may have changed meanwhile.
void Mount::wait_for_listing(Lock& l, Node* dir, fuse_req_t req, std::function<void(fuse_req_t, int)> resume) {
    // The lock is released before the reply, so writing to the kernel does not hold up other
    // requests.
    if (stopping_) {
        l.unlock();
        fuse_reply_err(req, EIO);
        return;
    }
    // The folder keeps the id of its task, not a pointer; an id that no longer finds a task counts
    // as none, and a new one is started.
    Task* t = dir->list_task ? task(dir->list_task) : nullptr;
    if (!t) {
        auto nt = new_task(TaskKind::ListDirectory, dir);
        dir->list_task = nt->id;
        queue_raise(nt);
        t = nt.get();
    }
    add_waiter(*t, req, std::move(resume), true);
}

// Parks a request until the file's content is local, with one download shared by all its waiters
// through data_task. With `read` set, the waiting process is also watched for signals.
void Mount::wait_for_data(Lock& l, Node* file, fuse_req_t req, std::function<void(fuse_req_t, int)> resume,
                          bool read) {
    if (stopping_) {
        l.unlock();
        fuse_reply_err(req, EIO);
        return;
    }
    Task* t = file->data_task ? task(file->data_task) : nullptr;
    if (!t && file->removed) {
        // Gone from the server before its content came: nothing to fetch it from.
        l.unlock();
        fuse_reply_err(req, EIO);
        return;
    }
    if (!t) {
        // Opened before the task is made, so a backing file that cannot be opened is answered EIO
        // and leaves no task behind. The descriptor then belongs to the task.
        int fd = open_beneath(backing_.get(), rel_path(file), O_WRONLY);
        if (fd < 0) {
            l.unlock();
            fuse_reply_err(req, EIO);
            return;
        }
        auto nt = new_task(TaskKind::GetFileData, file);
        nt->data_fd.reset(fd);
        // The length comes from the metadata, because op_readdir too takes a placeholder's size
        // from there and not from the backing file.
        nt->length = file->meta.size;
        // The times the file has before the download travel with the task in the form futimens
        // takes. If they cannot be read, UTIME_OMIT marks both as not to be changed.
        struct stat st{};
        if (fstat(fd, &st) == 0) {
            nt->times[0] = st.st_atim;
            nt->times[1] = st.st_mtim;
        } else {
            nt->times[0].tv_nsec = nt->times[1].tv_nsec = UTIME_OMIT;
        }
        file->data_task = nt->id;
        queue_raise(nt);
        t = nt.get();
    }
    const std::uint64_t id = add_waiter(*t, req, std::move(resume), true);
    // The id add_waiter returned leads to the waiter's entry, where the pid is noted. A request
    // without a pid has nothing to watch.
    if (read) {
        if (const fuse_ctx* c = fuse_req_ctx(req); c && c->pid > 0) pending_[id].watch_pid = c->pid;
    }
}

// Settles what this connection uses. A feature is only asked for when the kernel offers it in
// `capable`; others are switched off whatever libfuse preset.
void Mount::op_init(fuse_conn_info* conn) {
    // With this, O_TRUNC arrives as part of the open, where op_open handles it, and not as a
    // separate size change.
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    // Reads ahead in parallel. The kernel never interrupts a read-ahead, so a reader
    // waiting for a download is watched for signals here (check_waiting_readers).
    if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
    // Clearing the AUTO flag makes the kernel ask for entries with attributes every time instead
    // of choosing per call, which saves a lookup per entry afterwards.
    if (conn->capable & FUSE_CAP_READDIRPLUS) {
        conn->want |= FUSE_CAP_READDIRPLUS;
        conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    }
    // op_read and op_write work on plain buffers, so no data is passed through pipes.
    conn->want &= ~(FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE | FUSE_CAP_SPLICE_READ);
    if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
    // Without a write-back cache each write reaches op_write when it is made, so mark_modified is
    // called in time. With it, the kernel would hold changed pages back and keep size and
    // modification time itself.
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    // 1 << 20 is 1048576 bytes, so a large write arrives in pieces of up to 1 MiB.
    conn->max_write = 1u << 20;
    // Times are kept to the nanosecond, so the kernel does not round them.
    conn->time_gran = 1;
}

// Ends in one of four ways: the request is parked for the listing, the entry is returned, the name
// is reported as missing, or an error is sent. The reply is sent after mu is released.
void Mount::op_lookup(fuse_req_t req, fuse_ino_t parent, const char* cname) {
    std::string name(cname);
    fuse_entry_param e{};
    int err = 0;
    bool negative = false;
    {
        Lock l(mu);
        Node* p = node(parent);
        if (!p || !p->dir || p->removed) {
            err = ENOENT;
        } else if (needs_listing(p, req)) {
            // The continuation holds the parent's id and a copy of the name: the node may be gone
            // when it runs, and cname belongs to the request being left.
            wait_for_listing(l, p, req, [self = shared_from_this(), parent, name](fuse_req_t r, int e2) {
                if (e2) fuse_reply_err(r, e2);
                else self->op_lookup(r, parent, name.c_str());
            });
            return;
        } else if (Node* c = child(p, name)) {
            err = fill_entry(c, &e);
        } else {
            // The entry's inode stays 0, which tells the kernel that the name does not exist and
            // may be remembered as missing for entry_timeout. A plain ENOENT could not be cached.
            negative = true;
            // Not cached while the folder's listing is still to come.
            e.entry_timeout = p->content() || !p->tracked() ? kNegativeTimeout : 0;
        }
    }
    // If the entry could not be delivered, the kernel will never send a forget for it, so the
    // lookup counted by fill_entry is given back here.
    if (negative) fuse_reply_entry(req, &e);
    else if (err) fuse_reply_err(req, err);
    else if (fuse_reply_entry(req, &e) != 0) op_forget(e.ino, 1);
}

// Takes back lookups the kernel has dropped, and also those this code counted but could not
// deliver. The root is left out, so it is never freed this way.
void Mount::op_forget(fuse_ino_t ino, std::uint64_t nlookup) {
    std::lock_guard lock(mu);
    Node* n = node(ino);
    if (!n || n == root_) return;
    // The counter is unsigned and stops at zero: 3 less 2 leaves 1, and 3 less 5 leaves 0 instead
    // of wrapping round.
    n->nlookup = n->nlookup > nlookup ? n->nlookup - nlookup : 0;
    maybe_free(n);
}

void Mount::op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    struct stat st{};
    int err = 0;
    // The kernel keeps no attributes of a removed item: through its old name it
    // must ask again, and be answered ESTALE.
    double timeout = kTimeout;
    {
        std::lock_guard lock(mu);
        Node* n = node(ino);
        // The kernel's own handle comes first, then one the caller is known to hold on a removed
        // item. With either, the descriptor is asked instead of the path, which may by now belong
        // to something else.
        const FileHandle* fh = fi ? FH(fi) : n ? held_handle(n, req) : nullptr;
        if (!n) err = ENOENT;
        else err = fh ? stat_handle(n, *fh, &st) : stat_node(n, &st);
        if (n && n->removed) timeout = 0;
    }
    if (err) fuse_reply_err(req, err);
    else fuse_reply_attr(req, &st, timeout);
}

// Applies size, mode, owner and times in that order and stops at the first failure; what was
// applied before it stays. A size change can park the request for running stores and then for the
// content, and each time the whole method runs again.
void Mount::op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi,
                       bool resumed) {
    FileHandle* fh = fi ? FH(fi) : nullptr;
    struct stat st{};
    int err = 0;
    double timeout = kTimeout;
    {
        Lock l(mu);
        Node* n = node(ino);
        if (!n) {
            l.unlock();
            fuse_reply_err(req, ENOENT);
            return;
        }
        // Reports that the wait begun by wait_for_stores below is over; `resumed` is true only on
        // that second pass. op_open follows the same pattern.
        if (resumed) done_waiting_for_stores(n);
        if (!fh) fh = held_handle(n, req);
        if (n->removed && !fh) {
            // No path leads to it any more: never to the root in its place.
            l.unlock();
            fuse_reply_err(req, ESTALE);
            return;
        }
        if ((to_set & FUSE_SET_ATTR_SIZE) && !n->dir) {
            // attr and fi belong to the request and do not outlive this call, so both are copied
            // for the continuation. has_fi remembers whether there was a handle at all.
            struct stat copy = *attr;
            const bool has_fi = fi != nullptr;
            fuse_file_info fcopy = fi ? *fi : fuse_file_info{};
            if (wait_for_stores(n, req, [self = shared_from_this(), ino, copy, to_set, has_fi, fcopy](fuse_req_t r, int e2) mutable {
                    if (e2) fuse_reply_err(r, e2);
                    else self->op_setattr(r, ino, &copy, to_set, has_fi ? &fcopy : nullptr, true);
                })) {
                return;
            }
        }
        // With a handle, what counts is who opened it, not who makes this call.
        const bool own = fh ? fh->own : from_own_process(req);
        std::string rel = rel_path(n);
        if (to_set & FUSE_SET_ATTR_SIZE) {
            if (n->dir) {
                l.unlock();
                fuse_reply_err(req, EISDIR);
                return;
            }
            if (!n->content()) {
                // Cutting a placeholder to anything but zero must keep its leading bytes: cut to
                // 100, a file of 5000 needs its first 100, so the content is fetched first. The
                // kit's own process gets EIO instead of waiting.
                if (attr->st_size != 0) {
                    if (own) {
                        l.unlock();
                        fuse_reply_err(req, EIO);
                        return;
                    }
                    struct stat copy = *attr;
                    bool has_fi = fi != nullptr;
                    fuse_file_info fcopy = fi ? *fi : fuse_file_info{};
                    // Here `resumed` is left out: the request waited for data, not for stores, and
                    // must not report the end of a wait it never began.
                    wait_for_data(l, n, req, [self = shared_from_this(), ino, copy, to_set, has_fi, fcopy](fuse_req_t r, int e2) mutable {
                        if (e2) fuse_reply_err(r, e2);
                        else self->op_setattr(r, ino, &copy, to_set, has_fi ? &fcopy : nullptr);
                    });
                    return;
                }
                // Truncated to nothing: the content is local and empty, nothing to fetch
                // (a download FinalizeTask is completing completes first).
                if (n->data_task) {
                    if (Task* t = task(n->data_task)) cancel_task(*t, EIO);
                }
            }
            // open_beneath returns a negated errno on failure, hence err = -fd: -13 becomes 13,
            // EACCES. A handle's descriptor is only borrowed, so just the one opened here is
            // closed.
            int fd = fh ? fh->fd.get() : open_beneath(backing_.get(), rel, O_WRONLY);
            if (fd < 0) err = -fd;
            else {
                if (ftruncate(fd, attr->st_size) != 0) err = errno;
                if (!fh) close(fd);
            }
            if (!err) {
                mark_modified(n, !own);
                // With no open handle, no release will follow to raise the event, so it is queued
                // now. Otherwise the last op_release does it.
                if (n->opens == 0 && !own) queue_sync_event(n);
            }
        }
        // With a handle, its descriptor is the file (also one the server removed meanwhile).
        int pfd = err || fh ? -1 : open_beneath(backing_.get(), rel, O_PATH);
        if (!err && !fh && pfd < 0) err = -pfd;
        const int target = fh ? fh->fd.get() : pfd;
        if (!err && (to_set & FUSE_SET_ATTR_MODE)) {
            // An O_PATH descriptor cannot be given to fchmod or futimens, so without a handle mode
            // and times are set through the path fd_path builds from it. The mask 07777 drops the
            // file type and keeps the permission, setuid, setgid and sticky bits.
            int rc = fh ? fchmod(target, attr->st_mode & 07777) : chmod(fd_path(pfd, "").c_str(), attr->st_mode & 07777);
            if (rc != 0) err = errno;
        }
        if (!err && (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) {
            // An id of -1 tells fchownat to leave that owner or group as it is, so either can be
            // changed alone.
            uid_t uid = (to_set & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1);
            gid_t gid = (to_set & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1);
            if (fchownat(target, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) err = errno;
        }
        if (!err && (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME))) {
            struct timespec ts[2];
            // Both times start as "leave alone", so a request for one of them does not touch the
            // other.
            ts[0].tv_nsec = ts[1].tv_nsec = UTIME_OMIT;
            // The NOW bit is tested first because it comes together with the plain bit; the other
            // way round, the time in attr would be used.
            if (to_set & FUSE_SET_ATTR_ATIME_NOW) ts[0].tv_nsec = UTIME_NOW;
            else if (to_set & FUSE_SET_ATTR_ATIME) ts[0] = attr->st_atim;
            if (to_set & FUSE_SET_ATTR_MTIME_NOW) ts[1].tv_nsec = UTIME_NOW;
            else if (to_set & FUSE_SET_ATTR_MTIME) ts[1] = attr->st_mtim;
            int rc = fh ? futimens(target, ts) : utimensat(AT_FDCWD, fd_path(pfd, "").c_str(), ts, 0);
            if (rc != 0) err = errno;
        }
        if (pfd >= 0) close(pfd);
        // A size change has already marked the content as modified, so attributes changed along
        // with it get no event of their own. Changes of the kit's own process raise none either.
        if (!err && !(to_set & FUSE_SET_ATTR_SIZE) && !own) {
            std::uint32_t flags = 0;
            if (to_set & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) flags |= change::Attributes;
            if (to_set & FUSE_SET_ATTR_MTIME) flags |= change::MTime;
            if (to_set & FUSE_SET_ATTR_ATIME) flags |= change::ATime;
            if (flags) queue_attribute_event(n, flags);
        }
        // Read back after the changes, so the reply carries what the file really has now.
        if (!err) err = fh ? stat_handle(n, *fh, &st) : stat_node(n, &st);
        if (n->removed) timeout = 0;
    }
    if (err) fuse_reply_err(req, err);
    else fuse_reply_attr(req, &st, timeout);
}

// The second half of op_mkdir, run either directly or once the handler has answered. It takes mu
// itself, so op_mkdir releases the lock before calling it.
void Mount::finish_mkdir(fuse_req_t req, fuse_ino_t parent, const std::string& name, mode_t mode,
                         std::int64_t task_id, std::int32_t code) {
    // `code`: 0 in sync at once, -1 its task stays open, -2 made by the kit's own
    // process, -3 excluded from synchronisation; otherwise an errno.
    if (code > 0) {
        fuse_reply_err(req, code);
        return;
    }
    fuse_entry_param e{};
    int err = 0;
    {
        std::lock_guard lock(mu);
        // Checked again although op_mkdir did so: while the handler was deciding, the parent may
        // have been removed or the name taken.
        Node* p = node(parent);
        if (!p || p->removed) err = ENOENT;
        else if (child(p, name) || has_twin(p, name, nullptr)) err = EEXIST;
        int pfd = err ? -1 : open_beneath(backing_.get(), rel_path(p), O_PATH | O_DIRECTORY);
        if (!err && pfd < 0) err = -pfd;
        if (!err && mkdirat(pfd, name.c_str(), mode) != 0) err = errno;
        if (!err) {
            struct stat st{};
            fstatat(pfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
            Meta m;
            // A new folder has nothing left to list, hence Content. Code 0 adds Tracked, -1 and -3
            // add Dirty, and -2 adds Dirty and Own.
            m.flags = Meta::Content | (code == 0 ? Meta::Tracked : Meta::Dirty) | (code == -2 ? Meta::Own : 0);
            m.creation_time = support::filetime_from_timespec(st.st_mtim);
            meta_->put(pfd, name, join_rel(rel_path(p), name), m);
            Node* n = add_node(p, name, true, m, st.st_ino);
            if (code == -1) {
                // The task was made without a node, as there was no folder yet. It is tied to the
                // new one only if it is still open; by now it may have been completed.
                if (Task* t = task(task_id); t && t->state == TaskState::Open) {
                    t->node = n->id;
                    n->sync_tasks++;
                }
            }
            err = fill_entry(n, &e);
        }
        if (pfd >= 0) close(pfd);
    }
    if (err) fuse_reply_err(req, err);
    else if (fuse_reply_entry(req, &e) != 0) op_forget(e.ino, 1);
}

// Checks the request and asks the handler; the folder itself is made in finish_mkdir.
void Mount::op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* cname, mode_t mode) {
    std::string name(cname);
    Lock l(mu);
    Node* p = node(parent);
    if (!p || !p->dir || p->removed) {
        l.unlock();
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (needs_listing(p, req)) {
        wait_for_listing(l, p, req, [self = shared_from_this(), parent, name, mode](fuse_req_t r, int e2) {
            if (e2) fuse_reply_err(r, e2);
            else self->op_mkdir(r, parent, name.c_str(), mode);
        });
        return;
    }
    int err = 0;
    // The name is checked before any event is raised, so a handler never hears of a folder that
    // could not be created under it.
    if (support::check_name(name) != support::NameProblem::None) err = EINVAL;
    else if (child(p, name) || has_twin(p, name, nullptr)) err = EEXIST;
    if (err) {
        l.unlock();
        fuse_reply_err(req, err);
        return;
    }
    if (stopping_) {
        l.unlock();
        fuse_reply_err(req, EIO);
        return;
    }
    // These two cases raise no event, so the folder is made at once and the code only decides its
    // flags.
    if (from_own_process(req) || excluded(name)) {
        const int how = from_own_process(req) ? -2 : -3;
        l.unlock();
        finish_mkdir(req, parent, name, mode, 0, how);
        return;
    }
    // Raised before the folder exists: a refusal leaves nothing behind.
    auto t = new_task(TaskKind::CreateFolder, nullptr);
    // The path is put together from the parent, since the folder has no node that could supply it.
    t->path = child_event_path(event_path(p), name);
    t->attributes = attr::Directory;
    t->creation_time = t->last_write_time = support::filetime_now();
    // Turns the outcome into a code for finish_mkdir: 0 stays 0, any negative value becomes -1,
    // and an errno passes through unchanged. The task id goes along so that an open task can be
    // tied to the folder.
    add_waiter(*t, req,
               [self = shared_from_this(), parent, name, mode, tid = t->id](fuse_req_t r, int e2) {
                   self->finish_mkdir(r, parent, name, mode, tid, e2 == 0 ? 0 : (e2 < 0 ? -1 : e2));
               },
               false);
    queue_raise(t);
}

// Raises the delete event; the entry goes only once the handler has agreed.
void Mount::raise_removal(TaskKind kind, Node* n, fuse_req_t req, fuse_ino_t parent, const std::string& name,
                          int (Mount::*apply)(Node*, const std::string&, fuse_ino_t)) {
    auto t = new_task(kind, n);
    // Two callbacks: the first answers the request, the second carries out the removal. The second
    // finds the parent again by its id, since pointers may not last through the wait, and gives
    // ENOENT if it is gone.
    add_waiter(*t, req, [](fuse_req_t r, int e2) { fuse_reply_err(r, e2); }, true,
               [self = this, parent, name, id = n->id, apply] {
                   Node* pp = self->node(parent);
                   return pp ? ((*self).*apply)(pp, name, id) : ENOENT;
               });
    queue_raise(t);
}

// Deletes at once where no handler has a say: for the kit's own process, excluded names, files
// marked Own, a stopping mount and new files no handler has seen. Otherwise the reply waits for
// the handler.
void Mount::op_unlink(fuse_req_t req, fuse_ino_t parent, const char* cname) {
    std::string name(cname);
    Lock l(mu);
    Node* p = node(parent);
    Node* n = p ? child(p, name) : nullptr;
    int err = 0;
    if (!n) err = ENOENT;
    else if (n->dir) err = EISDIR;
    else if (from_own_process(req) || excluded(name) || n->meta.has(Meta::Own) || stopping_ ||
             (!n->tracked() && !seen_by_handler(n))) {
        // A new file no handler has seen goes quietly: its queued creation goes with it.
        err = do_unlink(p, name, n->id);
    } else {
        raise_removal(TaskKind::DeleteFile, n, req, parent, name, &Mount::do_unlink);
        return;
    }
    l.unlock();
    fuse_reply_err(req, err);
}

// Like op_unlink, but the folder must be listed and empty first. There is no shortcut for a folder
// unknown to handlers, because op_mkdir asks them before making one, apart from the excluded and
// Own folders covered here.
void Mount::op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* cname) {
    std::string name(cname);
    Lock l(mu);
    Node* p = node(parent);
    Node* n = p ? child(p, name) : nullptr;
    int err = 0;
    if (!n) err = ENOENT;
    else if (!n->dir) err = ENOTDIR;
    else if (needs_listing(n, req)) {
        // Its children on the server decide whether it is empty.
        wait_for_listing(l, n, req, [self = shared_from_this(), parent, name](fuse_req_t r, int e2) {
            if (e2) fuse_reply_err(r, e2);
            else self->op_rmdir(r, parent, name.c_str());
        });
        return;
    } else if (!n->children.empty()) err = ENOTEMPTY;
    else if (from_own_process(req) || excluded(name) || n->meta.has(Meta::Own) || stopping_) {
        err = do_rmdir(p, name, n->id);
    } else {
        raise_removal(TaskKind::DeleteFolder, n, req, parent, name, &Mount::do_rmdir);
        return;
    }
    l.unlock();
    fuse_reply_err(req, err);
}

// Checks first, as a local file system would, then decides between renaming at once and asking the
// handler. The order matters: the target folder must be listed before its children are looked at.
void Mount::op_rename(fuse_req_t req, fuse_ino_t parent, const char* cname, fuse_ino_t newparent,
                      const char* cnewname, unsigned int flags) {
    std::string name(cname), newname(cnewname);
    Lock l(mu);
    Node* p = node(parent);
    Node* np = node(newparent);
    Node* src = p ? child(p, name) : nullptr;
    // Releases the lock before answering, so it must be the last step on its path; nodes may not
    // be touched after it.
    auto reply = [&](int e) {
        l.unlock();
        fuse_reply_err(req, e);
    };
    // Only RENAME_NOREPLACE is supported; an exchange of two names, for one, is answered EINVAL.
    if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return reply(EINVAL);
    if (!p || !np || !np->dir || np->removed || !src) return reply(ENOENT);
    // Only a listed target folder can tell whether the new name is taken.
    if (needs_listing(np, req)) {
        wait_for_listing(l, np, req, [self = shared_from_this(), parent, name, newparent, newname, flags](fuse_req_t r, int e2) {
            if (e2) fuse_reply_err(r, e2);
            else self->op_rename(r, parent, name.c_str(), newparent, newname.c_str(), flags);
        });
        return;
    }
    if (support::check_name(newname) != support::NameProblem::None) return reply(EINVAL);
    Node* dst = child(np, newname);
    // Source and target are the same item: success with nothing to do, and no event.
    if (dst == src) return reply(0);
    if (dst && (flags & RENAME_NOREPLACE)) return reply(EEXIST);
    // The source is left out of the comparison, so an item may take a name that clashes only with
    // its own present one.
    if (has_twin(np, newname, src)) return reply(EEXIST);
    if (dst) {
        if (src->dir && !dst->dir) return reply(ENOTDIR);
        if (!src->dir && dst->dir) return reply(EISDIR);
        // A tracked folder not listed yet counts as not empty, because its children on the server
        // are unknown.
        if (dst->dir && (!dst->children.empty() || (dst->tracked() && !dst->content()))) return reply(ENOTEMPTY);
    }
    if (src->dir) {
        // Walks from the target folder up to the root. Moving /a into /a/b passes b and then meets
        // a, the source, so a folder can never end up inside itself.
        for (Node* a = np; a; a = a->parent) {
            if (a == src) return reply(EINVAL);
        }
    }
    // A new or temporary file put in place of a synced one is that file's new
    // content: over it, or onto the name it left for a temporary one.
    const bool vacated = !dst && !src->dir && !src->tracked() && np->vacated.count(newname) > 0;
    // Example: a program writes a new file and renames it over a tracked one. The source is
    // untracked and the target tracked, so this is true. If the program first moved the tracked
    // file away, there is no target, and the name has to be in np->vacated instead.
    const bool safe_save =
        (!src->dir && dst && dst->tracked() && (!src->tracked() || excluded(name))) || vacated;
    if (from_own_process(req) || safe_save || excluded(name) || src->meta.has(Meta::Own) || stopping_) {
        return reply(do_rename(p, name, np, newname, src->id, safe_save));
    }
    if (!src->dir && !src->tracked() && !seen_by_handler(src)) {
        // No handler knows the new file yet: its creation, raised at its last close
        // or already queued, carries the new name and the content.
        return reply(do_rename(p, name, np, newname, src->id, false));
    }
    auto t = new_task(src->dir ? TaskKind::RenameFolder : TaskKind::RenameFile, src);
    t->new_path = child_event_path(event_path(np), newname);
    // Both folders are found again by id when the handler has agreed, since either may have gone
    // during the wait. The source goes as an id for the same reason.
    add_waiter(*t, req, [](fuse_req_t r, int e2) { fuse_reply_err(r, e2); }, true,
               [self = this, parent, name, newparent, newname, id = src->id] {
                   Node* pp = self->node(parent);
                   Node* npp = self->node(newparent);
                   return pp && npp ? self->do_rename(pp, name, npp, newname, id, false) : ENOENT;
               });
    queue_raise(t);
}

// The new FileHandle belongs to this method until the kernel has the reply; from then on
// op_release deletes it. Every earlier way out must delete it here.
void Mount::op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, bool resumed) {
    auto* fh = new FileHandle;
    int err = 0;
    {
        std::lock_guard lock(mu);
        Node* n = node(ino);
        if (n && resumed) done_waiting_for_stores(n);
        const int acc = fi->flags & O_ACCMODE;
        const bool writable = acc != O_RDONLY;
        // As on a local file system, O_TRUNC empties the file whatever the access mode.
        const bool trunc = (fi->flags & O_TRUNC) != 0;
        // Opening to write or to empty the file waits until running stores are done with it; plain
        // readers go straight on.
        if (n && !n->dir && !n->removed && (writable || trunc)) {
            fuse_file_info copy = *fi;
            if (wait_for_stores(n, req, [self = shared_from_this(), ino, copy](fuse_req_t r, int e2) mutable {
                    if (e2) fuse_reply_err(r, e2);
                    else self->op_open(r, ino, &copy, true);
                })) {
                // The resumed call makes its own handle, so this one would be lost.
                delete fh;
                return;
            }
        }
        if (!n) err = ENOENT;
        else if (n->removed) err = ESTALE;  // reached through a cached entry: the kernel looks the name up again
        else if (n->dir) err = EISDIR;
        else {
            const bool own = from_own_process(req);
            // No content is fetched here: a placeholder opens at once, and the first op_read or
            // op_write that needs its data waits for the download.
            int fd = open_beneath(backing_.get(), rel_path(n), acc | (trunc ? O_TRUNC : 0));
            if (fd < 0) err = -fd;
            else {
                if (trunc) {
                    // Emptied: whatever the server has is not needed any more.
                    if (n->data_task) {
                        if (Task* t = task(n->data_task)) cancel_task(*t, EIO);
                    }
                    mark_modified(n, !own);
                }
                fh->node = ino;
                fh->fd.reset(fd);
                fh->writable = writable;
                fh->own = own;
                // The opener's pid lets held_handle recognise this process after the file has been
                // removed.
                if (const fuse_ctx* c = fuse_req_ctx(req)) fh->opener = c->pid;
                // The open count, the handle list and the writer count rise together and must fall
                // together, both in op_release and where the reply below fails.
                n->opens++;
                n->handles.push_back(fh);
                if (writable) n->writers++;
            }
        }
    }
    if (err) {
        delete fh;
        fuse_reply_err(req, err);
        return;
    }
    fi->fh = reinterpret_cast<std::uint64_t>(fh);
    // Pages cached by earlier opens stay valid, so opening a file again does not read it anew.
    fi->keep_cache = 1;
    fi->direct_io = write_only(fi->flags);
    // An open the kernel never received gets no release, so everything counted above is undone
    // here.
    if (fuse_reply_open(req, fi) != 0) {
        fuse_file_info copy = *fi;
        std::lock_guard lock(mu);
        if (Node* n = node(ino)) {
            n->opens--;
            std::erase(n->handles, fh);
            if (fh->writable) n->writers--;
            maybe_free(n);
        }
        delete FH(&copy);
    }
}

// Makes sure under the lock that the content is local, then reads without it, so a slow disk does
// not hold up other requests.
void Mount::op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    FileHandle* fh = FH(fi);
    {
        Lock l(mu);
        Node* n = node(ino);
        if (!n) {
            l.unlock();
            fuse_reply_err(req, ENOENT);
            return;
        }
        if (!n->content()) {
            if (fh->own || from_own_process(req)) {
                // The kit's own process is never made to wait for a download.
                l.unlock();
                fuse_reply_err(req, EIO);
                return;
            }
            const fuse_ctx* ctx = fuse_req_ctx(req);
            // When a download has failed, the same process reading again within two seconds gets
            // that error instead of starting another download. The error is cleared once given, so
            // the read after it tries afresh.
            if (n->failed_errno && ctx && ctx->pid == n->failed_pid && Clock::now() - n->failed_at < std::chrono::seconds(2)) {
                const int e = n->failed_errno;
                n->failed_errno = 0;
                l.unlock();
                fuse_reply_err(req, e);
                return;
            }
            wait_for_data(l, n, req, [self = shared_from_this(), ino, size, off, fh](fuse_req_t r, int e2) {
                if (e2) {
                    fuse_reply_err(r, e2);
                    return;
                }
                // Only fh is filled in, as op_read uses nothing else of fi.
                fuse_file_info again{};
                again.fh = reinterpret_cast<std::uint64_t>(fh);
                self->op_read(r, ino, size, off, &again);
            }, true);
            return;
        }
        note_read(n, off, size);
    }
    // Copied through one buffer kept per thread: libfuse's splice needs a pipe
    // larger than pipe-max-size for big requests, and its fallback maps a fresh
    // buffer per request, both far slower than a plain copy.
    thread_local std::vector<char> buf;
    // The buffer only grows, so each thread soon has one large enough and stops allocating.
    if (buf.size() < size) buf.resize(size);
    size_t done = 0;
    while (done < size) {
        // One pread may return less than asked. With size 8192 and 4096 bytes read, the next call
        // asks for the other 4096 at off + 4096.
        ssize_t r = pread(fh->fd.get(), buf.data() + done, size - done, off + static_cast<off_t>(done));
        if (r < 0) {
            if (errno == EINTR) continue;
            // Once some bytes have been read they are returned, and an error is reported only if
            // there are none.
            if (done == 0) {
                fuse_reply_err(req, errno);
                return;
            }
            break;
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    fuse_reply_buf(req, buf.data(), done);
}

// Follows op_read: content first, then the transfer without the lock.
void Mount::op_write(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t off, fuse_file_info* fi) {
    FileHandle* fh = FH(fi);
    {
        Lock l(mu);
        Node* n = node(ino);
        if (!n) {
            l.unlock();
            fuse_reply_err(req, ENOENT);
            return;
        }
        if (!n->content()) {
            // Writing into a placeholder needs its content first.
            if (fh->own) {
                l.unlock();
                fuse_reply_err(req, EIO);
                return;
            }
            // The kernel's data is only valid during this call, so a write that has to wait takes
            // a copy along.
            std::string copy(data, size);
            wait_for_data(l, n, req, [self = shared_from_this(), ino, copy = std::move(copy), off, fh](fuse_req_t r, int e2) {
                if (e2) {
                    fuse_reply_err(r, e2);
                    return;
                }
                fuse_file_info again{};
                again.fh = reinterpret_cast<std::uint64_t>(fh);
                self->op_write(r, ino, copy.data(), copy.size(), off, &again);
            });
            return;
        }
        // Marked under the lock and before the first byte is written, so no other request finds
        // new bytes in a file not yet marked.
        mark_modified(n, !fh->own);
    }
    size_t done = 0;
    while (done < size) {
        ssize_t w = pwrite(fh->fd.get(), data + done, size - done, off + static_cast<off_t>(done));
        if (w < 0) {
            if (errno == EINTR) continue;
            // As in op_read, a failure after part of the data was written is answered with the
            // count reached, which the caller sees as a short write.
            if (done == 0) {
                fuse_reply_err(req, errno);
                return;
            }
            break;
        }
        if (w == 0) break;
        done += static_cast<size_t>(w);
    }
    fuse_reply_write(req, done);
}

// Sent for every close of a descriptor, so it can come several times for one open. Nothing is
// buffered here, and the change event belongs to op_release.
void Mount::op_flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

void Mount::op_fsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
    // Flushing may take long: answered from the I/O thread, so requests keep flowing.
    int fd = FH(fi)->fd.get();
    // The descriptor is taken by value, since fi is gone when the I/O thread runs this. With
    // datasync, metadata not needed to read the data back may be left unwritten.
    auto sync = [req, fd, datasync] {
        int rc = datasync ? fdatasync(fd) : fsync(fd);
        fuse_reply_err(req, rc == 0 ? 0 : errno);
    };
    if (io_.stopped()) sync();  // the connection is draining after a deactivation
    else io_.push(std::move(sync));
}

// Comes once for each successful open or create, after the last descriptor sharing it is closed,
// and undoes what that open counted.
void Mount::op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    FileHandle* fh = FH(fi);
    {
        std::lock_guard lock(mu);
        if (Node* n = node(ino)) {
            if (n->opens > 0) n->opens--;
            std::erase(n->handles, fh);
            if (fh->writable && n->writers > 0) n->writers--;
            // Nobody is left to read ahead for, so the reading is stopped before its descriptor is
            // closed.
            if (n->opens == 0) {
                stop_read_ahead(n);
                n->ra.fd.reset();
            }
            // The last close of a changed file raises its event; the close itself never waits for it.
            if (n->opens == 0 && n->modified && n->raise_on_close) queue_sync_event(n);
            // Must be the last use of n: with no opens and no lookups left, the node may be freed
            // here.
            maybe_free(n);
        }
    }
    // Deleted even if the node is gone, since the handle belongs to the kernel's open file and not
    // to the node.
    delete fh;
    fuse_reply_err(req, 0);
}

// Takes a snapshot of the children, so the offsets op_readdir hands out stay valid while the
// folder changes.
void Mount::op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto* dh = new DirHandle;
    int err = 0;
    bool complete = false;
    {
        Lock l(mu);
        Node* n = node(ino);
        if (!n) err = ENOENT;
        else if (!n->dir) err = ENOTDIR;
        else if (n->removed) err = ESTALE;  // through a cached entry, a descriptor or a working folder
        else if (needs_listing(n, req)) {
            // The resumed call makes its own DirHandle.
            delete dh;
            int flags = fi->flags;
            wait_for_listing(l, n, req, [self = shared_from_this(), ino, flags](fuse_req_t r, int e2) {
                if (e2) {
                    fuse_reply_err(r, e2);
                    return;
                }
                fuse_file_info again{};
                again.flags = flags;
                self->op_opendir(r, ino, &again);
            });
            return;
        } else {
            // False when an unlisted folder was answered from local state, as for the kit's own
            // process or while stopping. The kernel must not cache such a partial list.
            complete = n->content() || !n->tracked();
            dh->entries.reserve(n->children.size());
            // Ids are stored, not node pointers, because a child may be freed before op_readdir
            // reaches it.
            for (auto& [name, c] : n->children) {
                dh->entries.push_back(DirEntry{name, c->id, static_cast<mode_t>(c->dir ? S_IFDIR : S_IFREG), c->backing_ino});
            }
        }
    }
    if (err) {
        delete dh;
        fuse_reply_err(req, err);
        return;
    }
    fi->fh = reinterpret_cast<std::uint64_t>(dh);
    // A listed folder's entries change only through this mount (which the kernel
    // sees) or the item methods (which invalidate it): the kernel may keep them.
    fi->cache_readdir = complete;
    fi->keep_cache = complete;
    if (fuse_reply_open(req, fi) != 0) delete dh;
}

// Serves plain listings and, with `plus`, those that carry attributes. Offset 0 is ".", 1 is "..",
// and entry k of the snapshot has offset k + 2. With three children the total is 5, and a call at
// offset 5 returns an empty buffer, which ends the listing.
void Mount::op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi, bool plus) {
    auto* dh = reinterpret_cast<DirHandle*>(fi->fh);
    std::vector<char> buf(size);
    size_t pos = 0;
    {
        std::lock_guard lock(mu);
        Node* n = node(ino);
        if (!n || n->removed) {
            // As a local file system answers for a removed folder held open.
            fuse_reply_err(req, ENOENT);
            return;
        }
        int dirfd = plus ? open_beneath(backing_.get(), rel_path(n), O_PATH | O_DIRECTORY) : -1;
        Fd guard(dirfd);
        const size_t total = dh->entries.size() + 2;
        for (size_t i = static_cast<size_t>(off); i < total; ++i) {
            // The kernel hands this back as `off` to continue after the present entry.
            const off_t next = static_cast<off_t>(i + 1);
            const bool dot = i < 2;
            const std::string name = i == 0 ? "." : i == 1 ? ".." : dh->entries[i - 2].name;
            if (!plus) {
                // Only the inode number and the file type are used in a plain listing, so the
                // backing store need not be asked.
                struct stat st{};
                if (dot) {
                    st.st_ino = n->backing_ino;
                    st.st_mode = S_IFDIR;
                } else {
                    st.st_ino = dh->entries[i - 2].backing_ino;
                    st.st_mode = dh->entries[i - 2].type;
                }
                size_t need = fuse_add_direntry(req, buf.data() + pos, size - pos, name.c_str(), &st, next);
                // An entry that does not fit is not written, only its size returned. The loop
                // stops there, and the next call starts with that entry.
                if (need > size - pos) break;
                pos += need;
                continue;
            }
            fuse_entry_param e{};
            Node* c = nullptr;
            // The dot entries keep inode 0 and leave c null, so no lookup is counted for them.
            if (dot) {
                e.attr.st_ino = n->backing_ino;
                e.attr.st_mode = S_IFDIR;
            } else {
                c = node(dh->entries[i - 2].id);
                // The snapshot may be out of date: children removed, moved or renamed since
                // op_opendir are left out.
                if (!c || c->removed || c->parent != n || c->name != name) continue;
                if (fstatat(dirfd, name.c_str(), &e.attr, AT_SYMLINK_NOFOLLOW) != 0) continue;
                // A placeholder shows the size its content will have, and no blocks, as none of it
                // is stored yet.
                if (!c->dir && !c->content()) {
                    e.attr.st_size = c->meta.size;
                    e.attr.st_blocks = 0;
                }
                e.ino = c->id;
                e.generation = 1;
                e.attr_timeout = e.entry_timeout = kTimeout;
            }
            size_t need = fuse_add_direntry_plus(req, buf.data() + pos, size - pos, name.c_str(), &e, next);
            if (need > size - pos) break;
            // The kernel counts each delivered entry as a lookup and later forgets it. Counting
            // only after the entry fitted keeps one that is repeated in the next call from being
            // counted twice.
            if (c) c->nlookup++;
            pos += need;
        }
    }
    fuse_reply_buf(req, buf.data(), pos);
}

void Mount::op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete reinterpret_cast<DirHandle*>(fi->fh);
    fuse_reply_err(req, 0);
}

// Reports the space of the file system that holds the backing folder.
void Mount::op_statfs(fuse_req_t req, fuse_ino_t) {
    struct statvfs st{};
    if (fstatvfs(backing_.get(), &st) != 0) fuse_reply_err(req, errno);
    else fuse_reply_statfs(req, &st);
}

// Unlike op_mkdir, asks no handler: the file is made at once, and its event is queued by the last
// op_release, when the content is there.
void Mount::op_create(fuse_req_t req, fuse_ino_t parent, const char* cname, mode_t mode, fuse_file_info* fi) {
    std::string name(cname);
    fuse_entry_param e{};
    auto* fh = new FileHandle;
    int err = 0;
    {
        Lock l(mu);
        Node* p = node(parent);
        if (!p || !p->dir || p->removed) err = ENOENT;
        else if (needs_listing(p, req)) {
            delete fh;
            fuse_file_info copy = *fi;
            wait_for_listing(l, p, req, [self = shared_from_this(), parent, name, mode, copy](fuse_req_t r, int e2) mutable {
                if (e2) fuse_reply_err(r, e2);
                else self->op_create(r, parent, name.c_str(), mode, &copy);
            });
            return;
        } else if (support::check_name(name) != support::NameProblem::None) err = EINVAL;
        else if (child(p, name) || has_twin(p, name, nullptr)) err = EEXIST;
        else {
            const bool own = from_own_process(req);
            int pfd = open_beneath(backing_.get(), rel_path(p), O_PATH | O_DIRECTORY);
            Fd guard(pfd);
            const int acc = fi->flags & O_ACCMODE;
            // O_EXCL refuses a name that exists in the backing folder even if the tree does not
            // know it, and O_NOFOLLOW a symbolic link. A failed pfd is passed on in fd, so openat
            // is not called with it.
            int fd = pfd < 0 ? pfd : openat(pfd, name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | acc, mode);
            if (pfd < 0) err = -pfd;
            else if (fd < 0) err = errno;
            else {
                struct stat st{};
                fstat(fd, &st);
                Meta m;
                m.flags = Meta::Content | Meta::Dirty | (own ? Meta::Own : 0);
                m.creation_time = support::filetime_now();
                meta_->put(pfd, name, join_rel(rel_path(p), name), m);
                Node* n = add_node(p, name, false, m, st.st_ino);
                // Counts as modified although nothing has been written, so a file that is created
                // and closed empty raises its event too.
                n->modified = true;
                n->change_seq++;
                n->raise_on_close = !own;
                err = fill_entry(n, &e);
                fh->node = n->id;
                fh->fd.reset(fd);
                fh->writable = acc != O_RDONLY;
                fh->own = own;
                if (const fuse_ctx* c = fuse_req_ctx(req)) fh->opener = c->pid;
                n->opens++;
                n->handles.push_back(fh);
                if (fh->writable) n->writers++;
            }
        }
    }
    if (err) {
        delete fh;
        fuse_reply_err(req, err);
        return;
    }
    fi->fh = reinterpret_cast<std::uint64_t>(fh);
    fi->keep_cache = 1;
    fi->direct_io = write_only(fi->flags);
    // Neither a release nor a forget follows an undelivered reply, so both the open and the lookup
    // from fill_entry are taken back.
    if (fuse_reply_create(req, &e, fi) != 0) {
        std::lock_guard lock(mu);
        if (Node* n = node(fh->node)) {
            n->opens--;
            std::erase(n->handles, fh);
            if (fh->writable) n->writers--;
            n->nlookup = n->nlookup ? n->nlookup - 1 : 0;
            maybe_free(n);
        }
        delete fh;
    }
}

// ---- the operation table ------------------------------------------------------------

namespace {

// There is no request yet at this point, so the Mount comes directly as user data and not through
// M.
void ll_init(void* ud, fuse_conn_info* conn) { static_cast<Mount*>(ud)->op_init(conn); }
void ll_lookup(fuse_req_t r, fuse_ino_t p, const char* n) { M(r)->op_lookup(r, p, n); }
// A forget has no answer; fuse_reply_none only releases the request.
void ll_forget(fuse_req_t r, fuse_ino_t ino, uint64_t n) {
    M(r)->op_forget(ino, n);
    fuse_reply_none(r);
}
void ll_forget_multi(fuse_req_t r, size_t count, fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; ++i) M(r)->op_forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(r);
}
void ll_getattr(fuse_req_t r, fuse_ino_t ino, fuse_file_info* fi) { M(r)->op_getattr(r, ino, fi); }
void ll_setattr(fuse_req_t r, fuse_ino_t ino, struct stat* a, int s, fuse_file_info* fi) { M(r)->op_setattr(r, ino, a, s, fi); }
void ll_mkdir(fuse_req_t r, fuse_ino_t p, const char* n, mode_t m) { M(r)->op_mkdir(r, p, n, m); }
// The mount holds regular files and folders only, made through op_create and op_mkdir. Device
// nodes, symbolic links and hard links are refused with EPERM.
void ll_mknod(fuse_req_t r, fuse_ino_t, const char*, mode_t, dev_t) { fuse_reply_err(r, EPERM); }
void ll_symlink(fuse_req_t r, const char*, fuse_ino_t, const char*) { fuse_reply_err(r, EPERM); }
void ll_link(fuse_req_t r, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(r, EPERM); }
void ll_unlink(fuse_req_t r, fuse_ino_t p, const char* n) { M(r)->op_unlink(r, p, n); }
void ll_rmdir(fuse_req_t r, fuse_ino_t p, const char* n) { M(r)->op_rmdir(r, p, n); }
void ll_rename(fuse_req_t r, fuse_ino_t p, const char* n, fuse_ino_t np, const char* nn, unsigned int f) {
    M(r)->op_rename(r, p, n, np, nn, f);
}
void ll_open(fuse_req_t r, fuse_ino_t ino, fuse_file_info* fi) { M(r)->op_open(r, ino, fi); }
void ll_read(fuse_req_t r, fuse_ino_t ino, size_t s, off_t o, fuse_file_info* fi) { M(r)->op_read(r, ino, s, o, fi); }
void ll_write(fuse_req_t r, fuse_ino_t ino, const char* b, size_t s, off_t o, fuse_file_info* fi) {
    M(r)->op_write(r, ino, b, s, o, fi);
}
void ll_flush(fuse_req_t r, fuse_ino_t ino, fuse_file_info* fi) { M(r)->op_flush(r, ino, fi); }
void ll_release(fuse_req_t r, fuse_ino_t ino, fuse_file_info* fi) { M(r)->op_release(r, ino, fi); }
void ll_fsync(fuse_req_t r, fuse_ino_t ino, int d, fuse_file_info* fi) { M(r)->op_fsync(r, ino, d, fi); }
void ll_opendir(fuse_req_t r, fuse_ino_t ino, fuse_file_info* fi) { M(r)->op_opendir(r, ino, fi); }
// Both listing calls end in op_readdir; only the last argument tells them apart.
void ll_readdir(fuse_req_t r, fuse_ino_t ino, size_t s, off_t o, fuse_file_info* fi) { M(r)->op_readdir(r, ino, s, o, fi, false); }
void ll_readdirplus(fuse_req_t r, fuse_ino_t ino, size_t s, off_t o, fuse_file_info* fi) {
    M(r)->op_readdir(r, ino, s, o, fi, true);
}
void ll_releasedir(fuse_req_t r, fuse_ino_t ino, fuse_file_info* fi) { M(r)->op_releasedir(r, ino, fi); }
void ll_fsyncdir(fuse_req_t r, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(r, 0); }
void ll_statfs(fuse_req_t r, fuse_ino_t ino) { M(r)->op_statfs(r, ino); }
void ll_create(fuse_req_t r, fuse_ino_t p, const char* n, mode_t m, fuse_file_info* fi) { M(r)->op_create(r, p, n, m, fi); }

}  // namespace

// Builds the table for the libfuse session, whose user data must be the Mount, as M relies on it.
// Entries not set here stay null, which leaves them to libfuse's own defaults.
fuse_lowlevel_ops lowlevel_ops() {
    fuse_lowlevel_ops o{};
    o.init = ll_init;
    o.lookup = ll_lookup;
    o.forget = ll_forget;
    o.forget_multi = ll_forget_multi;
    o.getattr = ll_getattr;
    o.setattr = ll_setattr;
    o.mknod = ll_mknod;
    o.mkdir = ll_mkdir;
    o.unlink = ll_unlink;
    o.rmdir = ll_rmdir;
    o.symlink = ll_symlink;
    o.rename = ll_rename;
    o.link = ll_link;
    o.open = ll_open;
    o.read = ll_read;
    o.write = ll_write;
    o.flush = ll_flush;
    o.release = ll_release;
    o.fsync = ll_fsync;
    o.opendir = ll_opendir;
    o.readdir = ll_readdir;
    o.readdirplus = ll_readdirplus;
    o.releasedir = ll_releasedir;
    o.fsyncdir = ll_fsyncdir;
    o.statfs = ll_statfs;
    o.create = ll_create;
    return o;
}

}  // namespace kit::fusekit

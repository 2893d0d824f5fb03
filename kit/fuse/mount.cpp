// One activation of the FUSE kit: the tree, the tasks, the threads and the
// item and task methods.

#include "kit/fuse/core.h"
#include "kit/fuse/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace kit::fusekit {

namespace {

std::atomic<std::int64_t> g_next_task{1};

// An event nobody handles is never taken for a success: a download would leave an
// empty file, an upload a file that looks in sync.
constexpr std::int32_t kNoHandler = codes::OperationError;

constexpr off_t kReadAheadChunk = 1 << 20;
// A reader that stops early (a thumbnailer reading a file's head) makes the kit
// read at most as much again as it did itself.
constexpr off_t kReadAheadStart = 4 << 20;    // read in order before storing ahead
constexpr off_t kReadAheadWindowMin = 4 << 20;
constexpr off_t kReadAheadWindow = 32 << 20;  // stored ahead of the reader at most
constexpr off_t kReadAheadBack = 4 << 20;     // how far out of order a read may come
constexpr int kReadAheadPumps = 4;

std::int64_t mtime_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

int write_all(int fd, const std::uint8_t* data, std::size_t count, std::int64_t offset) {
    while (count > 0) {
        ssize_t n = pwrite(fd, data, count, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        data += n;
        count -= static_cast<std::size_t>(n);
        offset += n;
    }
    return 0;
}

std::string errno_text(int err) { return std::strerror(err); }

// Runs a queue's job outside its lock. False when the queue was abandoned meanwhile:
// the thread has then left it and touches nothing of it again, since the queue may be
// gone once the job (and what it holds) is released.
bool run_unlocked(std::unique_lock<std::mutex>& lock, std::function<void()>& job, const bool& abandoned,
                  int& running, std::condition_variable& done) {
    lock.unlock();
    job();
    lock.lock();
    if (!abandoned) return true;
    --running;
    done.notify_all();
    lock.unlock();
    job = nullptr;
    return false;
}

}  // namespace

// ---- job queue -----------------------------------------------------------------

void JobQueue::start(int threads, const char* name) {
    std::lock_guard lock(mutex_);
    stop_ = false;
    for (int i = 0; i < threads; ++i) {
        threads_.emplace_back([this, name] {
            pthread_setname_np(pthread_self(), name);
            run();
        });
        ++running_;
    }
}

void JobQueue::push(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (stop_ && running_ == 0) return;  // stopped: nothing runs any more
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
}

bool JobQueue::stopped() const {
    std::lock_guard lock(mutex_);
    return stop_;
}

void JobQueue::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) break;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        if (!run_unlocked(lock, job, abandoned_, running_, done_cv_)) return;
    }
    --running_;
    done_cv_.notify_all();
}

void JobQueue::stop(std::chrono::milliseconds limit) {
    std::vector<std::thread> threads;
    bool all_done;
    {
        std::unique_lock lock(mutex_);
        stop_ = true;
        cv_.notify_all();
        all_done = done_cv_.wait_for(lock, limit, [&] { return running_ == 0; });
        if (!all_done) {
            abandoned_ = true;
            jobs_.clear();
        }
        threads.swap(threads_);
    }
    for (auto& t : threads) {
        if (all_done) t.join();
        else t.detach();
    }
}

void JobQueue::wait_ended() {
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [&] { return running_ == 0; });
}

void KeyedQueue::push(std::uint64_t key, Job job) {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    auto& q = queues_[key];
    q.push_back(std::move(job));
    if (q.size() > 1) return;  // its key is ready or being run already
    ready_.push_back(key);
    if (free_ > 0) cv_.notify_one();
    else if (!start_thread() && running_ == 0) {
        // No thread at all: the kernel's caches expire by themselves.
        ready_.pop_back();
        queues_.erase(key);
    }
}

bool KeyedQueue::start_thread() {
    try {
        std::thread([this] {
            pthread_setname_np(pthread_self(), "vbd-kit-notify");
            run();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    ++running_;
    ++free_;
    return true;
}

void KeyedQueue::run() {
    std::unique_lock lock(mutex_);
    Job job;
    while (true) {
        if (ready_.empty()) {
            if (stop_ || free_ > kFree) break;
            cv_.wait(lock, [&] { return stop_ || !ready_.empty(); });
            continue;
        }
        const std::uint64_t key = ready_.front();
        ready_.pop_front();
        --free_;
        // A free thread stays for the next key, whatever this one waits for.
        if (free_ == 0 && !stop_) start_thread();
        while (!stop_) {
            auto it = queues_.find(key);
            if (it->second.empty()) {
                queues_.erase(it);
                break;
            }
            job = std::move(it->second.front());
            if (!run_unlocked(lock, job, abandoned_, running_, done_cv_)) return;
            queues_.find(key)->second.pop_front();
            job = nullptr;
        }
        ++free_;
    }
    --free_;
    --running_;
    done_cv_.notify_all();
}

void KeyedQueue::stop(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    stop_ = true;
    // What is not running yet is dropped: the kernel's caches go with the mount.
    for (auto key : ready_) queues_.erase(key);
    ready_.clear();
    cv_.notify_all();
    if (!done_cv_.wait_for(lock, limit, [&] { return running_ == 0; })) abandoned_ = true;
}

void KeyedQueue::wait_ended() {
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [&] { return running_ == 0; });
}

// ---- read-ahead ----------------------------------------------------------------
//
// A FUSE file is read ahead 128 KiB at a time (the window only root can widen), one
// or two requests in flight, which leaves the kit far below the disk. For a reader
// that goes through a file in order, workers copy the next chunks from the backing
// file into the kernel's cache themselves (notify_store), several at once, so that
// the reader mostly finds its pages there.

void Mount::note_read(Node* n, off_t off, size_t size) {
    auto& ra = n->ra;
    const off_t end = off + static_cast<off_t>(size);
    // Read-ahead requests may arrive a little out of order; a read just past what was
    // stored is the reader reaching the end of it.
    const bool in_order = ra.seq > 0 && off + kReadAheadBack >= ra.pos && off <= std::max(ra.pos, ra.next) + kReadAheadChunk;
    if (!in_order) {
        ra.pos = end;
        ra.seq = static_cast<off_t>(size);
        ra.next = ra.limit = 0;
        return;
    }
    // Counted by how far the reader went: it read the pages stored before without asking.
    if (end > ra.pos) {
        ra.seq += end - ra.pos;
        ra.pos = end;
    }
    if (ra.seq < kReadAheadStart || stopping_ || n->removed || n->writers > 0 || ra.held > 0) return;
    if (!ra.fd) {
        int fd = open_beneath(backing_.get(), rel_path(n), O_RDONLY);
        if (fd < 0) return;
        ra.fd = std::make_shared<Fd>(fd);
    }
    if (ra.next < ra.pos) ra.next = ra.pos;
    // Grows with what was read in order.
    ra.limit = std::max(ra.limit, ra.pos + std::clamp<off_t>(ra.seq, kReadAheadWindowMin, kReadAheadWindow));
    while (ra.pumps < kReadAheadPumps && ra.next < ra.limit) {
        ra.pumps++;
        read_ahead_.push([self = shared_from_this(), ino = n->id] { self->pump_read_ahead(ino); });
    }
}

void Mount::stop_read_ahead(Node* n) {
    n->ra.next = n->ra.limit = 0;
    n->ra.pos = n->ra.seq = 0;
}

bool Mount::wait_for_stores(Node* n, fuse_req_t req, std::function<void(fuse_req_t, int)> again) {
    stop_read_ahead(n);
    if (n->ra.stores == 0) return false;
    n->ra.held++;
    // Kept with the waiting requests, so that a shutdown answers it.
    const std::uint64_t id = next_pending_++;
    pending_[id] = Pending{req, 0, std::move(again)};
    n->ra.after.push_back(id);
    return true;
}

void Mount::done_waiting_for_stores(Node* n) {
    if (n->ra.held > 0) n->ra.held--;
}

void Mount::pump_read_ahead(fuse_ino_t ino) {
    thread_local std::vector<char> buf(kReadAheadChunk);
    Lock l(mu);
    Node* n = node(ino);  // kept while it has pumps
    for (;;) {
        auto& ra = n->ra;
        if (stopping_ || n->removed || n->writers > 0 || ra.held > 0 || !ra.fd || ra.next >= ra.limit) break;
        const off_t off = ra.next;
        const size_t len = static_cast<size_t>(std::min<off_t>(kReadAheadChunk, ra.limit - off));
        ra.next += static_cast<off_t>(len);
        ra.stores++;
        std::shared_ptr<Fd> fd = ra.fd;
        l.unlock();
        ssize_t r;
        do r = pread(fd->get(), buf.data(), len, off);
        while (r < 0 && errno == EINTR);
        int err = 0;
        if (r > 0) {
            fuse_bufvec v = FUSE_BUFVEC_INIT(static_cast<size_t>(r));
            v.buf[0].mem = buf.data();
            err = fuse_lowlevel_notify_store(se_, ino, off, &v, fuse_buf_copy_flags{});
        }
        l.lock();
        n = node(ino);
        n->ra.stores--;
        // The end of the file, or a kernel that forgot the inode: nothing more to store.
        if (r <= 0 || err != 0) n->ra.next = n->ra.limit = 0;
        if (n->ra.stores == 0 && !n->ra.after.empty()) {
            auto after = std::move(n->ra.after);
            n->ra.after.clear();
            for (auto id : after) {
                auto it = pending_.find(id);
                if (it == pending_.end()) continue;  // answered by a shutdown
                completions_.push([p = std::move(it->second)]() mutable { p.resume(p.req, 0); });
                pending_.erase(it);
            }
        }
    }
    n->ra.pumps--;
    maybe_free(n);
}

// ---- construction, start and shutdown --------------------------------------------

Mount::Mount(std::shared_ptr<Core> core, std::string root_path, Fd backing, std::unique_ptr<MetaStore> meta,
             std::unique_ptr<ChangeRecords> records)
    : core_(std::move(core)),
      root_path_(std::move(root_path)),
      backing_(std::move(backing)),
      meta_(std::move(meta)),
      records_(std::move(records)) {}

Mount::~Mount() {
    if (se_) fuse_session_destroy(se_);
}

Status Mount::start() {
    std::size_t dropped = 0;
    records_->set_root(root_identity(backing_.get()));
    const std::vector<ChangeRecord> replays = records_->left_behind(dropped);
    // Local items not in sync yet (earlier failures, changes while not mounted) are
    // raised again, parents before children, one at a time. Deletions and renames a
    // kill took before they were answered come first, in the order they were made: the
    // items held as not in sync are where those changes left them. Their tasks exist
    // from now on, so the pending counts include them before they are raised.
    std::vector<std::shared_ptr<Task>> raises;
    {
        std::lock_guard lock(mu);
        if (auto loaded = load_tree(); !loaded) return loaded;
        for (const ChangeRecord& r : replays) {
            auto t = new_task(static_cast<TaskKind>(r.kind), nullptr);
            t->path = r.path;
            t->new_path = r.new_path;
            t->replay_seq = r.seq;
            raises.push_back(t);
        }
        for (Node* n : initial_raises_) {
            if (n->removed || n->meta.has(Meta::Own) || !n->meta.has(Meta::Dirty)) continue;
            if (excluded(n->name) || support::check_name(n->name) != support::NameProblem::None) continue;
            std::shared_ptr<Task> t;
            if (n->dir) {
                if (n->tracked()) continue;
                t = new_task(TaskKind::CreateFolder, n);
                t->attributes = attr::Directory | n->meta.attributes;
                t->creation_time = n->meta.creation_time ? n->meta.creation_time : support::filetime_now();
                t->last_write_time = t->creation_time;
            } else {
                t = new_task(n->tracked() ? TaskKind::UpdateFile : TaskKind::CreateFile, n);
                t->change_flags = change::Content | change::MTime;
            }
            n->sync_tasks++;
            raises.push_back(t);
        }
        initial_raises_.clear();
    }
    struct rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        prepared_fd_budget_ = static_cast<std::size_t>(files.rlim_cur / 4);
    else
        prepared_fd_budget_ = 4096;
    static const fuse_lowlevel_ops ops = lowlevel_ops();
    const char* argv[] = {"vaultbays-drive", "-o",
                          "fsname=vaultbays-drive,subtype=vaultbays-drive,default_permissions", nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    se_ = fuse_session_new(&args, &ops, sizeof ops, this);
    if (!se_) return fail(codes::OperationError, "Failed to start the file system session");
    if (fuse_session_mount(se_, root_path_.c_str()) != 0) {
        fuse_session_destroy(se_);
        se_ = nullptr;
        return fail(codes::OperationError, "Failed to mount the synchronisation root (is /dev/fuse available?)");
    }
    mounted_ = true;
    int fd = fuse_session_fd(se_);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    stop_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));

    for (int i = 0; i < 4; ++i) {
        events_.push_back(std::make_unique<JobQueue>());
        events_.back()->start(1, "vbd-kit-event");
    }
    completions_.start(1, "vbd-kit-reply");
    io_.start(1, "vbd-kit-io");
    read_ahead_.start(kReadAheadPumps, "vbd-kit-ahead");
    service_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "vbd-kit-timer");
        service_loop();
    });
    // Requests are answered without waiting, so few threads suffice; more only add wake-ups.
    for (int i = 0; i < 2; ++i) {
        loop_threads_.emplace_back([this] {
            pthread_setname_np(pthread_self(), "vbd-kit-fuse");
            loop_thread();
        });
    }

    if (dropped > 0)
        log(2, "Changes recorded in a synchronisation root that is gone were dropped: " + std::to_string(dropped));
    if (!raises.empty()) {
        push_event(0, [self = shared_from_this(), raises] {
            for (const auto& t : raises) self->raise_task(t);
        });
    }
    log(3, "The synchronisation root is active");
    return shell::ok();
}

void Mount::loop_thread() {
    fuse_buf buf{};
    const int fd = fuse_session_fd(se_);
    // One waiter is woken per request (EPOLLEXCLUSIVE); the stop descriptor wakes them all.
    Fd ep(epoll_create1(EPOLL_CLOEXEC));
    epoll_event dev{};
    dev.events = EPOLLIN | EPOLLEXCLUSIVE;
    dev.data.fd = fd;
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.fd = stop_fd_.get();
    if (!ep.ok() || epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &dev) != 0 ||
        epoll_ctl(ep.get(), EPOLL_CTL_ADD, stop_fd_.get(), &stop) != 0) {
        report_error(codes::OperationError, "Failed to wait for file-system requests: " + errno_text(errno));
        return;
    }
    while (true) {
        epoll_event ev[2];
        int n = epoll_wait(ep.get(), ev, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        bool quit = false;
        for (int i = 0; i < n; ++i) {
            if (ev[i].data.fd == stop_fd_.get()) quit = true;
            else if (ev[i].events & (EPOLLERR | EPOLLHUP)) quit = true;
        }
        if (quit) break;
        int res = fuse_session_receive_buf(se_, &buf);
        if (res == -EINTR || res == -EAGAIN) continue;
        if (res <= 0) break;
        fuse_session_process_buf(se_, &buf);
    }
    free(buf.mem);
}

void Mount::drain() {
    fuse_buf buf{};
    const int fd = fuse_session_fd(se_);
    while (true) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) break;
        int res = fuse_session_receive_buf(se_, &buf);
        if (res == -EINTR || res == -EAGAIN) continue;
        if (res <= 0) break;
        fuse_session_process_buf(se_, &buf);
    }
    free(buf.mem);
    // The connection has ended: what a thread left behind still sends fails at once.
    read_ahead_.wait_ended();
    completions_.wait_ended();
    notifier_.wait_ended();
    io_.wait_ended();
    fuse_session_destroy(se_);
    se_ = nullptr;
}

void Mount::answer_waiting(int err) {
    std::vector<fuse_req_t> replies;
    {
        std::lock_guard lock(mu);
        for (auto& [id, p] : pending_) replies.push_back(p.req);
        pending_.clear();
    }
    for (fuse_req_t req : replies) fuse_reply_err(req, err);
}

void Mount::shutdown() {
    {
        std::lock_guard lock(mu);
        if (stopping_) return;
        stopping_ = true;
        std::vector<std::shared_ptr<Task>> all;
        for (auto& [id, t] : tasks_) all.push_back(t);
        for (auto& t : all) cancel_task(*t, EIO);  // a download being finished is left to FinalizeTask
    }
    change_raised_cv_.notify_all();
    // Also the requests that wait for stores of their file.
    answer_waiting(EIO);
    // CancelTask events are queued: run them, raise nothing afterwards.
    const auto limit = Clock::now() + std::chrono::milliseconds(700);
    for (auto& q : events_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now());
        q->stop(std::max(left, std::chrono::milliseconds(1)));
    }

    // Stores in progress end before the session can go (they only wait for reads
    // that the request threads, still running, answer).
    read_ahead_.stop(std::chrono::milliseconds(2000));
    answer_waiting(EIO);

    bool busy = false;
    if (mounted_) {
        busy = unmount_root(root_path_, false);
        mounted_ = false;
    }
    std::uint64_t one = 1;
    if (stop_fd_.ok()) (void)!write(stop_fd_.get(), &one, sizeof one);
    for (auto& t : loop_threads_) t.join();
    loop_threads_.clear();
    answer_waiting(EIO);
    {
        std::lock_guard lock(service_mu_);
        service_stop_ = true;
    }
    service_cv_.notify_all();
    if (service_.joinable()) service_.join();
    completions_.stop(std::chrono::milliseconds(2000));
    notifier_.stop(std::chrono::milliseconds(500));
    io_.stop(std::chrono::milliseconds(2000));
    const bool left_behind = completions_.abandoned() || notifier_.abandoned() || io_.abandoned() ||
                             read_ahead_.abandoned();
    if (se_ && (busy || left_behind)) {
        // Detached while files are open: the processes using them still make
        // requests (a reader answered EIO retries at once). They are answered from
        // local state, never with a task, until the last one closes its file.
        // A thread left behind (a store waiting for a page that such a request
        // holds) may still write to the device: it is closed only after them.
        std::thread([self = shared_from_this()] {
            pthread_setname_np(pthread_self(), "vbd-kit-drain");
            self->drain();
        }).detach();
    } else if (se_) {
        fuse_session_destroy(se_);
        se_ = nullptr;
    }
}

// ---- tree ----------------------------------------------------------------------------

Status Mount::load_tree() {
    struct stat st{};
    if (fstat(backing_.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fail(codes::OperationError, "The synchronisation root is not a folder");
    }
    Meta rm;
    if (auto m = meta_->get(backing_.get(), "", "")) rm = *m;
    rm.set(Meta::Tracked, true);
    rm.set(Meta::Dirty, false);
    auto root = std::make_unique<Node>();
    root->id = FUSE_ROOT_ID;
    root->dir = true;
    root->meta = rm;
    root->backing_ino = st.st_ino;
    root->nlookup = 1;
    root_ = root.get();
    nodes_[FUSE_ROOT_ID] = std::move(root);
    if (int err = meta_->put(backing_.get(), "", "", rm); err != 0) {
        return fail(codes::OperationError, "Failed to keep the state of the synchronisation root: " + errno_text(err));
    }
    int dirfd = open_beneath(backing_.get(), "", O_RDONLY | O_DIRECTORY);
    if (dirfd < 0) return fail(codes::OperationError, "Failed to read the synchronisation root: " + errno_text(-dirfd));
    Fd guard(dirfd);
    load_children(root_, dirfd, "", initial_raises_);
    return shell::ok();
}

void Mount::load_children(Node* dir, int dirfd, const std::string& rel, std::vector<Node*>& to_raise) {
    int dup_fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return;
    DIR* d = fdopendir(dup_fd);
    if (!d) {
        close(dup_fd);
        return;
    }
    std::vector<std::pair<std::string, unsigned char>> names;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name, e->d_type);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    std::vector<Node*> subdirs;
    for (auto& [name, type] : names) {
        struct stat st{};
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Links and special files are never shown, followed or touched.
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
        const bool is_dir = S_ISDIR(st.st_mode);
        const std::string crel = join_rel(rel, name);
        Meta m;
        bool changed = false;
        if (auto stored = meta_->get(dirfd, name, crel)) {
            m = *stored;
            if (!is_dir && m.has(Meta::Hydrating)) {
                // A download cut short: its bytes are dropped, the file is a placeholder again.
                int fd = openat(dirfd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0) {
                    if (ftruncate(fd, 0) == 0) st.st_size = 0;
                    close(fd);
                }
                m.set(Meta::Hydrating, false);
                m.set(Meta::Content, false);
                changed = true;
            } else if (!is_dir && m.has(Meta::Tracked) && !m.has(Meta::Content) && st.st_size > 0) {
                // Written while not mounted: local content.
                m.set(Meta::Content, true);
                m.set(Meta::Dirty, true);
                changed = true;
            } else if (!is_dir && m.has(Meta::Tracked) && m.has(Meta::Content) && !m.has(Meta::Dirty) &&
                       m.sync_size >= 0 && (st.st_size != m.sync_size || mtime_ns(st) != m.sync_mtime_ns)) {
                m.set(Meta::Dirty, true);
                changed = true;
            }
        } else {
            // Never seen by the kit: local content the server does not know.
            m.flags = Meta::Content | Meta::Dirty;
            m.creation_time = support::filetime_from_timespec(st.st_mtim);
        }
        if (changed) meta_->put(dirfd, name, crel, m);
        Node* n = add_node(dir, name, is_dir, m, st.st_ino);
        if (m.has(Meta::Dirty) && !m.has(Meta::Own)) to_raise.push_back(n);
        if (is_dir) subdirs.push_back(n);
    }
    for (Node* sub : subdirs) {
        int fd = openat(dirfd, sub->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        Fd guard(fd);
        load_children(sub, fd, join_rel(rel, sub->name), to_raise);
    }
}

Node* Mount::node(fuse_ino_t id) {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : it->second.get();
}

Node* Mount::child(Node* dir, const std::string& name) {
    if (!dir || !dir->dir) return nullptr;
    auto it = dir->children.find(name);
    return it == dir->children.end() ? nullptr : it->second;
}

Node* Mount::find(const std::vector<std::string>& parts) {
    Node* n = root_;
    for (const auto& p : parts) {
        n = child(n, p);
        if (!n) return nullptr;
    }
    return n;
}

Node* Mount::add_node(Node* parent, const std::string& name, bool dir, const Meta& meta, ino_t backing_ino) {
    auto n = std::make_unique<Node>();
    n->id = next_id_++;
    n->parent = parent;
    n->name = name;
    n->dir = dir;
    n->meta = meta;
    n->backing_ino = backing_ino;
    Node* raw = n.get();
    nodes_[raw->id] = std::move(n);
    parent->children[name] = raw;
    parent->folded[support::fold_case(name)]++;
    return raw;
}

void Mount::detach(Node* n) {
    if (n->removed || !n->parent) return;
    for (auto& [name, c] : std::map<std::string, Node*>(n->children)) detach(c);
    Node* p = n->parent;
    p->children.erase(n->name);
    auto f = p->folded.find(support::fold_case(n->name));
    if (f != p->folded.end() && --f->second <= 0) p->folded.erase(f);
    n->parent = nullptr;
    n->removed = true;
    maybe_free(n);
}

void Mount::maybe_free(Node* n) {
    if (n->removed && n->nlookup == 0 && n->opens == 0 && n->list_task == 0 && n->data_task == 0 &&
        n->sync_tasks == 0 && n->ra.pumps == 0) {
        nodes_.erase(n->id);
    }
}

bool Mount::has_twin(Node* dir, const std::string& name, const Node* except) {
    auto it = dir->folded.find(support::fold_case(name));
    if (it == dir->folded.end()) return false;
    int count = it->second;
    if (except && !except->removed && except->parent == dir &&
        support::fold_case(except->name) == it->first) {
        --count;
    }
    Node* exact = child(dir, name);
    if (exact && exact != except) --count;  // the exact name is an existing item, not a twin
    return count > 0;
}

std::string Mount::rel_path(const Node* n) const {
    std::vector<const std::string*> parts;
    for (const Node* c = n; c && c->parent; c = c->parent) parts.push_back(&c->name);
    std::string out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (!out.empty()) out += '/';
        out += **it;
    }
    return out;
}

std::string Mount::event_path(const Node* n) const { return "/" + rel_path(n); }

std::string Mount::raised_path(const Node* n) const {
    std::string path = event_path(n);
    std::vector<const Task*> moving;
    for (const auto& [id, t] : tasks_) {
        const bool rename = t->kind == TaskKind::RenameFile || t->kind == TaskKind::RenameFolder;
        const bool raised = t->state == TaskState::Raising || t->state == TaskState::Open || t->state == TaskState::Finishing;
        if (!rename || !raised) continue;
        for (const Node* a = n; a; a = a->parent) {
            if (a->id == t->node) {
                moving.push_back(t.get());
                break;
            }
        }
    }
    std::sort(moving.begin(), moving.end(), [](const Task* a, const Task* b) { return a->id < b->id; });
    for (const Task* t : moving) {
        const std::string& from = t->path;
        if (path == from) path = t->new_path;
        else if (path.size() > from.size() && path.compare(0, from.size(), from) == 0 && path[from.size()] == '/')
            path = t->new_path + path.substr(from.size());
    }
    return path;
}

bool Mount::change_raising_at_or_below(const Node* n) const {
    for (fuse_ino_t id : changes_raising_) {
        auto it = nodes_.find(id);
        if (it == nodes_.end()) continue;
        for (const Node* a = it->second.get(); a; a = a->parent)
            if (a == n) return true;
    }
    return false;
}

std::string Mount::method_path(const Node* n) const {
    std::string p = "\\" + rel_path(n);
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
}

int Mount::stat_node(const Node* n, struct stat* st) {
    if (n->removed) return ESTALE;
    int rc = n == root_ ? fstat(backing_.get(), st)
                        : fstatat(backing_.get(), rel_path(n).c_str(), st, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) return errno;
    if (!n->dir && !n->content()) {
        st->st_size = n->meta.size;
        st->st_blocks = 0;
    }
    return 0;
}

int Mount::stat_handle(const Node* n, const FileHandle& fh, struct stat* st) {
    if (fstat(fh.fd.get(), st) != 0) return errno;
    if (!n->dir && !n->content()) {
        st->st_size = n->meta.size;
        st->st_blocks = 0;
    }
    return 0;
}

void Mount::persist(Node* n) {
    if (n->removed) return;  // its state went with it
    int err;
    if (n == root_) {
        err = meta_->put(backing_.get(), "", "", n->meta);
    } else {
        int pfd = open_beneath(backing_.get(), rel_path(n->parent), O_PATH | O_DIRECTORY);
        if (pfd < 0) {
            err = -pfd;
        } else {
            err = meta_->put(pfd, n->name, rel_path(n), n->meta);
            close(pfd);
        }
    }
    if (err != 0) report_error(codes::OperationError, "Failed to keep an item's state: " + errno_text(err));
}

bool Mount::excluded(const std::string& name) const { return core_->settings.exclusions().excluded(name); }

bool Mount::protected_content(const Node* n) const {
    if (n->meta.has(Meta::Own)) return false;
    if (!n->tracked() || n->meta.has(Meta::Dirty) || n->modified) return true;
    for (auto& [name, c] : n->children) {
        if (protected_content(c)) return true;
    }
    return false;
}

// ---- tasks --------------------------------------------------------------------------

std::shared_ptr<Task> Mount::new_task(TaskKind kind, Node* n) {
    auto t = std::make_shared<Task>();
    t->id = g_next_task.fetch_add(1);
    t->kind = kind;
    t->node = n ? n->id : 0;
    t->path = n ? event_path(n) : "/";
    tasks_[t->id] = t;
    if (kind == TaskKind::CreateFile) ++creations_by_node_[t->node];
    return t;
}

Task* Mount::task(std::int64_t id) {
    auto it = tasks_.find(id);
    return it == tasks_.end() ? nullptr : it->second.get();
}

void Mount::queue_raise(const std::shared_ptr<Task>& t) {
    push_event(t->node ? t->node : static_cast<std::uint64_t>(t->id), [self = shared_from_this(), t] { self->raise_task(t); });
}

void Mount::raise_task(const std::shared_ptr<Task>& t) {
    Lock l(mu);
    if (t->state != TaskState::Queued || stopping_) return;
    Node* n = node(t->node);
    if (t->node && (!n || n->removed)) {
        // Its item went before its event was raised: there is nothing to tell, and no
        // path to tell it with.
        finish(*t, codes::FileOrFolderNotFound, ENOENT);
        return;
    }
    if ((t->kind == TaskKind::RenameFile || t->kind == TaskKind::RenameFolder) && n) {
        // A change of it or below it whose handler still runs took its path before
        // this rename: the rename is raised once that handler returned, so that its
        // own handler finds the change and carries it (bounded, as a handler is).
        change_raised_cv_.wait_for(l, std::chrono::seconds(1), [&] {
            return stopping_ || !change_raising_at_or_below(n);
        });
        n = node(t->node);
        if (t->state != TaskState::Queued || stopping_ || !n || n->removed) {
            if (t->state == TaskState::Queued && !stopping_) finish(*t, codes::FileOrFolderNotFound, ENOENT);
            return;
        }
    }
    t->state = TaskState::Raising;
    std::int32_t code = 0;
    switch (t->kind) {
        case TaskKind::ListDirectory: {
            ListDirectoryEvent ev{t->id, t->path, 0};
            l.unlock();
            code = core_->raise(&CBSync::OnListDirectory, ev) ? ev.result_code : kNoHandler;
            break;
        }
        case TaskKind::GetFileData: {
            GetFileDataEvent ev{t->id, t->path, 0, t->length, 0};
            l.unlock();
            code = core_->raise(&CBSync::OnGetFileData, ev) ? ev.result_code : kNoHandler;
            break;
        }
        case TaskKind::CreateFile:
        case TaskKind::UpdateFile: {
            t->path = raised_path(n);
            // Only checked here: the descriptor the reads use is opened by the first of
            // them, so a task waiting for its turn holds none.
            Fd probe(open_beneath(backing_.get(), rel_path(n), O_RDONLY));
            struct stat st{};
            if (!probe.ok() || fstat(probe.get(), &st) != 0) {
                end_task(*t, codes::OperationError);
                return;
            }
            probe.reset();
            t->change_seq = n->change_seq;
            if (t->kind == TaskKind::CreateFile) {
                CreateFileEvent ev{t->id,
                                   t->path,
                                   n->meta.attributes,
                                   st.st_size,
                                   n->meta.creation_time ? n->meta.creation_time
                                                         : support::filetime_from_timespec(st.st_mtim),
                                   support::filetime_from_timespec(st.st_atim),
                                   support::filetime_from_timespec(st.st_mtim),
                                   0};
                const fuse_ino_t raising = n->id;
                changes_raising_.insert(raising);
                l.unlock();
                code = core_->raise(&CBSync::OnCreateFile, ev) ? ev.result_code : kNoHandler;
                l.lock();
                changes_raising_.erase(changes_raising_.find(raising));
            } else {
                UpdateFileEvent ev{t->id, t->path, t->change_flags, st.st_size,
                                   support::filetime_from_timespec(st.st_mtim), 0};
                const fuse_ino_t raising = n->id;
                changes_raising_.insert(raising);
                l.unlock();
                code = core_->raise(&CBSync::OnUpdateFile, ev) ? ev.result_code : kNoHandler;
                l.lock();
                changes_raising_.erase(changes_raising_.find(raising));
            }
            change_raised_cv_.notify_all();
            after_handler(l, t, code);
            return;
        }
        case TaskKind::CreateFolder: {
            if (n) t->path = event_path(n);
            CreateFolderEvent ev{t->id, t->path, t->attributes, t->creation_time, t->last_write_time, 0};
            l.unlock();
            code = core_->raise(&CBSync::OnCreateFolder, ev) ? ev.result_code : kNoHandler;
            break;
        }
        case TaskKind::DeleteFile: {
            DeleteFileEvent ev{t->id, t->path, 0};
            l.unlock();
            code = core_->raise(&CBSync::OnDeleteFile, ev) ? ev.result_code : kNoHandler;
            break;
        }
        case TaskKind::DeleteFolder: {
            DeleteFolderEvent ev{t->id, t->path, 0};
            l.unlock();
            code = core_->raise(&CBSync::OnDeleteFolder, ev) ? ev.result_code : kNoHandler;
            break;
        }
        case TaskKind::RenameFile: {
            RenameFileEvent ev{t->id, t->path, t->new_path, 0};
            l.unlock();
            code = core_->raise(&CBSync::OnRenameFile, ev) ? ev.result_code : kNoHandler;
            break;
        }
        case TaskKind::RenameFolder: {
            RenameFolderEvent ev{t->id, t->path, t->new_path, 0};
            l.unlock();
            code = core_->raise(&CBSync::OnRenameFolder, ev) ? ev.result_code : kNoHandler;
            break;
        }
        case TaskKind::UpdateFolder: {
            UpdateFolderEvent ev{t->id, t->path, t->change_flags, 0};
            l.unlock();
            code = core_->raise(&CBSync::OnUpdateFolder, ev) ? ev.result_code : kNoHandler;
            break;
        }
    }
    l.lock();
    after_handler(l, t, code);
}

void Mount::after_handler(Lock& l, const std::shared_ptr<Task>& t, std::int32_t code) {
    if (t->state != TaskState::Raising) return;  // finalized or cancelled meanwhile
    if (code == codes::Ok && !t->early_code) t->record = true;
    if (t->early_code) code = *t->early_code;
    if (t->kind == TaskKind::CreateFolder && t->node == 0) {
        // A folder made through the mount: made now unless refused, the request answered.
        if (code != codes::Ok && code != codes::Pending) {
            end_task(*t, code);
            return;
        }
        if (t->waiters.empty()) {
            end_task(*t, codes::OperationError);
            return;
        }
        std::uint64_t wid = t->waiters.front();
        t->waiters.clear();
        auto it = pending_.find(wid);
        if (it == pending_.end()) {
            end_task(*t, codes::OperationError);
            return;
        }
        Pending p = std::move(it->second);
        pending_.erase(it);
        if (code == codes::Pending) t->state = TaskState::Open;
        else finish(*t, codes::Ok, 0);  // in sync at once: the folder is made as tracked
        l.unlock();
        // The closure makes the folder and answers the request; -1 says the task stays open.
        p.resume(p.req, code == codes::Pending ? -1 : 0);
        return;
    }
    if (code == codes::Pending) {
        t->state = TaskState::Open;
        if (!t->waiters.empty()) arm_deadline(*t);
        // Interrupts that came while the handler ran count now.
        std::vector<std::uint64_t> interrupted;
        for (auto id : t->waiters) {
            auto it = pending_.find(id);
            if (it != pending_.end() && fuse_req_interrupted(it->second.req)) interrupted.push_back(id);
        }
        if (!interrupted.empty()) {
            std::lock_guard sl(service_mu_);
            for (auto id : interrupted) interrupts_.push_back(id);
            service_cv_.notify_all();
        }
        return;
    }
    end_task(*t, code);
}

void Mount::end_task(Task& t, std::int32_t code) { finish(t, code, code == codes::Ok ? 0 : errno_for_code(code)); }

void Mount::finish(Task& t, std::int32_t code, int waiter_errno) {
    if (t.state == TaskState::Ended) return;
    if (t.kind == TaskKind::GetFileData && code == codes::Ok && !t.downloaded &&
        (t.received != t.length || t.overrun)) {
        // A handler that answered 0 with fewer or more bytes than the file holds failed.
        code = codes::FileDataReadError;
        waiter_errno = EIO;
    }
    auto keep = tasks_.count(t.id) ? tasks_[t.id] : nullptr;
    t.state = TaskState::Ended;
    if (tasks_.erase(t.id) > 0 && t.kind == TaskKind::CreateFile) {
        auto count = creations_by_node_.find(t.node);
        if (count != creations_by_node_.end() && --count->second <= 0) creations_by_node_.erase(count);
    }
    Node* n = node(t.node);
    switch (t.kind) {
        case TaskKind::ListDirectory:
            if (n && n->list_task == t.id) n->list_task = 0;
            if (code == codes::Ok && n && !n->removed) {
                // Children that could not all be made fail the listing: asked again later.
                if (int err = apply_listing(t, n); err != 0) {
                    t.listing_errno = err;
                    waiter_errno = err == ENOSPC || err == EDQUOT ? err : EIO;
                }
            }
            drop_prepared(t);
            break;
        case TaskKind::GetFileData:
            if (n && n->data_task == t.id) n->data_task = 0;
            if (code == codes::Ok && n && !n->removed) {
                if (!t.downloaded) complete_download(t, n, false);
            } else if (n && waiter_errno != 0 && waiter_errno != EINTR && !t.waiter_pids.empty()) {
                n->failed_pid = t.waiter_pids.front();
                n->failed_errno = waiter_errno;
                n->failed_at = Clock::now();
            }
            if (code != codes::Ok && t.data_fd.ok()) {
                // Nothing received stays: the placeholder's backing file is empty again.
                if (t.received > 0 && ftruncate(t.data_fd.get(), 0) != 0) {
                    report_error(codes::OperationError, "Failed to drop a failed download: " + errno_text(errno));
                }
                futimens(t.data_fd.get(), t.times);
                if (n && n->meta.has(Meta::Hydrating)) {
                    n->meta.set(Meta::Hydrating, false);
                    persist(n);
                }
            }
            break;
        case TaskKind::CreateFile:
        case TaskKind::UpdateFile:
        case TaskKind::CreateFolder:
            if (n) {
                if (n->sync_tasks > 0) n->sync_tasks--;
                if (code == codes::Ok && !n->removed && !n->tracked() && !accepts_creation(t, n)) {
                    // A change folded into a creation still open, or a creation a later
                    // one replaced: the open creation carries it and decides.
                    for (auto& [id, other] : tasks_)
                        if (other->node == n->id && other->kind == TaskKind::CreateFile &&
                            other->change_seq < t.change_seq)
                            other->change_seq = t.change_seq;
                } else if (code == codes::Ok && !n->removed) {
                    n->meta.set(Meta::Tracked, true);
                    bool unchanged = t.kind == TaskKind::CreateFolder || (n->change_seq == t.change_seq && !n->modified);
                    if (unchanged && n->sync_tasks == 0) {
                        n->meta.set(Meta::Dirty, false);
                        if (!n->dir) {
                            struct stat st{};
                            if (stat_content(t, n, st)) {
                                n->meta.sync_size = st.st_size;
                                n->meta.sync_mtime_ns = mtime_ns(st);
                            }
                        }
                    }
                    persist(n);
                }
                if (code != codes::Ok && !n->removed) failed_changes_.insert(n->id);
            }
            break;
        case TaskKind::DeleteFile:
        case TaskKind::DeleteFolder:
        case TaskKind::RenameFile:
        case TaskKind::RenameFolder:
            keep_record(t, code);  // before the change is made
            break;
        default:
            break;
    }
    t.read_fd.reset();
    t.data_fd.reset();
    resume_waiters(t, waiter_errno);
    if (n) maybe_free(n);
}

void Mount::keep_record(Task& t, std::int32_t code) {
    // A rename to a temporary or excluded name takes the item out of what the server
    // hears of: nothing of it is owed there.
    const bool renamed = t.kind == TaskKind::RenameFile || t.kind == TaskKind::RenameFolder;
    if (renamed && !t.replay_seq && excluded(t.new_path.substr(t.new_path.rfind('/') + 1))) return;
    if (code == codes::Ok && t.record) {
        // Accepted, not answered: the change is made now and reaches the server later.
        const int err = t.replay_seq ? records_->retask(t.replay_seq, t.id)
                                     : records_->add(t.id, static_cast<int>(t.kind), t.path, t.new_path, [](int kind) {
                                           return kind == static_cast<int>(TaskKind::RenameFile) ||
                                                  kind == static_cast<int>(TaskKind::RenameFolder);
                                       });
        if (err != 0) report_error(codes::OperationError, "Failed to record a deletion or rename: " + errno_text(err));
    } else if (t.replay_seq && t.answered) {
        records_->forget(t.replay_seq);
    }
    // Otherwise a refused or withdrawn change raised again stays recorded for the next start.
}

bool Mount::seen_by_handler(const Node* n) const {
    for (const auto& [id, t] : tasks_)
        if (t->node == n->id && t->state != TaskState::Queued) return true;
    return false;
}

bool Mount::accepts_creation(const Task& t, const Node* n) const {
    if (t.kind == TaskKind::CreateFolder) return true;
    if (t.kind != TaskKind::CreateFile) return false;
    // `t` has left the open tasks already: any count left is another creation of the file.
    auto count = creations_by_node_.find(n->id);
    return count == creations_by_node_.end() || count->second <= 0;
}

void Mount::complete_download(Task& t, Node* n, bool synced) {
    if (!synced && t.data_fd.ok()) {
        fdatasync(t.data_fd.get());
        futimens(t.data_fd.get(), t.times);
    }
    struct stat st{};
    if (t.data_fd.ok() && fstat(t.data_fd.get(), &st) == 0) {
        n->meta.sync_size = st.st_size;
        n->meta.sync_mtime_ns = mtime_ns(st);
    }
    const bool size_changed = t.received != n->meta.size;
    n->meta.size = t.received;
    n->meta.set(Meta::Content, true);
    n->meta.set(Meta::Hydrating, false);
    persist(n);
    if (size_changed) inval_inode(n->id);
}

void Mount::cancel_task(Task& t, int waiter_errno) {
    if (t.state == TaskState::Ended || t.state == TaskState::Finishing) return;
    const bool raised = t.state == TaskState::Raising || t.state == TaskState::Open;
    if (raised) {
        push_event(t.node ? t.node : static_cast<std::uint64_t>(t.id), [self = shared_from_this(), id = t.id, path = t.path] {
            CancelTaskEvent ev{id, path, 0};
            self->core_->raise(&CBSync::OnCancelTask, ev);
        });
    }
    finish(t, codes::Cancelled, waiter_errno);
}

void Mount::cancel_node_tasks(Node* n) {
    std::vector<std::shared_ptr<Task>> mine;
    for (auto& [id, t] : tasks_) {
        if (t->node == n->id) mine.push_back(t);
    }
    for (auto& t : mine) cancel_task(*t, EIO);
}

std::uint64_t Mount::add_waiter(Task& t, fuse_req_t req, std::function<void(fuse_req_t, int)> resume,
                                bool interruptible, std::function<int()> apply) {
    std::uint64_t id = next_pending_++;
    pending_[id] = Pending{req, t.id, std::move(resume), std::move(apply)};
    t.waiters.push_back(id);
    if (const fuse_ctx* c = fuse_req_ctx(req)) t.waiter_pids.push_back(c->pid);
    if (t.deadline == Clock::time_point{}) arm_deadline(t);
    if (interruptible) {
        fuse_req_interrupt_func(req, &Mount::interrupt_callback, reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
    }
    return id;
}

void Mount::interrupt_callback(fuse_req_t req, void* data) {
    // Runs inside libfuse with its request lock held: only queue the id.
    auto* self = static_cast<Mount*>(fuse_req_userdata(req));
    std::lock_guard lock(self->service_mu_);
    self->interrupts_.push_back(static_cast<std::uint64_t>(reinterpret_cast<uintptr_t>(data)));
    self->service_cv_.notify_all();
}

void Mount::resume_waiters(Task& t, int err) {
    for (auto id : t.waiters) {
        auto it = pending_.find(id);
        if (it == pending_.end()) continue;
        Pending p = std::move(it->second);
        pending_.erase(it);
        const int e = err == 0 && p.apply ? p.apply() : err;
        completions_.push([self = shared_from_this(), p = std::move(p), e]() mutable { p.resume(p.req, e); });
    }
    t.waiters.clear();
}

void Mount::arm_deadline(Task& t) { t.deadline = Clock::now() + core_->settings.values().task_timeout; }

void Mount::refresh_deadline(Task& t) {
    if (!t.waiters.empty()) arm_deadline(t);
}

void Mount::on_interrupt(std::uint64_t pending_id) {
    fuse_req_t req = nullptr;
    {
        std::lock_guard lock(mu);
        auto it = pending_.find(pending_id);
        if (it == pending_.end()) return;
        Task* t = task(it->second.task);
        if (t && t->state == TaskState::Raising &&
            (t->kind == TaskKind::DeleteFile || t->kind == TaskKind::DeleteFolder || t->kind == TaskKind::RenameFile ||
             t->kind == TaskKind::RenameFolder || t->kind == TaskKind::CreateFolder)) {
            // The change may be under way on the server: wait for the handler's answer.
            return;
        }
        if (t && t->state == TaskState::Finishing) return;
        req = it->second.req;
        pending_.erase(it);
        if (t) {
            t->waiters.erase(std::remove(t->waiters.begin(), t->waiters.end(), pending_id), t->waiters.end());
            if (t->waiters.empty()) cancel_task(*t, EIO);
        }
    }
    fuse_reply_err(req, EINTR);
}

void Mount::check_waiting_readers() {
    std::vector<std::pair<std::uint64_t, pid_t>> readers;
    {
        std::lock_guard lock(mu);
        for (auto& [id, p] : pending_)
            if (p.watch_pid > 0) readers.emplace_back(id, p.watch_pid);
    }
    for (auto [id, pid] : readers) {
        if (!interrupted_or_gone(pid)) continue;
        fuse_ino_t ino = 0;
        {
            std::lock_guard lock(mu);
            auto it = pending_.find(id);
            if (it == pending_.end()) continue;
            if (Task* t = task(it->second.task)) ino = t->node;
        }
        on_interrupt(id);
        // The kernel reads the page once more, synchronously, for the same reader:
        // that read is answered EINTR too instead of starting another download.
        std::lock_guard lock(mu);
        if (Node* n = node(ino)) {
            n->failed_pid = pid;
            n->failed_errno = EINTR;
            n->failed_at = Clock::now();
        }
    }
}

void Mount::service_loop() {
    std::unique_lock lock(service_mu_);
    while (!service_stop_) {
        service_cv_.wait_for(lock, std::chrono::milliseconds(50),
                             [&] { return service_stop_ || !interrupts_.empty(); });
        if (service_stop_) break;
        std::deque<std::uint64_t> ids;
        ids.swap(interrupts_);
        lock.unlock();
        for (auto id : ids) on_interrupt(id);
        check_waiting_readers();
        // Tasks that keep a request waiting with nobody answering are withdrawn.
        {
            std::lock_guard ml(mu);
            if (!stopping_) {
                auto now = Clock::now();
                std::vector<std::shared_ptr<Task>> late;
                for (auto& [id, t] : tasks_) {
                    if (!t->waiters.empty() && t->deadline != Clock::time_point{} && now >= t->deadline &&
                        t->state != TaskState::Finishing) {
                        late.push_back(t);
                    }
                }
                for (auto& t : late) {
                    log(2, "A task was withdrawn after waiting too long for an answer");
                    cancel_task(*t, EIO);
                }
            }
        }
        lock.lock();
    }
}

void Mount::queue_sync_event(Node* n) {
    if (n->removed || n->dir || n->meta.has(Meta::Own) || stopping_) return;
    if (excluded(n->name) || support::check_name(n->name) != support::NameProblem::None) return;
    for (auto& [id, t] : tasks_) {
        if (t->node == n->id && t->state == TaskState::Queued &&
            (t->kind == TaskKind::CreateFile || t->kind == TaskKind::UpdateFile)) {
            return;  // the queued event reads the content when it is raised
        }
    }
    auto t = new_task(n->tracked() || n->sync_tasks > 0 ? TaskKind::UpdateFile : TaskKind::CreateFile, n);
    t->change_flags = change::Content | change::MTime;
    n->sync_tasks++;
    n->modified = false;
    n->raise_on_close = false;
    queue_raise(t);
}

void Mount::queue_attribute_event(Node* n, std::uint32_t flags) {
    if (n->removed || !n->tracked() || n->meta.has(Meta::Own) || stopping_ || excluded(n->name)) return;
    auto t = new_task(n->dir ? TaskKind::UpdateFolder : TaskKind::UpdateFile, n);
    t->change_flags = flags;
    if (!n->dir) n->sync_tasks++;
    queue_raise(t);
}

void Mount::mark_modified(Node* n, bool foreign) {
    n->change_seq++;
    n->modified = true;
    if (foreign) n->raise_on_close = true;
    if (!n->meta.has(Meta::Dirty) || !n->content()) {
        n->meta.set(Meta::Dirty, true);
        n->meta.set(Meta::Content, true);
        persist(n);
    }
}

namespace {

Meta listed_meta(const ListedChild& c, const struct stat& st) {
    Meta m;
    m.flags = Meta::Tracked;
    m.attributes = c.attributes;
    m.creation_time = c.creation_time;
    if (!c.dir) {
        m.size = c.size;
        if (c.size == 0) {
            m.set(Meta::Content, true);
            m.sync_size = 0;
            m.sync_mtime_ns = mtime_ns(st);
        }
    }
    return m;
}

}  // namespace

std::size_t Mount::prepare_files(const std::vector<ListedChild>& files,
                                 std::unordered_map<std::string, PreparedFile>& out) {
    std::size_t held = 0;
    for (const auto& c : files) {
        if (out.count(c.name)) continue;
        // Each prepared file holds a descriptor until it is linked: the listings in
        // progress share a part of the process's limit, the rest are made under the lock.
        if (prepared_fds_.fetch_add(1) >= prepared_fd_budget_) {
            prepared_fds_.fetch_sub(1);
            break;
        }
        // Unnamed until linked; a file system without them gets the files made under the lock.
        int fd = openat(backing_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0) {
            prepared_fds_.fetch_sub(1);
            break;
        }
        PreparedFile f;
        f.fd.reset(fd);
        struct timespec times[2] = {support::timespec_from_filetime(c.last_access_time),
                                    support::timespec_from_filetime(c.last_write_time)};
        if (futimens(fd, times) != 0 || fstat(fd, &f.st) != 0) {
            prepared_fds_.fetch_sub(1);
            continue;
        }
        f.state_kept = meta_->put_on(fd, listed_meta(c, f.st)) == 0;
        out.emplace(c.name, std::move(f));
        held++;
    }
    return held;
}

void Mount::prepare_listed_files(Task& t, std::vector<ListedChild> files) {
    t.prepared_fds += prepare_files(files, t.prepared);
}

void Mount::drop_prepared(Task& t) {
    t.prepared.clear();
    prepared_fds_.fetch_sub(t.prepared_fds);
    t.prepared_fds = 0;
}

int Mount::apply_listing(Task& t, Node* dir) {
    int dirfd = open_beneath(backing_.get(), rel_path(dir), O_PATH | O_DIRECTORY);
    if (dirfd < 0) {
        report_error(codes::OperationError, "Failed to open a listed folder: " + errno_text(-dirfd));
        return -dirfd;
    }
    Fd guard(dirfd);
    const std::string drel = rel_path(dir);
    // Every child is made before any of them is added: one that cannot be made (a full
    // disk) takes the others back, so the folder is never taken as listed without it.
    struct Made {
        const ListedChild* c;
        Meta m;
        struct stat st;
    };
    std::vector<Made> made;
    made.reserve(t.children.size());
    int failure = 0;
    for (const auto& c : t.children) {
        if (child(dir, c.name) || has_twin(dir, c.name, nullptr)) continue;
        struct stat st{};
        bool state_kept = false;
        bool linked = false;
        if (auto prepared = t.prepared.find(c.name); prepared != t.prepared.end()) {
            // Refused (another file system mounted below the root): made here as before.
            const std::string link = fd_path(prepared->second.fd.get(), "");
            linked = linkat(AT_FDCWD, link.c_str(), dirfd, c.name.c_str(), AT_SYMLINK_FOLLOW) == 0;
            if (linked) {
                st = prepared->second.st;
                state_kept = prepared->second.state_kept;
            }
        }
        if (!linked) {
            if (c.dir) {
                if (mkdirat(dirfd, c.name.c_str(), 0777) != 0) {
                    failure = errno;
                    report_error(codes::OperationError, "Failed to create a listed folder: " + errno_text(failure));
                    break;
                }
            } else {
                int fd = openat(dirfd, c.name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
                if (fd < 0) {
                    failure = errno;
                    report_error(codes::OperationError, "Failed to create a listed file: " + errno_text(failure));
                    break;
                }
                close(fd);
            }
            struct timespec times[2] = {support::timespec_from_filetime(c.last_access_time),
                                        support::timespec_from_filetime(c.last_write_time)};
            utimensat(dirfd, c.name.c_str(), times, AT_SYMLINK_NOFOLLOW);
            fstatat(dirfd, c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        }
        Meta m = listed_meta(c, st);
        made.push_back(Made{&c, m, st});
        // Without its state a listed file would count as a local one, to be uploaded.
        if (!state_kept) {
            if (int err = meta_->put(dirfd, c.name, join_rel(drel, c.name), m); err != 0) {
                failure = err;
                report_error(codes::OperationError, "Failed to keep the state of a listed item: " + errno_text(err));
                break;
            }
        }
    }
    if (failure != 0) {
        for (const auto& d : made) {
            unlinkat(dirfd, d.c->name.c_str(), d.c->dir ? AT_REMOVEDIR : 0);
            meta_->erase(dirfd, d.c->name, join_rel(drel, d.c->name));
        }
        return failure;
    }
    for (const auto& c : t.children) {
        Node* existing = child(dir, c.name);
        if (existing && existing->dir == c.dir && existing->tracked()) {
            existing->meta.attributes = c.attributes;
            existing->meta.creation_time = c.creation_time;
            if (!c.dir && !existing->content()) existing->meta.size = c.size;
            persist(existing);
        }  // a local item of that name stays as it is
    }
    for (const auto& d : made) add_node(dir, d.c->name, d.c->dir, d.m, d.st.st_ino);
    dir->meta.set(Meta::Content, true);
    persist(dir);
    inval_inode(dir->id, true);
    return 0;
}

// ---- item methods ------------------------------------------------------------------------

namespace {

Status name_ok(const std::string& name) {
    auto problem = support::check_name(name);
    if (problem != support::NameProblem::None) return fail(codes::OperationDenied, support::describe(problem));
    return shell::ok();
}

constexpr const char* kNotFound = "The file or folder does not exist";
constexpr const char* kExists = "An item with this name already exists";

}  // namespace

Status Mount::create_file(const std::vector<std::string>& parts, std::uint32_t attributes, std::int64_t size,
                          std::int64_t c, std::int64_t a, std::int64_t w) {
    if (parts.empty()) return fail(codes::OperationDenied, "The root cannot be created");
    if (size < 0) return fail(codes::OperationDenied, "The size must not be negative");
    if (auto ok = name_ok(parts.back()); !ok) return ok;
    std::lock_guard lock(mu);
    Node* parent = find({parts.begin(), parts.end() - 1});
    if (!parent || !parent->dir) return fail(codes::FileOrFolderNotFound, kNotFound);
    const std::string& name = parts.back();
    if (child(parent, name) || has_twin(parent, name, nullptr)) return fail(codes::FileAlreadyExistsError, kExists);
    int pfd = open_beneath(backing_.get(), rel_path(parent), O_PATH | O_DIRECTORY);
    if (pfd < 0) return fail(codes::OperationError, "Failed to open the folder: " + errno_text(-pfd));
    Fd guard(pfd);
    int fd = openat(pfd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        int err = errno;
        return fail(err == EEXIST ? codes::FileAlreadyExistsError : codes::OperationError,
                    "Failed to create the file: " + errno_text(err));
    }
    close(fd);
    struct timespec times[2] = {support::timespec_from_filetime(a), support::timespec_from_filetime(w)};
    utimensat(pfd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    struct stat st{};
    fstatat(pfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    Meta m;
    m.flags = Meta::Tracked;
    m.attributes = attributes;
    m.size = size;
    m.creation_time = c;
    if (size == 0) {
        m.set(Meta::Content, true);
        m.sync_size = 0;
        m.sync_mtime_ns = mtime_ns(st);
    }
    if (int err = meta_->put(pfd, name, join_rel(rel_path(parent), name), m); err != 0) {
        unlinkat(pfd, name.c_str(), 0);
        return fail(codes::OperationError, "Failed to keep the file's state: " + errno_text(err));
    }
    add_node(parent, name, false, m, st.st_ino);
    inval_entry(parent->id, name);
    return shell::ok();
}

Status Mount::create_folder(const std::vector<std::string>& parts, std::uint32_t attributes, std::int64_t c,
                            std::int64_t a, std::int64_t w) {
    if (parts.empty()) return fail(codes::OperationDenied, "The root cannot be created");
    if (auto ok = name_ok(parts.back()); !ok) return ok;
    std::lock_guard lock(mu);
    Node* parent = find({parts.begin(), parts.end() - 1});
    if (!parent || !parent->dir) return fail(codes::FileOrFolderNotFound, kNotFound);
    const std::string& name = parts.back();
    if (child(parent, name) || has_twin(parent, name, nullptr)) return fail(codes::FileAlreadyExistsError, kExists);
    int pfd = open_beneath(backing_.get(), rel_path(parent), O_PATH | O_DIRECTORY);
    if (pfd < 0) return fail(codes::OperationError, "Failed to open the folder: " + errno_text(-pfd));
    Fd guard(pfd);
    if (mkdirat(pfd, name.c_str(), 0777) != 0) {
        int err = errno;
        return fail(err == EEXIST ? codes::FileAlreadyExistsError : codes::OperationError,
                    "Failed to create the folder: " + errno_text(err));
    }
    struct timespec times[2] = {support::timespec_from_filetime(a), support::timespec_from_filetime(w)};
    utimensat(pfd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    struct stat st{};
    fstatat(pfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    Meta m;
    m.flags = Meta::Tracked;
    m.attributes = attributes;
    m.creation_time = c;
    if (int err = meta_->put(pfd, name, join_rel(rel_path(parent), name), m); err != 0) {
        unlinkat(pfd, name.c_str(), AT_REMOVEDIR);
        return fail(codes::OperationError, "Failed to keep the folder's state: " + errno_text(err));
    }
    add_node(parent, name, true, m, st.st_ino);
    inval_entry(parent->id, name);
    return shell::ok();
}

Status Mount::delete_file(const std::vector<std::string>& parts) {
    if (parts.empty()) return fail(codes::OperationDenied, "The root cannot be deleted");
    std::lock_guard lock(mu);
    Node* n = find(parts);
    if (!n) return fail(codes::FileOrFolderNotFound, kNotFound);
    if (n->dir) return fail(codes::OperationError, "The item is a folder");
    if (protected_content(n)) return fail(codes::OperationDenied, "The file has local changes that are not in sync");
    Node* parent = n->parent;
    std::string name = n->name;
    inval_removed(n);
    int err = do_unlink(parent, name, n->id);
    if (err != 0) return fail(codes::OperationError, "Failed to delete the file: " + errno_text(err));
    inval_entry(parent->id, name);
    return shell::ok();
}

Status Mount::delete_folder(const std::vector<std::string>& parts, std::int32_t flags) {
    if (parts.empty()) return fail(codes::OperationDenied, "The root cannot be deleted");
    std::lock_guard lock(mu);
    Node* n = find(parts);
    if (!n) return fail(codes::FileOrFolderNotFound, kNotFound);
    if (!n->dir) return fail(codes::OperationError, "The item is not a folder");
    if (!(flags & DeleteFolderRecursive) && !n->children.empty()) {
        return fail(codes::OperationError, "The folder is not empty");
    }
    if (protected_content(n)) {
        return fail(codes::OperationDenied, "The folder holds local data that is not in sync");
    }
    Node* parent = n->parent;
    std::string name = n->name;
    inval_removed(n);
    remove_subtree(n);
    int pfd = open_beneath(backing_.get(), rel_path(parent), O_PATH | O_DIRECTORY);
    int err = 0;
    if (pfd < 0) err = -pfd;
    else {
        if (unlinkat(pfd, name.c_str(), AT_REMOVEDIR) != 0) err = errno;
        close(pfd);
    }
    if (err != 0) return fail(codes::OperationError, "Failed to delete the folder: " + errno_text(err));
    meta_->erase_rows(join_rel(rel_path(parent), name));
    cancel_node_tasks(n);
    detach(n);
    inval_entry(parent->id, name);
    return shell::ok();
}

void Mount::remove_subtree(Node* n) {
    // Children first; `n` itself is removed by the caller.
    int dfd = open_beneath(backing_.get(), rel_path(n), O_PATH | O_DIRECTORY);
    if (dfd < 0) return;
    Fd guard(dfd);
    for (auto& [name, c] : std::map<std::string, Node*>(n->children)) {
        if (c->dir) {
            remove_subtree(c);
            unlinkat(dfd, name.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(dfd, name.c_str(), 0);
        }
        cancel_node_tasks(c);
        detach(c);
    }
}

Status Mount::rename(const std::vector<std::string>& from, const std::vector<std::string>& to, bool folder,
                     std::int32_t flags) {
    if (from.empty() || to.empty()) return fail(codes::OperationDenied, "The root cannot be renamed");
    if (auto ok = name_ok(to.back()); !ok) return ok;
    std::lock_guard lock(mu);
    Node* src = find(from);
    if (!src) return fail(codes::FileOrFolderNotFound, kNotFound);
    if (src->dir != folder) return fail(codes::OperationError, folder ? "The item is not a folder" : "The item is a folder");
    Node* np = find({to.begin(), to.end() - 1});
    if (!np || !np->dir) return fail(codes::FileOrFolderNotFound, kNotFound);
    if (folder) {
        for (Node* p = np; p; p = p->parent) {
            if (p == src) return fail(codes::OperationDenied, "A folder cannot be moved into itself");
        }
    }
    const std::string& newname = to.back();
    Node* dst = child(np, newname);
    if (dst == src) return shell::ok();
    if (dst) {
        if (folder || dst->dir || !(flags & RenameReplaceExisting)) return fail(codes::FileAlreadyExistsError, kExists);
        if (protected_content(dst)) return fail(codes::OperationDenied, "The target has local changes that are not in sync");
    }
    if (has_twin(np, newname, src)) return fail(codes::FileAlreadyExistsError, kExists);
    Node* op = src->parent;
    std::string oldname = src->name;
    if (dst) inval_removed(dst);
    int err = do_rename(op, oldname, np, newname, src->id, false);
    if (err != 0) return fail(codes::OperationError, "Failed to rename the item: " + errno_text(err));
    inval_entry(op->id, oldname);
    inval_entry(np->id, newname);
    return shell::ok();
}

Status Mount::update_folder(const std::vector<std::string>& parts, std::uint32_t attributes, std::int64_t c,
                            std::int64_t a, std::int64_t w) {
    std::lock_guard lock(mu);
    Node* n = find(parts);
    if (!n) return fail(codes::FileOrFolderNotFound, kNotFound);
    if (!n->dir) return fail(codes::OperationError, "The item is not a folder");
    struct timespec times[2] = {support::timespec_from_filetime(a), support::timespec_from_filetime(w)};
    int rc = n == root_ ? utimensat(AT_FDCWD, fd_path(backing_.get(), "").c_str(), times, 0)
                        : utimensat(backing_.get(), rel_path(n).c_str(), times, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) return fail(codes::OperationError, "Failed to update the folder: " + errno_text(errno));
    n->meta.attributes = attributes;
    n->meta.creation_time = c;
    persist(n);
    inval_inode(n->id);
    return shell::ok();
}

Status Mount::mark_unsynced(const std::vector<std::string>& parts) {
    if (parts.empty()) return fail(codes::OperationDenied, "The root cannot be uploaded");
    std::lock_guard lock(mu);
    Node* n = find(parts);
    if (!n) return fail(codes::FileOrFolderNotFound, kNotFound);
    if (n->dir) return fail(codes::OperationError, "The item is a folder");
    if (!n->tracked() || n->meta.has(Meta::Dirty) || n->sync_tasks > 0) return shell::ok();  // its upload is owed already
    if (!n->content()) return fail(codes::OperationError, "The file has no local content");
    n->meta.set(Meta::Tracked, false);
    n->meta.set(Meta::Dirty, true);
    n->meta.sync_size = -1;
    persist(n);
    queue_sync_event(n);
    return shell::ok();
}

Result<bool> Mount::raise_unsynced(const std::vector<std::string>& parts) {
    if (parts.empty()) return fail(codes::OperationDenied, "The root cannot be uploaded");
    std::shared_ptr<Task> t;
    {
        std::lock_guard lock(mu);
        Node* n = find(parts);
        if (!n) return fail(codes::FileOrFolderNotFound, kNotFound);
        if (n->removed || n->meta.has(Meta::Own) || !n->meta.has(Meta::Dirty) || stopping_) return false;
        if (excluded(n->name) || support::check_name(n->name) != support::NameProblem::None) return false;
        if (n->dir) {
            if (n->tracked()) return false;
            const std::string path = event_path(n);
            for (const auto& [id, other] : tasks_)
                if (other->kind == TaskKind::CreateFolder && other->state != TaskState::Ended &&
                    (other->node == n->id || other->path == path))
                    return false;
            t = new_task(TaskKind::CreateFolder, n);
            t->attributes = attr::Directory | n->meta.attributes;
            t->creation_time = n->meta.creation_time ? n->meta.creation_time : support::filetime_now();
            t->last_write_time = t->creation_time;
        } else {
            if (n->sync_tasks > 0) return false;  // a creation or change of it is open or queued
            t = new_task(n->tracked() ? TaskKind::UpdateFile : TaskKind::CreateFile, n);
            t->change_flags = change::Content | change::MTime;
        }
        n->sync_tasks++;
    }
    // On the queue the activation raises them on: the caller's order (parents
    // first) is the order they are raised in.
    push_event(0, [self = shared_from_this(), t] { self->raise_task(t); });
    return true;
}

Status Mount::reset_folder(const std::vector<std::string>& parts) {
    std::lock_guard lock(mu);
    Node* top = find(parts);
    if (!top) return fail(codes::FileOrFolderNotFound, kNotFound);
    if (!top->dir) return fail(codes::OperationError, "The item is not a folder");
    std::function<void(Node*)> reset = [&](Node* n) {
        cancel_node_tasks(n);
        if (n->dir) {
            for (auto& [name, c] : std::map<std::string, Node*>(n->children)) reset(c);
        }
        const bool placeholder = n->tracked() && !n->content() && !n->meta.has(Meta::Dirty);
        if (n != root_ && n != top && placeholder && n->children.empty()) {
            Node* parent = n->parent;
            std::string name = n->name;
            int pfd = open_beneath(backing_.get(), rel_path(parent), O_PATH | O_DIRECTORY);
            if (pfd >= 0) {
                if (unlinkat(pfd, name.c_str(), n->dir ? AT_REMOVEDIR : 0) == 0) {
                    meta_->erase(pfd, name, join_rel(rel_path(parent), name));
                    inval_removed(n);
                    detach(n);
                    inval_entry(parent->id, name);
                }
                close(pfd);
            }
            return;
        }
        // Everything else becomes a plain file or folder.
        if (n == root_) meta_->erase(backing_.get(), "", "");
        else {
            int pfd = open_beneath(backing_.get(), rel_path(n->parent), O_PATH | O_DIRECTORY);
            if (pfd >= 0) {
                meta_->erase(pfd, n->name, rel_path(n));
                close(pfd);
            }
        }
        n->meta.flags = Meta::Content | Meta::Own;  // plain: nothing is raised for it any more
    };
    reset(top);
    return shell::ok();
}

int Mount::do_unlink(Node* parent, const std::string& name, fuse_ino_t expected) {
    Node* n = child(parent, name);
    if (!n || n->id != expected) return ENOENT;
    if (n->dir) return EISDIR;
    int pfd = open_beneath(backing_.get(), rel_path(parent), O_PATH | O_DIRECTORY);
    if (pfd < 0) return -pfd;
    Fd guard(pfd);
    if (unlinkat(pfd, name.c_str(), 0) != 0) return errno;
    meta_->erase_rows(join_rel(rel_path(parent), name));
    cancel_node_tasks(n);
    detach(n);
    return 0;
}

int Mount::do_rmdir(Node* parent, const std::string& name, fuse_ino_t expected) {
    Node* n = child(parent, name);
    if (!n || n->id != expected) return ENOENT;
    if (!n->dir) return ENOTDIR;
    if (!n->children.empty()) return ENOTEMPTY;
    int pfd = open_beneath(backing_.get(), rel_path(parent), O_PATH | O_DIRECTORY);
    if (pfd < 0) return -pfd;
    Fd guard(pfd);
    if (unlinkat(pfd, name.c_str(), AT_REMOVEDIR) != 0) return errno;
    meta_->erase_rows(join_rel(rel_path(parent), name));
    cancel_node_tasks(n);
    detach(n);
    return 0;
}

int Mount::do_rename(Node* parent, const std::string& name, Node* newparent, const std::string& newname,
                     fuse_ino_t expected, bool safe_save) {
    Node* src = child(parent, name);
    if (!src || src->id != expected || newparent->removed) return ENOENT;
    Node* dst = child(newparent, newname);
    int pfd = open_beneath(backing_.get(), rel_path(parent), O_PATH | O_DIRECTORY);
    if (pfd < 0) return -pfd;
    Fd pguard(pfd);
    int npfd = open_beneath(backing_.get(), rel_path(newparent), O_PATH | O_DIRECTORY);
    if (npfd < 0) return -npfd;
    Fd npguard(npfd);
    const std::string old_rel = rel_path(src);
    const std::string new_rel = join_rel(rel_path(newparent), newname);
    const bool was_excluded = excluded(name);
    if (renameat(pfd, name.c_str(), npfd, newname.c_str()) != 0) return errno;
    if (safe_save) {
        // Its own creation is withdrawn: it is now the change of the synced file.
        std::vector<std::shared_ptr<Task>> creations;
        for (auto& [id, t] : tasks_)
            if (t->node == src->id && t->kind == TaskKind::CreateFile && t->state != TaskState::Finishing)
                creations.push_back(t);
        for (auto& t : creations) cancel_task(*t, EIO);
        const Meta* server = dst ? &dst->meta : nullptr;
        auto left = newparent->vacated.find(newname);
        if (!server && left != newparent->vacated.end()) server = &left->second;
        if (server) {
            src->meta.attributes = server->attributes;
            src->meta.creation_time = server->creation_time;
        }
        src->meta.set(Meta::Tracked, true);
        src->meta.set(Meta::Own, false);
    }
    newparent->vacated.erase(newname);
    if (!src->dir && src->tracked() && !src->meta.has(Meta::Own) && !excluded(name) && excluded(newname))
        parent->vacated[name] = src->meta;
    if (dst) {
        meta_->erase_rows(new_rel);
        cancel_node_tasks(dst);
        detach(dst);
    }
    parent->children.erase(name);
    auto f = parent->folded.find(support::fold_case(name));
    if (f != parent->folded.end() && --f->second <= 0) parent->folded.erase(f);
    src->name = newname;
    src->parent = newparent;
    newparent->children[newname] = src;
    newparent->folded[support::fold_case(newname)]++;
    meta_->rename_rows(old_rel, new_rel);
    if (safe_save) {
        mark_modified(src, true);
        persist(src);
        if (src->opens == 0) queue_sync_event(src);
    } else if (!src->dir && !src->tracked() && was_excluded && !excluded(newname) && !src->meta.has(Meta::Own)) {
        // A temporary file given a real name is a new local file.
        mark_modified(src, true);
        if (src->opens == 0) queue_sync_event(src);
    }
    return 0;
}

// ---- task methods --------------------------------------------------------------------------

Status Mount::list_child(std::int64_t id, ListedChild c) {
    if (auto ok = name_ok(c.name); !ok) return ok;
    if (c.size < 0) return fail(codes::OperationDenied, "The size must not be negative");
    Lock l(mu);
    Task* t = task(id);
    if (!t || t->kind != TaskKind::ListDirectory ||
        (t->state != TaskState::Raising && t->state != TaskState::Open)) {
        return fail(codes::InvalidOpId, "No open listing task has this id");
    }
    std::string folded = support::fold_case(c.name);
    if (!t->child_names.insert(folded).second) return fail(codes::FileAlreadyExistsError, kExists);
    refresh_deadline(*t);
    Node* dir = node(t->node);
    const bool make_now = !c.dir && dir && !dir->removed && !child(dir, c.name) && !has_twin(dir, c.name, nullptr);
    t->children.push_back(c);
    if (!make_now) return shell::ok();
    // A listed file is made at once, without the lock, as an unnamed file that vanishes
    // with the task (or the process) unless the answer links it: the answer then only
    // links and marks the folder.
    auto keep = tasks_[id];
    l.unlock();
    std::vector<ListedChild> one{std::move(c)};
    std::unordered_map<std::string, PreparedFile> made;
    std::size_t fds = prepare_files(one, made);
    l.lock();
    if (keep->state == TaskState::Raising || keep->state == TaskState::Open) {
        keep->prepared_fds += fds;
        for (auto& [name, f] : made) keep->prepared.emplace(name, std::move(f));
    } else {
        prepared_fds_.fetch_sub(fds);  // ended meanwhile: the file goes with its descriptor
    }
    return shell::ok();
}

Status Mount::put_item_data(std::int64_t id, std::span<const std::uint8_t> buffer, std::int32_t position,
                            std::int32_t count) {
    std::lock_guard lock(mu);
    Task* t = task(id);
    if (!t || t->kind != TaskKind::GetFileData || (t->state != TaskState::Raising && t->state != TaskState::Open)) {
        return fail(codes::InvalidOpId, "No open download task has this id");
    }
    if (position < 0 || count < 0 ||
        static_cast<std::int64_t>(position) + static_cast<std::int64_t>(count) >
            static_cast<std::int64_t>(buffer.size())) {
        return fail(codes::OperationDenied, "The position and count lie outside the buffer");
    }
    refresh_deadline(*t);
    // A body longer than the file is not the file: nothing past its size is kept.
    if (t->received + count > t->length) {
        t->overrun = true;
        return fail(codes::OperationDenied, "The data runs past the file's size of " + std::to_string(t->length) +
                                                " bytes");
    }
    if (count == 0) return shell::ok();
    Node* n = node(t->node);
    if (!n || n->removed || !t->data_fd.ok()) return fail(codes::InvalidOpId, "The file of this task is gone");
    if (!n->meta.has(Meta::Hydrating)) {
        n->meta.set(Meta::Hydrating, true);
        persist(n);
    }
    if (int err = write_all(t->data_fd.get(), buffer.data() + position, static_cast<std::size_t>(count), t->received);
        err != 0) {
        return fail(codes::OperationError, "Failed to store the file data: " + errno_text(err));
    }
    t->received += count;
    return shell::ok();
}

Status Mount::restart_item_data(std::int64_t id) {
    std::lock_guard lock(mu);
    Task* t = task(id);
    if (!t || t->kind != TaskKind::GetFileData || (t->state != TaskState::Raising && t->state != TaskState::Open)) {
        return fail(codes::InvalidOpId, "No open download task has this id");
    }
    refresh_deadline(*t);
    t->overrun = false;
    if (t->received == 0) return shell::ok();
    if (!t->data_fd.ok()) return fail(codes::InvalidOpId, "The file of this task is gone");
    if (ftruncate(t->data_fd.get(), 0) != 0) {
        return fail(codes::OperationError, "Failed to drop the received data: " + errno_text(errno));
    }
    t->received = 0;
    return shell::ok();
}

bool Mount::stat_content(const Task& t, const Node* n, struct stat& st) const {
    if (t.read_fd) return fstat(t.read_fd->get(), &st) == 0;
    // Never read (an empty file): what is at the item's path now.
    Fd fd(open_beneath(backing_.get(), rel_path(n), O_PATH | O_CLOEXEC));
    return fd.ok() && fstat(fd.get(), &st) == 0;
}

Status Mount::read_item_data(std::int64_t id, std::int64_t position, std::span<std::uint8_t> buffer,
                             std::int32_t offset, std::int32_t count) {
    std::shared_ptr<Fd> fd;
    {
        std::lock_guard lock(mu);
        Task* t = task(id);
        if (!t || (t->kind != TaskKind::CreateFile && t->kind != TaskKind::UpdateFile) ||
            (t->state != TaskState::Raising && t->state != TaskState::Open)) {
            return fail(codes::InvalidOpId, "No open upload task has this id");
        }
        if (!t->read_fd) {
            Node* n = node(t->node);
            if (!n || n->removed) return fail(codes::InvalidOpId, "The file of this task is gone");
            int opened = open_beneath(backing_.get(), rel_path(n), O_RDONLY | O_CLOEXEC);
            if (opened < 0) return fail(codes::FileDataReadError, "Failed to open the file data: " + errno_text(-opened));
            // Kept until the task ends (end_task), so every read sees one file.
            t->read_fd = std::make_shared<Fd>(opened);
        }
        refresh_deadline(*t);
        fd = t->read_fd;
    }
    if (position < 0 || offset < 0 || count < 0 ||
        static_cast<std::int64_t>(offset) + count > static_cast<std::int64_t>(buffer.size())) {
        return fail(codes::OperationDenied, "The position, offset and count lie outside the buffer");
    }
    struct stat st{};
    if (fstat(fd->get(), &st) != 0 || position > st.st_size || st.st_size - position < count) {
        return fail(codes::FileDataReadError, "Fewer bytes than requested are there");
    }
    std::int64_t done = 0;
    while (done < count) {
        ssize_t n = pread(fd->get(), buffer.data() + offset + done, static_cast<std::size_t>(count - done), position + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(codes::FileDataReadError, "Failed to read the file data: " + errno_text(errno));
        }
        if (n == 0) break;
        done += n;
    }
    if (done < count) return fail(codes::FileDataReadError, "Fewer bytes than requested are there");
    return shell::ok();
}

Status Mount::finalize_task(std::int64_t id, std::int32_t code) {
    std::shared_ptr<Task> t;
    Lock l(mu);
    auto it = tasks_.find(id);
    if (it == tasks_.end() || (it->second->state != TaskState::Raising && it->second->state != TaskState::Open)) {
        // A deletion or rename its handler accepted is answered here once it reached the server.
        if (records_->answer(id)) return shell::ok();
        return fail(codes::InvalidOpId, "No open task has this id");
    }
    t = it->second;
    t->answered = true;
    const bool deferred = t->kind == TaskKind::CreateFolder || t->kind == TaskKind::DeleteFile ||
                          t->kind == TaskKind::DeleteFolder || t->kind == TaskKind::RenameFile ||
                          t->kind == TaskKind::RenameFolder;
    if (t->state == TaskState::Raising && deferred) {
        if (t->early_code) return fail(codes::InvalidOpId, "The task is already finalized");
        t->early_code = code;
        return shell::ok();
    }
    if (t->kind == TaskKind::ListDirectory && code == codes::Ok) {
        // The listed files' backing files are made without the lock, as unnamed files;
        // apply_listing links them. Meanwhile nothing cancels the task.
        std::vector<ListedChild> files;
        if (Node* dir = node(t->node); dir && !dir->removed) {
            for (const auto& c : t->children)
                if (!c.dir && !t->prepared.count(c.name) && !child(dir, c.name) && !has_twin(dir, c.name, nullptr))
                    files.push_back(c);
        }
        if (!files.empty()) {
            const TaskState was = t->state;
            t->state = TaskState::Finishing;
            l.unlock();
            prepare_listed_files(*t, std::move(files));
            l.lock();
            t->state = was;
        }
        end_task(*t, codes::Ok);
        if (t->listing_errno != 0)
            return fail(codes::OperationError, "Failed to create the listed items: " + errno_text(t->listing_errno));
        return shell::ok();
    }
    if (t->kind == TaskKind::GetFileData && code == codes::Ok && (t->received != t->length || t->overrun)) {
        // Fewer or more bytes than the file holds are not its content: it stays a placeholder.
        const std::string got = t->overrun ? "more than" : std::to_string(t->received) + " of";
        end_task(*t, codes::FileDataReadError);
        return fail(codes::FileDataReadError,
                    "The download received " + got + " the file's " + std::to_string(t->length) + " bytes");
    }
    if (t->kind == TaskKind::GetFileData && code == codes::Ok) {
        // The bytes reach the disk before the file counts as hydrated, without holding
        // the lock. Meanwhile nothing cancels the task or closes its descriptor.
        t->state = TaskState::Finishing;
        Node* before = node(t->node);
        const std::uint64_t seq = before ? before->change_seq : 0;
        int fd = t->data_fd.get();
        l.unlock();
        if (fd >= 0) fdatasync(fd);
        l.lock();
        t->state = TaskState::Open;
        Node* n = node(t->node);
        // The server's times, unless a process changed the file meanwhile (emptied it).
        if (fd >= 0 && n && n->change_seq == seq) futimens(fd, t->times);
        if (n && n->data_task == t->id) n->data_task = 0;
        if (n && !n->removed) {
            complete_download(*t, n, true);
            t->downloaded = true;
        }
        end_task(*t, codes::Ok);
        return shell::ok();
    }
    end_task(*t, code);
    return shell::ok();
}

std::size_t Mount::pending_tasks() {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (auto& [id, t] : tasks_) {
        if (t->state != TaskState::Ended) ++n;
    }
    return n;
}

std::size_t Mount::pending_changes() {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (auto& [id, t] : tasks_) {
        if (t->state == TaskState::Ended) continue;
        if (t->kind != TaskKind::ListDirectory && t->kind != TaskKind::GetFileData) ++n;
    }
    return n;
}

std::size_t Mount::unsynced_changes() {
    std::lock_guard lock(mu);
    std::size_t count = 0;
    for (auto it = failed_changes_.begin(); it != failed_changes_.end();) {
        Node* n = node(*it);
        const bool out_of_sync = n && !n->removed && (!n->tracked() || n->meta.has(Meta::Dirty));
        if (!out_of_sync) {
            it = failed_changes_.erase(it);
            continue;
        }
        // One raised again is an open task, counted there.
        if (n->sync_tasks == 0) ++count;
        ++it;
    }
    return count;
}

Result<std::string> Mount::unsynced_items() {
    std::lock_guard lock(mu);
    std::string out;
    int dirfd = open_beneath(backing_.get(), "", O_RDONLY | O_DIRECTORY);
    if (dirfd < 0) return fail(codes::OperationError, "Failed to read the synchronisation root: " + errno_text(-dirfd));
    Fd guard(dirfd);
    if (int err = collect_unsynced(dirfd, "", *meta_, false, out); err != 0)
        return fail(codes::OperationError, "Failed to read the synchronisation root: " + errno_text(err));
    return out;
}

// ---- notifications and events ------------------------------------------------------------------

void Mount::push_event(std::uint64_t key, JobQueue::Job job) {
    if (events_.empty()) return;
    events_[key % events_.size()]->push(std::move(job));
}

void Mount::inval_entry(fuse_ino_t parent, const std::string& name) {
    if (!mounted_) return;
    // The folder's cached listing goes at once, before the method returns: the
    // kernel drops it with the entry only when it had looked that name up, and
    // dropping it waits for no request (it takes no lock a request holds).
    if (se_ && !stopping_) fuse_lowlevel_notify_inval_inode(se_, parent, 0, 0);
    // The entry itself may wait for the folder's lock, held by a request that
    // needs mu (a pending rm there): from the folder's own notifier thread, so
    // that other folders and inodes are not held up.
    notifier_.push(parent * 2 + 1, [self = shared_from_this(), parent, name] {
        if (self->se_ && !self->stopping_flag()) {
            fuse_lowlevel_notify_inval_entry(self->se_, parent, name.c_str(), name.size());
        }
    });
}

void Mount::inval_inode(fuse_ino_t ino, bool content) {
    if (!mounted_) return;
    // The attributes alone take no lock: gone before the method returns, so that
    // a stat right after it sees the change.
    if (!content) {
        if (se_ && !stopping_) fuse_lowlevel_notify_inval_inode(se_, ino, -1, 0);
        return;
    }
    // Takes no folder lock; dropping pages waits only for reads in flight.
    notifier_.push(ino * 2, [self = shared_from_this(), ino] {
        if (self->se_ && !self->stopping_flag()) fuse_lowlevel_notify_inval_inode(self->se_, ino, 0, 0);
    });
}

void Mount::inval_removed(Node* n) {
    if (!mounted_) return;
    // What the kernel keeps of it goes, the whole subtree: a process that opens or
    // looks at it through a cached entry is answered ESTALE and finds the name anew.
    std::vector<fuse_ino_t> cached;
    auto walk = [&](auto& self, Node* c) -> void {
        if (c->nlookup > 0) cached.push_back(c->id);
        for (auto& [name, child] : c->children) self(self, child);
    };
    walk(walk, n);
    if (cached.empty()) return;
    // The attributes before the method returns (that takes no lock): whatever still
    // reaches the item asks for them and is answered ESTALE. Its pages may wait for
    // reads in flight.
    if (se_ && !stopping_) {
        for (fuse_ino_t ino : cached) fuse_lowlevel_notify_inval_inode(se_, ino, -1, 0);
    }
    notifier_.push(n->id * 2, [self = shared_from_this(), cached] {
        if (!self->se_ || self->stopping_flag()) return;
        for (fuse_ino_t ino : cached) fuse_lowlevel_notify_inval_inode(self->se_, ino, 0, 0);
    });
    // Once its name is gone as well (and with it the names below), nothing leads to
    // it but the descriptors that hold it.
    notifier_.push(n->parent->id * 2 + 1, [self = shared_from_this(), parent = n->parent->id, name = n->name] {
        if (!self->se_ || self->stopping_flag()) return;
        fuse_lowlevel_notify_inval_entry(self->se_, parent, name.c_str(), name.size());
    });
}

bool Mount::stopping_flag() {
    std::lock_guard lock(mu);
    return stopping_;
}

void Mount::log(int level, std::string message) {
    if (level > core_->settings.values().log_level) return;
    push_event(0, [self = shared_from_this(), level, message = std::move(message)] {
        LogEvent ev{level, message, 0};
        self->core_->raise(&CBSync::OnLog, ev);
    });
}

void Mount::report_error(std::int32_t code, std::string description) {
    push_event(0, [self = shared_from_this(), code, description = std::move(description)] {
        ErrorEvent ev{code, description, 0};
        self->core_->raise(&CBSync::OnError, ev);
    });
}

}  // namespace kit::fusekit

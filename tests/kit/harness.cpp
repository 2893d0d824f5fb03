/*
 * Runs a test's file actions against either kit and reports them all as an Outcome. For FUSE, an
 * action goes through spawn, which starts a real command with piped output, and collect, which
 * reads and reaps it within a limit; for the fake, a Local* call's errno is turned into the same
 * shape by from_errno. Recorder sits behind the kit's handlers, keeps what they received and
 * supplies their answers. Harness owns the temporary folders, the kit and the list of children
 * that could not be reaped in time, which its destructor reaps once the mount is gone.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace kittest {
namespace fs = std::filesystem;

// ---- processes -----------------------------------------------------------------------------

namespace {

// A started command: its pid and the read ends of its two output pipes. A pid of -1 means it did
// not start, and a descriptor of -1 means that pipe is closed. Nothing here closes itself; collect
// does it.
struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

// Starts argv without waiting, with stdin from /dev/null and both outputs piped. argv needs at
// least the program name, which is looked up in PATH. An empty dir keeps the caller's working
// directory.
Child spawn(const std::vector<std::string>& argv, const std::string& dir) {
    int out[2], err[2];
    // O_CLOEXEC keeps these descriptors out of other children started meanwhile; one holding a
    // write end would delay end of file. The copies that dup2 makes on 1 and 2 do not carry the
    // flag, so the command keeps those.
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return {};
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Messages in English whatever the machine's language.
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        // The prefix LANG also drops LANGUAGE, which can choose the message language too.
        if (std::strncmp(*e, "LC_", 3) != 0 && std::strncmp(*e, "LANG", 4) != 0) env_store.emplace_back(*e);
    }
    env_store.emplace_back("LC_ALL=C");
    std::vector<char*> env;
    // Pointers are taken only after env_store is complete, because growing the vector moves its
    // strings and would leave earlier pointers dangling.
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    // Ctrl-C acts as in a terminal even when the test runs with SIGINT ignored.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so SIGINT has to be reset explicitly for
    // interrupt() to have an effect.
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), env.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its write ends, or read would never report end of file and collect
    // would run to its limit.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        return {};
    }
    return {pid, out[0], err[0]};
}

// Reads both pipes side by side until they end or the limit passes, then reaps the child. Reading
// one after the other could block a command that fills the second pipe. The reaping may add about
// a second to the limit.
Outcome collect(Child& c, std::chrono::milliseconds limit, std::vector<pid_t>* leftovers) {
    Outcome o;
    if (c.pid < 0) {
        o.err = "could not start the command";
        return o;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool killed = false;
    while (c.out >= 0 || c.err >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(c.pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd fds[2];
        int n = 0;
        if (c.out >= 0) fds[n++] = {c.out, POLLIN, 0};
        if (c.err >= 0) fds[n++] = {c.err, POLLIN, 0};
        // Sleeps at most 100 ms a turn, or less near the deadline: with 35 ms left it waits 35. A
        // signal that interrupts poll just leads to another turn.
        if (poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 100))) < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            // POLLHUP can come without POLLIN when the writer has gone and nothing is left to
            // read; read then returns 0 and the pipe is closed below.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            std::string& sink = fds[i].fd == c.out ? o.out : o.err;
            if (r > 0) sink.append(buf, static_cast<size_t>(r));
            else {
                close(fds[i].fd);
                (fds[i].fd == c.out ? c.out : c.err) = -1;
            }
        }
    }
    if (c.out >= 0) close(c.out);
    if (c.err >= 0) close(c.err);
    // Reap, but never wait long: a child stuck in the file system is reaped later.
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        pid_t r = waitpid(c.pid, &status, killed ? WNOHANG : (i < 99 ? WNOHANG : WNOHANG));
        if (r == c.pid) {
            // Signals are reported as a shell does: exit code 3 gives 3, death by SIGINT (2) gives
            // 130. A child killed at the limit gives -1 even when it was reaped.
            o.status = killed ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            return o;
        }
        std::this_thread::sleep_for(10ms);
    }
    // Reached after 100 tries of 10 ms, also by a child that closed its outputs but kept running.
    // Its pid goes to leftovers for a later waitpid; with a null list it is not kept.
    kill(c.pid, SIGKILL);
    if (leftovers) leftovers->push_back(c.pid);
    o.status = -1;
    return o;
}

}  // namespace

// Blocks until the command is collected. One that could not be started gives status -1 and a
// message in err.
Outcome run_process(const std::vector<std::string>& argv, const std::string& dir, std::chrono::milliseconds limit,
                    std::vector<pid_t>* leftovers) {
    Child c = spawn(argv, dir);
    return collect(c, limit, leftovers);
}

class RunningProcess final : public Running {
public:
    RunningProcess(Child c, std::vector<pid_t>* leftovers) : c_(c), leftovers_(leftovers) {}
    ~RunningProcess() override {
        if (!done_) {
            kill(c_.pid, SIGKILL);
            collect(c_, 100ms, leftovers_);
        }
    }
    Outcome wait(std::chrono::milliseconds limit) override {
        // Tells the destructor that the child is dealt with: collect has closed the pipes and
        // either reaped the pid or handed it to leftovers_. For the same reason wait is meant to
        // be called once.
        done_ = true;
        return collect(c_, limit, leftovers_);
    }
    void interrupt() override { kill(c_.pid, SIGINT); }

private:
    Child c_;
    std::vector<pid_t>* leftovers_;
    bool done_ = false;
};

// Runs a function on its own thread, as the fake's counterpart of a background command. The
// function cannot be stopped, so the destructor blocks until it returns.
class RunningThread final : public Running {
public:
    explicit RunningThread(std::function<Outcome()> fn) : thread_([this, fn] {
        Outcome o = fn();
        std::lock_guard lock(mutex_);
        outcome_ = o;
        done_ = true;
        cv_.notify_all();
    }) {}
    ~RunningThread() override { thread_.join(); }
    Outcome wait(std::chrono::milliseconds limit) override {
        std::unique_lock lock(mutex_);
        // A timeout gives the default Outcome with status -1, like a command that ran over its
        // limit. The thread goes on, and a later wait can still fetch its result.
        if (!cv_.wait_for(lock, limit, [&] { return done_; })) return Outcome{};
        return outcome_;
    }
    void interrupt() override {}

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    Outcome outcome_;
    // Declared last so that the mutex, the condition variable and the flags exist before the
    // thread starts using them.
    std::thread thread_;
};

// Fills why only when the answer is false; the device must be both readable and writable.
bool fuse_available(std::string* why) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        *why = "/dev/fuse is not available on this machine";
        return false;
    }
    return true;
}

// rel is expected without a leading slash, since one is put in front: "/Room" would start with two
// backslashes. An empty rel gives the root, "\".
std::string kp(const std::string& rel) {
    std::string p = "\\" + rel;
    for (auto& c : p) {
        if (c == '/') c = '\\';
    }
    return p;
}

// ---- events ------------------------------------------------------------------------------

void Recorder::install(kit::CBSync& kit) {
    kit.OnListDirectory.Set([this](kit::ListDirectoryEvent& e) { e.result_code = record({"ListDirectory", e.task_id, e.path}); });
    kit.OnGetFileData.Set([this](kit::GetFileDataEvent& e) {
        Event r{"GetFileData", e.task_id, e.path};
        r.offset = e.offset;
        r.length = e.length;
        e.result_code = record(r);
    });
    kit.OnCreateFile.Set([this](kit::CreateFileEvent& e) {
        Event r{"CreateFile", e.task_id, e.path};
        r.size = e.size;
        e.result_code = record(r);
    });
    kit.OnUpdateFile.Set([this](kit::UpdateFileEvent& e) {
        Event r{"UpdateFile", e.task_id, e.path};
        r.size = e.size;
        r.flags = e.change_flags;
        e.result_code = record(r);
    });
    kit.OnDeleteFile.Set([this](kit::DeleteFileEvent& e) { e.result_code = record({"DeleteFile", e.task_id, e.path}); });
    kit.OnDeleteFolder.Set([this](kit::DeleteFolderEvent& e) { e.result_code = record({"DeleteFolder", e.task_id, e.path}); });
    kit.OnRenameFile.Set([this](kit::RenameFileEvent& e) {
        // The fourth field of Event is new_path, so a rename keeps its old name in path.
        e.result_code = record({"RenameFile", e.task_id, e.old_path, e.new_path});
    });
    kit.OnRenameFolder.Set([this](kit::RenameFolderEvent& e) {
        e.result_code = record({"RenameFolder", e.task_id, e.old_path, e.new_path});
    });
    kit.OnCreateFolder.Set([this](kit::CreateFolderEvent& e) { e.result_code = record({"CreateFolder", e.task_id, e.path}); });
    kit.OnUpdateFolder.Set([this](kit::UpdateFolderEvent& e) {
        Event r{"UpdateFolder", e.task_id, e.path};
        r.flags = e.change_flags;
        e.result_code = record(r);
    });
    kit.OnCancelTask.Set([this](kit::CancelTaskEvent& e) {
        // The answer from record is dropped: a cancelled task always gets Cancelled, while the
        // stored event keeps the chosen code, or 0.
        record({"CancelTask", e.task_id, e.path});
        e.result_code = kit::codes::Cancelled;
    });
    kit.OnLog.Set([this](kit::LogEvent& e) { record({"Log", 0, e.message}); });
    // Error events reuse the fields: the error code goes into task and the description into path.
    // Log likewise puts its message into path.
    kit.OnError.Set([this](kit::ErrorEvent& e) { record({"Error", e.code, e.description}); });
}

// Copies the answer function under the lock but calls it unlocked, so it may block, or call the
// recorder itself, without a deadlock. The event is stored only after the function returns, so
// wait_for sees answered events, in the order they finished.
std::int32_t Recorder::record(Event e) {
    std::function<std::int32_t(const Event&)> fn;
    {
        std::lock_guard lock(mutex_);
        auto it = answers_.find(e.kind);
        if (it != answers_.end()) fn = it->second;
    }
    e.code = fn ? fn(e) : 0;
    std::lock_guard lock(mutex_);
    events_.push_back(e);
    cv_.notify_all();
    return e.code;
}

void Recorder::answer(const std::string& kind, std::int32_t code) {
    answer(kind, [code](const Event&) { return code; });
}

// Replaces any earlier answer for the kind. Answers survive clear() and recreate().
void Recorder::answer(const std::string& kind, std::function<std::int32_t(const Event&)> fn) {
    std::lock_guard lock(mutex_);
    answers_[kind] = std::move(fn);
}

std::vector<Event> Recorder::of(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
        if (e.kind == kind) out.push_back(e);
    }
    return out;
}

std::vector<Event> Recorder::all() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<Event> Recorder::changes() const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
        if (e.kind != "ListDirectory" && e.kind != "Log" && e.kind != "Error") out.push_back(e);
    }
    return out;
}

// Counts the events stored since the last clear(), including those from before this call, so an
// event that came early is not missed. Returns false when the limit passes first.
bool Recorder::wait_for(const std::string& kind, std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
        std::size_t n = 0;
        for (const auto& e : events_) n += e.kind == kind;
        return n >= count;
    });
}

void Recorder::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

// ---- harness -----------------------------------------------------------------------------------

Harness::Harness(KitKind kind) : kind_(kind) {
    char tmpl[] = "/tmp/vbd-kit-test-XXXXXX";
    tmp_ = mkdtemp(tmpl);
    root_ = tmp_ + "/Vaultbays Drive";
    data_home_ = tmp_ + "/data";
    fs::create_directories(root_);
    fs::create_directories(data_home_);
    // The old value is copied before setenv, which may invalidate the pointer. The flag tells an
    // unset variable from an empty one, so the destructor can restore either state.
    if (const char* old = std::getenv("XDG_DATA_HOME")) {
        had_data_home_ = true;
        old_data_home_ = old;
    }
    setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
    recreate();
}

void Harness::recreate() {
    // The old kit goes before a new one is made over the same root, and fake_ is cleared because
    // it points into the old object. The new kit gets its handlers here but is not active until
    // start() is called.
    kit_.reset();
    fake_ = nullptr;
    if (kind_ == KitKind::Fake) {
        auto f = std::make_unique<kit::fake::FakeKit>();
        fake_ = f.get();
        kit_ = std::move(f);
    } else {
        auto k = kit::create_cbsync();
        if (!k) throw std::runtime_error("the kit library did not load: " + k.error().message);
        kit_ = std::move(k.value());
    }
    events.install(*kit_);
}

// The order matters: a child stuck in the file system may only die once the mount is gone, so
// unmounting comes before reaping. The second unmount covers a mount still there after the kit is
// destroyed.
Harness::~Harness() {
    if (kit_) (void)kit_->Deactivate();
    unmount_all();
    for (pid_t pid : leftovers_) {
        kill(pid, SIGKILL);
        // waitpid gives 0 while the child is still alive, so this ends when it is reaped or on an
        // error, after about a second at most.
        for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    }
    kit_.reset();
    unmount_all();
    // Deleting through a live mount would act on the mounted files, so the folder is then left in
    // place. The error_code form keeps remove_all from throwing file system errors out of the
    // destructor.
    if (!mounted()) {
        std::error_code ec;
        fs::remove_all(tmp_, ec);
    }
    if (had_data_home_) setenv("XDG_DATA_HOME", old_data_home_.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
}

void Harness::unmount_all() {
    if (kind_ != KitKind::Fuse) return;
    // Whatever happened, no mount outlives the test.
    for (int i = 0; i < 3 && mounted(); ++i) {
        // Runs with an empty dir, not through run(): a process whose working directory is the root
        // would itself keep the mount busy. If the plain unmount fails, -z detaches the mount even
        // while it is in use.
        run_process({"fusermount3", "-u", "-q", root_}, "", 5s, &leftovers_);
        if (mounted()) run_process({"fusermount3", "-u", "-q", "-z", root_}, "", 5s, &leftovers_);
    }
}

bool Harness::mounted() const {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string a, b, c, d, mp;
        // The fifth field of a mountinfo line is the mount point.
        ls >> a >> b >> c >> d >> mp;
        std::string decoded;
        for (size_t i = 0; i < mp.size(); ++i) {
            if (mp[i] == '\\' && i + 3 < mp.size()) {
                // Mount points have spaces and some other characters escaped as three octal
                // digits, and the root's name has a space: "\040" gives 0*64 + 4*8 + 0 = 32.
                // Without decoding, the comparison would not match.
                decoded.push_back(static_cast<char>((mp[i + 1] - '0') * 64 + (mp[i + 2] - '0') * 8 + (mp[i + 3] - '0')));
                i += 3;
            } else {
                decoded.push_back(mp[i]);
            }
        }
        if (decoded == root_) return true;
    }
    return false;
}

std::string Harness::backing(const std::string& rel) const { return root_ + "/" + rel; }

// Stops at the first failure without undoing the steps before it. The handlers are already in
// place from recreate().
kit::Status Harness::start() {
    if (auto r = kit_->SetSyncRootPath(root_); !r) return r;
    if (auto r = kit_->SetSyncRootLabel("Vaultbays Drive"); !r) return r;
    if (auto r = kit_->Install(); !r) return r;
    return kit_->Activate(true);
}

// Error 0 gives status 0 and an empty err. Otherwise the status is 1: "cat", "Room/f" and ENOENT
// give "cat: 'Room/f': No such file or directory".
Outcome Harness::from_errno(const std::string& command, const std::string& path, int err) {
    Outcome o;
    o.status = err == 0 ? 0 : 1;
    if (err) o.err = command + ": '" + path + "': " + std::strerror(err) + "\n";
    return o;
}

Outcome Harness::run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    return run_process(argv, root_, limit, &leftovers_);
}

Outcome Harness::cat(const std::string& path) {
    if (fuse()) return run({"cat", "--", path});
    auto r = fake_->LocalRead(path);
    Outcome o = from_errno("cat", path, r.error);
    o.out = r.value;
    return o;
}

std::unique_ptr<Running> Harness::cat_async(const std::string& path) {
    if (fuse()) return std::make_unique<RunningProcess>(spawn({"cat", "--", path}, root_), &leftovers_);
    // path is captured by value, as the caller's string may be gone when the thread runs. The
    // harness must outlive the returned object.
    return std::make_unique<RunningThread>([this, path] { return cat(path); });
}

std::unique_ptr<Running> Harness::start_process(const std::vector<std::string>& argv) {
    return std::make_unique<RunningProcess>(spawn(argv, root_), &leftovers_);
}

Outcome Harness::write(const std::string& path, const std::string& data, bool append) {
    if (fuse()) {
        // Data and path are passed as $1 and $2, with "sh" as $0, so the shell does not interpret
        // their contents. printf %s adds no newline. As a command argument, data ends at its first
        // zero byte.
        return run({"sh", "-c", append ? "printf %s \"$1\" >> \"$2\"" : "printf %s \"$1\" > \"$2\"", "sh", data, path});
    }
    return from_errno("sh", path, fake_->LocalWrite(path, data, append));
}

Outcome Harness::open_close(const std::string& path, bool truncate) {
    // Shell redirections cannot combine read-only with O_TRUNC, so Python makes this open call.
    if (fuse() && truncate)
        return run({"python3", "-c", "import os, sys\nos.close(os.open(sys.argv[1], os.O_RDONLY | os.O_TRUNC))", path});
    // Opens the file on descriptor 3 and closes it again without reading from it.
    if (fuse()) return run({"sh", "-c", "exec 3< \"$1\"; exec 3<&-", "sh", path});
    return from_errno("sh", path, fake_->LocalOpenClose(path, truncate));
}

Outcome Harness::rm(const std::string& path) {
    if (fuse()) return run({"rm", "--", path});
    return from_errno("rm: cannot remove", path, fake_->LocalDelete(path));
}

Outcome Harness::rmdir(const std::string& path) {
    if (fuse()) return run({"rmdir", "--", path});
    return from_errno("rmdir: failed to remove", path, fake_->LocalRemoveFolder(path));
}

Outcome Harness::mkdir(const std::string& path) {
    if (fuse()) return run({"mkdir", "--", path});
    return from_errno("mkdir: cannot create directory", path, fake_->LocalMakeFolder(path));
}

Outcome Harness::mv(const std::string& from, const std::string& to) {
    // With -T, an existing folder at the destination is treated as the target itself, not as a
    // place to move into, which matches a plain rename.
    if (fuse()) return run({"mv", "-T", "--", from, to});
    return from_errno("mv: cannot move", from, fake_->LocalRename(from, to));
}

Outcome Harness::ls(const std::string& path) {
    if (fuse()) return run({"ls", "-1", "--", path});
    auto r = fake_->LocalList(path);
    Outcome o = from_errno("ls: cannot access", path, r.error);
    for (const auto& n : r.value) o.out += n + "\n";
    return o;
}

// On the fake this gives names only, so a test for both kits can rely on no more than that.
Outcome Harness::ls_l(const std::string& path) {
    if (fuse()) return run({"ls", "-l", "--", path});
    return ls(path);
}

Outcome Harness::stat_size(const std::string& path) {
    if (fuse()) return run({"stat", "-c", "%s", "--", path});
    auto r = fake_->LocalStat(path);
    Outcome o = from_errno("stat: cannot statx", path, r.error);
    // Ends in a newline like the command's output: a size of 4 gives "4\n". On an error out stays
    // empty.
    if (r.ok()) o.out = std::to_string(r.value.size) + "\n";
    return o;
}

}  // namespace kittest

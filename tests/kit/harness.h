#pragma once
// One synchronisation root per test, on either kit: temporary folders, a kit
// object, the events it raised, and the actions of a process in the folder.
// On the FUSE kit those actions are real commands (cat, rm, mv, ls, ...) run as
// child processes with a time limit; on the fake they are its Local* calls,
// reported the way the commands report them.

#include "kit/cbsync.h"
#include "kit/fake/fake_kit.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kittest {

using namespace std::chrono_literals;

enum class KitKind { Fake, Fuse };
inline void PrintTo(KitKind k, std::ostream* os) { *os << (k == KitKind::Fake ? "Fake" : "Fuse"); }

// What a command printed and how it ended.
struct Outcome {
    int status = -1;  // exit status; -1 when it did not end in time
    std::string out;
    std::string err;
    bool ok() const { return status == 0; }
};

struct Event {
    std::string kind;  // "ListDirectory", "GetFileData", ...
    std::int64_t task = 0;
    std::string path;
    std::string new_path;
    std::int64_t offset = 0, length = 0, size = 0;
    std::uint32_t flags = 0;
    std::int32_t code = 0;  // what the handler answered
};

// The handlers of one kit object: each records its event and answers the code
// chosen for its kind (0 unless told otherwise).
class Recorder {
public:
    void install(kit::CBSync& kit);
    void answer(const std::string& kind, std::int32_t code);
    void answer(const std::string& kind, std::function<std::int32_t(const Event&)> fn);
    std::vector<Event> of(const std::string& kind) const;
    std::vector<Event> all() const;
    // Kinds other than ListDirectory, Log and Error: what a test usually counts.
    std::vector<Event> changes() const;
    bool wait_for(const std::string& kind, std::size_t count, std::chrono::milliseconds limit = 5s) const;
    void clear();

private:
    std::int32_t record(Event e);
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Event> events_;
    std::map<std::string, std::function<std::int32_t(const Event&)>> answers_;
};

// A command started in the background.
class Running {
public:
    virtual ~Running() = default;
    virtual Outcome wait(std::chrono::milliseconds limit = 10s) = 0;
    // Ctrl-C (SIGINT).
    virtual void interrupt() = 0;
};

class Harness {
public:
    explicit Harness(KitKind kind);
    ~Harness();

    KitKind kind() const { return kind_; }
    bool fuse() const { return kind_ == KitKind::Fuse; }
    kit::CBSync& kit() { return *kit_; }
    kit::fake::FakeKit* fake() { return fake_; }
    const std::string& root() const { return root_; }
    const std::string& data_home() const { return data_home_; }
    std::string backing(const std::string& rel) const;  // the local file, read without the mount

    // Path, label, handlers, Install and Activate. Answers the first failure.
    kit::Status start();
    // A new kit object of the same kind over the same root (the previous one is destroyed).
    void recreate();

    // ---- a process in the folder (paths relative to the root, "Room/f")
    Outcome cat(const std::string& path);
    std::unique_ptr<Running> cat_async(const std::string& path);
    // Any command, in the root (FUSE only: the fake has no processes).
    std::unique_ptr<Running> start_process(const std::vector<std::string>& argv);
    Outcome write(const std::string& path, const std::string& data, bool append = false);
    // `truncate`: opened read-only with O_TRUNC.
    Outcome open_close(const std::string& path, bool truncate = false);
    Outcome rm(const std::string& path);
    Outcome rmdir(const std::string& path);
    Outcome mkdir(const std::string& path);
    Outcome mv(const std::string& from, const std::string& to);
    Outcome ls(const std::string& path);  // one name a line
    Outcome ls_l(const std::string& path);
    Outcome stat_size(const std::string& path);

    Recorder events;

    // Whether the root is in the mount table.
    bool mounted() const;

private:
    Outcome run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 10s);
    static Outcome from_errno(const std::string& command, const std::string& path, int err);
    void unmount_all();

    KitKind kind_;
    std::string tmp_, root_, data_home_, old_data_home_;
    bool had_data_home_ = false;
    std::unique_ptr<kit::CBSync> kit_;
    kit::fake::FakeKit* fake_ = nullptr;
    std::vector<pid_t> leftovers_;
    friend class RunningProcess;
};

// Runs argv with cwd `dir`, at most `limit`; never waits longer (a child stuck in
// the file system is left for the caller to reap once the mount is gone).
Outcome run_process(const std::vector<std::string>& argv, const std::string& dir, std::chrono::milliseconds limit,
                    std::vector<pid_t>* leftovers);

bool fuse_available(std::string* why);

// Kit paths for the methods: "Room/f" -> "\Room\f".
std::string kp(const std::string& rel);

}  // namespace kittest

#pragma once
// Mount-table queries, unmounting and child processes, for the FUSE kit.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kit::fusekit {

struct MountEntry {
    std::string mount_point;
    std::string fs_type;
};

// The mount whose mount point is exactly `path`, from /proc/self/mountinfo.
std::optional<MountEntry> find_mount(const std::string& path);

// Unmounts `path`: plainly first, lazily when busy (or at once when `lazy`).
// Answers true when it was detached lazily: open files keep the old mount alive.
bool unmount_root(const std::string& path, bool lazy);

// Whether thread `tid` has a signal pending that it does not block, or has ended
// (from /proc/<tid>/status).
bool interrupted_or_gone(pid_t tid);

// Whether thread `other` is `tid` or another thread of its process (and still running).
bool same_process(pid_t tid, pid_t other);

// Whether the process of thread `tid` holds a descriptor of inode `ino` (one of
// `inos`) beneath the folder `prefix` (from /proc/<tid>/fdinfo and /proc/<tid>/fd).
bool holds_descriptor(pid_t tid, const std::vector<ino_t>& inos, const std::string& prefix);

// Runs a program with a time limit; answers its exit status, or -1.
int run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace kit::fusekit

#pragma once
// Access to the backing store: the root folder as it is under the mount,
// reached through a descriptor opened before mounting. Nothing here follows a
// symbolic link or leaves the root.

#include <sys/types.h>

#include <string>

namespace kit::fusekit {

// Opens `rel` (a "/"-separated path below the root; "" is the root itself)
// relative to `root_fd`. Answers the descriptor or -errno.
int open_beneath(int root_fd, const std::string& rel, int flags, mode_t mode = 0);

// "/proc/self/fd/<fd>/<name>" (or the descriptor's own path when `name` is
// empty): names an entry of an open folder for the calls that take paths only.
std::string fd_path(int fd, const std::string& name);

// Closes on scope exit.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    ~Fd();
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Joins a parent's relative path and a name.
inline std::string join_rel(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
}

}  // namespace kit::fusekit

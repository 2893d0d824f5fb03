/*
 * Opens paths below a root descriptor and owns the descriptors that come back. open_beneath asks
 * openat2 first, where the kernel itself enforces the limits, and turns to a walk through the
 * folders once ENOSYS has shown that the call is missing. One flag for the whole process remembers
 * that. Both routes answer a failure as a negative errno, so callers need not look at errno
 * itself.
 */
#include "kit/fuse/backing.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kit::fusekit {
namespace {

// Relaxed order is enough: the flag guards no other data, and a thread that misses the update
// merely meets ENOSYS itself.
std::atomic<bool> g_no_openat2{false};

// Walks component by component when openat2 is not available.
int open_by_walk(int root_fd, const std::string& rel, int flags, mode_t mode) {
    int cur = root_fd;
    bool owned = false;
    size_t start = 0;
    while (true) {
        size_t slash = rel.find('/', start);
        std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // A leading, trailing or doubled slash gives an empty part: "a//b" fails at its second
        // part.
        if (part.empty() || part == "." || part == "..") {
            if (owned) close(cur);
            return -EINVAL;
        }
        int next;
        if (slash == std::string::npos) {
            next = openat(cur, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        } else {
            next = openat(cur, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // Saved first, because close may overwrite errno.
        int err = errno;
        if (owned) close(cur);
        if (next < 0) return -err;
        if (slash == std::string::npos) return next;
        cur = next;
        owned = true;
        start = slash + 1;
    }
}

}  // namespace

int open_beneath(int root_fd, const std::string& rel, int flags, mode_t mode) {
    if (!g_no_openat2.load(std::memory_order_relaxed)) {
        struct open_how how{};
        how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long fd = syscall(SYS_openat2, root_fd, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != ENOSYS) return -errno;
        g_no_openat2.store(true, std::memory_order_relaxed);
    }
    if (rel.empty()) {
        int fd = openat(root_fd, ".", flags | O_CLOEXEC, mode);
        return fd >= 0 ? fd : -errno;
    }
    return open_by_walk(root_fd, rel, flags, mode);
}

std::string fd_path(int fd, const std::string& name) {
    std::string p = "/proc/self/fd/" + std::to_string(fd);
    if (!name.empty()) p += "/" + name;
    return p;
}

Fd& Fd::operator=(Fd&& o) noexcept {
    // The source gives up its descriptor before this one closes its own, so each has one owner.
    if (this != &o) reset(o.release());
    return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

}  // namespace kit::fusekit

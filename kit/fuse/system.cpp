/*
 * Answers questions about mounts, threads and descriptors by parsing proc text, and detaches
 * mounts. Nothing is cached: a query reads proc afresh, so its answer is a snapshot that may be
 * out of date by the time the caller acts on it. Unmounting takes one of two routes: as root it
 * calls the kernel directly, otherwise it runs fusermount3 through run_command, whose time limit
 * keeps a stuck helper from blocking the caller for good.
 */
#include "kit/fuse/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace kit::fusekit {
namespace {

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // The length test keeps all three digits inside the string. For \040 the sum is 0*64 + 4*8
        // + 0 = 32, a space.
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
            out.push_back(static_cast<char>(v));
            i += 3;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace

// The path is compared with the unescaped mount point, so pass it with real spaces. No result also
// covers a mountinfo that cannot be opened, because the first getline then fails.
std::optional<MountEntry> find_mount(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    std::optional<MountEntry> found;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string id, parent, dev, root, mp;
        ls >> id >> parent >> dev >> root >> mp;
        std::string field;
        // A varying number of optional fields precedes the lone "-"; the file system type is the
        // first field after it.
        while (ls >> field && field != "-") {
        }
        std::string type;
        ls >> type;
        if (unescape(mp) == path) found = MountEntry{path, type};  // the last one is on top
    }
    return found;
}

bool interrupted_or_gone(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(tid));
    std::FILE* f = std::fopen(path, "re");
    // Only a missing thread counts as gone. Another failure, such as running out of descriptors,
    // answers false.
    if (!f) return errno == ENOENT || errno == ESRCH;
    unsigned long long pending = 0, blocked = 0;
    bool ended = false;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long v = 0;
        char state = 0;
        if (std::sscanf(line, "State: %c", &state) == 1) ended = state == 'Z' || state == 'X';
        else if (std::sscanf(line, "SigPnd: %llx", &v) == 1 || std::sscanf(line, "ShdPnd: %llx", &v) == 1) pending |= v;
        else if (std::sscanf(line, "SigBlk: %llx", &v) == 1) blocked = v;
    }
    std::fclose(f);
    // The thread's own and the process-wide pending sets were merged above. With pending 0x6 and
    // blocked 0x2, 0x4 remains and the answer is true.
    return ended || (pending & ~blocked) != 0;
}

bool same_process(pid_t tid, pid_t other) {
    if (tid == other) return true;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d", static_cast<int>(tid), static_cast<int>(other));
    return access(path, F_OK) == 0;
}

bool holds_descriptor(pid_t tid, const std::vector<ino_t>& inos, const std::string& prefix) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fdinfo", static_cast<int>(tid));
    DIR* dir = opendir(path);
    if (!dir) return false;
    bool found = false;
    while (!found) {
        dirent* d = readdir(dir);
        if (!d) break;
        if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
        char info[96];
        std::snprintf(info, sizeof info, "/proc/%d/fdinfo/%s", static_cast<int>(tid), d->d_name);
        int fd = open(info, O_RDONLY | O_CLOEXEC);
        // A descriptor can be closed between readdir and open, so a failure here skips it and the
        // scan goes on.
        if (fd < 0) continue;
        char buf[512];
        ssize_t len = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (len <= 0) continue;
        buf[len] = '\0';
        // The leading newline ties the match to the start of a line, and the 5 added below steps
        // over these five characters.
        const char* at = std::strstr(buf, "\nino:");
        if (!at) continue;
        const auto ino = static_cast<ino_t>(std::strtoull(at + 5, nullptr, 10));
        if (std::find(inos.begin(), inos.end(), ino) == inos.end()) continue;
        // The number alone may be another file system's: the link names where it is.
        char link[96];
        std::snprintf(link, sizeof link, "/proc/%d/fd/%s", static_cast<int>(tid), d->d_name);
        char target[4096];
        ssize_t n = readlink(link, target, sizeof target);
        // readlink adds no terminator, so the length is checked before the prefix is compared. A
        // target equal to the prefix does not count.
        found = n > 0 && static_cast<size_t>(n) > prefix.size() && std::string_view(target, prefix.size()) == prefix;
    }
    closedir(dir);
    return found;
}

// The list must hold at least the program name. The pointers below borrow the caller's strings,
// which outlive the spawn call.
int run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // A child ended by a signal has no exit status and is reported as -1, like a failed start
        // or a timeout.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // This wait blocks until the killed child is reaped; without it a zombie would remain.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool unmount_root(const std::string& path, bool lazy) {
    if (geteuid() == 0) {
        if (!lazy && umount2(path.c_str(), UMOUNT_NOFOLLOW) == 0) return false;
        // errno is read only when the plain attempt above has just failed. Errors other than EBUSY
        // also answer false, so false means that no lazy detach was tried, not that the mount is
        // gone.
        if (lazy || errno == EBUSY) {
            umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
            return true;
        }
        return false;
    }
    using namespace std::chrono_literals;
    // Any non-zero result, a timeout included, leads to the lazy attempt, so the two calls
    // together can take about ten seconds.
    if (!lazy && run_command({"fusermount3", "-u", "-q", "--", path}, 5s) == 0) return false;
    run_command({"fusermount3", "-u", "-q", "-z", "--", path}, 5s);
    return true;
}

}  // namespace kit::fusekit

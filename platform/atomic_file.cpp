/*
 * Replaces files by renaming a finished temporary file over them, and prepares folders that belong
 * to the current user alone. The content and mode are complete and flushed before the rename makes
 * them visible, and the folder is flushed last so that the new name survives a crash too. Failures
 * come back as the system's error text.
 */
#include "platform/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// write may accept only part of the text, so the loop drops what was taken and goes on with the
// rest. A signal before any byte was written just repeats the call.
shell::Status<> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return shell::Err(errno_text(errno));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return shell::ok();
}

}  // namespace

shell::Status<> ensure_private_folder(const std::filesystem::path& folder, mode_t mode) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    // An existing entry is accepted here and examined below. A parent that could not be created
    // shows up as this call's error.
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return shell::Err(errno_text(errno));
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a folder is refused as not being a
    // folder.
    if (::lstat(folder.c_str(), &st) != 0) return shell::Err(errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return shell::Err(std::string("not a folder"));
    if (st.st_uid != ::geteuid()) return shell::Err(std::string("folder belongs to another user"));
    // Any difference counts, including one the umask made in mkdir: with mode 0700, both 0755 and
    // 0500 end as 0700.
    if ((st.st_mode & 07777) != mode && ::chmod(folder.c_str(), mode) != 0) return shell::Err(errno_text(errno));
    return shell::ok();
}

shell::Status<> write_file_atomically(const std::filesystem::path& file, std::string_view content, mode_t mode) {
    const auto folder = file.parent_path();
    std::string temp = (folder / (file.filename().string() + ".tmp-XXXXXX")).string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return shell::Err(errno_text(errno));
    // The error text is built before the call, so close and unlink cannot overwrite the errno it
    // comes from.
    auto fail = [&](std::string error) -> shell::Status<> {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return shell::Err(std::move(error));
    };
    if (::fchmod(fd, mode) != 0) return fail(errno_text(errno));
    if (auto written = write_all(fd, content); !written.ok()) return fail(written.error());
    if (::fsync(fd) != 0) return fail(errno_text(errno));
    const int closed = ::close(fd);
    // Marks the descriptor as gone even when close failed, so that fail does not close a number
    // that may already be reused.
    fd = -1;
    if (closed != 0) return fail(errno_text(errno));
    if (::rename(temp.c_str(), file.c_str()) != 0) return fail(errno_text(errno));
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The rename has already happened, so an error from here on means the new content is in place
    // but may not survive a crash.
    if (dir < 0) return shell::Err(errno_text(errno));
    const int synced = ::fsync(dir);
    const int err = errno;
    ::close(dir);
    if (synced != 0) return shell::Err(errno_text(err));
    return shell::ok();
}

}  // namespace platform

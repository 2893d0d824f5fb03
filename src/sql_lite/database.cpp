#include "src/sql_lite/database.h"

#include "platform/known_folders.h"
#include "src/support/text.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

namespace vbd::sql_lite {

// The URL is always valid UTF-8, for the JSON answer.
using support::text::utf8_lossy;

std::filesystem::path database_file_path() {
    return platform::known_folders::local_app_data() / "Tavex" / "Vaultbays Drive" / "Database" /
           "vaultbaysdrive.db";
}

std::string database_url() { return "sqlite:" + utf8_lossy(database_file_path().native()); }

namespace {

// Makes the file (when `create`) or finds it, and leaves it readable and writable by us alone.
// A link in its place is refused rather than followed. Answers an error text, or empty.
std::string make_private(const std::filesystem::path& file, bool create) {
    const int fd = ::open(file.c_str(), (create ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno == ENOENT && !create ? std::string() : std::strerror(errno);
    struct stat info {};
    std::string failure;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        failure = "not a regular file";
    else if ((info.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
        failure = std::strerror(errno);
    ::close(fd);
    return failure;
}

}  // namespace

bool get_database_url(std::string& answer_or_error) {
    const auto file = database_file_path();
    const auto folder = file.parent_path();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // Ours alone, whatever the folders above it allow.
    if (!error) std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::replace, error);
    if (error) {
        answer_or_error = fmt::format("Failed to create database directory: {}", error.message());
        return false;
    }
    // The database engine gives its -wal and -shm files the database file's mode, so the file is
    // made private before it is first opened; ones an older run left are made private too.
    for (const auto& [suffix, create] : {std::pair{"", true}, std::pair{"-wal", false}, std::pair{"-shm", false}}) {
        auto named = file;
        named += suffix;
        if (auto failure = make_private(named, create); !failure.empty()) {
            answer_or_error = fmt::format("Failed to make the database file private: {}", failure);
            return false;
        }
    }
    answer_or_error = "sqlite:" + utf8_lossy(file.native());
    return true;
}

}  // namespace vbd::sql_lite

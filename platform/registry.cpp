/*
 * Reads a key's text file once into an ordered list of name and value pairs, then answers lookups
 * from that list. Opening maps the hive, maker and product to a path, loads the whole file and
 * splits it into lines. Later edits of the file are not seen until the key is opened again.
 * Failures carry the system's text for the error number.
 */
#include "platform/registry.h"

#include "platform/known_folders.h"
#include "platform/system_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::registry {
namespace {

using platform::system_error_text;

// The newline is left out because lines are already split at it; "\r" is included, so files with
// CRLF line ends read the same.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// Folds only A to Z, independent of the locale; bytes of non-ASCII letters must match exactly.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

shell::Result<std::string> read_whole_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return shell::Err(system_error_text(errno));
    struct stat info {};
    // Opening a folder read-only succeeds on Linux, so it is refused here with EISDIR. The zeroed
    // info makes a failed fstat report its own errno instead.
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        const int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
        ::close(fd);
        return shell::Err(system_error_text(error));
    }
    std::string text;
    char chunk[4096];
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return shell::Err(system_error_text(error));
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

// The suffix is appended to the name rather than set as an extension, so a product "App 1.2" gives
// "App 1.2.conf" and keeps its ".2".
std::filesystem::path key_file(Hive hive, std::string_view maker, std::string_view product) {
    const std::filesystem::path root =
        hive == Hive::LocalMachine ? known_folders::system_config() : known_folders::app_data();
    return root / std::string(maker) / (std::string(product) + ".conf");
}

shell::Result<Key> Key::open_file(const std::filesystem::path& file) {
    auto text = read_whole_file(file);
    if (!text.ok()) return shell::Err(text.error());
    std::vector<std::pair<std::string, std::string>> values;
    std::string_view rest = text.value();
    while (!rest.empty()) {
        // The last line needs no newline: find then answers npos, substr takes all that is left,
        // and rest becomes empty, which ends the loop.
        const std::size_t end = rest.find('\n');
        const std::string_view line = trim_blanks(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        // " Path = a=b " yields "Path" and "a=b". Repeated names are all kept in file order, which
        // get_string relies on.
        values.emplace_back(std::string(trim_blanks(line.substr(0, equals))),
                            std::string(trim_blanks(line.substr(equals + 1))));
    }
    return Key(std::move(values));
}

shell::Result<Key> Key::open(Hive hive, std::string_view maker, std::string_view product) {
    return open_file(key_file(hive, maker, product));
}

// Searches from the back, so with "A=1" followed by "a=2" a lookup of "A" answers "2". A name
// present with nothing after "=" answers an empty string, not an error.
shell::Result<std::string> Key::get_string(std::string_view name) const {
    for (auto it = values_.rbegin(); it != values_.rend(); ++it)
        if (same_name(it->first, name)) return it->second;
    return shell::Err(system_error_text(ENOENT));
}

}  // namespace platform::registry

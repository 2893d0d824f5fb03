/*
 * Stores each registered root as a JSON file whose name is a hash of the root path. Both install
 * and remove start with find, which tries the hashed name and then falls back to scanning the
 * folder through list. A new text goes to a temporary file that is renamed over the old one, so a
 * reader sees either the previous or the new registration. Nothing is kept in memory between
 * calls; the folder is the only record.
 */
#include "kit/registration.h"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

namespace kit::registration {
namespace {

// Treats a variable that is set but empty like one that is not set.
std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string();
}

Status make_dirs(const std::string& path) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips the leading slash: /a/b yields /a, then /a/b once no slash
        // is left and substr takes the whole path. Folders that exist already are accepted and
        // keep their mode.
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail(codes::OperationError, std::string("Failed to create the registration folder: ") +
                                                   std::strerror(errno));
        }
    }
    return shell::ok();
}

std::string new_clsid() {
    std::random_device rd;
    std::uint8_t b[16];
    for (auto& x : b) x = static_cast<std::uint8_t>(rd());
    // The masks keep the random low bits and fix the high ones: 0xAB becomes 0x4B here, and 0xFF
    // becomes 0xBF on the next line.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 1
    char out[40];
    std::snprintf(out, sizeof out, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

std::string now_iso8601() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // UTC, as the Z in the format below promises; local time would make the text wrong.
    gmtime_r(&t, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
}

// A stable file name for a root path (FNV-1a).
std::string file_name_for(const std::string& path) {
    // File names on disk depend on both constants. After a change to either, existing
    // registrations would be found only by the slower scan in find.
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : path) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    char out[32];
    std::snprintf(out, sizeof out, "%016llx.json", static_cast<unsigned long long>(h));
    return out;
}

std::optional<Entry> read_entry(const std::string& dir, const std::string& name) {
    std::ifstream in(dir + "/" + name);
    if (!in) return std::nullopt;
    // With exceptions turned off, malformed JSON comes back as a discarded value and the file is
    // treated as no entry.
    auto j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto str = [&](const char* key) {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // The values follow the field order of Entry. Missing or non-string keys become empty strings,
    // and only an empty path rejects the file.
    Entry e{str("path"), str("label"), str("icon"), str("NamespaceCLSID"), str("installedAt"), name};
    if (e.path.empty()) return std::nullopt;
    return e;
}

Status write_atomically(const std::string& dir, const std::string& name, const std::string& text) {
    // The temporary file sits in the same folder because rename cannot cross file systems. Its
    // leading dot hides it from list, and the process id keeps two processes from sharing one.
    std::string tmp = dir + "/." + name + ".tmp" + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(codes::OperationError, std::string("Failed to write the registration: ") + std::strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
        // write may accept just part of the text, so the loop continues from what is done and
        // retries after a signal.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, because close and unlink may overwrite errno before the message is
            // built.
            int err = errno;
            close(fd);
            unlink(tmp.c_str());
            return fail(codes::OperationError, std::string("Failed to write the registration: ") + std::strerror(err));
        }
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (fsync(fd) != 0 || close(fd) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        return fail(codes::OperationError, std::string("Failed to write the registration: ") + std::strerror(err));
    }
    if (rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        return fail(codes::OperationError, std::string("Failed to write the registration: ") + std::strerror(err));
    }
    // Syncing the folder makes the rename itself durable. It is best effort: the new file is
    // already in place, so a failure is not reported.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return shell::ok();
}

}  // namespace

std::string data_directory() {
    std::string base = env_or_empty("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, since the result would depend on the working directory.
    if (base.empty() || base.front() != '/') base = env_or_empty("HOME") + "/.local/share";
    return base + "/vaultbays-drive";
}

std::string list_directory() { return data_directory() + "/sync-roots"; }
std::string state_directory() { return data_directory() + "/kit"; }

Result<std::vector<Entry>> list() {
    std::vector<Entry> out;
    const std::string dir = list_directory();
    DIR* d = opendir(dir.c_str());
    if (!d) {
        // The folder is first created by install, so its absence means an empty list and not an
        // error.
        if (errno == ENOENT) return out;
        return fail(codes::OperationError, std::string("Failed to read the registrations: ") + std::strerror(errno));
    }
    while (dirent* ent = readdir(d)) {
        std::string name = ent->d_name;
        // Skips temporary files by their dot; the minimum of six asks for at least one character
        // before .json.
        if (name.empty() || name[0] == '.' || name.size() < 6 || name.substr(name.size() - 5) != ".json") continue;
        if (auto e = read_entry(dir, name)) out.push_back(std::move(*e));
    }
    closedir(d);
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    return out;
}

Result<std::optional<Entry>> find(const std::string& path) {
    const std::string dir = list_directory();
    // The stored path is compared too, because a hash collision or a renamed file could put
    // another root under this name.
    if (auto e = read_entry(dir, file_name_for(path)); e && e->path == path) return std::optional<Entry>(*e);
    auto all = list();
    if (!all) return shell::Err(all.error());
    for (auto& e : *all) {
        if (e.path == path) return std::optional<Entry>(e);
    }
    return std::optional<Entry>();
}

Result<Entry> install(const std::string& path, const std::string& label, const std::string& icon) {
    if (path.empty() || path.front() != '/') {
        return fail(codes::OperationError, "The synchronisation root path must be an absolute path");
    }
    auto existing = find(path);
    if (!existing) return shell::Err(existing.error());
    Entry e;
    if (*existing) {
        // Keeps the identifier, the first install time and the file name, so the rewrite replaces
        // the very file that was found, even one not named by the hash.
        e = **existing;
    } else {
        e.namespace_clsid = new_clsid();
        e.installed_at = now_iso8601();
        e.file = file_name_for(path);
    }
    e.path = path;
    e.label = label;
    e.icon = icon;
    // An older entry may have been read without these keys; the gaps are filled here and then
    // stored.
    if (e.namespace_clsid.empty()) e.namespace_clsid = new_clsid();
    if (e.installed_at.empty()) e.installed_at = now_iso8601();

    const std::string dir = list_directory();
    if (auto made = make_dirs(dir); !made) return shell::Err(made.error());
    // The ordered variant writes the keys in the order they are assigned below.
    nlohmann::ordered_json j;
    j["path"] = e.path;
    j["label"] = e.label;
    j["icon"] = e.icon;
    j["NamespaceCLSID"] = e.namespace_clsid;
    j["installedAt"] = e.installed_at;
    // Names come from outside: never let invalid UTF-8 abort the write.
    std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (auto w = write_atomically(dir, e.file, text); !w) return shell::Err(w.error());
    return e;
}

Status remove(const std::string& path) {
    auto existing = find(path);
    if (!existing) return shell::Err(existing.error());
    if (!*existing) return shell::ok();
    std::string file = list_directory() + "/" + (*existing)->file;
    // ENOENT means that the file vanished after find saw it, which is the result wanted.
    if (unlink(file.c_str()) != 0 && errno != ENOENT) {
        return fail(codes::OperationError, std::string("Failed to remove the registration: ") + std::strerror(errno));
    }
    return shell::ok();
}

}  // namespace kit::registration

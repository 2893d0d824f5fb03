/*
 * Locates what the product uses on the machine: its registry key in two hives, its State folder,
 * the default sync root and the candidate roots in other profiles. It also reports what a sync
 * folder holds and writes that as JSON. Failures come back as an error or an empty list, except
 * that a missing user profile ends the program. Directory streams are held by an owning pointer,
 * so every return path closes them.
 */
#include "src/config/mod.h"

#include "platform/known_folders.h"
#include "platform/system_error.h"
#include "src/config/url.h"
#include "src/sentry_utils.h"
#include "src/support/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vbd::config {
namespace {

using platform::system_error_text;

// unique_ptr skips its deleter for a null pointer, so a failed opendir never reaches closedir.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Each character is read only after the one before it matched, so the test stops at the
// terminator. Names such as ".cache" or "..." do not match.
bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

shell::Result<platform::registry::Key> open_product_registry_key() {
    auto key = platform::registry::Key::open(platform::registry::Hive::LocalMachine, kRegistryMaker, kDisplayName);
    if (!key.ok()) return shell::Err(fmt::format("Failed to open HKLM registry key: {}", key.error()));
    return key;
}

shell::Result<platform::registry::Key> open_product_user_registry_key() {
    return platform::registry::Key::open(platform::registry::Hive::CurrentUser, kRegistryMaker, kDisplayName);
}

shell::Result<std::string> read_registry_string(const platform::registry::Key& key, std::string_view name) {
    auto value = key.get_string(name);
    if (!value.ok()) return shell::Err(fmt::format("Failed to read '{}' from registry: {}", name, value.error()));
    return value;
}

std::filesystem::path state_dir_path() {
    return platform::known_folders::app_data() / kMakerFolder / kDisplayName / "State";
}

std::filesystem::path state_folder() { return state_dir_path(); }

std::filesystem::path default_sync_root_path() {
    auto profile = platform::known_folders::user_profile();
    // The dereference below relies on this call not returning.
    if (!profile) sentry_utils::fatal("USERPROFILE environment variable not set");
    return *profile / kDisplayName;
}

std::vector<std::string> legacy_sync_root_paths() {
    return legacy_sync_root_paths_in(platform::known_folders::users_root());
}

// Gives candidates only: a folder "u1" yields "<users>/u1/Vaultbays Drive" whether or not that
// product folder exists.
std::vector<std::string> legacy_sync_root_paths_in(const std::filesystem::path& users) {
    std::vector<std::string> candidates;
    Dir dir(::opendir(users.c_str()));
    if (!dir) return candidates;
    // A null entry ends the loop at the end of the listing and on a read error alike; the
    // candidates found so far are returned.
    while (const dirent* entry = ::readdir(dir.get())) {
        if (is_dot_or_dot_dot(entry->d_name)) continue;
        const std::filesystem::path folder = users / entry->d_name;
        struct stat info {};
        // Links are followed; an entry that cannot be read is skipped.
        if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        candidates.push_back(support::text::utf8_lossy((folder / kDisplayName).string()));
    }
    return candidates;
}

std::string write_sync_folder_status_json(const SyncFolderStatus& status) {
    // The ordered type keeps the keys in insertion order; the plain json type would sort them.
    nlohmann::ordered_json json;
    json["isEmpty"] = status.is_empty;
    json["path"] = status.path;
    json["names"] = status.names;
    // dump throws on text that is not valid UTF-8, so the path and names must already be
    // converted, as sync_folder_status_of does.
    return json.dump();
}

shell::Result<SyncFolderStatus> cmd_get_sync_folder_status() { return sync_folder_status_of(default_sync_root_path()); }

shell::Result<SyncFolderStatus> sync_folder_status_of(const std::filesystem::path& folder) {
    SyncFolderStatus status{true, support::text::utf8_lossy(folder.string())};
    // Only the listing is read, never an entry's attributes: the folder may be
    // a FUSE mount served by this process.
    Dir dir(::opendir(folder.c_str()));
    if (!dir) {
        // Only a missing folder counts as empty. One that exists but cannot be opened, for example
        // for lack of permission, is an error.
        if (errno == ENOENT) return status;
        return shell::Err(fmt::format("Failed to read sync folder: {}", system_error_text(errno)));
    }
    while (true) {
        // readdir returns null both at the end and on failure, and only a failure sets errno. It
        // is cleared on every turn because the work on the previous entry may have changed it.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            // A read error is an entry that cannot be read: it still counts, and
            // without its name nothing in the folder may be taken for ours.
            if (errno != 0) {
                status.is_empty = false;
                status.names.clear();
            }
            return status;
        }
        // Every listing may carry these two, so counting them would make an empty folder look
        // filled.
        if (is_dot_or_dot_dot(entry->d_name)) continue;
        status.is_empty = false;
        // Copied at once, since the next readdir may overwrite the entry.
        status.names.push_back(support::text::utf8_lossy(entry->d_name));
    }
}

}  // namespace vbd::config

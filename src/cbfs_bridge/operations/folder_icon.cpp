/*
 * Gives folders below the sync root an icon through two stores: a desktop.ini in the folder and,
 * where the gio tool is found, the desktop's own metadata. After a listing, a pass tries the named
 * folders until each has appeared on disk or the deadline is reached; set_public_folder_icon then
 * leaves a folder that has a desktop.ini as it is. The code also lifts and restores the owner's
 * write permission around a folder delete, reads folder times and opens the root through the
 * opener. Sync paths become local ones through to_local_path.
 */
#include "src/cbfs_bridge/operations/folder_icon.h"

#include "kit/codes.h"
#include "kit/registration.h"
#include "shell/app_handle.h"
#include "shell/ipc.h"
#include "shell/log.h"
#include "shell/opener.h"
#include "src/cbfs_bridge/events/emitter.h"
#include "src/config/mod.h"
#include "src/lib.h"
#include "src/support/path.h"
#include "src/support/text.h"

#include <fmt/format.h>

#include <QString>
#include <QUrl>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vbd::cbfs_bridge::operations::folder_icon {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "vaultbays_drive_lib::cbfs_bridge::operations::folder_icon";
constexpr const char* kIconFile = "PublicSharedFolder.ico";
constexpr const char* kIconSubdir = "icons/public-link-folder";
constexpr const char* kDesktopIni = "desktop.ini";
constexpr const char* kSection = ".ShellClassInfo";
constexpr const char* kCustomIconKey = "metadata::custom-icon";
constexpr std::chrono::seconds kHelperTimeout{3};

// ---- the desktop's own icon metadata (best effort) ---------------------------

std::optional<std::string> find_on_path(const char* program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest = path;
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        // Empty entries, which a shell would take as the current directory, are skipped, so a
        // program there is not picked up.
        if (!dir.empty()) {
            std::string candidate = fmt::format("{}/{}", dir, program);
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest = rest.substr(colon + 1);
    }
}

// Runs the program with exactly these arguments (no shell), output discarded;
// a helper that hangs is killed after a short while.
void run_quietly(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error instead of setting errno; no child exists then, so there is
    // nothing to wait for.
    if (spawned != 0) return;

    const auto deadline = std::chrono::steady_clock::now() + kHelperTimeout;
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // 0 means still running, and an interrupted call is simply repeated; any other error means
        // there is no child left to wait for.
        if (done == pid || (done < 0 && errno != EINTR)) return;
        // After the kill a blocking wait collects the child, so it does not stay behind as a
        // zombie.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Sets the icon, or clears it when none is given. Without gio nothing happens, and the result of
// the tool is not looked at, as desktop.ini carries the icon as well.
void set_desktop_icon_metadata(const fs::path& folder, const std::optional<fs::path>& icon) {
    auto gio = find_on_path("gio");
    if (!gio) return;
    if (icon) {
        const std::string uri =
            QUrl::fromLocalFile(QString::fromStdString(icon->string())).toString(QUrl::FullyEncoded).toStdString();
        run_quietly(*gio, {"set", folder.string(), kCustomIconKey, uri});
    } else {
        run_quietly(*gio, {"set", "-t", "unset", folder.string(), kCustomIconKey});
    }
}

// ---- desktop.ini ----------------------------------------------------------------

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Blanks around the brackets are ignored and those inside are kept: [A] with a leading blank gives
// A, and [] gives an empty name.
std::optional<std::string> section_name(const std::string& line) {
    const std::string t = trim(line);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return t.substr(1, t.size() - 2);
    return std::nullopt;
}

// Goes by the text before the first equals sign, in upper or lower case. A commented line such as
// ;IconFile=x has another key and stays.
bool is_icon_key(const std::string& line) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = trim(std::string_view(line).substr(0, eq));
    return iequals(key, "IconResource") || iequals(key, "IconFile") || iequals(key, "IconIndex");
}

// The file's lines with the icon entries of the class-info section replaced
// by `icon_line` (or removed without one); other sections and keys are kept.
std::vector<std::string> rewrite_icon_entry(std::vector<std::string> lines, const std::optional<std::string>& icon_line) {
    // The new line goes directly below the first class-info header, and old icon entries are
    // dropped from every section of that name. With [.ShellClassInfo], IconIndex=3 and InfoTip=a
    // as input, the result is the header, icon_line and InfoTip=a.
    std::vector<std::string> out;
    bool in_section = false, found_section = false, written = false;
    for (auto& line : lines) {
        if (auto name = section_name(line)) {
            if (in_section && icon_line && !written) {
                out.push_back(*icon_line);
                written = true;
            }
            in_section = iequals(*name, kSection);
            found_section |= in_section;
            out.push_back(std::move(line));
            if (in_section && icon_line && !written) {
                out.push_back(*icon_line);
                written = true;
            }
            continue;
        }
        if (in_section && is_icon_key(line)) continue;
        out.push_back(std::move(line));
    }
    // Without the section, both lines go in at the top: the entry first and then the header before
    // it, which leaves the header above the entry.
    if (icon_line && !found_section) {
        out.insert(out.begin(), *icon_line);
        out.insert(out.begin(), fmt::format("[{}]", kSection));
    }
    return out;
}

// Whether nothing but empty lines and the (now empty) class-info header remain.
bool only_empty_class_info(const std::vector<std::string>& lines) {
    // A file without any lines counts too, which lets the caller skip writing when there was
    // nothing to remove.
    for (const auto& line : lines) {
        if (trim(line).empty()) continue;
        if (auto name = section_name(line); name && iequals(*name, kSection)) continue;
        return false;
    }
    return true;
}

shell::Status<> read_lines(const fs::path& file, std::vector<std::string>& lines) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return shell::Err(fmt::format("cannot read {}: {}", file.string(), std::strerror(errno)));
    std::string line;
    while (std::getline(in, line)) {
        // write_lines ends lines with CR LF, so a CR kept here would be doubled on each rewrite.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return shell::ok();
}

// Written beside the target and renamed over it, so a reader never sees half a file.
shell::Status<> write_lines(const fs::path& file, const std::vector<std::string>& lines) {
    // The same directory means the same file system, which the rename needs to replace the target
    // in one step. For process 42 the name is .desktop.ini.42.tmp.
    const fs::path temp = file.parent_path() / fmt::format(".{}.{}.tmp", file.filename().string(), ::getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return shell::Err(fmt::format("cannot write {}: {}", file.string(), std::strerror(errno)));
        for (const auto& line : lines) out << line << "\r\n";
        // Write errors may surface only when the buffer is emptied, so the flush comes before the
        // check; the end of the block then closes the file before it is renamed.
        out.flush();
        if (!out) {
            const std::string text = fmt::format("cannot write {}: {}", file.string(), std::strerror(errno));
            std::error_code ignored;
            fs::remove(temp, ignored);
            return shell::Err(text);
        }
    }
    std::error_code error;
    fs::rename(temp, file, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return shell::Err(fmt::format("cannot write {}: {}", file.string(), error.message()));
    }
    return shell::ok();
}

// ---- attributes ----------------------------------------------------------------

bool is_read_only(fs::perms p) { return (p & fs::perms::owner_write) == fs::perms::none; }

// Our kit exposes no "contents not on disk yet" state of a folder through the
// mount, so every folder is listed.
bool is_recall_on_open(const fs::path&) { return false; }

// Goes down the tree and records each folder whose owner lacked write permission, parent before
// children. Files are left alone, since deleting an entry needs write permission on its folder,
// not on the file. Only a failure to examine or list the given path is returned; those of
// subfolders are passed over so that the rest is still handled.
shell::Status<> clear_read_only_recursive(const fs::path& path, std::vector<ReadOnlyChange>& changes) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error) return shell::Err(error.message());
    if (status.type() != fs::file_type::directory) return shell::ok();  // links are never followed

    // A folder is recorded only after its permission was really changed, so
    // restore_read_only_flags touches no others.
    if (is_read_only(status.permissions())) {
        fs::permissions(path, fs::perms::owner_write, fs::perm_options::add | fs::perm_options::nofollow, error);
        if (error)
            VBD_ERROR(kTarget, "Failed to clear read-only flag before deleting a folder: {}", error.message());
        else
            changes.push_back({path, status.permissions()});
    }
    if (is_recall_on_open(path)) return shell::ok();

    fs::directory_iterator it(path, error);
    if (error) return shell::Err(error.message());
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        std::error_code entry_error;
        const auto type = it->symlink_status(entry_error).type();
        if (entry_error || type != fs::file_type::directory) continue;
        (void)clear_read_only_recursive(it->path(), changes);
    }
    return shell::ok();
}

// The result counts steps of 100 ns, and a smaller rest is dropped: 2 s and 1550 ns give 20000015
// before the epoch offset is added.
std::int64_t to_file_time(std::int64_t seconds, std::int64_t nanos) {
    return seconds * 10'000'000 + nanos / 100 + kit::FileTimeUnixEpoch;
}

std::string limit_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
    return fmt::format("{}ms", limit.count());
}

// Asks the opener facility to open a folder, as the page would.
shell::Status<> open_with_opener(shell::AppHandle& app, const std::string& path) {
    auto* opener = app.facility_as<shell::OpenerFacility>("opener");
    if (opener == nullptr) return shell::Err(std::string("The opener is not available"));
    std::optional<std::pair<bool, std::string>> answer;
    shell::InvokeRequest request;
    request.command = "opener.open_path";
    request.payload = nlohmann::json{{"path", path}};
    request.window_label = "login";
    request.app = &app;
    request.responder = std::make_shared<shell::Responder>(
        request.command, [&answer](bool ok, std::string json) { answer.emplace(ok, std::move(json)); });
    opener->handle("open_path", request);
    request.responder.reset();  // a facility that kept no answer still answers now
    if (!answer) return shell::Err(std::string("The opener did not answer"));
    if (answer->first) return shell::ok();
    // The parse is told not to throw. A JSON string is unwrapped from its quotes; other text,
    // valid JSON or not, is passed on as it came.
    auto text = nlohmann::json::parse(answer->second, nullptr, false);
    return shell::Err(text.is_string() ? text.get<std::string>() : answer->second);
}

// The first registration named like our root that carries a class identifier.
shell::Result<kit::registration::Entry, std::string> find_sync_root_entry() {
    auto roots = kit::registration::list();
    if (!roots.ok()) return shell::Err(std::string("Failed to open registry key"));
    for (const auto& entry : *roots) {
        const std::string folder_name = support::text::ascii_lower(fs::path(entry.path).filename().string());
        if (support::text::ascii_lower(entry.label).find("vaultbays drive") == std::string::npos &&
            folder_name.find("vaultbays drive") == std::string::npos)
            continue;
        if (entry.namespace_clsid.empty()) break;
        return entry;
    }
    return shell::Err(std::string("Vaultbays CLSID not found"));
}

}  // namespace

// ---- paths ----------------------------------------------------------------------

fs::path to_local_path(const fs::path& root, const std::string& sync_path) {
    fs::path local = root;
    for (std::string_view name : support::path::split_path(sync_path).names) local /= name;
    return local;
}

// The status call sets an error for a missing path as well as for one that cannot be reached, so
// both count as not there.
bool local_path_exists(const std::string& sync_path) {
    std::error_code error;
    (void)fs::status(to_local_path(config::default_sync_root_path(), sync_path), error);
    return !error;
}

bool has_desktop_ini(const fs::path& folder) {
    std::error_code error;
    return fs::exists(folder / kDesktopIni, error);
}

// ---- icons ----------------------------------------------------------------------

BridgeStatus set_public_folder_icon(const std::string& sync_path) {
    const fs::path folder = to_local_path(config::default_sync_root_path(), sync_path);
    // A desktop.ini of whatever content counts as done, so repeated calls cost one lookup and a
    // user's own file is not changed. The application handle is not needed for such a folder
    // either.
    if (has_desktop_ini(folder)) return shell::Unit{};

    shell::AppHandle* app = events::event_handle();
    if (app == nullptr)
        return shell::Err(BridgeError::operation(fmt::format("Failed to resolve public folder icon directory: {}",
                                                             bridge_error_text(events::no_handle_error()))));
    const fs::path resources = app->resource_dir();
    if (resources.empty())
        return shell::Err(BridgeError::operation(
            "Failed to resolve public folder icon directory: the resource directory is unknown"));
    if (auto applied = apply_folder_icon(folder, resources / kIconSubdir, true); !applied.ok())
        return shell::Err(BridgeError::operation(fmt::format("Failed to set public folder icon: {}", applied.error())));
    return shell::Unit{};
}

// Edits desktop.ini first and turns to the desktop metadata only once that has succeeded. With set
// false or an empty icon_folder it takes the icon away: other sections and keys stay, and the file
// itself is removed if nothing else is in it. Whether the icon file exists is not checked.
shell::Status<> apply_folder_icon(const fs::path& folder, const fs::path& icon_folder, bool set) {
    std::error_code error;
    if (!fs::is_directory(folder, error))
        return shell::Err(fmt::format("{} is not a folder", folder.string()));

    std::optional<fs::path> icon;
    if (set && !icon_folder.empty()) icon = icon_folder / kIconFile;

    const fs::path ini = folder / kDesktopIni;
    std::vector<std::string> lines;
    const bool had_ini = fs::exists(ini, error);
    if (had_ini)
        if (auto read = read_lines(ini, lines); !read.ok()) return read;

    lines = rewrite_icon_entry(std::move(lines),
                               icon ? std::optional(fmt::format("IconResource={},0", icon->string())) : std::nullopt);
    if (!icon && only_empty_class_info(lines)) {
        if (had_ini && !fs::remove(ini, error) && error) return shell::Err(error.message());
    } else if (auto written = write_lines(ini, lines); !written.ok()) {
        return written;
    }
    set_desktop_icon_metadata(folder, icon);
    notify_shell_item_changed(folder);
    return shell::ok();
}

// File managers watch the folder themselves; there is nobody to tell.
void notify_shell_item_changed(const fs::path&) {}

void remove_public_icon_for_path(const std::string& sync_path) {
    remove_public_folder_icon(to_local_path(config::default_sync_root_path(), sync_path));
}

// Deletes desktop.ini whole, unlike apply_folder_icon, which would keep other entries. If that
// fails it stops there, so the metadata keeps the icon along with the file. The folder is made
// writable for its owner even if there was no desktop.ini.
void remove_public_folder_icon(const fs::path& folder) {
    const fs::path ini = folder / kDesktopIni;
    // symlink_status looks at the link itself, so a link with no target is found and removed too.
    std::error_code error;
    (void)fs::symlink_status(ini, error);
    if (!error) {
        clear_read_only_flag(ini);
        fs::remove(ini, error);
        if (error) {
            VBD_ERROR(kTarget, "Failed to remove public folder icon: {}", error.message());
            return;
        }
        set_desktop_icon_metadata(folder, std::nullopt);
    }
    clear_read_only_flag(folder);
    notify_shell_item_changed(folder);
}

// Follows links, unlike the recursive variant. A path that is missing or already writable is left
// without a message.
void clear_read_only_flag(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error || !is_read_only(status.permissions())) return;
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, error);
    if (error) VBD_ERROR(kTarget, "Failed to clear read-only flag: {}", error.message());
}

// The result is what restore_read_only_flags takes if the delete fails. An error of the walk is
// not reported; the list holds what was changed up to then.
std::vector<ReadOnlyChange> clear_read_only_before_delete(const std::string& sync_path) {
    std::vector<ReadOnlyChange> changes;
    (void)clear_read_only_recursive(to_local_path(config::default_sync_root_path(), sync_path), changes);
    return changes;
}

// Takes away the owner's write permission alone, the one bit that was added, so other changes to
// the permissions since then survive. Folders that no longer exist are skipped.
void restore_read_only_flags(const std::vector<ReadOnlyChange>& changes) {
    for (const auto& change : changes) {
        std::error_code error;
        (void)fs::symlink_status(change.path, error);
        if (error) continue;
        fs::permissions(change.path, fs::perms::owner_write, fs::perm_options::remove | fs::perm_options::nofollow,
                        error);
        if (error) VBD_ERROR(kTarget, "Failed to restore read-only flag after a failed folder delete: {}", error.message());
    }
}

// ---- times ----------------------------------------------------------------------

std::optional<ItemTimes> local_folder_times(const std::string& sync_path) {
    return local_item_times(to_local_path(config::default_sync_root_path(), sync_path));
}

std::optional<ItemTimes> local_item_times(const fs::path& path) {
    // statx comes first because plain stat offers no creation time. Links are followed, so the
    // times are those of the target.
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
        ItemTimes times;
        times.last_access = to_file_time(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
        times.last_write = to_file_time(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
        // Without a birth time the last change of the content stands in for it.
        times.creation = (sx.stx_mask & STATX_BTIME) ? to_file_time(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)
                                                     : times.last_write;
        return times;
    }
    // Only a system without statx leads to the fallback; any other error, such as a missing path,
    // is final.
    if (errno != ENOSYS) return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    ItemTimes times;
    times.last_access = to_file_time(st.st_atim.tv_sec, st.st_atim.tv_nsec);
    times.last_write = to_file_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    times.creation = times.last_write;
    return times;
}

// ---- the icon pass ----------------------------------------------------------------

void public_folder_icon_pass(std::int64_t task_id, IconJob job, std::stop_token stop) {
    public_folder_icon_pass(task_id, std::move(job), kIconPassDeadline, std::move(stop));
}

// Tries each folder at once and then again after every kIconPassRetry, so even a deadline of 0
// gives one attempt. With names a and b below /docs it starts with /docs/a and /docs/b; if only a
// exists, it is dropped in the first round and b is tried again. Holds the calling thread until it
// ends.
void public_folder_icon_pass(std::int64_t task_id, IconJob job, std::chrono::milliseconds deadline,
                             std::stop_token stop) {
    std::vector<std::string> pending;
    for (const auto& name : job.public_names) pending.push_back(fmt::format("{}/{}", job.listing_path, name));
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (true) {
        std::erase_if(pending, [](const std::string& path) { return !try_set_public_icon(path); });
        if (pending.empty() || std::chrono::steady_clock::now() >= until) break;
        if (sleep_unless_stopped(stop, kIconPassRetry)) return;  // the program is ending
    }
    if (!pending.empty())
        VBD_ERROR(kTarget, "{} placeholders of listing task {} did not appear within {}, public folder icon not set",
                  pending.size(), task_id, limit_text(deadline));
}

// Answers whether to try again, not whether it worked: true for a folder that is not there yet,
// false once it exists. A failure to set the icon is logged and not repeated.
bool try_set_public_icon(const std::string& sync_path) {
    if (!local_path_exists(sync_path)) return true;
    if (auto set = set_public_folder_icon(sync_path); !set.ok()) VBD_ERROR(kTarget, "{}", bridge_error_text(set.error()));
    return false;
}

// ---- opening the folder ---------------------------------------------------------------

shell::Result<std::string, std::string> find_sync_root_clsid() {
    auto entry = find_sync_root_entry();
    if (!entry.ok()) return shell::Err(entry.error());
    return entry->namespace_clsid;
}

// Opens the registered root unless open_user_path is true. If no registration is found, it falls
// through to the path the sync manager knows, which is also what true asks for.
shell::Status<> cmd_open_in_file_explorer(shell::AppHandle& app, std::optional<bool> open_user_path) {
    if (!open_user_path.value_or(false)) {
        // There is no namespace entry to open here: the registered root folder stands in for it.
        if (auto entry = find_sync_root_entry(); entry.ok()) return open_with_opener(app, entry->path);
    }

    auto data = app.try_state<AppData>();
    if (!data || !data->sync_manager)
        return shell::Err(shell::missing_state_text("appData", "cmd_open_in_file_explorer"));
    std::string root;
    {
        // The lock is held only to copy the path out; the opener runs after the guard is gone, so
        // it does not hold up other users of the manager.
        auto guard = data->sync_manager->lock();
        if (!guard.ok()) return shell::Err(guard.error());
        auto cbfs = (*guard)->get_cbfs_instance();
        if (!cbfs.ok()) return shell::Err(std::string("Failed to get sync root path"));
        auto path = (*cbfs)->SyncRootPath();
        if (!path.ok()) return shell::Err(std::string("Failed to get sync root path"));
        root = *path;
    }
    return open_with_opener(app, root);
}

}  // namespace vbd::cbfs_bridge::operations::folder_icon

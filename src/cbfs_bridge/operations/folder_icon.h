#pragma once
// Public-folder icons, read-only flags around folder deletion, local folder
// times, and opening the synchronisation folder in the file manager.

#include "src/bridge_error.h"
#include "src/cbfs_bridge/registries.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace shell {
class AppHandle;
}

namespace vbd::cbfs_bridge::operations::folder_icon {

inline constexpr std::chrono::seconds kIconPassDeadline{20};
inline constexpr std::chrono::milliseconds kIconPassRetry{100};

struct ReadOnlyChange {
    std::filesystem::path path;
    std::filesystem::perms before;
};

struct ItemTimes {  // Windows file times
    std::int64_t creation = 0;
    std::int64_t last_access = 0;
    std::int64_t last_write = 0;
};

std::filesystem::path to_local_path(const std::filesystem::path& root, const std::string& sync_path);
bool local_path_exists(const std::string& sync_path);
bool has_desktop_ini(const std::filesystem::path& folder);
BridgeStatus set_public_folder_icon(const std::string& sync_path);
// Empty icon folder: clears the icon.
shell::Status<> apply_folder_icon(const std::filesystem::path& folder, const std::filesystem::path& icon_folder,
                                  bool set);
void notify_shell_item_changed(const std::filesystem::path& path);
void remove_public_icon_for_path(const std::string& sync_path);
void remove_public_folder_icon(const std::filesystem::path& folder);
void clear_read_only_flag(const std::filesystem::path& path);
std::vector<ReadOnlyChange> clear_read_only_before_delete(const std::string& sync_path);
void restore_read_only_flags(const std::vector<ReadOnlyChange>& changes);
std::optional<ItemTimes> local_folder_times(const std::string& sync_path);
std::optional<ItemTimes> local_item_times(const std::filesystem::path& path);
// Ends early when `stop` is requested.
void public_folder_icon_pass(std::int64_t task_id, IconJob job, std::stop_token stop = {});
// The same with another deadline than kIconPassDeadline.
void public_folder_icon_pass(std::int64_t task_id, IconJob job, std::chrono::milliseconds deadline,
                             std::stop_token stop = {});
bool try_set_public_icon(const std::string& sync_path);
// The NamespaceCLSID of the registered root, or "Vaultbays CLSID not found".
shell::Result<std::string, std::string> find_sync_root_clsid();

shell::Status<> cmd_open_in_file_explorer(shell::AppHandle& app, std::optional<bool> open_user_path);

}  // namespace vbd::cbfs_bridge::operations::folder_icon

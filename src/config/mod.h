#pragma once
// The product's registry key, file locations and the sync-folder status command.

#include "platform/registry.h"
#include "shell/result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vbd::config {

inline constexpr const char* kDisplayName = "Vaultbays Drive";
// The maker's word in the registry key; the folders use "Tavex".
inline constexpr const char* kRegistryMaker = "tavex";
inline constexpr const char* kMakerFolder = "Tavex";

// Software\tavex\Vaultbays Drive under HKLM, for reading.
shell::Result<platform::registry::Key> open_product_registry_key();
// The same key under HKCU; the error is the system's text alone.
shell::Result<platform::registry::Key> open_product_user_registry_key();
shell::Result<std::string> read_registry_string(const platform::registry::Key& key, std::string_view name);

// %APPDATA%\Tavex\Vaultbays Drive\State (APPDATA is $XDG_CONFIG_HOME, else ~/.config).
std::filesystem::path state_dir_path();
// The same folder, under the name existing callers use.
std::filesystem::path state_folder();

// $HOME/Vaultbays Drive. Without HOME the program stops (fatal error).
std::filesystem::path default_sync_root_path();

// "<users folder>/<entry>/Vaultbays Drive" for every folder of /home, in
// listing order; empty when /home cannot be listed.
std::vector<std::string> legacy_sync_root_paths();
// The same for another folder of profiles.
std::vector<std::string> legacy_sync_root_paths_in(const std::filesystem::path& users);

struct SyncFolderStatus {
    bool is_empty = true;
    std::string path;
    // The names directly in the folder, so that the page can tell its own
    // content (an unfinished first listing) from anything else.
    std::vector<std::string> names;
};

// {"isEmpty":…,"path":…,"names":[…]}
std::string write_sync_folder_status_json(const SyncFolderStatus& status);

// Whether the default sync root holds anything; a missing folder counts as empty.
shell::Result<SyncFolderStatus> cmd_get_sync_folder_status();
// The same for a given folder.
shell::Result<SyncFolderStatus> sync_folder_status_of(const std::filesystem::path& folder);

}  // namespace vbd::config

#pragma once
// Linux stand-ins for the Windows known folders and their environment variables.
//   %USERPROFILE%      -> $HOME
//   %APPDATA%          -> $XDG_CONFIG_HOME, else <profile>/.config
//   %LOCALAPPDATA%     -> $XDG_DATA_HOME,   else <profile>/.local/share
//   %SYSTEMDRIVE%\Users -> /home
//   the machine's configuration (HKLM) -> first of $XDG_CONFIG_DIRS, else /etc/xdg
// XDG variables that are empty or relative are ignored, as the XDG base
// directory rules require.

#include <filesystem>
#include <optional>

namespace platform::known_folders {

// $HOME, or none when unset or empty.
std::optional<std::filesystem::path> user_profile();
// $XDG_DATA_HOME when set and absolute, else none.
std::optional<std::filesystem::path> local_app_data_env();
// $XDG_CONFIG_HOME when set and absolute, else none.
std::optional<std::filesystem::path> app_data_env();

// The local application-data folder; falls back to <profile>/.local/share with
// an unset profile counting as empty. Never fails.
std::filesystem::path local_app_data();
// The roaming application-data folder; same fallback rule with <profile>/.config.
std::filesystem::path app_data();
// The folder that holds the users' profile folders.
std::filesystem::path users_root();
// The first absolute folder of $XDG_CONFIG_DIRS, else /etc/xdg.
std::filesystem::path system_config();

}  // namespace platform::known_folders

#include "platform/known_folders.h"

#include <cstdlib>
#include <string_view>

namespace platform::known_folders {
namespace {

std::optional<std::filesystem::path> env_path(const char* name, bool must_be_absolute) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    if (must_be_absolute && !path.is_absolute()) return std::nullopt;
    return path;
}

// An unset profile counts as empty; on Windows the fallback then names a folder
// at the root of the system drive, which is "/" here.
std::filesystem::path profile_or_empty() {
    return user_profile().value_or(std::filesystem::path{"/"});
}

}  // namespace

std::optional<std::filesystem::path> user_profile() { return env_path("HOME", false); }
std::optional<std::filesystem::path> local_app_data_env() { return env_path("XDG_DATA_HOME", true); }
std::optional<std::filesystem::path> app_data_env() { return env_path("XDG_CONFIG_HOME", true); }

std::filesystem::path local_app_data() {
    if (auto env = local_app_data_env()) return *env;
    return profile_or_empty() / ".local" / "share";
}

std::filesystem::path app_data() {
    if (auto env = app_data_env()) return *env;
    return profile_or_empty() / ".config";
}

// VAULTBAYS_DRIVE_USERS_ROOT lets tests point the profile scan of `--uninstall`
// at a folder of their own instead of the machine's real profiles.
std::filesystem::path users_root() {
    const char* value = std::getenv("VAULTBAYS_DRIVE_USERS_ROOT");
    if (value != nullptr && *value != '\0') return value;
    return "/home";
}

std::filesystem::path system_config() {
    const char* value = std::getenv("XDG_CONFIG_DIRS");
    std::string_view list = value != nullptr ? value : "";
    while (!list.empty()) {
        const std::size_t colon = list.find(':');
        const std::filesystem::path entry(list.substr(0, colon));
        if (entry.is_absolute()) return entry;
        list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
    }
    return "/etc/xdg";
}

}  // namespace platform::known_folders

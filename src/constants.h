#pragma once
// Fixed values shared across the native core.

namespace vbd::constants {

inline constexpr const char* kMainWindowLabel = "login";
inline constexpr const char* kDeepLinkScheme = "vaultbays-drive";
inline constexpr const char* kLibTarget = "vaultbays_drive_lib";

}  // namespace vbd::constants

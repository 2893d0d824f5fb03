#pragma once
// Writes a file so that a reader or a crash sees the old content or the new
// one, never a mix: temporary file in the same folder, fsync, rename, fsync of
// the folder.

#include "shell/result.h"

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace platform {

shell::Status<> write_file_atomically(const std::filesystem::path& file, std::string_view content, mode_t mode);

// Creates `folder` with `mode` when missing and makes sure it is a folder owned
// by this user, tightening its mode when it is looser.
shell::Status<> ensure_private_folder(const std::filesystem::path& folder, mode_t mode = 0700);

}  // namespace platform

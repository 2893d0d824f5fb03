/*
 * Wraps single kit calls that create, delete and rename placeholder files or read a task's local
 * data, and turns their failures into BridgeError values. The placeholder functions log the
 * attempt and its result, while the read returns its result without logging. No state is kept
 * here, and the kit object belongs to the caller.
 */
#include "src/cbfs_bridge/operations/file_ops/file_ops.h"

#include "shell/log.h"
#include "src/cbfs_bridge/operations/setup.h"
#include "src/cbfs_bridge/validation.h"
#include "src/logging_plugin.h"

#include <fmt/format.h>

#include <filesystem>

namespace vbd::cbfs_bridge::operations::file_ops {
namespace {

constexpr const char* kTarget = "vaultbays_drive_lib::cbfs_bridge::operations::file_ops::file_ops";

// For log lines only; the kit is given the full path.
std::string redacted(const std::string& path) { return logging_plugin::redact_path(std::filesystem::path(path)); }

}  // namespace

BridgeStatus create_placeholder_file(kit::CBSync& cbfs, const std::string& path, std::uint32_t attributes,
                                     std::int64_t size, std::int64_t creation_time, std::int64_t last_modified_time) {
    VBD_DEBUG(kTarget, "create_file: path={}", redacted(path));
    // The last modified time also fills the argument after it, since the caller supplies no
    // separate value for that one.
    auto done = cbfs.CreateFile(path, attributes, size, creation_time, last_modified_time, last_modified_time);
    if (!done.ok()) {
        auto text = kit_error(done.error()).message;
        VBD_ERROR(kTarget, "Failed to create file {}: {}", redacted(path), text);
        // The kit's text is passed on under a fixed prefix; the path is added to the log line
        // only, in redacted form.
        return shell::Err(BridgeError::operation(fmt::format("Failed to create file: {}", text)));
    }
    VBD_DEBUG(kTarget, "Successfully created file {}", redacted(path));
    return shell::Unit{};
}

BridgeStatus delete_placeholder_file(kit::CBSync& cbfs, const std::string& path) {
    VBD_DEBUG(kTarget, "delete_file: path={}", redacted(path));
    auto done = cbfs.DeleteFile(path);
    // No failure is treated as success here, so a caller that accepts a file being gone already
    // must decide that from the error.
    if (!done.ok()) {
        auto text = kit_error(done.error()).message;
        VBD_ERROR(kTarget, "Failed to delete file {}: {}", redacted(path), text);
        return shell::Err(BridgeError::operation(fmt::format("Failed to delete file: {}", text)));
    }
    VBD_DEBUG(kTarget, "Successfully deleted file {}", redacted(path));
    return shell::Unit{};
}

BridgeStatus rename_or_move_file(kit::CBSync& cbfs, const std::string& old_path, const std::string& new_path) {
    VBD_DEBUG(kTarget, "rename_file: path={}, new path={}", redacted(old_path), redacted(new_path));
    // Checked before the kit is called, so a refused name leaves the file where it is. The
    // validation error is returned as it stands, without the rename prefix.
    if (auto checked = validate_target_name(new_path); !checked.ok()) return shell::Err(checked.error());
    // One call serves both cases: a rename keeps the parent folder in new_path, a move changes it.
    auto done = cbfs.RenameFile(old_path, new_path, 0);
    if (!done.ok()) {
        auto text = kit_error(done.error()).message;
        VBD_ERROR(kTarget, "Failed to rename file {}: {}", redacted(old_path), text);
        return shell::Err(BridgeError::operation(fmt::format("Failed to rename file: {}", text)));
    }
    VBD_DEBUG(kTarget, "Successfully renamed/ moved file, new path {}", redacted(new_path));
    return shell::Unit{};
}

BridgeResult<std::vector<std::uint8_t>> read_task_file_data(kit::CBSync& cbfs, std::int64_t task_id,
                                                            std::int64_t position, std::int32_t buffer_size) {
    // Must come before the cast below, where a negative size would turn into a huge one. Both ends
    // are allowed: 0 gives an empty buffer and 16777216 is the largest request.
    if (buffer_size < 0 || buffer_size > kMaxReadBuffer)
        return shell::Err(BridgeError::validation(
            fmt::format("buffer size must be between 0 and {} bytes: {}", kMaxReadBuffer, buffer_size)));
    if (position < 0) return shell::Err(BridgeError::validation(fmt::format("position must not be negative: {}", position)));
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(buffer_size), 0);
    // The kit fails a short read itself, so the buffer is never padded.
    auto done = cbfs.ReadItemData(task_id, position, buffer, 0, buffer_size);
    // The partly filled buffer is dropped with the failure, so the caller gets whole data or none.
    if (!done.ok()) return shell::Err(kit_error(done.error()));
    return buffer;
}

}  // namespace vbd::cbfs_bridge::operations::file_ops

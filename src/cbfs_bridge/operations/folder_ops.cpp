/*
 * Creates, deletes, renames and re-flags placeholder folders through the kit. A kit failure is
 * logged with a redacted path or none, and returned as a bridge error naming the step. Creation
 * and public-state changes receive a runner that supplies the kit, and do their icon work after
 * that runner has returned; deletion and renaming are handed the kit itself, so there the caller
 * deals with the locking. Local files are touched through folder_icon, which supplies times,
 * read-only flags and icons.
 */
#include "src/cbfs_bridge/operations/folder_ops.h"

#include "shell/log.h"
#include "src/cbfs_bridge/operations/folder_icon.h"
#include "src/cbfs_bridge/operations/setup.h"
#include "src/cbfs_bridge/validation.h"
#include "src/logging_plugin.h"

#include <fmt/format.h>

#include <filesystem>

namespace vbd::cbfs_bridge::operations::folder_ops {
namespace {

constexpr const char* kTarget = "vaultbays_drive_lib::cbfs_bridge::operations::folder_ops";

std::string redacted(const std::string& path) { return logging_plugin::redact_path(std::filesystem::path(path)); }

// Moving a folder onto itself or below itself would cut the subtree off the tree.
bool is_same_or_below(std::string_view folder, std::string_view target) {
    // The first test catches equality. The second needs a separator right after the prefix, so
    // moving "\A" to "\A\B" is caught, while "\AB" passes because its next character is "B". A
    // folder that already ends in a backslash, such as the root "\", counts everything longer that
    // starts with it as below it.
    if (target == folder) return true;
    return target.size() > folder.size() && target.substr(0, folder.size()) == folder &&
           (target[folder.size()] == '\\' || folder.ends_with('\\'));
}

}  // namespace

// The kit step and the icon step are judged differently: the result is that of the kit step alone,
// and a failed icon is logged without turning the creation into an error.
BridgeStatus create_placeholder_folder(const WithKit& with_kit, const std::string& path, std::uint32_t attributes,
                                       std::int64_t creation_time, std::int64_t last_modified_time, bool is_public) {
    auto created = with_kit([&](kit::CBSync& cbfs) -> BridgeStatus {
        VBD_DEBUG(kTarget, "create_folder: path={}", redacted(path));
        // The public bit is added to whatever the caller passed: attributes 1 become 3, and
        // attributes that already hold 2 stay unchanged.
        std::uint32_t number = is_public ? (attributes | kPublicAttribute) : attributes;
        // The caller gives two times and the kit takes three, so the modification time is passed
        // twice.
        auto done = cbfs.CreateFolder(path, number, creation_time, last_modified_time, last_modified_time);
        if (!done.ok()) {
            auto text = kit_error(done.error()).message;
            VBD_ERROR(kTarget, "Failed to create folder {}: {}", redacted(path), text);
            return shell::Err(BridgeError::operation(fmt::format("Failed to create folder: {}", text)));
        }
        VBD_DEBUG(kTarget, "Successfully created folder {}", redacted(path));
        return shell::Unit{};
    });
    // Runs after with_kit has returned, and only for a folder that was really created.
    if (created.ok() && is_public) {
        auto icon = folder_icon::set_public_folder_icon(path);
        if (!icon.ok()) VBD_ERROR(kTarget, "{}", bridge_error_text(icon.error()));
    }
    return created;
}

// Read-only flags are cleared first and their earlier state is kept in a list. If the kit then
// refuses the deletion, that list puts the flags back, so a failed call leaves the folder as
// protected as before. After a success there is nothing left to restore.
BridgeStatus delete_placeholder_folder(kit::CBSync& cbfs, const std::string& path) {
    VBD_DEBUG(kTarget, "delete_folder: path={}", redacted(path));
    auto cleared = folder_icon::clear_read_only_before_delete(path);
    auto done = cbfs.DeleteFolder(path, kit::DeleteFolderRecursive);
    if (!done.ok()) {
        auto text = kit_error(done.error()).message;
        VBD_ERROR(kTarget, "Failed to delete folder {}: {}", redacted(path), text);
        folder_icon::restore_read_only_flags(cleared);
        return shell::Err(BridgeError::operation(fmt::format("Failed to delete folder: {}", text)));
    }
    VBD_DEBUG(kTarget, "Successfully deleted folder {}", redacted(path));
    return shell::Unit{};
}

BridgeStatus rename_or_move_folder(kit::CBSync& cbfs, const std::string& old_path, const std::string& new_path) {
    VBD_DEBUG(kTarget, "rename_folder: path={}, new path={}", redacted(old_path), redacted(new_path));
    // Both checks come before the kit call, so a refused name or target leaves the folder where it
    // was. Renaming a folder to its present path is refused too, as a validation error.
    if (auto checked = validate_target_name(new_path); !checked.ok()) return shell::Err(checked.error());
    if (is_same_or_below(old_path, new_path))
        return shell::Err(BridgeError::validation("a folder cannot be moved into itself or one of its subfolders"));
    auto done = cbfs.RenameFolder(old_path, new_path);
    if (!done.ok()) {
        auto text = kit_error(done.error()).message;
        VBD_ERROR(kTarget, "Failed to rename folder {}: {}", redacted(old_path), text);
        return shell::Err(BridgeError::operation(fmt::format("Failed to rename folder: {}", text)));
    }
    VBD_DEBUG(kTarget, "Successfully renamed/ moved folder, new path {}", redacted(new_path));
    return shell::Unit{};
}

BridgeStatus update_folder_public_state(const WithKit& with_kit, const std::string& path, bool is_public) {
    // Set inside the body and read after it. It stays false when the body never ran or found no
    // local folder, and then no icon work follows.
    bool on_disk = false;
    auto updated = with_kit([&](kit::CBSync& cbfs) -> BridgeStatus {
        // A folder without a local copy counts as success, since there is no placeholder to
        // update.
        if (!folder_icon::local_path_exists(path)) {
            VBD_DEBUG(kTarget, "update_folder_public_state: folder not on disk yet, skipping");
            return shell::Unit{};
        }
        on_disk = true;
        folder_icon::ItemTimes times;
        if (auto local = folder_icon::local_folder_times(path)) {
            times = *local;
        } else {
            // UpdateFolder takes all three times along with the attribute. When the local ones
            // cannot be read, the present moment stands in for them rather than the zero defaults
            // of ItemTimes.
            auto now = file_time_now();
            times = {now, now, now};
        }
        auto done = cbfs.UpdateFolder(path, is_public ? kPublicAttribute : 0, times.creation, times.last_access,
                                      times.last_write);
        if (!done.ok()) {
            auto text = kit_error(done.error()).message;
            VBD_ERROR(kTarget, "Failed to update public state of folder: {}", text);
            return shell::Err(BridgeError::operation(fmt::format("Failed to update folder: {}", text)));
        }
        return shell::Unit{};
    });
    // Passes on either the success of a skipped folder or the error that kept the body from
    // running.
    if (!on_disk) return updated;
    // A folder that is no longer public loses its icon even when the kit refused the new state.
    if (!is_public) folder_icon::remove_public_icon_for_path(path);
    if (!updated.ok()) return updated;
    if (is_public) {
        // Unlike in creation, a failed icon is returned here as the error of the whole call,
        // although the kit has already taken the new state.
        auto icon = folder_icon::set_public_folder_icon(path);
        if (!icon.ok()) return shell::Err(icon.error());
    }
    VBD_DEBUG(kTarget, "Updated public state of folder to {}", is_public ? "true" : "false");
    return shell::Unit{};
}

}  // namespace vbd::cbfs_bridge::operations::folder_ops

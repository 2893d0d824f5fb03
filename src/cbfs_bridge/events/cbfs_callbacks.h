#pragma once
// The kit's file-system event handlers, and the name and path rules they share
// with the blocking marks and the delete debouncer.

#include "kit/cbsync.h"
#include "src/bridge_error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vbd::cbfs_bridge::events {

void on_list_directory(kit::ListDirectoryEvent& event);
void on_get_file_data(kit::GetFileDataEvent& event);
void on_create_file(kit::CreateFileEvent& event);
void on_update_file(kit::UpdateFileEvent& event);
void on_create_folder(kit::CreateFolderEvent& event);
void on_rename_file(kit::RenameFileEvent& event);
void on_rename_folder(kit::RenameFolderEvent& event);
void on_delete_file(kit::DeleteFileEvent& event);
void on_delete_folder(kit::DeleteFolderEvent& event);
void on_update_folder(kit::UpdateFolderEvent& event);
void on_cancel_task(kit::CancelTaskEvent& event);

// Registers an open task: codes::Pending, or OperationError while the session ends.
std::int32_t admit_task(std::int64_t task_id, const std::string& path);
void clear_blocking_mark_logged(std::int64_t task_id);
// "0x0044 (MTIME|CONTENT)"
std::string change_flags_to_names(std::uint32_t flags);
// A kit date-time (Windows file time) as Unix milliseconds.
std::int64_t file_time_to_unix_millis(std::int64_t file_time);

BridgeResult<std::string> final_name_of_path(std::string_view path);
bool is_temporary_file_name(std::string_view path);
bool is_excel_temp_name(std::string_view path);
// The containing folder as text, separators as given: "/Room/New" -> "/Room", "/Room" -> "/".
std::string parent_path_text(std::string_view path);
bool is_ancestor_path(std::string_view a, std::string_view b);
bool is_direct_child_path(std::string_view a, std::string_view b);
// True when the old and new path share their containing folder and their final names differ.
bool is_rename(std::string_view old_path, std::string_view new_path);

}  // namespace vbd::cbfs_bridge::events

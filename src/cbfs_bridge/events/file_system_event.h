#pragma once
// The record of one reported operation and its JSON form on the wire.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vbd::cbfs_bridge::events {

enum class ItemType { File, Folder };
std::string_view item_type_text(ItemType type);  // "file" / "folder"

struct FileMetaData {
    std::int64_t size = 0;
    std::int64_t last_modified = 0;  // Unix milliseconds
};

namespace kind {
struct GetDatarooms {};
struct CbfsError {
    std::int32_t error_code = 0;
    std::string description;
};
struct GetParentContent {};
struct GetFileContent {};
struct CreateFile {
    FileMetaData file_meta_data;
};
struct RenameItem {
    std::string new_name;
};
struct MoveItem {
    std::string new_path;
    ItemType item_type = ItemType::File;
};
struct CreateFolder {
    std::string name;
    std::string parent;
};
struct UpdateFile {
    FileMetaData file_meta_data;
};
struct DeleteItem {
    ItemType item_type = ItemType::File;
};
struct CancelTask {};
struct UploadProgress {
    std::string upload_id;
    std::int64_t bytes_uploaded = 0;
    std::int64_t total_bytes = 0;
};
}  // namespace kind

// In the wire order of the kinds.
using FileSystemEventKind =
    std::variant<kind::GetDatarooms, kind::CbfsError, kind::GetParentContent, kind::GetFileContent, kind::CreateFile,
                 kind::RenameItem, kind::MoveItem, kind::CreateFolder, kind::UpdateFile, kind::DeleteItem,
                 kind::CancelTask, kind::UploadProgress>;

struct FileSystemEvent {
    std::int64_t taskid = 0;
    std::string path;
    FileSystemEventKind kind;
    std::optional<std::string> sentry_trace;
    // When the record was built; never serialised. The debouncers order by it.
    std::chrono::steady_clock::time_point created_at = std::chrono::steady_clock::now();

    // The kind's `type` text: "get_datarooms", "create_file", ...
    std::string_view type() const;
    // Only folder creations can be blocking marks.
    bool is_blocking_kind() const { return std::holds_alternative<kind::CreateFolder>(kind); }
};

// {"taskid":"42","path":…,"type":…,<kind's fields>,"sentryTrace":…} with keys in this order.
nlohmann::ordered_json to_json(const FileSystemEvent& event);
std::string to_json_text(const FileSystemEvent& event);

FileSystemEvent new_create_file_event(std::int64_t task_id, std::string path, std::int64_t size,
                                      std::int64_t last_modified, std::optional<std::string> trace);
FileSystemEvent new_get_file_content_event(std::int64_t task_id, std::string path, std::optional<std::string> trace);
FileSystemEvent new_rename_item_event(std::int64_t task_id, std::string path, std::string new_name);
FileSystemEvent new_move_item_event(std::int64_t task_id, std::string path, std::string new_path, ItemType type);
FileSystemEvent new_create_folder_event(std::int64_t task_id, std::string path, std::string name, std::string parent);
FileSystemEvent new_simple_event(std::int64_t task_id, std::string path, FileSystemEventKind kind);

}  // namespace vbd::cbfs_bridge::events

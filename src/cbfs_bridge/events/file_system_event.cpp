/*
 * Builds event records and turns them into JSON text. A builder fills a record, most of them by
 * way of new_simple_event, and type() later derives the type text from which alternative the
 * variant holds. to_json writes the shared keys first and then the fields of that kind, and
 * to_json_text dumps the result as a string. No state is kept between calls, and nothing is sent
 * from here.
 */
#include "src/cbfs_bridge/events/file_system_event.h"

namespace vbd::cbfs_bridge::events {
namespace {

// Joins several lambdas into one callable, so that std::visit picks the one for the held kind.
// Since to_json passes no catch-all lambda, a new kind without its own lambda fails to compile.
template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// Shared by created and updated files, so both carry the same shape. The two numbers stay JSON
// integers, unlike the task id.
nlohmann::ordered_json meta_json(const FileMetaData& meta) {
    nlohmann::ordered_json json;
    json["size"] = meta.size;
    json["last_modified"] = meta.last_modified;
    return json;
}

}  // namespace

std::string_view item_type_text(ItemType type) { return type == ItemType::File ? "file" : "folder"; }

std::string_view FileSystemEvent::type() const {
    // The index is the only link to FileSystemEventKind, so both lists must keep the same order:
    // CreateFile is alternative 4 and entry 4 is "create_file". A kind added to the variant alone
    // would be mislabelled or read past the array.
    static constexpr std::string_view kTypes[] = {
        "get_datarooms", "cbfs_error",  "get_parent_content", "get_file_content", "create_file", "rename_item",
        "move_item",     "create_folder", "update_file",      "delete_item",      "cancel_task", "upload_progress"};
    return kTypes[kind.index()];
}

nlohmann::ordered_json to_json(const FileSystemEvent& event) {
    nlohmann::ordered_json json;
    // Written as decimal text: a reader that holds numbers as doubles would lose exact ids above
    // 2^53.
    json["taskid"] = std::to_string(event.taskid);
    json["path"] = event.path;
    json["type"] = std::string(event.type());
    // Kinds with an empty lambda add no keys of their own. ordered_json keeps insertion order, so
    // the order of these statements is the order on the wire.
    std::visit(overloaded{
                   [](const kind::GetDatarooms&) {},
                   [&](const kind::CbfsError& k) {
                       json["errorCode"] = k.error_code;
                       json["description"] = k.description;
                   },
                   [](const kind::GetParentContent&) {},
                   [](const kind::GetFileContent&) {},
                   [&](const kind::CreateFile& k) { json["fileMetaData"] = meta_json(k.file_meta_data); },
                   [&](const kind::RenameItem& k) { json["newName"] = k.new_name; },
                   [&](const kind::MoveItem& k) {
                       json["newPath"] = k.new_path;
                       json["itemType"] = std::string(item_type_text(k.item_type));
                   },
                   [&](const kind::CreateFolder& k) {
                       json["name"] = k.name;
                       json["parent"] = k.parent;
                   },
                   [&](const kind::UpdateFile& k) { json["fileMetaData"] = meta_json(k.file_meta_data); },
                   [&](const kind::DeleteItem& k) { json["itemType"] = std::string(item_type_text(k.item_type)); },
                   [](const kind::CancelTask&) {},
                   [&](const kind::UploadProgress& k) {
                       json["uploadId"] = k.upload_id;
                       json["bytesUploaded"] = k.bytes_uploaded;
                       json["totalBytes"] = k.total_bytes;
                   },
               },
               event.kind);
    // Without a trace the key is left out, not written as null.
    if (event.sentry_trace) json["sentryTrace"] = *event.sentry_trace;
    return json;
}

// The indent of -1 gives compact text on one line, and non-ASCII characters stay as UTF-8 instead
// of being escaped.
std::string to_json_text(const FileSystemEvent& event) {
    // Invalid UTF-8 in a path is replaced rather than failing the whole event.
    return to_json(event).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// created_at takes its default as the record is constructed, so it marks the call of the builder
// and not the moment of sending. The trace stays empty unless the caller sets it afterwards.
FileSystemEvent new_simple_event(std::int64_t task_id, std::string path, FileSystemEventKind kind) {
    FileSystemEvent event;
    event.taskid = task_id;
    event.path = std::move(path);
    event.kind = std::move(kind);
    return event;
}

FileSystemEvent new_create_file_event(std::int64_t task_id, std::string path, std::int64_t size,
                                      std::int64_t last_modified, std::optional<std::string> trace) {
    auto event = new_simple_event(task_id, std::move(path), kind::CreateFile{FileMetaData{size, last_modified}});
    event.sentry_trace = std::move(trace);
    return event;
}

FileSystemEvent new_get_file_content_event(std::int64_t task_id, std::string path, std::optional<std::string> trace) {
    auto event = new_simple_event(task_id, std::move(path), kind::GetFileContent{});
    event.sentry_trace = std::move(trace);
    return event;
}

FileSystemEvent new_rename_item_event(std::int64_t task_id, std::string path, std::string new_name) {
    return new_simple_event(task_id, std::move(path), kind::RenameItem{std::move(new_name)});
}

FileSystemEvent new_move_item_event(std::int64_t task_id, std::string path, std::string new_path, ItemType type) {
    return new_simple_event(task_id, std::move(path), kind::MoveItem{std::move(new_path), type});
}

FileSystemEvent new_create_folder_event(std::int64_t task_id, std::string path, std::string name, std::string parent) {
    return new_simple_event(task_id, std::move(path), kind::CreateFolder{std::move(name), std::move(parent)});
}

}  // namespace vbd::cbfs_bridge::events

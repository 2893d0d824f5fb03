/*
 * Fixes the exact JSON text that file system events are turned into. One table pairs events with
 * their expected text; the first test runs both serialisers over it, and the last test reuses its
 * events to check which of them count as blocking. Further checks cover text outside ASCII, bytes
 * that are not valid UTF-8, and copies of an event.
 */
#include "src/cbfs_bridge/events/file_system_event.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

namespace ev = vbd::cbfs_bridge::events;
namespace kind = vbd::cbfs_bridge::events::kind;

// `json` is compared as text, so its key order and spacing matter; `name` only labels a failure.
struct WireCase {
    const char* name;
    ev::FileSystemEvent event;
    const char* json;
};

std::vector<WireCase> wire_cases() {
    // The ids include both ends of the 64-bit range. They are written as strings, because
    // 9223372036854775807 is above 2^53 and a reader that keeps numbers as doubles would round it.
    // The traced and untraced pairs show that a missing trace drops the key instead of writing
    // null.
    return {
        {"get_datarooms", ev::new_simple_event(42, "/", kind::GetDatarooms{}),
         R"({"taskid":"42","path":"/","type":"get_datarooms"})"},
        {"cbfs_error", ev::new_simple_event(0, "", kind::CbfsError{0, "disk \"full\""}),
         R"({"taskid":"0","path":"","type":"cbfs_error","errorCode":0,"description":"disk \"full\""})"},
        {"get_parent_content_negative_id", ev::new_simple_event(-7, "/Room", kind::GetParentContent{}),
         R"({"taskid":"-7","path":"/Room","type":"get_parent_content"})"},
        {"get_file_content_traced", ev::new_get_file_content_event(5, "/Room/a.pdf", "0af7-b7ad-1"),
         R"({"taskid":"5","path":"/Room/a.pdf","type":"get_file_content","sentryTrace":"0af7-b7ad-1"})"},
        {"get_file_content_untraced", ev::new_get_file_content_event(5, "/Room/a.pdf", std::nullopt),
         R"({"taskid":"5","path":"/Room/a.pdf","type":"get_file_content"})"},
        {"create_file_traced",
         ev::new_create_file_event(std::numeric_limits<std::int64_t>::max(), "/Room/a.txt", 12, 1700000000123,
                                   "ab-cd-0"),
         R"({"taskid":"9223372036854775807","path":"/Room/a.txt","type":"create_file",)"
         R"("fileMetaData":{"size":12,"last_modified":1700000000123},"sentryTrace":"ab-cd-0"})"},
        {"create_file_untraced", ev::new_create_file_event(3, "/Room/a.txt", 0, -1, std::nullopt),
         R"({"taskid":"3","path":"/Room/a.txt","type":"create_file","fileMetaData":{"size":0,"last_modified":-1}})"},
        {"rename_item", ev::new_rename_item_event(8, "/Room/old.txt", "new.txt"),
         R"({"taskid":"8","path":"/Room/old.txt","type":"rename_item","newName":"new.txt"})"},
        {"move_item", ev::new_move_item_event(9, "/Room/A", "/Other/B/A", ev::ItemType::Folder),
         R"({"taskid":"9","path":"/Room/A","type":"move_item","newPath":"/Other/B/A","itemType":"folder"})"},
        {"create_folder", ev::new_create_folder_event(10, "/Room/New", "New", "/Room"),
         R"({"taskid":"10","path":"/Room/New","type":"create_folder","name":"New","parent":"/Room"})"},
        {"create_folder_in_root", ev::new_create_folder_event(11, "/New", "New", "/"),
         R"({"taskid":"11","path":"/New","type":"create_folder","name":"New","parent":"/"})"},
        {"update_file", ev::new_simple_event(12, "/Room/a.txt", kind::UpdateFile{{99, 1000}}),
         R"({"taskid":"12","path":"/Room/a.txt","type":"update_file","fileMetaData":{"size":99,"last_modified":1000}})"},
        {"delete_item", ev::new_simple_event(std::numeric_limits<std::int64_t>::min(), "/Room/x",
                                             kind::DeleteItem{ev::ItemType::File}),
         R"({"taskid":"-9223372036854775808","path":"/Room/x","type":"delete_item","itemType":"file"})"},
        {"cancel_task", ev::new_simple_event(13, "/Room/x", kind::CancelTask{}),
         R"({"taskid":"13","path":"/Room/x","type":"cancel_task"})"},
        {"upload_progress", ev::new_simple_event(0, "", kind::UploadProgress{"u-1", 5, 10}),
         R"({"taskid":"0","path":"","type":"upload_progress","uploadId":"u-1","bytesUploaded":5,"totalBytes":10})"},
    };
}

TEST(FileSystemEventJson, EveryKindIsWrittenByteExactInWireOrder) {
    for (const auto& c : wire_cases()) {
        EXPECT_EQ(ev::to_json_text(c.event), c.json) << c.name;
        // to_json must keep the order in which keys were added. A plain nlohmann::json sorts them,
        // which would put "path" ahead of "taskid" and fail here.
        EXPECT_EQ(ev::to_json(c.event).dump(), c.json) << c.name;
    }
}

TEST(FileSystemEventJson, TextIsUtf8AndInvalidBytesAreReplacedNotThrown) {
    EXPECT_EQ(ev::to_json_text(ev::new_simple_event(1, "/R\xC3\xA4ume", kind::CancelTask{})),
              "{\"taskid\":\"1\",\"path\":\"/R\xC3\xA4ume\",\"type\":\"cancel_task\"}");
    std::string text;
    // By default nlohmann's dump throws on invalid UTF-8. Here the single byte FF has to become EF
    // BF BD, the replacement character U+FFFD, so that a badly encoded path still yields an event.
    EXPECT_NO_THROW(text = ev::to_json_text(ev::new_simple_event(1, "/bad\xFF", kind::CancelTask{})));
    EXPECT_EQ(text, "{\"taskid\":\"1\",\"path\":\"/bad\xEF\xBF\xBD\",\"type\":\"cancel_task\"}");
}

TEST(FileSystemEventJson, CopiesKeepEveryFieldAndOnlyCreateFolderBlocks) {
    auto original = ev::new_create_file_event(4, "/Room/a", 1, 2, "t-s-1");
    const auto copy = original;
    // Compared on its own because created_at does not appear in the JSON text, so the next line
    // would not notice its loss.
    EXPECT_EQ(copy.created_at, original.created_at);
    EXPECT_EQ(ev::to_json_text(copy), ev::to_json_text(original));

    // Checks both directions: the two create_folder cases must block, and every other event in the
    // table must not. A new kind is covered once it has a row in wire_cases.
    for (const auto& c : wire_cases())
        EXPECT_EQ(c.event.is_blocking_kind(), c.event.type() == "create_folder") << c.name;
}

}  // namespace

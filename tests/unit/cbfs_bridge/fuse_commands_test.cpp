// The item commands through the dispatcher against the real FUSE kit: the
// synchronisation root is mounted below a temporary home folder.

#include "fuse_fixture.h"

#include "kit/registration.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using fuse_test::Answer;
using fuse_test::json;
namespace fs = std::filesystem;

using fuse_test::is_mounted;

class FuseCommands : public fuse_test::FuseFixture {};

TEST_F(FuseCommands, StartMountsAndALaterStartJoinsTheRunningOne) {
    // Answers are compared as JSON text: a fresh start gives null, while a start that finds the
    // drive running gives the string "running", quotes included.
    auto first = send("cmd_install_and_start_sync");
    ASSERT_TRUE(first.ok) << first.json;
    EXPECT_EQ(first.json, "null");
    ASSERT_TRUE(is_mounted(root));
    auto running = send("cmd_is_sync_running");
    EXPECT_TRUE(running.ok);
    EXPECT_EQ(running.json, "true");
    // A new page (a reload) finds it running: both starts answer so, and nothing is mounted twice.
    for (const char* command : {"cmd_install_and_start_sync", "cmd_start_sync"}) {
        auto again = send(command);
        EXPECT_TRUE(again.ok) << command << ": " << again.json;
        EXPECT_EQ(again.json, "\"running\"") << command;
    }
    EXPECT_TRUE(is_mounted(root));
    auto path = send("cmd_get_sync_root_path");
    // dump() puts the path into quotes and escapes it just as the answer does.
    EXPECT_EQ(path.json, json(root.string()).dump());
}

TEST_F(FuseCommands, CreatedPlaceholderShowsSizeAndTimesWithoutContent) {
    start();
    // The parent folder comes first, since the file below is placed in it.
    ASSERT_TRUE(send("cmd_create_folder", {{"path", "Room"}, {"attributes", 0}, {"creationTime", 1},
                                           {"lastModifiedTime", 1}, {"isPublic", false}})
                    .ok);
    json file = {{"path", "Room/p.bin"}, {"attributes", 0}, {"size", 1234}, {"creationTime", 1},
                 {"lastModifiedTime", 1700000000000}};
    auto created = send("cmd_create_file", file);
    ASSERT_TRUE(created.ok) << created.json;

    struct stat st {};
    // The page sends the time in milliseconds, stat reports seconds: 1700000000000 becomes
    // 1700000000. Size and time come from the command alone, as no content has been delivered.
    ASSERT_EQ(::stat((root / "Room/p.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1234);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);  // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(st.st_blocks, 0);                // a placeholder holds no data

    // Creating the same path again is refused, and the error code is looked for as a decimal
    // number anywhere in the answer.
    auto twice = send("cmd_create_file", file);
    EXPECT_FALSE(twice.ok);
    EXPECT_NE(twice.json.find("553648147"), std::string::npos) << twice.json;
}

TEST_F(FuseCommands, RenameUsesTheTrimmedNameAndRaisesNoEvent) {
    start();
    ASSERT_TRUE(send("cmd_create_folder", {{"path", "Room"}, {"attributes", 0}, {"creationTime", 1},
                                           {"lastModifiedTime", 1}, {"isPublic", false}})
                    .ok);
    ASSERT_TRUE(send("cmd_create_file", {{"path", "Room/old.txt"}, {"attributes", 0}, {"size", 3},
                                         {"creationTime", 1}, {"lastModifiedTime", 1}})
                    .ok);
    // Counted after both creations, so a higher count at the end could only stem from the rename.
    auto before = page_events().size();
    auto renamed = send("cmd_rename_item", {{"path", "Room/old.txt"}, {"newName", "  new.txt  "}, {"itemType", "file"}});
    ASSERT_TRUE(renamed.ok) << renamed.json;
    EXPECT_TRUE(fs::exists(root / "Room/new.txt"));
    EXPECT_FALSE(fs::exists(root / "Room/old.txt"));
    EXPECT_FALSE(fs::exists(root / "Room/  new.txt  "));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // an event would be raised at once
    EXPECT_EQ(page_events().size(), before);
}

TEST_F(FuseCommands, ReadingAPlaceholderDownloadsThroughPutFileData) {
    start();
    ASSERT_TRUE(send("cmd_create_folder", {{"path", "Room"}, {"attributes", 0}, {"creationTime", 1},
                                           {"lastModifiedTime", 1}, {"isPublic", false}})
                    .ok);
    std::string content;
    // The bytes step by 7 modulo 256, which runs through all 256 values, zero included, before
    // repeating. The chunks of 500 begin with the values 0, 172 and 88, so a swapped or repeated
    // chunk would change the result.
    for (int i = 0; i < 1234; ++i) content.push_back(static_cast<char>((i * 7) % 256));
    ASSERT_TRUE(send("cmd_create_file", {{"path", "Room/p.bin"}, {"attributes", 0}, {"size", content.size()},
                                         {"creationTime", 1}, {"lastModifiedTime", 1700000000000}})
                    .ok);

    // Reading blocks until the content is delivered, and this thread has to deliver it, so cat
    // runs in the background.
    auto reader = run_async("cat Room/p.bin");

    // Plays the page: answers listings empty and the download with the content in chunks.
    std::size_t seen = 0;
    bool delivered = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (reader.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        auto events = page_events();
        for (; seen < events.size(); ++seen) {
            const json& event = events[seen];
            const std::string type = event.value("type", "");
            const std::string task = event.value("taskid", "");
            if (type == "get_datarooms" || type == "get_parent_content") {
                EXPECT_TRUE(send("cmd_finalize_task", {{"taskId", task}}).ok) << type;
            } else if (type == "get_file_content") {
                // Both forms of the command, alternating: a bytes payload with its keys beside
                // it, and the JSON form; the kit appends them in the order of the calls.
                bool as_bytes = true;
                // 1234 bytes make three chunks of 500, 500 and 234, sent as bytes, as JSON and as
                // bytes again.
                for (std::size_t at = 0; at < content.size(); at += 500, as_bytes = !as_bytes) {
                    std::string part = content.substr(at, 500);
                    std::vector<std::uint8_t> bytes(part.begin(), part.end());
                    // The position is 0 for all chunks, so only the order of the calls places
                    // them; count is the real length, 234 for the last.
                    json keys = {{"taskId", task}, {"position", 0}, {"count", bytes.size()}};
                    Answer put{false, ""};
                    if (as_bytes) {
                        std::optional<Answer> answer;
                        // Built by hand because the content travels as the raw payload, with the
                        // keys in the headers instead of the JSON arguments.
                        auto req = app.request("cmd_put_file_data", json::object(), answer);
                        req.payload = bytes;
                        req.headers = keys;
                        vbd::invoke_handler(req);
                        req = {};
                        app.run_tasks();
                        // An answer still absent after run_tasks counts as a failure and does not
                        // stop the test with an exception.
                        put = answer.value_or(Answer{false, "<no answer>"});
                    } else {
                        // In this form the content becomes a JSON array of numbers beside the
                        // other keys.
                        keys["fileContent"] = bytes;
                        put = send("cmd_put_file_data", keys);
                    }
                    EXPECT_TRUE(put.ok) << put.json;
                }
                // Finalizing comes after the last chunk and closes the download task.
                auto finalized = send("cmd_finalize_task", {{"taskId", task}});
                EXPECT_TRUE(finalized.ok) << finalized.json;
                delivered = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // If the deadline passed, cat may still hang in its read, and reader.get() below would then
    // wait without end. The block also lets go of the lock before that call.
    if (reader.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        // Ends the waiting reader before failing.
        auto manager = app_data->sync_manager->lock_ignoring_poison();
        (void)manager->deactivate();
    }
    const std::string read = reader.get().out;
    EXPECT_TRUE(delivered);
    EXPECT_EQ(read.size(), content.size());
    // Compared inside EXPECT_TRUE, so a mismatch does not print the binary content.
    EXPECT_TRUE(read == content);
}

class FusePendingState : public fuse_test::FuseFixture {
protected:
    // The first page event after `from` of one of `types`: its index and task id, or an empty id after 15 s.
    std::pair<std::size_t, std::string> event_task(std::initializer_list<const char*> types, std::size_t from) {
        // Searches the full event list again in each round. The returned index lets a caller
        // continue behind the event found; on timeout it is "from" unchanged, so the same search
        // can be repeated.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            auto events = page_events();
            for (std::size_t i = from; i < events.size(); ++i)
                for (const char* type : types)
                    if (events[i].value("type", "") == type) return {i, events[i].value("taskid", "")};
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {from, ""};
    }
    json pending() {
        auto state = send("cmd_get_pending_state");
        EXPECT_TRUE(state.ok) << state.json;
        return json::parse(state.json);
    }
};

TEST_F(FusePendingState, CountsLocalChangesAndFailedOnesButNoListing) {
    EXPECT_EQ(pending(), json({{"pendingTasks", 0}, {"unsyncedItems", 0}}));  // not running
    start();
    ASSERT_TRUE(send("cmd_create_folder", {{"path", "Room"}, {"attributes", 0}, {"creationTime", 1},
                                           {"lastModifiedTime", 1}, {"isPublic", false}})
                    .ok);

    // A listing waits for the page: an open task, but no change. Each listing is answered empty.
    auto lister = run_async("ls Room");
    std::size_t seen = 0;
    bool checked = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (lister.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < give_up) {
        // An empty id means that no new listing came, and the loop then looks again whether ls has
        // ended. Only the first listing is used for the check, made while it is still unanswered.
        auto [at, listing] = event_task({"get_datarooms", "get_parent_content"}, seen);
        if (listing.empty()) continue;
        if (!checked) EXPECT_EQ(pending(), json({{"pendingTasks", 0}, {"unsyncedItems", 0}}));
        checked = true;
        ASSERT_TRUE(send("cmd_finalize_task", {{"taskId", listing}}).ok);
        seen = at + 1;
    }
    // Makes sure that the zero counts were really read with a listing open, and not skipped
    // because ls needed none.
    ASSERT_TRUE(checked);
    ASSERT_EQ(lister.get().status, 0);

    auto before = page_events().size();
    // The shell ends with status 0 although nobody has answered the creations: local changes do
    // not wait for the page, which is why they can be counted as pending here.
    ASSERT_EQ(run_async("printf one > Room/a.txt && printf two > Room/b.txt").get().status, 0);
    auto first = event_task({"create_file"}, before).second;
    ASSERT_FALSE(first.empty());
    // Both creations are open, whether or not the second has reached the page yet.
    EXPECT_EQ(pending(), json({{"pendingTasks", 2}, {"unsyncedItems", 0}}));

    // The server refused one: it stays off the server, counted until it is raised again.
    ASSERT_TRUE(send("cmd_finalize_task", {{"taskId", first}, {"errorCode", 0x21000030}}).ok);
    // The refused creation moves from one count to the other, from 2 and 0 to 1 and 1; the second
    // file is still waiting for its answer.
    EXPECT_EQ(pending(), json({{"pendingTasks", 1}, {"unsyncedItems", 1}}));
}

TEST_F(FuseCommands, UninstallUnmountsUnregistersAndEmptiesTheRoot) {
    start();
    ASSERT_TRUE(send("cmd_create_folder", {{"path", "Room"}, {"attributes", 0}, {"creationTime", 1},
                                           {"lastModifiedTime", 1}, {"isPublic", false}})
                    .ok);
    ASSERT_TRUE(send("cmd_create_file", {{"path", "Room/p.bin"}, {"attributes", 0}, {"size", 10},
                                         {"creationTime", 1}, {"lastModifiedTime", 1}})
                    .ok);
    // The folder and the file made above give the uninstall something to clear away, so an empty
    // root is a real result.
    auto removed = send("cmd_uninstall_sync");
    ASSERT_TRUE(removed.ok) << removed.json;
    EXPECT_FALSE(is_mounted(root));
    // The lookup must succeed and find nothing; a failed lookup would otherwise pass for a removed
    // registration.
    auto registered = kit::registration::find(root.string());
    ASSERT_TRUE(registered.ok());
    EXPECT_FALSE(registered->has_value());
    // The root folder itself may be gone or left behind empty. The mount was checked before, so
    // this looks at the folder on disk and not at the mounted view.
    if (fs::exists(root)) EXPECT_TRUE(fs::is_empty(root));
    EXPECT_EQ(send("cmd_is_sync_running").json, "false");
}

}  // namespace

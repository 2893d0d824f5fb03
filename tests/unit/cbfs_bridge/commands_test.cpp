/*
 * Drives the bridge's commands directly against a fake kit and checks their error texts, the calls
 * that reach the kit and the state left in shared registries. The fixture installs a factory that
 * hands out the fake, and give_kit() makes the manager create one, activates it and clears its
 * call log, so a test sees only the calls it causes. Tests that skip give_kit() exercise the paths
 * without a kit object. Listing, upload and download tests first leave a kit task pending, then
 * answer it by id through the commands. The pending-task, icon-job and upload registries are
 * reached through instance() and outlive a fixture, so a test has to empty what it puts there.
 */
#include "src/cbfs_bridge/commands.h"

#include "kit/fake/fake_kit.h"
#include "platform/test_env.h"
#include "src/cbfs_bridge/events/create_debounce.h"
#include "src/cbfs_bridge/events/delete_debounce.h"
#include "src/cbfs_bridge/events/emitter.h"
#include "src/cbfs_bridge/operations/file_ops/file_ops.h"
#include "src/cbfs_bridge/operations/setup.h"
#include "src/cbfs_bridge/registries.h"
#include "src/lib.h"
#include "support/fake_app.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vbd::cbfs_bridge;
using kit::fake::FakeKit;

constexpr std::int64_t kEpoch = 116444736000000000LL;
// Expected kit time for a millisecond timestamp: one millisecond is added, then the result is
// scaled to 100-nanosecond units and shifted by kEpoch. For 100 that is 101 * 10000 + kEpoch =
// 116444736001010000. Without the added millisecond the argument comparisons below would fail.
std::string file_time(std::int64_t millis) { return std::to_string((millis + 1) * 10000 + kEpoch); }

// Compared as a whole, so a change to the wording or to the prefix of the error kind breaks the
// tests that use it.
const std::string kLockFailure =
    "Operation error: Failed to acquire sync manager lock: poisoned lock: another task failed inside";
const std::string kNoKit = "Operation error: Can't get CBFS instance";

// Turns success into "<ok>", so one string comparison checks both whether a call failed and with
// which text.
template <class T>
std::string text_of(const vbd::BridgeResult<T>& result) {
    return result.ok() ? "<ok>" : vbd::bridge_error_text(result.error());
}

// Polls every 5 ms for up to five seconds and answers false on timeout instead of failing the test
// itself, because some callers must join a thread before they may return.
bool wait_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class Commands : public ::testing::Test {
protected:
    // The environment is redirected before AppData is created, so paths derived from HOME fall
    // inside the temporary directory. No kit exists yet at this point; the factory runs when the
    // manager is initialized.
    void SetUp() override {
        env.set("HOME", home.path().string()).set("XDG_DATA_HOME", std::nullopt);
        // The raw pointer is taken before ownership moves out with the unique_ptr. From then on
        // `fake` only observes an object that somebody else owns, and it must not be used once
        // that owner is gone.
        operations::testing::set_kit_factory([this]() -> kit::Result<std::unique_ptr<kit::CBSync>> {
            auto made = std::make_unique<FakeKit>();
            fake = made.get();
            return std::unique_ptr<kit::CBSync>(std::move(made));
        });
        // Starts each test without an event handle, which the finalize test for the missing handle
        // relies on.
        events::testing::reset_event_handle();
        app_data = vbd::AppData::create(vbd::AppConfig{"", true});
    }
    // Deactivation comes first because `fake` may dangle once app_data is released. The factory
    // captures `this`, so it has to be removed before the fixture is destroyed.
    void TearDown() override {
        // Stays null in tests that never call give_kit().
        if (fake) (void)fake->Deactivate();
        app_data.reset();
        operations::testing::set_kit_factory(nullptr);
        events::testing::reset_event_handle();
    }

    // A kit object in the manager (not started), active on a root below the temporary home.
    void give_kit(bool activate = true) {
        {
            // The inner scope ends the lock before the rest of the setup, since the commands under
            // test lock the same manager.
            auto guard = app_data->sync_manager->lock();
            ASSERT_TRUE(guard.ok());
            ASSERT_TRUE((*guard)->initialize().ok());
        }
        // Initializing the manager must have run the factory from SetUp; otherwise the steps below
        // would have no object to work on.
        ASSERT_NE(fake, nullptr);
        if (!activate) return;
        ASSERT_TRUE(fake->SetSyncRootPath((home.path() / "root").string()).ok());
        ASSERT_TRUE(fake->Install().ok());
        ASSERT_TRUE(fake->Activate(true).ok());
        // Room is the parent that most item tests build on. It is made straight in the kit,
        // without going through a command.
        ASSERT_TRUE(fake->CreateFolder("\\Room", 0, 1, 1, 1).ok());
        // Listings a local action waits for complete at once, with no children.
        fake->OnListDirectory.Set([](kit::ListDirectoryEvent&) {});
        // Drops the setup's own calls, such as the CreateFolder above, so that call counts in the
        // tests start at zero.
        fake->ClearCalls();
    }

    // Opens a listing task the way the kit does when a folder is first read.
    void open_listing(std::int64_t id) {
        // Replaces the handler from give_kit(), which completes at once. Answering Pending keeps
        // the task open, so commands can go on to list into it or finalize it under this id.
        fake->OnListDirectory.Set([](kit::ListDirectoryEvent& e) { e.result_code = kit::codes::Pending; });
        ASSERT_TRUE(fake->Raise(kit::ListDirectoryEvent{id, "\\Room"}).ok());
    }

    vbd::AppData& data() { return *app_data; }

    // Members are destroyed in reverse order, so the application data goes first and the temporary
    // directory last.
    test_env::TempDir home;
    test_env::ScopedEnv env;
    std::shared_ptr<vbd::AppData> app_data;
    // Not owned. Null until the factory has run.
    FakeKit* fake = nullptr;
};

// ---- error order -------------------------------------------------------------

TEST_F(Commands, LockFailureComesFirstForCommandsThatValidateInsideTheLock) {
    // A poisoned manager makes the lock step fail. The calls below also pass invalid arguments
    // where they can, so getting the lock error shows that the lock is tried before those
    // arguments are looked at.
    app_data->sync_manager->poison();
    auto& d = data();
    EXPECT_EQ(text_of(cmd_list_dataroom(d, "", "", 0, false)), kLockFailure);
    EXPECT_EQ(text_of(cmd_list_folder(d, "", "", 0, 0, false)), kLockFailure);
    EXPECT_EQ(text_of(cmd_list_file(d, "", "", 0, 0, 0)), kLockFailure);
    EXPECT_EQ(text_of(cmd_list_items(d, "", nlohmann::json::array())), kLockFailure);
    EXPECT_EQ(text_of(cmd_put_file_data(d, "", {}, -1, -1)), kLockFailure);
    EXPECT_EQ(text_of(cmd_get_file_data(d, "", 0, -1)), kLockFailure);
    EXPECT_EQ(text_of(cmd_is_sync_running(d)), kLockFailure);
    EXPECT_EQ(text_of(cmd_get_sync_root_path(d)), kLockFailure);
    EXPECT_EQ(text_of(cmd_uninstall_sync(d)), kLockFailure);
    // The arguments are valid here on purpose: this command checks them before it locks, as the
    // next test shows, so bad ones would hide the lock failure.
    EXPECT_EQ(text_of(cmd_create_file(d, "Room/a", 0, 0, 1, 1)), kLockFailure);
    // The file transfer's read reports the same failure as an upload error.
    EXPECT_EQ(text_of(read_task_file_data_blocking("", *app_data->sync_manager, 0, 1)),
              "Upload error: Failed to acquire sync manager lock: poisoned lock: another task failed inside");
}

TEST_F(Commands, ArgumentsAreCheckedBeforeTheLockElsewhere) {
    // Used the other way round here: a validation text can only appear if the check ran before the
    // lock was tried.
    app_data->sync_manager->poison();
    auto& d = data();
    const std::string bad_path = "Validation error: path cannot be empty";
    const std::string bad_time = "Validation error: timestamp must be positive";
    EXPECT_EQ(text_of(cmd_create_file(d, "", 0, 0, 0, 0)), bad_path);
    // Both timestamps are checked, and zero counts as not positive: here the creation time is 0,
    // in the next call the modification time is -3.
    EXPECT_EQ(text_of(cmd_create_file(d, "Room/a", 0, 0, 0, 1)), bad_time);
    EXPECT_EQ(text_of(cmd_create_file(d, "Room/a", 0, 0, 1, -3)), bad_time);
    EXPECT_EQ(text_of(cmd_create_folder(d, "", 0, 0, 0, false)), bad_path);
    EXPECT_EQ(text_of(cmd_create_folder(d, "Room/a", 0, 1, 0, false)), bad_time);
    EXPECT_EQ(text_of(cmd_delete_file(d, "")), bad_path);
    // A lone slash is not an empty path, but it names the root itself and so gets a different
    // message.
    EXPECT_EQ(text_of(cmd_delete_folder(d, "/")),
              "Validation error: path must name an item below the synchronisation root");
    EXPECT_EQ(text_of(cmd_update_folder_public_state(d, "", true)), bad_path);
    EXPECT_EQ(text_of(cmd_mark_file_unsynced(d, "")), bad_path);
    // Finding the prefix at position 0 means "starts with"; the rest of the message is left open.
    EXPECT_EQ(text_of(cmd_mark_file_unsynced(d, "Room/../x")).rfind("Validation error: ", 0), 0u);
    // Name, then path, then item type.
    EXPECT_EQ(text_of(cmd_rename_item(d, "", "a:b", "nope")), "Validation error: name contains invalid character: ':'");
    EXPECT_EQ(text_of(cmd_rename_item(d, "", "ok", "nope")), bad_path);
    EXPECT_EQ(text_of(cmd_rename_item(d, "Room/a", "ok", "nope")), "Validation error: Invalid item type: nope");
    // Both paths are checked before the item type: first an empty source, then a root destination,
    // and only with two good paths is "nope" reported.
    EXPECT_EQ(text_of(cmd_move_item(d, "", "", "nope")), bad_path);
    EXPECT_EQ(text_of(cmd_move_item(d, "Room/a", "/", "nope")),
              "Validation error: path must name an item below the synchronisation root");
    EXPECT_EQ(text_of(cmd_move_item(d, "Room/a", "Room/b", "nope")), "Validation error: Invalid item type: nope");
    EXPECT_EQ(text_of(cmd_finalize_task(d, "x", std::nullopt)),
              "Validation error: Invalid task_id format: invalid digit found in string");
    // Takes no application data, so the poisoned manager has no part in this call.
    EXPECT_EQ(text_of(cmd_cancel_upload("")), "Validation error: task_id cannot be empty");
}

// The lock succeeds here but the manager holds no kit. Malformed ids, empty names and zero
// timestamps are passed along, and getting kNoKit shows that the commands look for the kit before
// they check those.
TEST_F(Commands, WithoutKitObjectTheKitStepFailsBeforeLaterChecks) {
    auto& d = data();
    EXPECT_EQ(text_of(cmd_list_dataroom(d, "", "", 0, false)), kNoKit);
    EXPECT_EQ(text_of(cmd_list_file(d, "bad", "", 0, 0, 0)), kNoKit);
    EXPECT_EQ(text_of(cmd_list_items(d, "bad", nlohmann::json::array({5}))), kNoKit);
    EXPECT_EQ(text_of(cmd_put_file_data(d, "", {}, 0, 0)), kNoKit);
    EXPECT_EQ(text_of(cmd_get_file_data(d, "", 0, 0)), kNoKit);
    EXPECT_EQ(text_of(cmd_get_sync_root_path(d)), kNoKit);
    EXPECT_EQ(text_of(cmd_create_file(d, "Room/a", 0, 0, 1, 1)), kNoKit);
    EXPECT_EQ(text_of(cmd_finalize_task(d, "7", 0)), kNoKit);
    EXPECT_EQ(text_of(read_task_file_data_blocking("7", *app_data->sync_manager, 0, 1)), kNoKit);
    // The exception among these commands: a missing kit is an answer, "not running", and not an
    // error.
    auto running = cmd_is_sync_running(d);
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(*running);
}

TEST_F(Commands, ListCommandsValidateTaskNameAndTimesInOrder) {
    give_kit();
    auto& d = data();
    // Id, name and both timestamps are wrong at once. The calls below correct them one at a time,
    // which fixes the order as id, name, creation time, modification time.
    EXPECT_EQ(text_of(cmd_list_folder(d, "", " : ", 0, 0, false)), "Validation error: task_id cannot be empty");
    EXPECT_EQ(text_of(cmd_list_folder(d, "3", " : ", 0, 0, false)),
              "Validation error: name contains invalid character: ':'");
    EXPECT_EQ(text_of(cmd_list_folder(d, "3", "a", 0, 0, false)), "Validation error: timestamp must be positive");
    EXPECT_EQ(text_of(cmd_list_folder(d, "3", "a", 1, 0, false)), "Validation error: timestamp must be positive");
    // The largest timestamps do not fit a file time: (910692730085477 + 1) * 10000 + kEpoch is
    // 9223372036854780000, just above the signed 64-bit limit of 9223372036854775807. One
    // millisecond less gives 9223372036854770000, which fits.
    EXPECT_EQ(text_of(cmd_list_file(d, "3", "a", 1, 1, 910692730085477)),
              "Validation error: Invalid timestamp: 910692730085477");
    // A refused argument must not leave a half-made entry behind, so the kit may not have been
    // called at all.
    EXPECT_TRUE(fake->Calls("ListFolder").empty());
    EXPECT_TRUE(fake->Calls("ListFile").empty());
}

// ---- listings --------------------------------------------------------------------

TEST_F(Commands, ListingsPassTrimmedNamesAttributesAndFileTimes) {
    give_kit();
    open_listing(11);
    // The job has to exist before the listing commands run, because they add the names of public
    // folders to it.
    IconJobRegistry::instance().register_listing(11, "\\Room");
    auto& d = data();
    ASSERT_TRUE(cmd_list_dataroom(d, "11", "  Deals  ", 100, true).ok());
    // "+11" and "0011" are accepted spellings of task 11; the kit receives the parsed number, as
    // the recorded arguments below show.
    ASSERT_TRUE(cmd_list_folder(d, "+11", "Plans", 100, 200, false).ok());
    ASSERT_TRUE(cmd_list_folder(d, "11", "Open", 100, 200, true).ok());
    ASSERT_TRUE(cmd_list_file(d, "0011", " a.txt", 1234, 100, 200).ok());

    auto folders = fake->Calls("ListFolder");
    ASSERT_EQ(folders.size(), 3u);
    // A data room has a single timestamp, which fills all three time arguments. Being public shows
    // up as attribute value 2.
    EXPECT_EQ(folders[0].args, (std::vector<std::string>{"11", "Deals", "2", file_time(100), file_time(100),
                                                         file_time(100)}));
    // With two timestamps the first is the creation time, and the modification time is used for
    // both remaining arguments.
    EXPECT_EQ(folders[1].args, (std::vector<std::string>{"11", "Plans", "0", file_time(100), file_time(200),
                                                         file_time(200)}));
    EXPECT_EQ(folders[2].args[2], "2");
    auto files = fake->Calls("ListFile");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].args, (std::vector<std::string>{"11", "a.txt", "0", "1234", file_time(100), file_time(200),
                                                       file_time(200)}));
    auto job = IconJobRegistry::instance().job(11);
    ASSERT_TRUE(job.has_value());
    // Only public folders are recorded, in the order they were listed. "Plans" was listed as not
    // public, so it is missing.
    EXPECT_EQ(job->public_names, (std::vector<std::string>{"Deals", "Open"}));
    // The registry outlives this test, so a job left under id 11 could be met by another test that
    // uses the same id.
    IconJobRegistry::instance().discard(11);
}

TEST_F(Commands, ListingKitFailureIsPassedOnUnchanged) {
    give_kit();
    // No open listing task: the kit refuses the id.
    EXPECT_EQ(text_of(cmd_list_file(data(), "99", "a", 1, 1, 1)),
              "CBFS Sync error: CBFSSyncError 553648133 ('No open listing task has this id')");
}

using nlohmann::json;

// Expects a result that is ok, since it is dereferenced without a check. An outcome without a
// value means the item was accepted; otherwise it holds the item's error text. Positions match
// those of the items sent.
std::vector<std::string> outcome_texts(const vbd::BridgeResult<std::vector<std::optional<std::string>>>& result) {
    std::vector<std::string> texts;
    for (const auto& outcome : *result) texts.push_back(outcome.value_or("<ok>"));
    return texts;
}

TEST_F(Commands, ListItemsHandsEachItemToTheKitAndABadItemCostsOnlyItself) {
    give_kit();
    open_listing(11);
    IconJobRegistry::instance().register_listing(11, "\\Room");
    // Size and creation time are taken as json, so a case can also pass a value of the wrong type,
    // such as the string "7".
    auto file = [](const char* name, json size, json created = 100) {
        return json{{"name", name}, {"isFolder", false}, {"size", size}, {"createdAt", created}, {"lastModifiedDate", 200}};
    };
    // Good items stand between and after the bad ones. The final "c.txt" is accepted, which shows
    // that no earlier refusal stops the batch.
    const json items = json::array({
        {{"name", "Plans"}, {"isFolder", true}, {"isPublic", true}, {"createdAt", 100}, {"lastModifiedDate", 200}},
        file(" a.txt", 1234),
        file(" : ", 1),
        file("old.txt", 1, 0),
        file("neg.txt", -1),
        file("A.TXT", 1),
        5,
        {{"name", "x"}, {"size", 1}, {"createdAt", 100}, {"lastModifiedDate", 200}},
        {{"name", "Dir"}, {"isFolder", true}, {"createdAt", 100}, {"lastModifiedDate", 200}},
        file("b.txt", "7"),
        file("c.txt", 0),
    });
    auto answered = cmd_list_items(data(), "+11", items);
    ASSERT_TRUE(answered.ok()) << text_of(answered);
    // One outcome for each item, in the same order. The validation texts come from the bridge and
    // the two CBFS errors from the kit. "Dir" is refused because a folder must say whether it is
    // public, while files get by without that field; a size of 0 is valid.
    EXPECT_EQ(outcome_texts(answered), (std::vector<std::string>{
        "<ok>",
        "<ok>",
        "Validation error: name contains invalid character: ':'",
        "Validation error: timestamp must be positive",
        "CBFS Sync error: CBFSSyncError 553648134 ('The size must not be negative')",
        "CBFS Sync error: CBFSSyncError 553648147 ('An item with this name already exists')",
        "Validation error: item must be an object",
        "Validation error: isFolder must be a boolean",
        "Validation error: isPublic must be a boolean",
        "Validation error: size must be an integer",
        "<ok>",
    }));
    auto folders = fake->Calls("ListFolder");
    // "Dir" failed validation, so "Plans" is the only folder the kit was asked to list.
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].args, (std::vector<std::string>{"11", "Plans", "2", file_time(100), file_time(200),
                                                         file_time(200)}));
    auto files = fake->Calls("ListFile");
    ASSERT_EQ(files.size(), 4u);  // the kit saw the negative size and the case twin, and refused them
    EXPECT_EQ(files[0].args, (std::vector<std::string>{"11", "a.txt", "0", "1234", file_time(100), file_time(200),
                                                       file_time(200)}));
    // The four calls are a.txt, neg.txt, A.TXT and c.txt; items refused by validation leave no gap
    // in the log.
    EXPECT_EQ(files[3].args[1], "c.txt");
    EXPECT_EQ(IconJobRegistry::instance().job(11)->public_names, (std::vector<std::string>{"Plans"}));
    IconJobRegistry::instance().discard(11);

    // Once the task is ended, every further item is refused by the kit, one by one.
    ASSERT_TRUE(fake->FinalizeTask(11, 0).ok());
    // The id still parses, so the call as a whole succeeds and the failure is reported as the
    // outcome of the single item.
    EXPECT_EQ(outcome_texts(cmd_list_items(data(), "11", json::array({file("d.txt", 1)}))),
              (std::vector<std::string>{"CBFS Sync error: CBFSSyncError 553648133 ('No open listing task has this id')"}));
}

TEST_F(Commands, ListItemsFailsWholeOnlyForItsTaskId) {
    give_kit();
    // The item is bad as well, but an invalid id fails the call before any outcome is produced.
    EXPECT_EQ(text_of(cmd_list_items(data(), "0", json::array({5}))), "Validation error: task_id must be positive");
    // Task 3 was never opened. With no items there is nothing to ask the kit, so the answer is an
    // empty list and not an unknown-task error.
    auto empty = cmd_list_items(data(), "3", json::array());
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    EXPECT_TRUE(fake->Calls("ListFile").empty());
}

// ---- items ------------------------------------------------------------------------

TEST_F(Commands, CreateFileAndFolderHandTheKitNormalisedPathAndTimes) {
    give_kit();
    auto& d = data();
    // Paths are accepted with or without a leading slash, as the folder calls below show; the kit
    // gets backslashes and a leading one either way.
    ASSERT_TRUE(cmd_create_file(d, "Room/p.bin", 0, 1234, 1, 1700000000000).ok());
    auto calls = fake->Calls("CreateFile");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"\\Room\\p.bin", "0", "1234", file_time(1),
                                                       file_time(1700000000000), file_time(1700000000000)}));

    ASSERT_TRUE(cmd_create_folder(d, "/Room/Sub", 1, 5, 6, false).ok());
    ASSERT_TRUE(cmd_create_folder(d, "/Room/Pub", 1, 5, 6, true).ok());
    auto folders = fake->Calls("CreateFolder");
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].args, (std::vector<std::string>{"\\Room\\Sub", "1", file_time(5), file_time(6), file_time(6)}));
    // 1 | 2 = 3, so the caller's own attribute bit survives.
    EXPECT_EQ(folders[1].args[1], "3");  // the public bit is added to the attributes received
}

TEST_F(Commands, ItemKitFailuresBecomeOperationErrors) {
    give_kit();
    auto& d = data();
    EXPECT_EQ(text_of(cmd_create_file(d, "Room/a.txt", 0, 1, 1, 1)), "<ok>");
    // The same path a second time: the kit's refusal is kept in the message, behind a prefix that
    // names the failed operation.
    EXPECT_EQ(text_of(cmd_create_file(d, "Room/a.txt", 0, 1, 1, 1)),
              "Operation error: Failed to create file: CBFSSyncError 553648147 ('An item with this name already exists')");
    EXPECT_EQ(text_of(cmd_create_folder(d, "Nowhere/x", 0, 1, 1, false)).rfind(
                  "Operation error: Failed to create folder: CBFSSyncError 553648146", 0),
              0u);
    EXPECT_EQ(text_of(cmd_delete_file(d, "Room/none")).rfind(
                  "Operation error: Failed to delete file: CBFSSyncError 553648146", 0),
              0u);
    // Makes the next DeleteFolder call fail with the given error, which allows a failure that the
    // fake's own state would not produce.
    fake->FailNext("DeleteFolder", kit::Error{kit::codes::OperationDenied, "busy"});
    EXPECT_EQ(text_of(cmd_delete_folder(d, "Room")),
              "Operation error: Failed to delete folder: CBFSSyncError 553648134 ('busy')");
    fake->FailNext("RenameFile", kit::Error{kit::codes::OperationError, "nope"});
    EXPECT_EQ(text_of(cmd_rename_item(d, "Room/a.txt", "b.txt", "file")),
              "Operation error: Failed to rename file: CBFSSyncError 553648176 ('nope')");
    fake->FailNext("RenameFolder", kit::Error{kit::codes::OperationError, "nope"});
    // A data room is renamed through the kit's folder call, as the failure injected into
    // RenameFolder shows.
    EXPECT_EQ(text_of(cmd_rename_item(d, "Room", "Hall", "dataroom")),
              "Operation error: Failed to rename folder: CBFSSyncError 553648176 ('nope')");
}

TEST_F(Commands, MarkFileUnsyncedReachesTheKit) {
    give_kit();
    auto& d = data();
    ASSERT_TRUE(cmd_create_file(d, "Room/a.txt", 0, 1, 1, 1).ok());
    // A placeholder has no bytes to upload again.
    EXPECT_EQ(text_of(cmd_mark_file_unsynced(d, "/Room/a.txt")),
              "CBFS Sync error: CBFSSyncError 553648176 ('The file has no local content')");
    auto calls = fake->Calls("MarkUnsynced");
    // The call is recorded even though the kit refused it, so the path it received can still be
    // checked.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"\\Room\\a.txt"}));
}

TEST_F(Commands, DeleteCommandsReachTheKit) {
    give_kit();
    auto& d = data();
    ASSERT_TRUE(cmd_create_file(d, "Room/a.txt", 0, 1, 1, 1).ok());
    ASSERT_TRUE(cmd_delete_file(d, "/Room/a.txt").ok());
    // Looks at the fake's own tree as well, so the deletion is known to have taken effect and not
    // merely to have been requested.
    EXPECT_FALSE(fake->Find("\\Room\\a.txt").has_value());
    ASSERT_TRUE(cmd_delete_folder(d, "Room").ok());
    auto calls = fake->Calls("DeleteFolder");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"\\Room", "1"}));
    EXPECT_FALSE(fake->Find("\\Room").has_value());
}

TEST_F(Commands, RenameKeepsTheParentAndUsesTheTrimmedName) {
    give_kit();
    auto& d = data();
    ASSERT_TRUE(cmd_create_file(d, "Room/old.txt", 0, 1, 1, 1).ok());
    // The surrounding spaces are removed before the new path is built from the old parent and the
    // new name.
    ASSERT_TRUE(cmd_rename_item(d, "Room/old.txt", "  new.txt  ", "file").ok());
    auto files = fake->Calls("RenameFile");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].args, (std::vector<std::string>{"\\Room\\old.txt", "\\Room\\new.txt", "0"}));
    EXPECT_TRUE(fake->Find("\\Room\\new.txt").has_value());

    // An item just below the root keeps the root as its parent.
    ASSERT_TRUE(cmd_rename_item(d, "/Room", "Hall", "dataroom").ok());
    auto folders = fake->Calls("RenameFolder");
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].args, (std::vector<std::string>{"\\Room", "\\Hall"}));
}

TEST_F(Commands, MoveHandsBothPathsToTheKitAndRefusesAFolderIntoItsOwnSubtree) {
    give_kit();
    auto& d = data();
    ASSERT_TRUE(cmd_create_folder(d, "Room/A", 0, 1, 1, false).ok());
    ASSERT_TRUE(cmd_create_folder(d, "Room/A/B", 0, 1, 1, false).ok());
    ASSERT_TRUE(cmd_create_file(d, "Room/f.txt", 0, 1, 1, 1).ok());

    ASSERT_TRUE(cmd_move_item(d, "Room/f.txt", "/Room/A/f.txt", "file").ok());
    EXPECT_EQ(fake->Calls("RenameFile").at(0).args,
              (std::vector<std::string>{"\\Room\\f.txt", "\\Room\\A\\f.txt", "0"}));

    // Three ways of landing inside the source: below one of its subfolders, on the folder itself,
    // and directly below it.
    for (std::string target : {"Room/A/B/A", "Room/A", "Room/A/x"}) {
        auto moved = cmd_move_item(d, "Room/A", target, "folder");
        ASSERT_FALSE(moved.ok()) << target;
        EXPECT_EQ(moved.error().kind, vbd::BridgeError::Kind::Validation) << target;
        EXPECT_EQ(text_of(moved), "Validation error: a folder cannot be moved into itself or one of its subfolders");
    }
    // The refusal comes from the bridge's own check, before the kit is called.
    EXPECT_TRUE(fake->Calls("RenameFolder").empty());
    // A sibling whose name starts with the folder's name is not inside it.
    ASSERT_TRUE(cmd_move_item(d, "Room/A", "Room/AB", "folder").ok());
    // The subfolder B is found under the new name, so the move took the contents along.
    EXPECT_TRUE(fake->Find("\\Room\\AB\\B").has_value());
}

TEST_F(Commands, AMoveOrRenameOnDiskTakesTheCreationsWaitingBelowTheItemAlong) {
    give_kit();
    auto& d = data();
    // Put in place by the test itself, so the creations submitted below wait where the test can
    // inspect them.
    d.create_debouncer = std::make_shared<events::CreateDebouncerMap>();
    ASSERT_TRUE(cmd_create_folder(d, "Room/A", 0, 1, 1, false).ok());
    ASSERT_TRUE(cmd_create_folder(d, "Room/A/sub", 0, 1, 1, false).ok());
    ASSERT_TRUE(cmd_create_file(d, "Room/f.txt", 0, 1, 1, 1).ok());
    // Task 7 lies two levels below the folder that moves, task 8 is the renamed file itself, and
    // task 9 sits in the sibling AB, which only shares the first letter of its name.
    for (auto [task, path] : {std::pair{7, "/Room/A/sub/n.csv"}, {8, "/Room/f.txt"}, {9, "/Room/AB/other.txt"}})
        events::submit_create_event(d.create_debouncer, events::new_create_file_event(task, path, 1, 1, std::nullopt));
    // Shows each entry's key next to the path inside its event. Both must be rewritten together,
    // and a mismatch would be visible in the text. The lock is released when the lambda returns,
    // before the next command runs.
    const auto waiting = [&] {
        std::vector<std::string> out;
        auto guard = d.create_debouncer->lock_ignoring_poison();
        for (const auto& [key, pending] : *guard) out.push_back(key + " " + pending.event.path);
        return out;
    };

    // A folder put back where it came from, a file renamed: what waits below them goes too,
    // and a sibling whose name starts with the folder's name stays.
    ASSERT_TRUE(cmd_move_item(d, "/Room/A", "/Room/B", "folder").ok());
    ASSERT_TRUE(cmd_rename_item(d, "/Room/f.txt", "g.txt", "file").ok());
    EXPECT_EQ(waiting(), (std::vector<std::string>{"/Room/AB/other.txt /Room/AB/other.txt",
                                                   "/Room/B/sub/n.csv /Room/B/sub/n.csv",
                                                   "/Room/g.txt /Room/g.txt"}));
    // A move the kit refuses leaves them where they are.
    EXPECT_FALSE(cmd_move_item(d, "/Room/missing", "/Room/C", "folder").ok());
    // This one is refused because the target lies inside the folder being moved; it must leave the
    // waiting entries alone just as the missing source does.
    EXPECT_FALSE(cmd_move_item(d, "/Room/B", "/Room/B/sub/x", "folder").ok());
    EXPECT_EQ(waiting().size(), 3u);
    EXPECT_EQ(waiting()[1], "/Room/B/sub/n.csv /Room/B/sub/n.csv");
}

TEST_F(Commands, AMoveOrRenameOnDiskTellsTheUpdateAndDeleteDebouncersAfterEveryOpenTask) {
    give_kit();
    auto& d = data();
    // The test keeps the receiving ends, so it can read exactly what the commands send to the two
    // debouncers.
    auto [updates, update_queue] = make_channel<events::FileSystemEvent>();
    auto [deletes, delete_queue] = make_channel<events::DeleteMessage>();
    d.update_sender = updates;
    d.delete_sender = deletes;
    // Puts the task id, the old path and the new path in one line. An event of another kind would
    // show up as "?" and fail the comparison.
    const auto told_of = [](const events::FileSystemEvent& got) {
        const auto* move = std::get_if<events::kind::MoveItem>(&got.kind);
        return std::to_string(got.taskid) + " " + got.path + " -> " + (move ? move->new_path : "?");
    };
    // Empties the queue without blocking, so a later call sees only what was sent after this one.
    const auto moves_told = [&](Receiver<events::FileSystemEvent>& queue) {
        std::vector<std::string> out;
        for (std::optional<events::FileSystemEvent> got; queue.try_recv(got) == RecvStatus::Received;)
            out.push_back(told_of(*got));
        return out;
    };
    const auto deletes_told = [&](Receiver<events::DeleteMessage>& queue) {
        std::vector<std::string> out;
        // This channel carries a variant; messages that are not file system events are taken out
        // but not listed.
        for (std::optional<events::DeleteMessage> got; queue.try_recv(got) == RecvStatus::Received;)
            if (const auto* event = std::get_if<events::FileSystemEvent>(&*got)) out.push_back(told_of(*event));
        return out;
    };
    ASSERT_TRUE(cmd_create_folder(d, "Room/A", 0, 1, 1, false).ok());
    ASSERT_TRUE(cmd_create_file(d, "Room/f.txt", 0, 1, 1, 1).ok());
    auto& open = PendingTaskRegistry::instance();
    // Inserting must succeed, so the test also fails if another test has left task 41 or 57
    // registered.
    ASSERT_TRUE(open.insert(41, "/Room/f.txt"));
    ASSERT_TRUE(open.insert(57, "/Room/A/f.txt"));

    // The file put back from where a refused move took it: a change or deletion raised
    // before (task 57 and below) follows it; one the kit raises later does not.
    ASSERT_TRUE(cmd_move_item(d, "/Room/f.txt", "/Room/A/f.txt", "file").ok());
    ASSERT_TRUE(cmd_rename_item(d, "/Room/A", "B", "folder").ok());
    // 58 is one above the highest open task, max(41, 57) + 1. Both moves get the same number
    // because neither task is closed in between.
    const std::vector<std::string> told{"58 /Room/f.txt -> /Room/A/f.txt", "58 /Room/A -> /Room/B"};
    EXPECT_EQ(moves_told(update_queue), told);
    EXPECT_EQ(deletes_told(delete_queue), told);
    // One the kit refuses tells nobody.
    EXPECT_FALSE(cmd_move_item(d, "/Room/missing", "/Room/C", "folder").ok());
    EXPECT_TRUE(moves_told(update_queue).empty());
    // These entries would otherwise stay in the shared registry and raise the number that later
    // moves are given.
    open.remove(41);
    open.remove(57);
}

TEST_F(Commands, PublicStateUpdatesOnlyFoldersOnDisk) {
    give_kit();
    auto& d = data();
    // Not on disk yet: nothing to update.
    ASSERT_TRUE(cmd_update_folder_public_state(d, "Room", true).ok());
    EXPECT_TRUE(fake->Calls("UpdateFolder").empty());

    // The command looks for the folder in this directory below HOME, not below the root path that
    // give_kit() set in the kit.
    std::filesystem::create_directories(home.path() / "Vaultbays Drive" / "Room");
    ASSERT_TRUE(cmd_update_folder_public_state(d, "/Room", false).ok());
    auto calls = fake->Calls("UpdateFolder");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0], "\\Room");
    EXPECT_EQ(calls[0].args[1], "0");
    // The directory's real times are not known in advance, so only a lower bound is checked. A
    // plain millisecond value passed on unconverted would be far below kEpoch.
    EXPECT_GT(std::stoll(calls[0].args[4]), kEpoch);  // the folder's own times as file times

    fake->FailNext("UpdateFolder", kit::Error{kit::codes::OperationError, "stale"});
    EXPECT_EQ(text_of(cmd_update_folder_public_state(d, "Room", false)),
              "Operation error: Failed to update folder: CBFSSyncError 553648176 ('stale')");
}

TEST_F(Commands, SyncRootPathAndRunningFlag) {
    give_kit();
    auto path = cmd_get_sync_root_path(data());
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, (home.path() / "root").string());
    // Even reading the path can fail in the kit, and that error is passed on unwrapped.
    fake->FailNext("SyncRootPath", kit::Error{kit::codes::OperationError, "gone"});
    EXPECT_EQ(text_of(cmd_get_sync_root_path(data())), "CBFS Sync error: CBFSSyncError 553648176 ('gone')");
    EXPECT_FALSE(*cmd_is_sync_running(data()));  // initialized, not started
}

// ---- data ---------------------------------------------------------------------------

TEST_F(Commands, PutFileDataRefusesRangesOutsideTheContent) {
    give_kit();
    std::vector<std::uint8_t> chunk = {1, 2, 3, 4};
    struct Case {
        std::int32_t position, count;
    };
    // Position and count select a part of the four-byte chunk. {3, 2} would end at 5, and {5, 0}
    // starts past the end although it asks for nothing. The last pair adds up to 4294967294, which
    // a 32-bit sum cannot hold, so it must be refused without wrapping round.
    for (Case c : std::vector<Case>{{-1, 1}, {0, -1}, {0, 5}, {3, 2}, {5, 0}, {2147483647, 2147483647}}) {
        auto put = cmd_put_file_data(data(), "8", chunk, c.position, c.count);
        ASSERT_FALSE(put.ok()) << c.position << "," << c.count;
        EXPECT_EQ(put.error().kind, vbd::BridgeError::Kind::Validation);
    }
    EXPECT_TRUE(fake->Calls("PutItemData").empty());
}

TEST_F(Commands, PutFileDataHandsPositionAndCountOnAndFinalizeCompletesTheRead) {
    give_kit();
    test_support::FakeApp app;
    app.manage(app_data);
    // Supplies the event handle. Without it the finalize call below would answer an error although
    // the task had been completed.
    events::init_cbfs_events(app);
    ASSERT_TRUE(cmd_create_file(data(), "Room/d.bin", 0, 6, 1, 1).ok());
    // Written by the event handler while this thread polls it, hence atomic. Zero means that no
    // download has been requested yet.
    std::atomic<std::int64_t> task{0};
    fake->OnGetFileData.Set([&](kit::GetFileDataEvent& e) {
        task = e.task_id;
        // Keeps the download open until cmd_finalize_task ends it, which gives the test time to
        // send the bytes.
        e.result_code = kit::codes::Pending;
    });
    kit::fake::Local<std::string> read;
    // The read waits for the download to be completed, so it needs its own thread while this one
    // plays the sender.
    std::thread reader([&] { read = fake->LocalRead("/Room/d.bin"); });
    if (!wait_until([&] { return task != 0; })) {
        // FAIL returns from the test, and destroying a std::thread that is still joinable would
        // terminate the process.
        reader.join();
        FAIL() << "no download was asked for: " << read.error;
    }
    const std::string id = std::to_string(task.load());
    ASSERT_TRUE(cmd_put_file_data(data(), id, {'a', 'b', 'c'}, 0, 3).ok());
    // Position 1 is an offset into this chunk, not into the file: "x" is skipped and "def" follows
    // the "abc" sent before.
    ASSERT_TRUE(cmd_put_file_data(data(), id, {'x', 'd', 'e', 'f'}, 1, 3).ok());
    auto done = cmd_finalize_task(data(), id, std::nullopt);
    EXPECT_TRUE(done.ok()) << text_of(done);
    // `read` is written by the other thread and may only be looked at after the join.
    reader.join();
    ASSERT_TRUE(read.ok()) << read.error;
    EXPECT_EQ(read.value, "abcdef");
    auto puts = fake->Calls("PutItemData");
    ASSERT_EQ(puts.size(), 2u);
    // The chunk is handed over whole together with position and count; the bridge does not cut it
    // itself.
    EXPECT_EQ(puts[1].args, (std::vector<std::string>{id, "xdef", "1", "3"}));
    // An absent code reaches the kit as 0.
    EXPECT_EQ(fake->Calls("FinalizeTask").at(0).args, (std::vector<std::string>{id, "0"}));
}

// A new load of the page that sends a download's bytes takes it over: the kit starts
// again at byte 0 and the earlier load's chunks are refused from then on.
TEST_F(Commands, ADownloadTakenOverByANewPageStartsAgainAndTheOldTransferIsRefused) {
    give_kit();
    test_support::FakeApp app;
    app.manage(app_data);
    events::init_cbfs_events(app);
    ASSERT_TRUE(cmd_create_file(data(), "Room/d.bin", 0, 5, 1, 1).ok());
    std::atomic<std::int64_t> task{0};
    fake->OnGetFileData.Set([&](kit::GetFileDataEvent& e) {
        task = e.task_id;
        e.result_code = kit::codes::Pending;
    });
    kit::fake::Local<std::string> read;
    std::thread reader([&] { read = fake->LocalRead("/Room/d.bin"); });
    if (!wait_until([&] { return task != 0; })) {
        reader.join();
        FAIL() << "no download was asked for: " << read.error;
    }
    const std::string id = std::to_string(task.load());
    // The second "login" page may take over from the first. "settings" has an even higher number
    // but another name, so the number alone does not entitle a page to the download.
    const SendingPage old_page{"login", 1}, new_page{"login", 2}, other{"settings", 3};
    // Capitals mark the old page's bytes, so any that survived the restart would show up in the
    // text read at the end.
    ASSERT_TRUE(cmd_put_file_data(data(), old_page, id, {'H', 'E', 'L'}, 0, 3).ok());
    ASSERT_TRUE(cmd_put_file_data(data(), new_page, id, {'h', 'e', 'l'}, 0, 3).ok());
    EXPECT_EQ(fake->Calls("RestartItemData").size(), 1u);
    // Refused both for the page that lost the download and for one that never had it.
    for (const SendingPage& late : {old_page, other}) {
        auto refused = cmd_put_file_data(data(), late, id, {'L', 'O'}, 0, 2);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(text_of(refused), "Operation error: Download task " + id + " is sent by another page");
    }
    // Again position 0 is an offset into the chunk; the bytes continue after "hel" to give
    // "hello".
    ASSERT_TRUE(cmd_put_file_data(data(), new_page, id, {'l', 'o'}, 0, 2).ok());
    EXPECT_EQ(fake->Calls("RestartItemData").size(), 1u) << "the owner's own chunks restart nothing";
    auto done = cmd_finalize_task(data(), id, std::nullopt);
    EXPECT_TRUE(done.ok()) << text_of(done);
    reader.join();
    ASSERT_TRUE(read.ok()) << read.error;
    EXPECT_EQ(read.value, "hello");
}

TEST_F(Commands, GetFileDataReadsExactlyOrFails) {
    give_kit();
    std::atomic<std::int64_t> task{0};
    fake->OnCreateFile.Set([&](kit::CreateFileEvent& e) {
        task = e.task_id;
        // Leaves the upload task open, so its content can be read by id until the test finalizes
        // it.
        e.result_code = kit::codes::Pending;
    });
    ASSERT_EQ(fake->LocalWrite("/Room/up.txt", "hello"), 0);
    // The write can return before the upload task is announced, so its id has to be waited for.
    ASSERT_TRUE(wait_until([&] { return task != 0; }));
    const std::string id = std::to_string(task.load());

    // Offset 1 and length 3 of "hello" give "ell".
    auto bytes = cmd_get_file_data(data(), id, 1, 3);
    ASSERT_TRUE(bytes.ok()) << text_of(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "ell");
    auto blocking = read_task_file_data_blocking(id, *app_data->sync_manager, 0, 5);
    ASSERT_TRUE(blocking.ok());
    EXPECT_EQ(std::string(blocking->begin(), blocking->end()), "hello");

    // A read past the end is the kit's failure, never a padded buffer.
    EXPECT_EQ(text_of(cmd_get_file_data(data(), id, 3, 4)).rfind("CBFS Sync error: CBFSSyncError 553648138", 0), 0u);
    // The reads above did reach the kit; clearing the log lets the check below show that the
    // refused ones did not.
    fake->ClearCalls();
    // One below and one above the permitted sizes. The upper limit is checked before the kit is
    // asked to read.
    for (std::int32_t size : {-1, operations::file_ops::kMaxReadBuffer + 1}) {
        auto refused = cmd_get_file_data(data(), id, 0, size);
        ASSERT_FALSE(refused.ok()) << size;
        EXPECT_EQ(refused.error().kind, vbd::BridgeError::Kind::Validation);
    }
    EXPECT_FALSE(cmd_get_file_data(data(), id, -1, 1).ok());
    EXPECT_TRUE(fake->Calls("ReadItemData").empty());
    EXPECT_EQ(text_of(cmd_get_file_data(data(), "0", 0, 1)), "Validation error: task_id must be positive");
    // The task was left pending on purpose and is ended directly in the kit before teardown.
    ASSERT_TRUE(fake->FinalizeTask(task, 0).ok());
}

// ---- finalize and cancel --------------------------------------------------------------

TEST_F(Commands, FinalizeWithoutCodeCompletesAndClearsTheRegistries) {
    give_kit();
    test_support::FakeApp app;
    app.manage(app_data);
    events::init_cbfs_events(app);
    open_listing(21);
    // open_listing() bypasses the bridge's own bookkeeping, so the test registers the task and its
    // icon job itself.
    PendingTaskRegistry::instance().insert(21, "\\Room");
    IconJobRegistry::instance().register_listing(21, "\\Room");

    auto done = cmd_finalize_task(data(), "21", std::nullopt);
    EXPECT_TRUE(done.ok()) << text_of(done);
    EXPECT_EQ(fake->Calls("FinalizeTask").at(0).args, (std::vector<std::string>{"21", "0"}));
    // Finalizing must clear the registry entry and the icon job as well as the kit's open task; a
    // leftover entry would still count as an open task.
    EXPECT_FALSE(PendingTaskRegistry::instance().contains(21));
    EXPECT_FALSE(IconJobRegistry::instance().job(21).has_value());
    EXPECT_TRUE(fake->OpenTasks().empty());
}

TEST_F(Commands, FinalizeWithCodeFailsTheTaskAndDiscardsItsIconJob) {
    give_kit();
    test_support::FakeApp app;
    app.manage(app_data);
    events::init_cbfs_events(app);
    open_listing(22);
    PendingTaskRegistry::instance().insert(22, "\\Room");
    IconJobRegistry::instance().register_listing(22, "\\Room");
    // Gives the job a public folder, so that its removal below cannot be explained by the job
    // having nothing to do.
    IconJobRegistry::instance().add_public_folder(22, "Pub");

    auto done = cmd_finalize_task(data(), "22", kit::codes::NetworkError);
    EXPECT_TRUE(done.ok()) << text_of(done);
    // A code given by the caller is passed on as it is.
    EXPECT_EQ(fake->Calls("FinalizeTask").at(0).args,
              (std::vector<std::string>{"22", std::to_string(kit::codes::NetworkError)}));
    EXPECT_FALSE(PendingTaskRegistry::instance().contains(22));
    EXPECT_FALSE(IconJobRegistry::instance().job(22).has_value());
}

TEST_F(Commands, FinalizeAnswersTheMissingEventHandleAfterFinalizing) {
    give_kit();
    open_listing(23);
    PendingTaskRegistry::instance().insert(23, "\\Room");
    // init_cbfs_events was not called, so the step that needs the handle fails. The checks below
    // show that the kit task and the registry entry are already gone by then, so an error here
    // does not mean the task is still open.
    EXPECT_EQ(text_of(cmd_finalize_task(data(), "23", 0)),
              "Event handling error: AppHandle not initialized for CBFS events");
    EXPECT_FALSE(PendingTaskRegistry::instance().contains(23));
    EXPECT_TRUE(fake->OpenTasks().empty());
}

TEST_F(Commands, FinalizeKitFailureLeavesTheTaskRegistered) {
    give_kit();
    open_listing(24);
    PendingTaskRegistry::instance().insert(24, "\\Room");
    IconJobRegistry::instance().register_listing(24, "\\Room");
    // Fails only this one call; the task stays open inside the fake.
    fake->FailNext("FinalizeTask", kit::Error{kit::codes::InvalidOpId, "no"});
    EXPECT_EQ(text_of(cmd_finalize_task(data(), "24", 0)), "CBFS Sync error: CBFSSyncError 553648133 ('no')");
    // Bookkeeping is cleared only after the kit has accepted the call, so a refused finalize
    // leaves the task known.
    EXPECT_TRUE(PendingTaskRegistry::instance().contains(24));
    EXPECT_TRUE(IconJobRegistry::instance().job(24).has_value());
    PendingTaskRegistry::instance().remove(24);
    IconJobRegistry::instance().discard(24);
    // The injected failure is used up, so this call ends the task for real. The registries were
    // emptied by hand above because the command left them alone.
    ASSERT_TRUE(fake->FinalizeTask(24, 0).ok());
}

TEST_F(Commands, CancelUploadSignalsTheRegisteredUpload) {
    auto token = UploadRegistry::instance().acquire("0077");
    // The id must be numeric, and a refused one signals nothing.
    EXPECT_FALSE(cmd_cancel_upload("x77").ok());
    EXPECT_FALSE(token.is_cancelled());
    // Keyed by the text as received.
    ASSERT_TRUE(cmd_cancel_upload("77").ok());
    // "77" and "0077" are the same number but different keys. Cancelling an id that no upload is
    // registered under still succeeds and leaves the other upload running.
    EXPECT_FALSE(token.is_cancelled());
    ASSERT_TRUE(cmd_cancel_upload("0077").ok());
    EXPECT_TRUE(token.is_cancelled());
    // Takes the entry out of the shared registry again.
    UploadRegistry::instance().release("0077");
}

TEST_F(Commands, ConfiguredBaseUrl) {
    EXPECT_EQ(text_of(configured_base_url(data())), "Operation error: Base URL is not configured");
    // Set after the first call and seen by the next one, so the value is read from the application
    // data at each call.
    app_data->base_url = "https://rooms.example";
    auto url = configured_base_url(data());
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(*url, "https://rooms.example");
}

}  // namespace

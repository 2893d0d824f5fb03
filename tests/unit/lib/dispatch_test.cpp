/*
 * Sends named commands with JSON payloads through vbd::invoke_handler and checks the answer the
 * page would receive. The answer lands in an optional owned by the test, either inside the call or
 * when the fake app runs the task the command queued. Task commands are therefore checked in a
 * fixed order: invoke, drop the request, run the tasks, read the answer. Errors arrive as JSON
 * strings and are parsed before they are compared. No test here starts a synchronisation, so
 * "Can't get CBFS instance" marks arguments that passed decoding and reached the command's body.
 */
#include "src/lib.h"

#include "support/fake_app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <unistd.h>

namespace {

using nlohmann::json;
using test_support::Answer;
using test_support::FakeApp;

// Each test gets a fresh FakeApp whose application data carries the release flag set to true.
// Tests that need another flag value, or no application data, build their own FakeApp instead of
// changing this one.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override { app.manage(vbd::AppData::create(vbd::AppConfig{"", true})); }

    // Dispatches and runs any task; answers what the page would receive.
    std::optional<Answer> send(const std::string& command, json payload = json::object()) {
        // The request writes into this local, so it has to outlive run_tasks. It stays empty when
        // nothing answered, which callers check before they dereference the result.
        std::optional<Answer> answer;
        auto req = app.request(command, std::move(payload), answer);
        recognised = vbd::invoke_handler(req);
        // Dropping the request before the tasks run shows that a queued task has already taken
        // over everything it needs to decode and answer.
        req = {};
        app.run_tasks();
        return answer;
    }

    FakeApp app;
    bool recognised = false;
};

TEST_F(Dispatch, UnknownNamesAreNotRecognised) {
    // Names match exactly: another letter case, a trailing blank, an empty name and a dotted name
    // all miss. A miss must also leave no task and no answer behind, because the caller still has
    // to answer the request.
    for (const char* name : {"cmd_Start_sync", "CMD_START_SYNC", "cmd_start_sync ", "", "store.load"}) {
        std::optional<Answer> answer;
        auto req = app.request(name, json::object(), answer);
        EXPECT_FALSE(vbd::invoke_handler(req)) << name;
        EXPECT_TRUE(app.tasks.empty()) << name;
        EXPECT_FALSE(answer.has_value()) << name;  // the bridge answers "not found" itself
    }
}

TEST_F(Dispatch, InlineCommandsAnswerBeforeReturning) {
    std::optional<Answer> answer;
    // run_tasks is not called here, so a filled answer together with an empty task list proves
    // that the command answered inside invoke_handler.
    auto req = app.request("get_release_flags", json::object(), answer);
    ASSERT_TRUE(vbd::invoke_handler(req));
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->json, R"({"resumable_upload_enabled":true})");
    EXPECT_TRUE(app.tasks.empty());
}

TEST_F(Dispatch, ReleaseFlagUnsetReadsTrueAndFalseIsKept) {
    // The flag has three states. Unset reads as true, so only an explicit false turns it off.
    FakeApp unset;
    unset.manage(vbd::AppData::create(vbd::AppConfig{"", std::nullopt}));
    std::optional<Answer> answer;
    auto req = unset.request("get_release_flags", json::object(), answer);
    vbd::invoke_handler(req);
    EXPECT_EQ(answer->json, R"({"resumable_upload_enabled":true})");

    FakeApp off;
    off.manage(vbd::AppData::create(vbd::AppConfig{"", false}));
    // The same optional is reused and still holds the text with true, so the second check passes
    // only if this request really wrote its own answer.
    auto req2 = off.request("get_release_flags", json::object(), answer);
    vbd::invoke_handler(req2);
    EXPECT_EQ(answer->json, R"({"resumable_upload_enabled":false})");
}

TEST_F(Dispatch, TaskCommandsRunOnlyInTheirTask) {
    std::optional<Answer> answer;
    auto req = app.request("cmd_finalize_task", json{{"taskId", "7"}}, answer);
    ASSERT_TRUE(vbd::invoke_handler(req));
    req = {};
    // Neither invoking the command nor destroying the request may answer; the single queued task
    // does it once it is run.
    EXPECT_FALSE(answer.has_value());
    ASSERT_EQ(app.tasks.size(), 1u);
    app.run_tasks();
    ASSERT_TRUE(answer.has_value());
}

TEST_F(Dispatch, FirstFailingArgumentDecidesTheAnswer) {
    struct Case {
        const char* command;
        json payload;
        const char* error;
    };
    // Each row names the first argument, in decoding order, that fails. The numbers sit just past
    // a limit: 256 is one more than a u8 holds, and 2147483648 is one more than the i32 maximum of
    // 2147483647. Types are not converted: "12" is refused for a number, and so is 5.0 for an i64
    // although its value is whole.
    const Case cases[] = {
        {"cmd_finalize_task", json::object(),
         "invalid args `taskId` for command `cmd_finalize_task`: command cmd_finalize_task missing required key taskId"},
        {"cmd_finalize_task", json{{"taskId", "1"}, {"errorCode", "x"}},
         "invalid args `errorCode` for command `cmd_finalize_task`: invalid type: string \"x\", expected i32"},
        {"cmd_put_file_data", json{{"taskId", "1"}, {"fileContent", {1, 256}}, {"position", 0}, {"count", 1}},
         "invalid args `fileContent` for command `cmd_put_file_data`: invalid value: integer `256`, expected u8"},
        {"cmd_put_file_data", json{{"taskId", "1"}, {"fileContent", json::array()}, {"position", 2147483648LL}, {"count", 0}},
         "invalid args `position` for command `cmd_put_file_data`: invalid value: integer `2147483648`, expected i32"},
        {"cmd_put_file_data_from_response", json{{"taskId", "1"}, {"rid", "5"}, {"stallLimitMs", 60000}},
         "invalid args `rid` for command `cmd_put_file_data_from_response`: invalid type: string \"5\", expected i64"},
        {"cmd_create_file",
         json{{"path", "\\a"}, {"attributes", 0}, {"size", "12"}, {"creationTime", 0}, {"lastModifiedTime", 0}},
         "invalid args `size` for command `cmd_create_file`: invalid type: string \"12\", expected i64"},
        {"cmd_create_file",
         json{{"path", "\\a"}, {"attributes", 0}, {"size", json::parse("5.0")}, {"creationTime", 0}, {"lastModifiedTime", 0}},
         "invalid args `size` for command `cmd_create_file`: invalid type: floating point `5.0`, expected i64"},
        // Decoding follows the table order: `path` before `newName`.
        {"cmd_rename_item", json{{"newName", 3}},
         "invalid args `path` for command `cmd_rename_item`: command cmd_rename_item missing required key path"},
        {"cmd_update_app_icon", json{{"variant", "large"}},
         "invalid args `variant` for command `cmd_update_app_icon`: unknown variant `large`, expected `normal` or `info`"},
        {"cmd_list_items", json{{"taskId", "1"}, {"items", json::object()}},
         "invalid args `items` for command `cmd_list_items`: invalid type: map, expected a sequence"},
        {"cmd_list_items", json{{"taskId", "1"}},
         "invalid args `items` for command `cmd_list_items`: command cmd_list_items missing required key items"},
        {"cmd_set_sync_now_enabled", json{{"enabled", "yes"}},
         "invalid args `enabled` for command `cmd_set_sync_now_enabled`: invalid type: string \"yes\", expected a boolean"},
    };
    for (const Case& c : cases) {
        auto answer = send(c.command, c.payload);
        // An assertion rather than an expectation, since the next lines dereference the optional.
        ASSERT_TRUE(answer.has_value()) << c.command;
        EXPECT_FALSE(answer->ok) << c.command;
        EXPECT_EQ(json::parse(answer->json).get<std::string>(), c.error) << c.command;
    }
}

TEST_F(Dispatch, PutFileDataTakesABytesPayloadWithItsOtherKeysBeside) {
    struct Case {
        json headers;
        const char* error;
    };
    // The rows walk through the decoding order taskId, position, count. The first row lacks all
    // three keys and still reports taskId alone. A header value keeps its JSON type, so "3" is not
    // read as the number 3.
    const Case cases[] = {
        {json::object(),
         "invalid args `taskId` for command `cmd_put_file_data`: command cmd_put_file_data missing required key taskId"},
        {json{{"taskId", 7}, {"position", 0}, {"count", 3}},
         "invalid args `taskId` for command `cmd_put_file_data`: invalid type: integer `7`, expected a string"},
        {json{{"taskId", "7"}, {"count", 3}},
         "invalid args `position` for command `cmd_put_file_data`: command cmd_put_file_data missing required key position"},
        {json{{"taskId", "7"}, {"position", 0}, {"count", "3"}},
         "invalid args `count` for command `cmd_put_file_data`: invalid type: string \"3\", expected i32"},
        // Decoded completely: the body answers that no kit object exists yet.
        {json{{"taskId", "7"}, {"position", 0}, {"count", 3}}, "Operation error: Can't get CBFS instance"},
    };
    for (const Case& c : cases) {
        std::optional<Answer> answer;
        auto req = app.request("cmd_put_file_data", json::object(), answer);
        // Raw bytes replace the JSON object given to request, which leaves no room for named keys
        // in the payload; the other arguments are therefore read from headers.
        req.payload = std::vector<std::uint8_t>{1, 2, 3};
        req.headers = c.headers;
        ASSERT_TRUE(vbd::invoke_handler(req));
        req = {};
        app.run_tasks();
        ASSERT_TRUE(answer.has_value()) << c.headers.dump();
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(json::parse(answer->json).get<std::string>(), c.error) << c.headers.dump();
    }
}

TEST_F(Dispatch, DecodedArgumentsReachTheBody) {
    // No synchronisation has started, so the bodies answer that there is no kit
    // object; reaching them proves that decoding accepted the arguments (int64
    // position, extra keys, empty bytes, a null optional).
    struct Case {
        const char* command;
        json payload;
    };
    // Position 2147483648 passes for cmd_get_file_data, while cmd_put_file_data refuses the same
    // value as too large for i32. The items of cmd_list_items may be of any shape here: an empty
    // object and a bare 3 both get through decoding. A null errorCode counts as absent.
    const Case cases[] = {
        {"cmd_get_file_data", json{{"taskId", "1"}, {"position", 2147483648LL}, {"bufferSize", 4096}}},
        {"cmd_put_file_data", json{{"taskId", "1"}, {"fileContent", json::array()}, {"position", 0}, {"count", 0}}},
        {"cmd_list_folder",
         json{{"taskId", "1"}, {"id", "x"}, {"name", "A"}, {"createdAt", 0}, {"lastModifiedDate", 0}, {"isPublic", false}}},
        {"cmd_list_items", json{{"taskId", "1"}, {"items", json::array({json::object(), 3})}}},
        {"cmd_finalize_task", json{{"taskId", "1"}, {"errorCode", nullptr}}},
        {"cmd_finalize_task", json{{"taskId", "1"}, {"errorCode", 553648176}}},
        {"cmd_keep_unsynced_items", json{{"items", json::array({"Room/a.txt", "/Room/Sub"})}, {"room", "Room"}}},
    };
    for (const Case& c : cases) {
        auto answer = send(c.command, c.payload);
        ASSERT_TRUE(answer.has_value()) << c.command;
        ASSERT_FALSE(answer->ok) << c.command;
        EXPECT_EQ(json::parse(answer->json).get<std::string>(), "Operation error: Can't get CBFS instance") << c.command;
    }
}

TEST_F(Dispatch, BridgeErrorsAnswerTheirDisplayText) {
    // An empty path is a valid string, so decoding accepts it and the body's own validation
    // refuses it. The answer is not the missing kit error, so this check comes before the kit
    // object is needed.
    auto answer = send("cmd_delete_file", json{{"path", ""}});
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(json::parse(answer->json).get<std::string>(), "Validation error: path cannot be empty");
}

TEST_F(Dispatch, KeepUnsyncedItemsRefusesPathsOutsideTheRootBeforeTouchingAnything) {
    struct Case {
        json items;
        json room;
        std::string error;
    };
    // A valid request to this command ends in the missing kit error, as
    // DecodedArgumentsReachTheBody shows; getting a validation error instead proves that the paths
    // are checked first. In "Room/../../etc" the first ".." returns to the root and the second
    // leaves it. The valid item before it does not get the call any further, and room is held to
    // the same rules as the items.
    const Case cases[] = {
        {json::array({"Room/ok.txt", "Room/../../etc"}), "Room", "Validation error: path must name an item below the synchronisation root"},
        {json::array({""}), "Room", "Validation error: path cannot be empty"},
        {json::array({"Room/ok.txt"}), "..", "Validation error: path must name an item below the synchronisation root"},
        {json::array({"Room/ok.txt"}), "", "Validation error: path cannot be empty"},
        {json::array({"Room", 7}), "Room", "invalid args `items` for command `cmd_keep_unsynced_items`: invalid type: integer `7`, expected a string"},
        {"Room/a.txt", "Room", "invalid args `items` for command `cmd_keep_unsynced_items`: invalid type: string \"Room/a.txt\", expected a sequence"},
    };
    for (const Case& c : cases) {
        auto answer = send("cmd_keep_unsynced_items", json{{"items", c.items}, {"room", c.room}});
        ASSERT_TRUE(answer.has_value()) << c.items.dump();
        ASSERT_FALSE(answer->ok) << c.items.dump();
        EXPECT_EQ(json::parse(answer->json).get<std::string>(), c.error) << c.items.dump();
    }
}

TEST_F(Dispatch, MissingAppDataNamesTheFieldAndCommand) {
    FakeApp bare;
    // The list mixes a command that answers inline with ones that run as tasks; both kinds must
    // report the missing data in the same way. One payload serves all three, so some of them
    // receive keys they do not use.
    for (const char* command : {"cmd_start_sync", "get_release_flags", "cmd_upload_registered_file"}) {
        std::optional<Answer> answer;
        auto req = bare.request(command, json{{"taskId", "1"}, {"fileId", "f"}, {"fileSize", 1}}, answer);
        // The command still counts as recognised without application data. The failure is an
        // answer of the command, not an unknown name.
        ASSERT_TRUE(vbd::invoke_handler(req));
        req = {};
        bare.run_tasks();
        ASSERT_TRUE(answer.has_value()) << command;
        const std::string text = json::parse(answer->json).get<std::string>();
        EXPECT_NE(text.find("`appData`"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("`") + command + "`"), std::string::npos) << text;
    }
}

TEST_F(Dispatch, CancelUploadNeedsNoAppData) {
    FakeApp bare;
    std::optional<Answer> answer;
    // No upload was started for task 5, so this also shows that cancelling an unknown upload
    // succeeds and answers null.
    auto req = bare.request("cmd_cancel_upload", json{{"taskId", "5"}}, answer);
    ASSERT_TRUE(vbd::invoke_handler(req));
    req = {};
    bare.run_tasks();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok) << answer->json;
    EXPECT_EQ(answer->json, "null");
}

TEST_F(Dispatch, QuitAsksTheShellToExitWithZero) {
    auto answer = send("cmd_quit_app");
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->json, "null");
    // exit_code starts out empty, so comparing with 0 also proves that an exit was requested at
    // all.
    EXPECT_EQ(app.exit_code, 0);
}

TEST_F(Dispatch, QuitAcknowledgementAnswersNullAndEndsNothing) {
    auto answer = send("cmd_ack_quit_request");
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->json, "null");
    EXPECT_FALSE(app.exit_code.has_value());
}

TEST_F(Dispatch, ShowWindowWithoutWindowAnswersPlainText) {
    auto answer = send("cmd_show_window");
    ASSERT_TRUE(answer.has_value());
    // The text comes without an error kind in front, unlike "Operation error: " or "Validation
    // error: " elsewhere.
    EXPECT_EQ(json::parse(answer->json).get<std::string>(), "Main window not found");
}

// Points XDG_DATA_HOME at a private folder for the length of one test. The variable belongs to the
// whole process, so TearDown must put back the former state before another test reads it.
class DatabaseUrlCommand : public Dispatch {
protected:
    void SetUp() override {
        Dispatch::SetUp();
        // The process id keeps test processes running at the same time out of each other's folder.
        // Leftovers are removed and the folder is not created again, so the command has to create
        // the whole path itself.
        dir = std::filesystem::temp_directory_path() / ("vbd-dispatch-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        // Copied into a string before setenv, because the pointer from getenv may no longer be
        // valid once the variable changes.
        if (const char* old = std::getenv("XDG_DATA_HOME")) saved = old;
        ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    }
    void TearDown() override {
        // A variable that was unset before is unset again; setting it to an empty string would be
        // a different state.
        if (saved) ::setenv("XDG_DATA_HOME", saved->c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
    std::optional<std::string> saved;
};

TEST_F(DatabaseUrlCommand, CreatesTheFolderAndAnswersTheUrl) {
    auto answer = send("get_database_url");
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->ok) << answer->json;
    const auto file = dir / "Tavex" / "Vaultbays Drive" / "Database" / "vaultbaysdrive.db";
    EXPECT_EQ(json::parse(answer->json).get<std::string>(), "sqlite:" + file.string());
    // Only the parent folder is required to exist. The command answers where the database file
    // belongs, and the test makes no demand that the file is there.
    EXPECT_TRUE(std::filesystem::is_directory(file.parent_path()));
}

TEST_F(DatabaseUrlCommand, FolderThatCannotBeCreatedAnswersTheError) {
    // An ordinary file takes the place of the first folder below the data directory, so creating
    // anything beneath it must fail.
    std::filesystem::create_directories(dir);
    { std::ofstream blocker(dir / "Tavex"); }
    auto answer = send("get_database_url");
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    // rfind with start position 0 is a prefix test. The rest of the message is the system's own
    // text and is left unchecked.
    EXPECT_EQ(json::parse(answer->json).get<std::string>().rfind("Failed to create database directory: ", 0), 0u);
}

}  // namespace

/*
 * Checks the functions in `cbfs_callbacks` in two groups. The first feeds plain functions with
 * tables of paths, flags and file times and compares the results. The second builds kit event
 * structs, passes them to the `on_*` handlers and reads back the `result_code` each handler writes
 * into the struct. Around that code the tests look at what the handlers leave behind: entries in
 * the task and icon job registries, open transfer transactions, queued creations, blocking marks,
 * emitted JSON and log lines. The registries and transactions are shared by the whole process, so
 * the fixture reopens and empties them between tests, and tests use task ids from one small range.
 */
#include "src/cbfs_bridge/events/cbfs_callbacks.h"

#include "cbfs_bridge/events_fixture.h"
#include "kit/codes.h"
#include "src/cbfs_bridge/events/blocking.h"
#include "src/cbfs_bridge/events/create_debounce.h"
#include "src/cbfs_bridge/registries.h"
#include "src/logging_plugin.h"
#include "src/sentry_utils.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using namespace vbd::cbfs_bridge;
using namespace vbd::cbfs_bridge::events;
using nlohmann::json;
using vbd::logging_plugin::redact_path;

// Log target expected in the handlers' lines. `line` builds it into the full text and `logs.under`
// filters by it, so a changed target breaks the log checks here.
constexpr const char* kTarget = "vaultbays_drive_lib::cbfs_bridge::events::cbfs_callbacks";
// Error text that handlers are expected to append to their own message once `reset_event_handle`
// has taken the app handle away.
constexpr const char* kNoHandle = "Event handling error: AppHandle not initialized for CBFS events";

// ---- name and path rules --------------------------------------------------------

TEST(CbfsCallbacksPathRules, FinalNameOfPath) {
    struct Case {
        std::string path;
        // Empty means that the path must be rejected with an error.
        std::optional<std::string> name;
    };
    const std::vector<Case> cases = {
        {"/Room/file.txt", "file.txt"},
        {"/Room/sub/", "sub"},
        {"\\Room\\sub\\x", "x"},
        {"/Room//a", "a"},
        {"Room", "Room"},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"//", std::nullopt},
        {"/Room/..", std::nullopt},
        {"/Room/bad\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        auto name = final_name_of_path(c.path);
        // Success has to be asserted before the result is dereferenced; a failed ASSERT leaves the
        // test at once.
        if (c.name) {
            ASSERT_TRUE(name.ok()) << c.path;
            EXPECT_EQ(*name, *c.name) << c.path;
        } else {
            ASSERT_FALSE(name.ok()) << c.path;
            EXPECT_EQ(name.error().kind, vbd::BridgeError::Kind::Operation);
            EXPECT_EQ(name.error().message, "Failed to extract folder/file name from path");
        }
    }
}

// Two separate rules, both looking at the final name only. A name is temporary through its "~$"
// start, a trailing "~", the endings .tmp, .temp or .bak, or a full "___jb_tmp___" or
// "___jb_old___" ending, with letter case ignored. The other rule wants exactly eight hex digits
// and nothing else, so "0A1b2C3" and "0A1b2C3dE" fail on length and "0A1b2C3g" on its last letter.
TEST(CbfsCallbacksPathRules, TemporaryAndSpreadsheetNames) {
    struct Case {
        std::string path;
        bool temporary;
        bool excel;
    };
    const std::vector<Case> cases = {
        {"/Room/~$book.xlsx", true, false},
        {"/Room/A.TMP", true, false},
        {"/Room/a.Temp", true, false},
        {"/Room/a.bak", true, false},
        {"/Room/a.docx~", true, false},
        {"/Room/Main.java___jb_tmp___", true, false},
        {"/Room/Main.java___JB_OLD___", true, false},
        {"/Room/Main.java___jb_tmp", false, false},
        {"/Room/report.tmpl", false, false},
        {"/Room.tmp/plain.txt", false, false},   // folders above do not count
        {"/Room/bad\xff.tmp", false, false},     // not valid text
        {"/", false, false},
        {"/Room/0A1b2C3d", false, true},
        {"\\Room\\deadBEEF", false, true},
        {"/Room/0A1b2C3", false, false},         // 7 bytes
        {"/Room/0A1b2C3dE", false, false},       // 9 bytes
        {"/Room/0A1b2C3g", false, false},
        {"/Room/0A1b.tmp", true, false},         // 8 bytes with an extension
        {"/DEADBEEF/file.txt", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_temporary_file_name(c.path), c.temporary) << c.path;
        EXPECT_EQ(is_excel_temp_name(c.path), c.excel) << c.path;
    }
}

// The two functions take their arguments in opposite roles: `a` is the upper path for
// `is_ancestor_path` but the lower one for `is_direct_child_path`. With "/a/b" and "/a" the first
// is false and the second true. Paths are compared by component, so "/a/b" is not above "/a/bc",
// and a path is neither ancestor nor child of itself. Depth matters only for the child test:
// "/a/b/c" is two levels below "/a" and fails.
TEST(CbfsCallbacksPathRules, AncestorAndDirectChild) {
    struct Case {
        std::string a, b;
        bool ancestor;  // is_ancestor_path(a, b)
        bool child;     // is_direct_child_path(a, b)
    };
    const std::vector<Case> cases = {
        {"/a", "/a/b", true, false},
        {"/a", "/a/b/c", true, false},
        {"/a/b", "/a", false, true},
        {"/a/b/c", "/a", false, false},
        {"/a", "/a", false, false},
        {"/a", "/a/", false, false},
        {"/a/b", "/a/bc", false, false},
        {"/a/bc", "/a/b", false, false},
        {"/", "/Room", true, false},
        {"/Room", "/", false, true},
        {"\\a", "/a//b/", true, false},
        {"/a\\b", "/a", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_ancestor_path(c.a, c.b), c.ancestor) << c.a << " , " << c.b;
        EXPECT_EQ(is_direct_child_path(c.a, c.b), c.child) << c.a << " , " << c.b;
    }
}

// A rename needs the same parent and a different final name. "/Room/a.txt" to "/Room//a.txt/" is
// not one, since both sides come down to the same components. Handlers choose between rename_item
// and move_item along this line, so a wrong answer here would change what is reported.
TEST(CbfsCallbacksPathRules, RenameOrMove) {
    struct Case {
        std::string from, to;
        bool rename;
    };
    const std::vector<Case> cases = {
        {"/Room/a.txt", "/Room/b.txt", true},
        {"/Room/a.txt", "/Other/a.txt", false},  // same name elsewhere: a move
        {"/Room/a.txt", "/Other/b.txt", false},
        {"/Room/a.txt", "/Room/a.txt", false},   // unchanged final name
        {"/Room/a.txt", "/Room//a.txt/", false},
        {"/Room\\a.txt", "/Room/b.txt", true},
        {"/Room", "/Renamed", true},             // data rooms below the root
        {"/Room/sub/a", "/Room/a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_rename(c.from, c.to), c.rename) << c.from << " -> " << c.to;
}

// The text is the hex value, padded to at least four digits, followed by the names of the known
// bits. Bits without a name stay visible in the number only: 0x12345 ends in 0x45, which is 0x40
// (CONTENT), 0x04 (MTIME) and an unnamed 0x01. When no known bit is set the list reads NONE, even
// if the number is not zero.
TEST(CbfsCallbacksPathRules, ChangeFlagNames) {
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {0, "0x0000 (NONE)"},
        {0x44, "0x0044 (MTIME|CONTENT)"},
        {0x1, "0x0001 (NONE)"},
        {0xFE, "0x00FE (CTIME|MTIME|ATIME|CHTIME|ATTRIBUTES|CONTENT|RESTORED_FROM_TRASH)"},
        {0x12345, "0x12345 (MTIME|CONTENT)"},
        {0xABCD0000, "0xABCD0000 (NONE)"},
    };
    for (const auto& [flags, text] : cases) EXPECT_EQ(change_flags_to_names(flags), text);
}

// File times count steps of 100 ns, so 10000 of them make one millisecond. Division has to round
// down, not towards zero: one step before the Unix epoch is -1 ms, where plain integer division
// would give 0, and 10001 steps before it is -2.
TEST(CbfsCallbacksPathRules, FileTimeToUnixMillisFloors) {
    const std::int64_t epoch = kit::FileTimeUnixEpoch;
    EXPECT_EQ(file_time_to_unix_millis(epoch), 0);
    EXPECT_EQ(file_time_to_unix_millis(epoch + 1234 * 10000 + 9999), 1234);
    EXPECT_EQ(file_time_to_unix_millis(epoch - 1), -1);
    EXPECT_EQ(file_time_to_unix_millis(epoch - 10000), -1);
    EXPECT_EQ(file_time_to_unix_millis(epoch - 10001), -2);
    // 2024-01-01T00:00:00Z
    EXPECT_EQ(file_time_to_unix_millis(133485408000000000LL), 1704067200000LL);
}

// ---- handlers ---------------------------------------------------------------------

class CbfsCallbacks : public events_test::EventsFixture {
protected:
    // The task registry outlives a single test, and some tests close it. Opening it here keeps a
    // closed state left from elsewhere from refusing the tasks this test is about to start.
    void SetUp() override {
        EventsFixture::SetUp();
        PendingTaskRegistry::instance().reopen();
    }
    // Undoes what a test left in process-wide state before the base class tears down the rest.
    // Most ids in the range were not used by the test that just ran, so the removal calls also
    // have to accept ids they do not know.
    void TearDown() override {
        // The debouncer threads log as they end, after the fixture's log capture is gone.
        shell::log::set_sink({});
        PendingTaskRegistry::instance().reopen();
        // Covers 20 ids from `kFirst`. A test that goes past `kFirst + 19` would leave its tasks
        // and transactions behind for later tests.
        for (std::int64_t id = kFirst; id < kFirst + 20; ++id) {
            PendingTaskRegistry::instance().remove(id);
            IconJobRegistry::instance().discard(id);
            vbd::sentry_utils::finish_transfer_transaction(std::to_string(id));
        }
        EventsFixture::TearDown();
    }

    // First task id of the range reserved for these tests; each test counts up from here.
    static constexpr std::int64_t kFirst = 910000;

    bool pending(std::int64_t id) { return PendingTaskRegistry::instance().contains(id); }
    // Transactions are keyed by the task id written as decimal text, not by the number.
    bool has_transaction(std::int64_t id) {
        return vbd::sentry_utils::TransferTransactions::global().lookup(std::to_string(id)).has_value();
    }
    // Parses what was sent on the "file_system_events" channel, in the order of emission. The list
    // grows through a test until `app.emitted_text` is cleared, so tests that count events clear
    // it first or take the last entry.
    std::vector<json> emitted_events() {
        std::vector<json> out;
        for (const auto& [name, text] : app.emitted_text_copy())
            if (name == "file_system_events") out.push_back(json::parse(text));
        return out;
    }
    // Builds a whole captured log line in the form "LEVEL [target] message", for tests that
    // compare the full text.
    std::string line(const char* level, const std::string& message) {
        return fmt::format("{} [{}] {}", level, kTarget, message);
    }
    // Returns a copy of the queued creation, so the debouncer's lock is released on return and the
    // caller can compare this snapshot with a later one. Empty means that no creation is queued
    // under that path.
    std::optional<PendingEvent> pending_create(const std::string& path) {
        auto guard = data->create_debouncer->lock_ignoring_poison();
        auto it = guard->find(path);
        if (it == guard->end()) return std::nullopt;
        return it->second;
    }
    // The warning expected when a task is turned away after the registry was closed. The path
    // appears only in redacted form.
    std::string refusal(std::int64_t id, const std::string& path) {
        return line("WARN", fmt::format("Refusing task {} ({}): the session is ending, no new pending task is accepted",
                                        id, redact_path(path)));
    }
};

// The listed path decides the request: "/" asks for the data rooms and deeper paths ask for their
// content. In both cases the task stays open and an icon job remembers which path was listed.
TEST_F(CbfsCallbacks, ListingAsksForDataroomsAtTheRootAndForContentBelow) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/", "get_datarooms"}, {"/Room", "get_parent_content"}, {"/Room/sub", "get_parent_content"}};
    std::int64_t id = kFirst;
    for (const auto& [path, type] : cases) {
        kit::ListDirectoryEvent event{id, path};
        on_list_directory(event);
        EXPECT_EQ(event.result_code, kit::codes::Pending) << path;
        EXPECT_TRUE(pending(id)) << path;
        auto job = IconJobRegistry::instance().job(id);
        ASSERT_TRUE(job.has_value()) << path;
        EXPECT_EQ(job->listing_path, path);
        auto events = emitted_events();
        ASSERT_FALSE(events.empty());
        // Events from earlier rounds are still in the list, so the newest one belongs to this
        // path.
        EXPECT_EQ(events.back()["type"], type) << path;
        EXPECT_EQ(events.back()["taskid"], std::to_string(id));
        EXPECT_EQ(events.back()["path"], path);
        ++id;
    }
}

TEST_F(CbfsCallbacks, ListingThatCannotBeEmittedFailsInsteadOfLookingEmpty) {
    // Without the app handle nothing can be emitted. The other way to make emission fail, used
    // further down, keeps the handle and sets `app.emit_error`.
    events::testing::reset_event_handle();
    kit::ListDirectoryEvent event{kFirst, "/Room"};
    on_list_directory(event);
    EXPECT_EQ(event.result_code, kit::codes::OperationError);
    // A task whose request never went out would have nobody to complete it, so it must not stay
    // registered.
    EXPECT_FALSE(pending(kFirst));
    EXPECT_TRUE(logs.has(line("ERROR", fmt::format("Failed to trigger event: {}", kNoHandle))));
}

// A data request opens a transaction under its task id and passes the trace on in the event. The
// transaction must outlast the handler, because the transfer has only been requested when the
// handler returns.
TEST_F(CbfsCallbacks, FileDataRequestCarriesTraceAndKeepsTransactionOpen) {
    kit::GetFileDataEvent event{kFirst, "/Room/f.pdf", 0, 4096};
    on_get_file_data(event);
    EXPECT_EQ(event.result_code, kit::codes::Pending);
    EXPECT_TRUE(pending(kFirst));
    EXPECT_TRUE(has_transaction(kFirst));
    auto events = emitted_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "get_file_content");
    ASSERT_TRUE(events[0].contains("sentryTrace"));
    EXPECT_TRUE(events[0]["sentryTrace"].is_string());
}

// The failure path has to undo both things the handler opened, the pending task and the
// transaction.
TEST_F(CbfsCallbacks, FileDataRequestNotEmittedFailsAndFinishesTransaction) {
    app.emit_error = "window gone";
    kit::GetFileDataEvent event{kFirst, "/Room/f.pdf", 0, 4096};
    on_get_file_data(event);
    EXPECT_EQ(event.result_code, kit::codes::OperationError);
    EXPECT_FALSE(pending(kFirst));
    EXPECT_FALSE(has_transaction(kFirst));
    bool logged = false;
    for (const auto& l : logs.under(kTarget))
        logged |= l.starts_with("ERROR") && l.find("Failed to throw get file content event: ") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(CbfsCallbacks, CreatedFileGoesToTheCreateDebouncer) {
    // A write time 1,700,000,000,000 ms after the Unix epoch plus 5 steps of 100 ns. The 5 steps
    // are less than a millisecond and must vanish, which leaves exactly the `last_modified` value
    // checked below.
    const std::int64_t written = kit::FileTimeUnixEpoch + 1'700'000'000'000LL * 10000 + 5;
    kit::CreateFileEvent event{kFirst, "/Room/new.docx", 0x20, 42, 0, 0, written};
    on_create_file(event);
    EXPECT_EQ(event.result_code, kit::codes::Pending);
    EXPECT_TRUE(pending(kFirst));
    EXPECT_TRUE(has_transaction(kFirst));
    auto queued = pending_create("/Room/new.docx");
    ASSERT_TRUE(queued.has_value());
    // The queued event is turned into its wire form so that the checks cover the JSON keys as well
    // as the values.
    auto wire = to_json(queued->event);
    EXPECT_EQ(wire["type"], "create_file");
    EXPECT_EQ(wire["fileMetaData"]["size"], 42);
    EXPECT_EQ(wire["fileMetaData"]["last_modified"], 1'700'000'000'000LL);
    EXPECT_TRUE(queued->event.sentry_trace.has_value());
    EXPECT_TRUE(emitted_events().empty());  // the debouncer emits later
}

// A file whose creation is still queued is unknown to the server, so renaming it there cannot
// work. The handler answers Ok and emits nothing. The same rename without a queued creation is
// reported, as the rename table further down shows.
TEST_F(CbfsCallbacks, SaveStepStillWaitingToBeCreatedIsNotRenamedOnTheServer) {
    kit::CreateFileEvent created{kFirst, "/Room/0A1B2C3D", 0, 10, 0, 0, kit::FileTimeUnixEpoch};
    on_create_file(created);
    // Leaves only what the rename itself emits for the check at the end.
    app.emitted_text.clear();
    kit::RenameFileEvent renamed{kFirst + 1, "/Room/0A1B2C3D", "/Room/book.xlsx"};
    on_rename_file(renamed);
    EXPECT_EQ(renamed.result_code, kit::codes::Ok);
    EXPECT_TRUE(emitted_events().empty());
}

// Cancelling removes the queued entry altogether, whereas a deletion leaves the entry in the queue
// and flags it as withdrawn.
TEST_F(CbfsCallbacks, CancelForgetsAPendingCreation) {
    kit::CreateFileEvent created{kFirst, "/Room/new.docx", 0, 10, 0, 0, kit::FileTimeUnixEpoch};
    on_create_file(created);
    ASSERT_TRUE(pending_create("/Room/new.docx").has_value());
    kit::CancelTaskEvent cancel{kFirst, "/Room/new.docx"};
    on_cancel_task(cancel);
    EXPECT_EQ(cancel.result_code, kit::codes::Cancelled);
    EXPECT_FALSE(pending_create("/Room/new.docx").has_value());
}

// Three creations are queued, then one file and one folder are deleted. Deleting "/Room/F" must
// reach "/Room/F/b.txt" by path component; a plain prefix match would also withdraw
// "/Room/FG/c.txt".
TEST_F(CbfsCallbacks, DeletionWithdrawsPendingCreationsAtAndBelowItsPath) {
    std::int64_t id = kFirst;
    for (const char* path : {"/Room/a.txt", "/Room/F/b.txt", "/Room/FG/c.txt"}) {
        kit::CreateFileEvent created{id++, path, 0, 10, 0, 0, kit::FileTimeUnixEpoch};
        on_create_file(created);
    }
    kit::DeleteFileEvent file{id++, "/Room/a.txt"};
    on_delete_file(file);
    kit::DeleteFolderEvent folder{id++, "/Room/F"};
    on_delete_folder(folder);
    EXPECT_TRUE(pending_create("/Room/a.txt")->withdrawn);
    EXPECT_TRUE(pending_create("/Room/F/b.txt")->withdrawn);
    EXPECT_FALSE(pending_create("/Room/FG/c.txt")->withdrawn);  // a sibling sharing a prefix
}

// The eight-digit name matches `is_excel_temp_name`, yet it is not treated as a temporary file:
// the task is admitted and the creation queued.
TEST_F(CbfsCallbacks, EightHexNameIsQueuedLikeAnyCreation) {
    // Whether it was a spreadsheet's save step is decided when it is released.
    kit::CreateFileEvent event{kFirst, "/Room/0A1B2C3D", 0, 10, 0, 0, kit::FileTimeUnixEpoch};
    on_create_file(event);
    EXPECT_EQ(event.result_code, kit::codes::Pending);
    EXPECT_TRUE(pending(kFirst));
    EXPECT_TRUE(pending_create("/Room/0A1B2C3D").has_value());
}

// Both handlers answer Ok for temporary names, so the local operation succeeds, but no task,
// transaction or queued creation may come of it. Each path uses two ids, one for the creation and
// one for the update.
TEST_F(CbfsCallbacks, TemporaryFilesAreNeitherCreatedNorUpdated) {
    std::int64_t id = kFirst;
    for (const char* path : {"/Room/~$Report.docx", "/Room/draft.TMP", "/Room/a.temp", "/Room/old.Bak", "/Room/x~"}) {
        SCOPED_TRACE(path);
        kit::CreateFileEvent created{id, path, 0, 10, 0, 0, kit::FileTimeUnixEpoch};
        on_create_file(created);
        EXPECT_EQ(created.result_code, kit::codes::Ok);
        EXPECT_FALSE(pending(id));
        EXPECT_FALSE(has_transaction(id));
        EXPECT_FALSE(pending_create(path).has_value());
        // The content flag is set on purpose. Without it the update would be dropped for that
        // reason, and the name rule would go untested.
        kit::UpdateFileEvent updated{id + 1, path, kit::change::Content, 12, kit::FileTimeUnixEpoch};
        on_update_file(updated);
        EXPECT_EQ(updated.result_code, kit::codes::Ok);
        EXPECT_FALSE(pending(id + 1));
        id += 2;
    }
    // A folder above with such a name does not make its files temporary.
    kit::CreateFileEvent inside{id, "/Room/old.bak/notes.txt", 0, 10, 0, 0, kit::FileTimeUnixEpoch};
    on_create_file(inside);
    EXPECT_EQ(inside.result_code, kit::codes::Pending);
}

// 0x3F sets the six lowest bits, and CONTENT is the next one, 0x40. The update therefore changes
// no data and is answered Ok without a task. The lowest bit has no name, which is why the log
// lists five names for six bits.
TEST_F(CbfsCallbacks, UpdateWithoutContentIsDiscarded) {
    kit::UpdateFileEvent event{kFirst, "/Room/a.txt", 0x3F, 5, kit::FileTimeUnixEpoch};
    on_update_file(event);
    EXPECT_EQ(event.result_code, kit::codes::Ok);
    EXPECT_FALSE(pending(kFirst));
    EXPECT_TRUE(logs.has(line(
        "DEBUG", fmt::format("on_update_file (task={}): discarding non-content update for path={}, size=5, "
                             "flags=0x003F (CTIME|MTIME|ATIME|CHTIME|ATTRIBUTES) (CONTENT bit not set)",
                             kFirst, redact_path("/Room/a.txt")))));
}

// With the content flag set the update must stay open as a task, in contrast to the metadata-only
// case.
TEST_F(CbfsCallbacks, ContentUpdateIsQueuedAndAdmitted) {
    kit::UpdateFileEvent event{kFirst, "/Room/a.txt", kit::change::Content, 5, kit::FileTimeUnixEpoch};
    on_update_file(event);
    EXPECT_EQ(event.result_code, kit::codes::Pending);
    EXPECT_TRUE(pending(kFirst));
}

// An update of a file whose creation is still queued is folded into that creation instead of
// becoming a second task. The update is answered Ok at once, and the queued entry gets a later
// release time and the new size and write time.
TEST_F(CbfsCallbacks, UpdateOfAFileStillBeingCreatedExtendsTheCreation) {
    kit::CreateFileEvent create{kFirst, "/Room/new.docx", 0, 1, 0, 0, kit::FileTimeUnixEpoch};
    on_create_file(create);
    auto before = pending_create("/Room/new.docx");
    ASSERT_TRUE(before.has_value());

    const std::int64_t written = kit::FileTimeUnixEpoch + 1'700'000'000'000LL * 10000;
    // 0x44 includes the content bit, so this update gets past the filter for metadata-only changes
    // and reaches the creation queue.
    kit::UpdateFileEvent update{kFirst + 1, "/Room/new.docx", 0x44, 2, written};
    on_update_file(update);
    EXPECT_EQ(update.result_code, kit::codes::Ok);
    EXPECT_FALSE(pending(kFirst + 1));
    auto after = pending_create("/Room/new.docx");
    ASSERT_TRUE(after.has_value());
    EXPECT_GT(after->release_at, before->release_at);
    // The creation reports what the file holds now, not what it held when first closed.
    auto wire = to_json(after->event);
    EXPECT_EQ(wire["fileMetaData"]["size"], 2);
    EXPECT_EQ(wire["fileMetaData"]["last_modified"], 1'700'000'000'000LL);
    // The entry keeps the creation's task id, because that is the task still open; the update's
    // own id was already answered.
    EXPECT_EQ(wire["taskid"], std::to_string(kFirst));
}

// Unlike files, folders are reported straight away. The mark stored under the task id makes later
// work inside the folder wait until the folder exists on the server.
TEST_F(CbfsCallbacks, FolderCreationIsEmittedAndMarked) {
    kit::CreateFolderEvent event{kFirst, "/Room/New", kit::attr::Directory, 0, 0};
    on_create_folder(event);
    EXPECT_EQ(event.result_code, kit::codes::Pending);
    EXPECT_TRUE(pending(kFirst));
    auto events = emitted_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "create_folder");
    EXPECT_EQ(events[0]["name"], "New");
    EXPECT_EQ(events[0]["parent"], "/Room");
    auto guard = data->blocking_manager->lock_ignoring_poison();
    EXPECT_EQ(guard->marks.count(kFirst), 1u);
}

// The inner folder's task is open but its event is kept back, since the server does not have its
// parent yet. It sits in `held_events` under its own task id.
TEST_F(CbfsCallbacks, FolderInsideAFolderBeingCreatedIsHeld) {
    kit::CreateFolderEvent outer{kFirst, "/Room/A", 0, 0, 0};
    on_create_folder(outer);
    kit::CreateFolderEvent inner{kFirst + 1, "/Room/A/B", 0, 0, 0};
    on_create_folder(inner);
    EXPECT_EQ(inner.result_code, kit::codes::Pending);
    EXPECT_TRUE(pending(kFirst + 1));
    EXPECT_EQ(emitted_events().size(), 1u);  // only the outer one
    auto guard = data->blocking_manager->lock_ignoring_poison();
    EXPECT_EQ(guard->held_events.count(kFirst + 1), 1u);
}

// The registry is closed between the two creations, so the outer folder is admitted and the inner
// one refused. The refusal must also take back the mark and the held copy; a copy left behind
// could be emitted later for a task that has already failed.
TEST_F(CbfsCallbacks, HeldFolderRefusedAtSessionEndLeavesNoMarkOrCopy) {
    kit::CreateFolderEvent outer{kFirst, "/Room/A", 0, 0, 0};
    on_create_folder(outer);
    PendingTaskRegistry::instance().close();
    kit::CreateFolderEvent inner{kFirst + 1, "/Room/A/B", 0, 0, 0};
    on_create_folder(inner);
    EXPECT_EQ(inner.result_code, kit::codes::OperationError);
    EXPECT_TRUE(logs.has(refusal(kFirst + 1, "/Room/A/B")));
    auto guard = data->blocking_manager->lock_ignoring_poison();
    EXPECT_EQ(guard->held_events.count(kFirst + 1), 0u);
    EXPECT_EQ(guard->marks.count(kFirst + 1), 0u);
    EXPECT_EQ(guard->marks.count(kFirst), 1u);  // the outer folder stays marked
}

// When the event cannot go out, the mark has to go as well. Otherwise work below "/Room/New" would
// wait for a folder nobody was asked to create.
TEST_F(CbfsCallbacks, FolderNotEmittedFailsAndClearsItsMark) {
    app.emit_error = "window gone";
    kit::CreateFolderEvent event{kFirst, "/Room/New", 0, 0, 0};
    on_create_folder(event);
    EXPECT_EQ(event.result_code, kit::codes::OperationError);
    EXPECT_FALSE(pending(kFirst));
    auto guard = data->blocking_manager->lock_ignoring_poison();
    EXPECT_TRUE(guard->marks.empty());
}

// With no app handle the marking step fails, and the handler reports that step's own message and
// an error code.
TEST_F(CbfsCallbacks, FolderNotMarkedFails) {
    events::testing::reset_event_handle();
    kit::CreateFolderEvent event{kFirst, "/Room/New", 0, 0, 0};
    on_create_folder(event);
    EXPECT_EQ(event.result_code, kit::codes::OperationError);
    EXPECT_TRUE(logs.has(line("ERROR", fmt::format("Failed to mark folder as blocking: {}", kNoHandle))));
}

// Each row runs one rename or move and compares what is reported. Temporary names, on either side,
// silence files only: the folder "~$a" is still reported. In each case the answer is Ok and no
// task stays open.
TEST_F(CbfsCallbacks, RenamesAndMovesOfFilesAndFolders) {
    struct Case {
        bool folder;
        std::string from, to;
        std::optional<json> expected;  // none: nothing reported
    };
    const std::vector<Case> cases = {
        {false, "/Room/a.txt", "/Room/b.txt", json{{"type", "rename_item"}, {"newName", "b.txt"}}},
        {false, "/Room/a.txt", "/Other/a.txt",
         json{{"type", "move_item"}, {"newPath", "/Other/a.txt"}, {"itemType", "file"}}},
        {true, "/Room/A", "/Other/A", json{{"type", "move_item"}, {"newPath", "/Other/A"}, {"itemType", "folder"}}},
        {false, "/Room/~$a.docx", "/Room/a.docx", std::nullopt},
        {true, "/Room/~$a", "/Room/a", json{{"type", "rename_item"}, {"newName", "a"}}},
        {false, "/Room/a.docx", "/Room/a.TMP", std::nullopt},
        {true, "/Room/a", "/Room/a.TMP", json{{"type", "rename_item"}, {"newName", "a.TMP"}}},
        // An 8-hex file that already reached the server is renamed there too.
        {false, "/Room/0A1B2C3D", "/Room/book.xlsx", json{{"type", "rename_item"}, {"newName", "book.xlsx"}}},
        {true, "/Room/0A1B2C3D", "/Room/book", json{{"type", "rename_item"}, {"newName", "book"}}},
        {false, "/Room/book.xlsx", "/Room/0A1B2C3D", json{{"type", "rename_item"}, {"newName", "0A1B2C3D"}}},
    };
    std::int64_t id = kFirst;
    for (const auto& c : cases) {
        // Each row counts only its own events, so those of the previous row are dropped first.
        app.emitted_text.clear();
        std::int32_t code;
        if (c.folder) {
            kit::RenameFolderEvent event{id, c.from, c.to};
            on_rename_folder(event);
            code = event.result_code;
        } else {
            kit::RenameFileEvent event{id, c.from, c.to};
            on_rename_file(event);
            code = event.result_code;
        }
        const std::string label = c.from + " -> " + c.to;
        EXPECT_EQ(code, kit::codes::Ok) << label;
        EXPECT_FALSE(pending(id)) << label;
        auto events = emitted_events();
        if (!c.expected) {
            EXPECT_TRUE(events.empty()) << label;
        } else {
            ASSERT_EQ(events.size(), 1u) << label;
            EXPECT_EQ(events[0]["path"], c.from) << label;
            // Only the keys given in the table are compared; further keys in the event do not fail
            // the test.
            for (const auto& [key, value] : c.expected->items()) EXPECT_EQ(events[0][key], value) << label << " " << key;
        }
        ++id;
    }
}

// rm -r Room/draft and rm Room/readme (the room's deletions wait together), then
// mv Room/x/Q1/draft Room/draft: the server still holds the old draft until the page
// hears of its deletion, so that goes out before the move, not when the room's
// deletions time out. A move elsewhere leaves waiting deletions waiting.
TEST_F(CbfsCallbacks, MoveOntoAPathWhoseDeletionWaitsIsReportedAfterThatDeletion) {
    kit::DeleteFolderEvent gone{kFirst, "/Room/draft"};
    on_delete_folder(gone);
    kit::DeleteFileEvent readme{kFirst + 1, "/Room/readme.txt"};
    on_delete_file(readme);
    kit::DeleteFileEvent other{kFirst + 2, "/Other/old.txt"};
    on_delete_file(other);
    // Neither side of this rename is a path with a waiting deletion. Being in the same room is not
    // enough to send the room's deletions early.
    kit::RenameFolderEvent elsewhere{kFirst + 3, "/Room/a", "/Room/b"};
    on_rename_folder(elsewhere);
    // The rename is the only event so far, so the three deletions are still waiting.
    ASSERT_EQ(emitted_events().size(), 1u);
    EXPECT_EQ(emitted_events()[0]["type"], "rename_item");

    // The target is a path whose deletion still waits, so the deletions queued for "/Room" are
    // sent first and the move after them.
    kit::RenameFolderEvent back{kFirst + 4, "/Room/x/Q1/draft", "/Room/draft"};
    on_rename_folder(back);
    EXPECT_EQ(back.result_code, kit::codes::Ok);
    std::vector<std::string> order;
    for (const auto& event : emitted_events())
        order.push_back(event["type"].get<std::string>() + " " + event["path"].get<std::string>());
    // "/Room/readme.txt" goes out along with "/Room/draft" because the room's deletions are sent
    // as one group, while "/Other/old.txt" is absent and keeps waiting.
    EXPECT_EQ(order, (std::vector<std::string>{"rename_item /Room/a", "delete_item /Room/draft",
                                               "delete_item /Room/readme.txt", "move_item /Room/x/Q1/draft"}));
}

// mkdir -p N/W, then at once mv docs/b.csv N/W/: the move is done on disk at once and
// reported once W is on the server; the folder's rename meanwhile is reported as usual.
TEST_F(CbfsCallbacks, MoveIntoAFolderBeingCreatedIsReportedOnceItIsThere) {
    kit::CreateFolderEvent top{kFirst, "/Room/N", 0, 0, 0};
    on_create_folder(top);
    kit::CreateFolderEvent deep{kFirst + 1, "/Room/N/W", 0, 0, 0};
    on_create_folder(deep);
    kit::RenameFileEvent move{kFirst + 2, "/Room/docs/b.csv", "/Room/N/W/b.csv"};
    on_rename_file(move);
    EXPECT_EQ(move.result_code, kit::codes::Ok);
    // Renames the folder the file came from while the move is still held back. The held move then
    // has to name the source as the server will know it.
    kit::RenameFolderEvent source{kFirst + 3, "/Room/docs", "/Room/old"};
    on_rename_folder(source);
    auto events = emitted_events();
    // The two events are the creation of N and the rename of docs. The creation of W waits for N,
    // and the move waits for W.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["type"], "create_folder");
    EXPECT_EQ(events[1]["type"], "rename_item");

    app.emitted_text.clear();
    // Finishing N releases W, and finishing W releases the move, so the two calls have to come in
    // this order.
    ASSERT_TRUE(unblock_and_reemit(kFirst).ok());
    ASSERT_TRUE(unblock_and_reemit(kFirst + 1).ok());
    events = emitted_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["path"], "/Room/N/W");
    EXPECT_EQ(events[1]["type"], "move_item");
    // The move was made from "/Room/docs/b.csv", but docs has been reported as renamed to
    // "/Room/old" in the meantime, so the old path would no longer exist on the server.
    EXPECT_EQ(events[1]["path"], "/Room/old/b.csv");
    EXPECT_EQ(events[1]["newPath"], "/Room/N/W/b.csv");
}

// ".." is not a usable final name, so the handler stops before it emits anything. The logged text
// also shows how an error is rendered: its kind, "Operation error: ", comes before the message.
TEST_F(CbfsCallbacks, RenameToAPathWithoutFinalNameFails) {
    kit::RenameFolderEvent event{kFirst, "/Room/a", "/Room/.."};
    on_rename_folder(event);
    EXPECT_EQ(event.result_code, kit::codes::OperationError);
    EXPECT_TRUE(emitted_events().empty());
    EXPECT_TRUE(logs.has(line(
        "ERROR", fmt::format("Failed to extract new folder name: Operation error: Failed to extract folder/file name "
                             "from path ({})",
                             redact_path("/Room/..")))));
}

// A rename that cannot be reported fails locally too, so that disk and server do not drift apart.
// The first pair is a rename and the second a move, and each has its own log message.
TEST_F(CbfsCallbacks, RenameOrMoveNotEmittedIsRefused) {
    events::testing::reset_event_handle();
    kit::RenameFileEvent rename{kFirst, "/Room/a", "/Room/b"};
    on_rename_file(rename);
    kit::RenameFileEvent move{kFirst + 1, "/Room/a", "/Other/a"};
    on_rename_file(move);
    EXPECT_EQ(rename.result_code, kit::codes::OperationError);
    EXPECT_EQ(move.result_code, kit::codes::OperationError);
    EXPECT_TRUE(logs.has(line("ERROR", fmt::format("Failed to emit rename_item event: {}", kNoHandle))));
    EXPECT_TRUE(logs.has(line("ERROR", fmt::format("Failed to emit move_item event: {}", kNoHandle))));
}

// Deletions are answered at once and reported later through a queue, so no task may remain
// registered for them.
TEST_F(CbfsCallbacks, DeletionsCompleteAtOnceAndAreNeverRegistered) {
    kit::DeleteFileEvent file{kFirst, "/Room/a.txt"};
    on_delete_file(file);
    kit::DeleteFolderEvent folder{kFirst + 1, "/Room/Sub"};
    on_delete_folder(folder);
    EXPECT_EQ(file.result_code, kit::codes::Ok);
    EXPECT_EQ(folder.result_code, kit::codes::Ok);
    EXPECT_FALSE(pending(kFirst));
    EXPECT_FALSE(pending(kFirst + 1));
}

// If a deletion cannot even be queued, the server would never learn of it, so the handler has to
// return an error instead of Ok.
TEST_F(CbfsCallbacks, DeletionNotQueuedFails) {
    events::testing::reset_event_handle();
    kit::DeleteFileEvent file{kFirst, "/Room/a.txt"};
    on_delete_file(file);
    kit::DeleteFolderEvent folder{kFirst + 1, "/Room/Sub"};
    on_delete_folder(folder);
    EXPECT_EQ(file.result_code, kit::codes::OperationError);
    EXPECT_EQ(folder.result_code, kit::codes::OperationError);
    EXPECT_TRUE(logs.has(line("ERROR", fmt::format("Failed to send delete_file event to debouncer: {}", kNoHandle))));
    EXPECT_TRUE(logs.has(line("ERROR", fmt::format("Failed to send delete_folder event to debouncer: {}", kNoHandle))));
}

// The flags include the content bit, which would open a task for a file. For a folder they are
// only logged, and nothing is emitted.
TEST_F(CbfsCallbacks, FolderUpdateIsAcceptedSilently) {
    kit::UpdateFolderEvent event{kFirst, "/Room", 0x44};
    on_update_folder(event);
    EXPECT_EQ(event.result_code, kit::codes::Ok);
    EXPECT_TRUE(emitted_events().empty());
    EXPECT_TRUE(logs.has(line(
        "DEBUG", fmt::format("on_update_folder (task={}): accepting folder update, flags=0x0044 (MTIME|CONTENT)", kFirst))));
}

// Runs the cancellation once with working and once with failing emission. Task, transaction and
// icon job must be gone in both rounds, and the answer is Cancelled either way.
TEST_F(CbfsCallbacks, CancelRemovesTheTaskEvenWhenNotEmitted) {
    for (bool emit_fails : {false, true}) {
        const std::int64_t id = emit_fails ? kFirst + 1 : kFirst;
        app.emitted_text.clear();
        // Clears a failure set in an earlier round, since the data request below has to succeed.
        app.emit_error.reset();
        kit::GetFileDataEvent data_event{id, "/Room/f.pdf", 0, 10};
        on_get_file_data(data_event);
        // Added by hand so that one cancellation can be checked against the icon job registry as
        // well as the task and its transaction.
        IconJobRegistry::instance().register_listing(id, "/Room");
        ASSERT_TRUE(pending(id));
        ASSERT_TRUE(has_transaction(id));
        // Must come after the data request. Set earlier, it would make that request fail and leave
        // no open task to cancel.
        if (emit_fails) app.emit_error = "window gone";

        kit::CancelTaskEvent cancel{id, "/Room/f.pdf"};
        on_cancel_task(cancel);
        EXPECT_EQ(cancel.result_code, kit::codes::Cancelled);
        EXPECT_FALSE(pending(id));
        EXPECT_FALSE(has_transaction(id));
        EXPECT_FALSE(IconJobRegistry::instance().job(id).has_value());
        auto events = emitted_events();
        if (emit_fails) {
            bool logged = false;
            for (const auto& l : logs.under(kTarget))
                logged |= l.find(fmt::format("on_cancel_task (task={}): failed to emit cancel_task event: ", id)) !=
                          std::string::npos;
            EXPECT_TRUE(logged);
        } else {
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back()["type"], "cancel_task");
        }
    }
}

// Once the registry is closed, handlers that would leave a task open must return an error, log the
// refusal and undo what they had opened. Handlers that finish at once keep working.
TEST_F(CbfsCallbacks, SessionEndRefusesEveryTaskThatWouldStayOpen) {
    PendingTaskRegistry::instance().close();
    std::int64_t id = kFirst;

    kit::ListDirectoryEvent list{id, "/Room"};
    on_list_directory(list);
    EXPECT_EQ(list.result_code, kit::codes::OperationError);
    EXPECT_TRUE(logs.has(refusal(id, "/Room")));

    kit::GetFileDataEvent get{++id, "/Room/f.pdf", 0, 10};
    on_get_file_data(get);
    EXPECT_EQ(get.result_code, kit::codes::OperationError);
    EXPECT_TRUE(logs.has(refusal(id, "/Room/f.pdf")));
    EXPECT_FALSE(has_transaction(id));

    kit::CreateFileEvent create{++id, "/Room/new.txt", 0, 1, 0, 0, kit::FileTimeUnixEpoch};
    on_create_file(create);
    EXPECT_EQ(create.result_code, kit::codes::OperationError);
    EXPECT_TRUE(logs.has(refusal(id, "/Room/new.txt")));
    EXPECT_FALSE(has_transaction(id));

    // The content flag matters here: an update without it opens no task and is still accepted, as
    // the last step shows.
    kit::UpdateFileEvent update{++id, "/Room/old.txt", kit::change::Content, 1, kit::FileTimeUnixEpoch};
    on_update_file(update);
    EXPECT_EQ(update.result_code, kit::codes::OperationError);
    EXPECT_TRUE(logs.has(refusal(id, "/Room/old.txt")));

    kit::CreateFolderEvent folder{++id, "/Room/New", 0, 0, 0};
    on_create_folder(folder);
    EXPECT_EQ(folder.result_code, kit::codes::OperationError);
    EXPECT_TRUE(logs.has(refusal(id, "/Room/New")));
    {
        // The inner block releases this lock before the handlers below run, as they may need the
        // same state.
        auto guard = data->blocking_manager->lock_ignoring_poison();
        EXPECT_TRUE(guard->marks.empty());
    }

    // Checks the five refused ids together, from `kFirst` up to the folder's.
    for (std::int64_t t = kFirst; t <= id; ++t) EXPECT_FALSE(pending(t));

    // Operations that never stay open are unaffected.
    kit::DeleteFileEvent del{++id, "/Room/x"};
    on_delete_file(del);
    EXPECT_EQ(del.result_code, kit::codes::Ok);
    kit::RenameFileEvent ren{++id, "/Room/x", "/Room/y"};
    on_rename_file(ren);
    EXPECT_EQ(ren.result_code, kit::codes::Ok);
    // Only the modification time changed, so this update is dropped with Ok before a task is
    // needed, and the closed registry does not matter.
    kit::UpdateFileEvent meta{++id, "/Room/x", kit::change::MTime, 1, kit::FileTimeUnixEpoch};
    on_update_file(meta);
    EXPECT_EQ(meta.result_code, kit::codes::Ok);
}

}  // namespace

/*
 * Checks how events below a folder still being created are kept back and let go. A folder creation
 * leaves a mark, and an event strictly below a mark is held instead of emitted. The mark then ends
 * in one of three ways: unblock_and_reemit sends what waited, fail_cascade finalises the held
 * creations with an error code, and clear_blocking_mark just drops it. Marks and held events live
 * together in the blocking manager, which the fixture reads for its counts. Tests that finalise
 * tasks call start_kit first, because that is what creates the fake kit, and then open_task.
 */
#include "src/cbfs_bridge/events/blocking.h"

#include "kit/fake/fake_kit.h"
#include "src/cbfs_bridge/operations/setup.h"
#include "src/cbfs_bridge/registries.h"
#include "src/logging_plugin.h"

#include "events_fixture.h"

#include <functional>
#include <set>

namespace {

namespace ev = vbd::cbfs_bridge::events;
namespace ops = vbd::cbfs_bridge::operations;
using vbd::BridgeError;
using vbd::cbfs_bridge::PendingTaskRegistry;
using vbd::logging_plugin::redact_path;

constexpr const char* kTarget = "vaultbays_drive_lib::cbfs_bridge::events::blocking";
// The logs print this code in decimal, as 553648176.
constexpr std::int32_t kSessionEndCode = 0x21000030;

// "/Room/New" gives the name "New" and the parent "/Room". For a top-level "/Room" the slash is at
// 0 and the text before it is empty, so the parent is written as "/".
ev::FileSystemEvent folder(std::int64_t id, const std::string& path) {
    const auto slash = path.rfind('/');
    return ev::new_create_folder_event(id, path, path.substr(slash + 1), slash == 0 ? "/" : path.substr(0, slash));
}
// Size, time and the last argument are fixed, so two events with the same id and path give the
// same JSON text and can be compared through wire().
ev::FileSystemEvent file(std::int64_t id, const std::string& path) {
    return ev::new_create_file_event(id, path, 10, 1700000000000, "tr-sp-1");
}

// Drops the bool, so that hold_if_parent_blocking fits into a table of calls that return a plain
// status.
vbd::BridgeStatus status_of(const vbd::BridgeResult<bool>& result) {
    if (result.ok()) return shell::Unit{};
    return shell::Err(result.error());
}

class Blocking : public events_test::EventsFixture {
protected:
    void SetUp() override {
        EventsFixture::SetUp();
        ops::testing::set_kit_factory([this]() -> kit::Result<std::unique_ptr<kit::CBSync>> {
            auto made = std::make_unique<kit::fake::FakeKit>();
            // The raw pointer is taken before the kit is moved away to its new owner; the tests
            // use it to raise events and read the recorded calls. It stays null until the factory
            // has run.
            kit_ = made.get();
            return std::unique_ptr<kit::CBSync>(std::move(made));
        });
    }
    void TearDown() override {
        // The registry is one instance for the whole process, so entries left behind would show up
        // in later tests. Ids that a cascade has already taken out are removed here once more.
        for (auto id : registered_) PendingTaskRegistry::instance().remove(id);
        EventsFixture::TearDown();
        data.reset();
        // The factory captured this fixture, so it must not stay installed after the fixture is
        // gone.
        ops::testing::set_kit_factory(nullptr);
    }

    // A kit in the manager whose creation handlers leave their tasks open.
    void start_kit() {
        auto manager = data->sync_manager->lock();
        ASSERT_TRUE(manager.ok());
        // Initializing is what runs the factory, hence the check of kit_ only after it. The
        // manager's lock is held until this method returns.
        auto initialized = (*manager)->initialize();
        ASSERT_TRUE(initialized.ok()) << vbd::bridge_error_text(initialized.error());
        ASSERT_NE(kit_, nullptr);
        // With Pending as the result a task stays open after Raise returns, so a later
        // FinalizeTask has something to close.
        kit_->OnCreateFile.Set([](kit::CreateFileEvent& e) { e.result_code = kit::codes::Pending; });
        kit_->OnCreateFolder.Set([](kit::CreateFolderEvent& e) { e.result_code = kit::codes::Pending; });
    }
    // The task is open in the kit and in the registry, as a callback leaves it.
    void open_task(const ev::FileSystemEvent& event) {
        // Whatever is not of the blocking kind is raised as a file creation, so this is meant for
        // creations only and not for moves, updates or deletions.
        if (event.is_blocking_kind()) {
            kit::CreateFolderEvent raised;
            raised.task_id = event.taskid;
            raised.path = event.path;
            ASSERT_TRUE(kit_->Raise(raised).ok());
        } else {
            kit::CreateFileEvent raised;
            raised.task_id = event.taskid;
            raised.path = event.path;
            ASSERT_TRUE(kit_->Raise(raised).ok());
        }
        ASSERT_TRUE(PendingTaskRegistry::instance().insert(event.taskid, event.path));
        registered_.push_back(event.taskid);
    }
    // A folder creation as the callback reports it: a mark, held when below another mark.
    void report_folder(const ev::FileSystemEvent& event, bool expect_held) {
        // The mark comes first, as hold_if_parent_blocking looks at marks strictly above the
        // event's path: the folder's own mark does not hold it. With /Room/A marked, /Room/A/B is
        // both marked and held.
        ASSERT_TRUE(ev::mark_blocking(event).ok());
        auto held = ev::hold_if_parent_blocking(event);
        ASSERT_TRUE(held.ok());
        EXPECT_EQ(*held, expect_held) << event.path;
    }
    // For events that must be held and leave no mark of their own. A failed ASSERT here ends only
    // this helper, not the test that called it.
    void hold(const ev::FileSystemEvent& event) {
        auto held = ev::hold_if_parent_blocking(event);
        ASSERT_TRUE(held.ok());
        ASSERT_TRUE(*held) << event.path;
    }
    // The guard is a temporary that ends with the statement, so the lock is free again before the
    // next call on the manager.
    std::size_t held_count() { return data->blocking_manager->lock_ignoring_poison()->held_events.size(); }
    std::size_t mark_count() { return data->blocking_manager->lock_ignoring_poison()->marks.size(); }
    // For releases whose order is not part of the check; unlike a set it still notices an event
    // sent twice.
    std::multiset<std::string> sent_set() {
        auto all = sent();
        return {all.begin(), all.end()};
    }
    // The text form in which sent() lists an emitted event: the channel name, a space and the
    // JSON.
    static std::string wire(const ev::FileSystemEvent& event) { return "file_system_events " + ev::to_json_text(event); }

    kit::fake::FakeKit* kit_ = nullptr;
    std::vector<std::int64_t> registered_;
};

TEST_F(Blocking, MarkingLogsTheCountAndRefusesOtherKinds) {
    ASSERT_TRUE(ev::mark_blocking(folder(10, "/Room/New")).ok());
    ASSERT_TRUE(ev::mark_blocking(folder(11, "/Room/Other")).ok());
    // The figure in the log rises with each call, 1, 2, 3, while the repeated task 11 leaves only
    // two marks, as mark_count checks below.
    ASSERT_TRUE(ev::mark_blocking(folder(11, "/Room/Other")).ok());  // same task: replaced

    auto refused = ev::mark_blocking(file(12, "/Room/a.txt"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, BridgeError::Kind::Event);
    const std::string text =
        "Invalid blocking event type: only blocking events can be marked as blocking | found_type='create_file' | "
        "task_id=12";
    EXPECT_EQ(refused.error().message, text);
    EXPECT_EQ(mark_count(), 2u);
    EXPECT_EQ(logs.under(kTarget),
              (std::vector<std::string>{
                  fmt::format("INFO [{}] [BLOCKING] Task 10 registered as blocking operation | path={} | "
                              "total_blocking_tasks=1",
                              kTarget, redact_path("/Room/New")),
                  fmt::format("INFO [{}] [BLOCKING] Task 11 registered as blocking operation | path={} | "
                              "total_blocking_tasks=2",
                              kTarget, redact_path("/Room/Other")),
                  fmt::format("INFO [{}] [BLOCKING] Task 11 registered as blocking operation | path={} | "
                              "total_blocking_tasks=3",
                              kTarget, redact_path("/Room/Other")),
                  fmt::format("ERROR [{}] [BLOCKING] {}", kTarget, text),
              }));
}

TEST_F(Blocking, OnlyStrictDescendantsOfAMarkAreHeld) {
    ASSERT_TRUE(ev::mark_blocking(folder(1, "/Room/New")).ok());
    // /Room/NewX shares the letters of the mark but not the slash after them, and /Other/New only
    // the last name, so neither counts as below /Room/New. The marked path itself is not held
    // either.
    const std::pair<const char*, bool> cases[] = {
        {"/Room/New/a.txt", true},     {"/Room/New/Sub/Deep/b.txt", true}, {"/Room/New", false},
        {"/Room/NewX/a.txt", false},   {"/Room/a.txt", false},             {"/Other/New/a.txt", false},
    };
    std::int64_t id = 100;
    for (const auto& [path, expected] : cases) {
        auto held = ev::hold_if_parent_blocking(file(++id, path));
        ASSERT_TRUE(held.ok()) << path;
        EXPECT_EQ(*held, expected) << path;
    }
    // One for each of the two rows expected true; holding an event emits nothing.
    EXPECT_EQ(held_count(), 2u);
    EXPECT_TRUE(app.emitted.empty());
}

TEST_F(Blocking, HeldFileIsEmittedUnchangedWhenItsFolderSucceeds) {
    report_folder(folder(10, "/Room/New"), false);
    const auto held_file = file(11, "/Room/New/a.txt");
    // Drops the line logged for the mark, so that only the one for the held file is compared.
    logs.clear();
    hold(held_file);
    EXPECT_TRUE(app.emitted.empty());
    EXPECT_EQ(logs.under(kTarget),
              std::vector<std::string>{fmt::format(
                  "WARN [{}] [BLOCKED] Task 11 waiting for parent to complete | event_type='create_file' | path={} | "
                  "total_blocked_events=1",
                  kTarget, redact_path("/Room/New/a.txt"))});

    logs.clear();
    ASSERT_TRUE(ev::unblock_and_reemit(10).ok());
    // The event goes out with the id, path and details it was held with; the wait leaves no trace
    // in it.
    EXPECT_EQ(sent(), std::vector<std::string>{wire(held_file)});
    EXPECT_EQ(logs.under(kTarget),
              std::vector<std::string>{fmt::format(
                  "INFO [{}] [UNBLOCK] Successfully unblocked and re-emitted 1 child event(s) | parent_task=10 | "
                  "parent_path={}",
                  kTarget, redact_path("/Room/New"))});
    EXPECT_EQ(mark_count(), 0u);
    EXPECT_EQ(held_count(), 0u);
}

TEST_F(Blocking, TwoLevelTreeIsReleasedOneLevelPerFinalisedFolder) {
    const auto top = folder(1, "/Room/A");
    const auto mid = folder(2, "/Room/A/B");
    const auto in_top = file(3, "/Room/A/top.txt");
    const auto in_mid = file(4, "/Room/A/B/mid.txt");
    report_folder(top, false);
    report_folder(mid, true);
    hold(in_top);
    hold(in_mid);

    // Task 1 clears the mark of /Room/A only. B's creation and top.txt have no mark above them any
    // more, but mid.txt is still below B's own mark and waits for task 2.
    ASSERT_TRUE(ev::unblock_and_reemit(1).ok());
    EXPECT_EQ(sent_set(), (std::multiset<std::string>{wire(mid), wire(in_top)}));

    // Emptied so that the next sent() shows only what the second release emits.
    app.emitted_text.clear();
    ASSERT_TRUE(ev::unblock_and_reemit(2).ok());
    EXPECT_EQ(sent(), std::vector<std::string>{wire(in_mid)});
    EXPECT_EQ(held_count(), 0u);
    EXPECT_EQ(mark_count(), 0u);
}

// A large copy: a finished folder's subfolders go out ahead of its files, so what waits below
// them can start; their own content stays held, and a mark cleared meanwhile frees its content
// at the next finished folder.
TEST_F(Blocking, AFinishedFolderSendsItsSubfoldersFirstAndKeepsTheirContent) {
    const auto top = folder(1, "/Room/A");
    const auto a1 = file(2, "/Room/A/1.txt");
    const auto sub = folder(3, "/Room/A/S");
    const auto a2 = file(4, "/Room/A/2.txt");
    const auto in_sub = file(5, "/Room/A/S/x.txt");
    const auto other = folder(6, "/Room/A/T");
    const auto other_top = folder(7, "/Room/C");
    const auto in_other_top = file(8, "/Room/C/c.txt");
    report_folder(top, false);
    hold(a1);
    report_folder(sub, true);
    hold(a2);
    hold(in_sub);
    report_folder(other, true);
    report_folder(other_top, false);
    hold(in_other_top);

    ASSERT_TRUE(ev::unblock_and_reemit(1).ok());
    // Held in the order 1.txt, S, 2.txt, S/x.txt, T, C/c.txt. Both subfolders move ahead of the
    // two files, and each group keeps its own order.
    EXPECT_EQ(sent(), (std::vector<std::string>{wire(sub), wire(other), wire(a1), wire(a2)}));
    // S/x.txt behind the mark of S, and C/c.txt behind the mark of C.
    EXPECT_EQ(held_count(), 2u);

    // C's creation ends without an unblocking of its own (its task went): the next one frees its file.
    ASSERT_TRUE(ev::clear_blocking_mark(7).ok());
    app.emitted_text.clear();
    // The release looks at every held event and not just at those below task 3's folder: c.txt
    // goes out as well, since no mark is above it now.
    ASSERT_TRUE(ev::unblock_and_reemit(3).ok());
    EXPECT_EQ(sent_set(), (std::multiset<std::string>{wire(in_sub), wire(in_other_top)}));
    EXPECT_EQ(held_count(), 0u);
}

// Folder creations go ahead of file changes only: never ahead of another kind, nor of a change at or below them.
TEST(BlockingOrder, FoldersGoAheadOfFileChangesOnly) {
    // Paths are enough to tell the events of a row apart, so only their order is compared.
    const auto names = [](const std::vector<ev::FileSystemEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.path);
        return out;
    };
    struct Row {
        const char* label;
        std::vector<ev::FileSystemEvent> in;
        std::vector<std::string> out;
    };
    // In the second row the folder cannot pass the deletion of /R/d, and so does not pass the file
    // /R/a before it either. In the third, /R/F stays behind /R/F/x, while /R/y already comes
    // after it.
    const std::vector<Row> rows = {
        {"files then folders", {file(1, "/R/a"), folder(2, "/R/F"), file(3, "/R/b"), folder(4, "/R/G")}, {"/R/F", "/R/G", "/R/a", "/R/b"}},
        {"a deletion stays ahead",
         {file(1, "/R/a"), ev::new_simple_event(2, "/R/d", ev::kind::DeleteItem{ev::ItemType::File}), folder(3, "/R/F")},
         {"/R/a", "/R/d", "/R/F"}},
        {"a change below the folder stays ahead", {file(1, "/R/F/x"), folder(2, "/R/F"), file(3, "/R/y")}, {"/R/F/x", "/R/F", "/R/y"}},
        {"folders keep their order", {folder(1, "/R/F"), file(2, "/R/a"), folder(3, "/R/F/G")}, {"/R/F", "/R/F/G", "/R/a"}},
    };
    for (const Row& row : rows) {
        // A copy, because folders_first reorders the list in place and the row is const.
        auto events = row.in;
        ev::folders_first(events);
        EXPECT_EQ(names(events), row.out) << row.label;
    }
}

// A move takes a held creation out of the folders being created, or only to another place below one.
TEST_F(Blocking, OnlyCreationsMovedOutOfEveryMarkedFolderAreFreed) {
    report_folder(folder(1, "/Room/A"), false);
    report_folder(folder(2, "/Room/A/B"), true);
    hold(file(3, "/Room/A/out.txt"));
    hold(file(4, "/Room/A/B/stays.txt"));
    hold(file(5, "/Room/A/B/up.txt"));
    // The returned true says that the path moved was that of a held creation, which now carries
    // the new path.
    auto moved = ev::move_blocking_paths("/Room/A/out.txt", "/Room/out.txt");
    ASSERT_TRUE(moved.ok() && *moved);
    // The file leaves B but is still below the mark of /Room/A, so it must not be among the freed
    // ones.
    ASSERT_TRUE(ev::move_blocking_paths("/Room/A/B/up.txt", "/Room/A/up.txt").ok());
    // B with what it holds leaves A: B's own creation is free, its content stays behind B's mark.
    ASSERT_TRUE(ev::move_blocking_paths("/Room/A/B", "/Room/B").ok());

    // The moves themselves free nothing: the caller fetches the events that no longer have a mark
    // above them, and gets them back instead of having them emitted.
    auto freed = ev::take_unblocked();
    ASSERT_TRUE(freed.ok());
    std::multiset<std::string> paths;
    for (const auto& event : *freed) paths.insert(event.path);
    EXPECT_EQ(paths, (std::multiset<std::string>{"/Room/out.txt", "/Room/B"}));
    // stays.txt, which went along with B, and up.txt below A.
    EXPECT_EQ(held_count(), 2u);
    EXPECT_TRUE(ev::take_unblocked()->empty()) << "taken once";
    EXPECT_TRUE(app.emitted.empty());
}

TEST_F(Blocking, FailedFolderFinalisesEveryHeldDescendantWithItsCode) {
    start_kit();
    const auto top = folder(9101, "/Room/A");
    const auto mid = folder(9102, "/Room/A/B");
    const auto in_top = file(9103, "/Room/A/top.txt");
    const auto in_mid = file(9104, "/Room/A/B/mid.txt");
    const auto elsewhere = file(9105, "/Room/Z/other.txt");
    // The file below /Room/Z is left out, as nothing may be finalised for it; it only has to stay
    // held.
    for (const auto& e : {top, mid, in_top, in_mid}) open_task(e);
    report_folder(top, false);
    report_folder(mid, true);
    hold(in_top);
    hold(in_mid);
    ASSERT_TRUE(ev::mark_blocking(folder(9106, "/Room/Z")).ok());
    hold(elsewhere);
    // Forgets the calls made during the setup, so that the list read below holds only those of the
    // cascade.
    kit_->ClearCalls();
    logs.clear();

    ASSERT_TRUE(ev::fail_cascade(9101, kSessionEndCode).ok());

    std::set<std::int64_t> finalized;
    for (const auto& call : kit_->Calls("FinalizeTask")) {
        // The recorded arguments are texts: the task id first, then the code it was finalised
        // with.
        ASSERT_EQ(call.args.size(), 2u);
        EXPECT_EQ(call.args[1], std::to_string(kSessionEndCode));
        finalized.insert(std::stoll(call.args[0]));
    }
    // The cascade goes through the whole depth at once: mid.txt is failed together with its folder
    // B, unlike a release, which stops at the next mark.
    EXPECT_EQ(finalized, (std::set<std::int64_t>{9102, 9103, 9104}));
    for (std::int64_t id : {9102, 9103, 9104}) EXPECT_FALSE(PendingTaskRegistry::instance().contains(id)) << id;
    EXPECT_TRUE(PendingTaskRegistry::instance().contains(9101));  // the caller finalises the folder itself
    // The kit agrees with the registry: the three descendants are closed and only the failed
    // folder's own task is still open.
    const auto open = kit_->OpenTasks();
    EXPECT_EQ(std::set<std::int64_t>(open.begin(), open.end()), (std::set<std::int64_t>{9101}));

    EXPECT_TRUE(app.emitted.empty());
    EXPECT_EQ(mark_count(), 1u);  // only the unrelated /Room/Z
    EXPECT_EQ(held_count(), 1u);
    // B's mark went with the cascade too. Were it left, this late file would wait for a folder
    // that no longer finishes.
    auto below_mid = ev::hold_if_parent_blocking(file(9107, "/Room/A/B/late.txt"));
    ASSERT_TRUE(below_mid.ok());
    EXPECT_FALSE(*below_mid);
    EXPECT_EQ(logs.under(kTarget),
              std::vector<std::string>{fmt::format(
                  "INFO [{}] [FAIL CASCADE] Completed | parent_task=9101 | failed_descendants=3 | error_code=553648176",
                  kTarget)});
}

TEST_F(Blocking, RefusedDescendantStaysRegisteredAndIsCounted) {
    start_kit();
    ASSERT_TRUE(ev::mark_blocking(folder(9201, "/Room/A")).ok());
    const auto never_opened = file(9202, "/Room/A/x.txt");  // the kit knows no such task
    hold(never_opened);
    // Entered by hand and not through open_task, so the registry knows the task while the kit does
    // not and refuses to finalise it.
    ASSERT_TRUE(PendingTaskRegistry::instance().insert(9202, never_opened.path));
    registered_.push_back(9202);
    logs.clear();

    // A refused descendant does not fail the cascade: it is logged, keeps its registry entry and
    // still counts in failed_descendants.
    ASSERT_TRUE(ev::fail_cascade(9201, 5).ok());
    EXPECT_TRUE(PendingTaskRegistry::instance().contains(9202));
    const auto lines = logs.under(kTarget);
    ASSERT_EQ(lines.size(), 2u);
    const std::string refused = fmt::format(
        "ERROR [{}] [FAIL CASCADE] Failed to finalize descendant task 9202 | error='CBFS Sync error: CBFSSyncError ",
        kTarget);
    // Only the start is compared, since the kit's own error text follows it.
    EXPECT_EQ(lines[0].rfind(refused, 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], fmt::format("INFO [{}] [FAIL CASCADE] Completed | parent_task=9201 | failed_descendants=1 | "
                                    "error_code=5",
                                    kTarget));
}

TEST_F(Blocking, TasksThatNeverWereMarksSucceedSilently) {
    start_kit();
    kit_->ClearCalls();
    // An id without a mark is no error for either call, so callers need not check first whether a
    // task was a blocking one.
    ASSERT_TRUE(ev::fail_cascade(424242, 5).ok());
    ASSERT_TRUE(ev::unblock_and_reemit(424242).ok());
    // A mark with nothing below it: taken out without a log or a kit call.
    ASSERT_TRUE(ev::mark_blocking(folder(424243, "/Room/Empty")).ok());
    logs.clear();
    ASSERT_TRUE(ev::fail_cascade(424243, 5).ok());
    EXPECT_EQ(mark_count(), 0u);
    EXPECT_TRUE(kit_->Calls("FinalizeTask").empty());
    // Without descendants even the "Completed" line is left out.
    EXPECT_TRUE(logs.under(kTarget).empty());
    EXPECT_TRUE(app.emitted.empty());
}

TEST_F(Blocking, ClearedFolderLeavesNeitherMarkNorHeldCopy) {
    report_folder(folder(1, "/Room/A"), false);
    report_folder(folder(2, "/Room/A/B"), true);
    logs.clear();
    // B had a mark and, being below A, a held creation. Both have to go, or the release of A would
    // announce a folder that was given up.
    ASSERT_TRUE(ev::clear_blocking_mark(2).ok());
    ASSERT_TRUE(ev::clear_blocking_mark(77).ok());  // unknown: nothing
    EXPECT_EQ(mark_count(), 1u);
    EXPECT_EQ(held_count(), 0u);
    EXPECT_TRUE(logs.under(kTarget).empty());

    ASSERT_TRUE(ev::unblock_and_reemit(1).ok());
    EXPECT_TRUE(app.emitted.empty());
}

TEST_F(Blocking, FailedReemissionStopsAndDropsTheRest) {
    report_folder(folder(1, "/Room/A"), false);
    hold(file(2, "/Room/A/a.txt"));
    hold(file(3, "/Room/A/b.txt"));
    // From here on each emission fails with this text.
    app.emit_error = "window gone";
    logs.clear();

    auto result = ev::unblock_and_reemit(1);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, BridgeError::Kind::Event);
    EXPECT_EQ(result.error().message, "Failed to emit event: window gone");
    // One line for two held files: the first failure ends the loop and the second file is not
    // tried.
    const auto lines = logs.under(kTarget);
    ASSERT_EQ(lines.size(), 1u);
    // The task number is left out of the comparison, so the test does not depend on which file is
    // tried first.
    EXPECT_NE(lines[0].find("ERROR [" + std::string(kTarget) + "] [UNBLOCK] Failed to re-emit | task="),
              std::string::npos);
    EXPECT_NE(lines[0].find("| type='create_file' | path=path#"), std::string::npos) << lines[0];
    // The log carries the full error text with its category in front, while the message field
    // checked above is without it.
    EXPECT_NE(lines[0].find("| error='Event handling error: Failed to emit event: window gone'"), std::string::npos)
        << lines[0];
    // The mark and the events are taken out before sending, so a failed release leaves nothing
    // behind to be sent by a later one.
    EXPECT_EQ(held_count(), 0u);
    EXPECT_EQ(mark_count(), 0u);
}

TEST_F(Blocking, SyncManagerProblemsFailTheCascadeAfterTakingTheEventsOut) {
    ASSERT_TRUE(ev::mark_blocking(folder(1, "/Room/A")).ok());
    hold(file(2, "/Room/A/a.txt"));
    // start_kit was not called, so the manager has no kit to finalise with.
    auto no_kit = ev::fail_cascade(1, 5);
    ASSERT_FALSE(no_kit.ok());
    EXPECT_EQ(no_kit.error().kind, BridgeError::Kind::Operation);
    EXPECT_EQ(no_kit.error().message, "Can't get CBFS instance");

    // The first cascade took out the mark and the held file although it failed, so both are set up
    // anew for the second problem.
    ASSERT_TRUE(ev::mark_blocking(folder(1, "/Room/A")).ok());
    hold(file(2, "/Room/A/a.txt"));
    data->sync_manager->poison();
    auto poisoned = ev::fail_cascade(1, 5);
    ASSERT_FALSE(poisoned.ok());
    EXPECT_EQ(poisoned.error().kind, BridgeError::Kind::Operation);
    EXPECT_EQ(poisoned.error().message,
              "Failed to acquire sync manager lock: poisoned lock: another task failed inside");
    // Nothing is put back after the failure: the events are gone from the manager even though
    // their tasks were not finalised.
    EXPECT_EQ(mark_count(), 0u);
    EXPECT_EQ(held_count(), 0u);
}

TEST_F(Blocking, PoisonedManagerFailsEveryOperation) {
    data->blocking_manager->poison();
    // Kept as functions so that each call runs in the loop, against the poisoned lock, with its
    // name shown on a failure.
    const std::vector<std::pair<const char*, std::function<vbd::BridgeStatus()>>> calls = {
        {"mark", [] { return ev::mark_blocking(folder(1, "/R/A")); }},
        {"hold", [] { return status_of(ev::hold_if_parent_blocking(file(2, "/R/A/f"))); }},
        {"clear", [] { return ev::clear_blocking_mark(1); }},
        {"fail", [] { return ev::fail_cascade(1, 5); }},
        {"unblock", [] { return ev::unblock_and_reemit(1); }},
    };
    for (const auto& [name, call] : calls) {
        auto result = call();
        ASSERT_FALSE(result.ok()) << name;
        // A poisoned blocking manager is reported as an Event error, a poisoned sync manager as an
        // Operation error.
        EXPECT_EQ(result.error().kind, BridgeError::Kind::Event) << name;
        EXPECT_EQ(result.error().message, "BlockingManager lock poisoned: poisoned lock: another task failed inside")
            << name;
    }
}

TEST(BlockingWithoutHandle, EveryOperationFails) {
    // This test has no fixture, so it clears the handle itself and does not depend on what ran
    // before it.
    ev::testing::reset_event_handle();
    const std::vector<std::pair<const char*, std::function<vbd::BridgeStatus()>>> calls = {
        {"mark", [] { return ev::mark_blocking(folder(1, "/R/A")); }},
        {"clear", [] { return ev::clear_blocking_mark(1); }},
        {"fail", [] { return ev::fail_cascade(1, 5); }},
        {"unblock", [] { return ev::unblock_and_reemit(1); }},
    };
    for (const auto& [name, call] : calls) {
        auto result = call();
        ASSERT_FALSE(result.ok()) << name;
        EXPECT_EQ(result.error().message, ev::kNoHandleText) << name;
    }
    auto held = ev::hold_if_parent_blocking(file(2, "/R/A/f"));
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().message, ev::kNoHandleText);
}

}  // namespace

namespace {

// Adds nothing to the fixture; it only gives the tests of moves a suite name of their own.
class BlockingMoves : public Blocking {};

// Such an event is held by where it goes and not by where it comes from: the tests below mark only
// the destination's folders.
ev::FileSystemEvent moved_file(std::int64_t id, const std::string& from, const std::string& to) {
    return ev::new_move_item_event(id, from, to, ev::ItemType::File);
}

// A move into a folder still being created waits for it, follows what is done to the
// item and its folders meanwhile, and goes out in the kit's order once the folder is there.
TEST_F(BlockingMoves, MoveIntoAFolderBeingCreatedWaitsFollowsAndGoesOutInOrder) {
    const auto top = folder(1, "/Room/N");
    const auto deep = folder(2, "/Room/N/W");
    report_folder(top, false);
    report_folder(deep, true);
    // Two marks are above the destination, those of N and W, so the move has to outlast the first
    // release.
    hold(moved_file(5, "/Room/docs/b.csv", "/Room/N/W/b.csv"));
    // An update of the moved file, reported under its new path; it may not overtake the move that
    // puts the file there.
    const auto change = ev::new_simple_event(6, "/Room/N/W/b.csv", ev::kind::UpdateFile{{12, 1700000000000}});
    hold(change);
    // Not below any folder being created: it goes out at once.
    auto free = ev::hold_if_parent_blocking(moved_file(7, "/Room/docs/x", "/Room/other/x"));
    ASSERT_TRUE(free.ok());
    EXPECT_FALSE(*free);

    auto renamed = ev::move_blocking_paths("/Room/N/W/b.csv", "/Room/N/W/c.csv");
    ASSERT_TRUE(renamed.ok());
    EXPECT_TRUE(*renamed) << "the renamed item is the held move's: the page never heard of it";
    // Renaming the source's folder gives false, as no held item was itself moved by it, yet the
    // held move still takes the new source path /Room/docs2/b.csv.
    auto source = ev::move_blocking_paths("/Room/docs", "/Room/docs2");
    ASSERT_TRUE(source.ok());
    EXPECT_FALSE(*source);

    ASSERT_TRUE(ev::unblock_and_reemit(1).ok());
    // Only W's creation goes out: the move and the update are still below W's mark.
    EXPECT_EQ(sent(), std::vector<std::string>{wire(deep)});
    app.emitted_text.clear();
    ASSERT_TRUE(ev::unblock_and_reemit(2).ok());
    auto changed = change;
    changed.path = "/Room/N/W/c.csv";
    // Both carry the renamed c.csv, and the move stays ahead of the update, as they were held.
    EXPECT_EQ(sent(), (std::vector<std::string>{wire(moved_file(5, "/Room/docs2/b.csv", "/Room/N/W/c.csv")), wire(changed)}));
    EXPECT_EQ(held_count(), 0u);
}

// A held move that leaves the folders being created again is free at once, in the state it ended in.
TEST_F(BlockingMoves, MoveOutOfTheFolderAgainIsFreed) {
    report_folder(folder(1, "/Room/N"), false);
    hold(moved_file(5, "/Room/a.txt", "/Room/N/a.txt"));
    auto moved = ev::move_blocking_paths("/Room/N/a.txt", "/Room/Q/a.txt");
    ASSERT_TRUE(moved.ok() && *moved);
    auto freed = ev::take_unblocked();
    ASSERT_TRUE(freed.ok());
    ASSERT_EQ(freed->size(), 1u);
    // One move straight from the first source to the last destination; the stop in /Room/N does
    // not appear in it.
    EXPECT_EQ(ev::to_json_text((*freed)[0]), ev::to_json_text(moved_file(5, "/Room/a.txt", "/Room/Q/a.txt")));
}

// A move or deletion below a folder whose creation failed or was given up was done on
// disk and has no task: the page is told of it (and puts back what it cannot carry).
TEST_F(BlockingMoves, MoveIntoAFailedFolderIsReportedNotFinalised) {
    start_kit();
    const auto top = folder(9301, "/Room/N");
    const auto inside = file(9302, "/Room/N/new.txt");
    // Only the two creations get a task in the kit; the move and the deletion held below have none
    // to finalise.
    for (const auto& e : {top, inside}) open_task(e);
    report_folder(top, false);
    hold(inside);
    const auto move = moved_file(9303, "/Room/a.txt", "/Room/N/a.txt");
    hold(move);
    const auto gone = ev::new_simple_event(9304, "/Room/N/a.txt", ev::kind::DeleteItem{ev::ItemType::File});
    hold(gone);
    kit_->ClearCalls();

    ASSERT_TRUE(ev::fail_cascade(9301, kSessionEndCode).ok());
    std::set<std::int64_t> finalized;
    for (const auto& call : kit_->Calls("FinalizeTask")) finalized.insert(std::stoll(call.args[0]));
    EXPECT_EQ(finalized, (std::set<std::int64_t>{9302}));
    // These two are emitted by the cascade itself, in the order they were held, so the deletion
    // does not arrive before the move it follows.
    EXPECT_EQ(sent(), (std::vector<std::string>{wire(move), wire(gone)}));
    EXPECT_EQ(held_count(), 0u);
}

}  // namespace

/*
 * Checks how pending file creations are gathered per path and released after a quiet period. The
 * first tests work on the pending map directly, through merging, submitting, purging and touching,
 * and compare the stored entry with a worked-out result. The fixture tests submit events to the
 * shared map and let a background thread take them out, then read back the emitted JSON and the
 * log. The map is shared between test and thread, so the tests reach its entries under its lock.
 * Tests that don't measure the delay pull the release time forward instead of waiting it out.
 */
#include "src/cbfs_bridge/events/create_debounce.h"

#include "src/cbfs_bridge/events/blocking.h"
#include "src/cbfs_bridge/events/cbfs_callbacks.h"
#include "kit/codes.h"
#include "src/logging_plugin.h"
#include "src/sentry_utils.h"

#include <unistd.h>

#include "events_fixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace ev = vbd::cbfs_bridge::events;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vbd::sentry_utils::TransferTransactions;

// Overwrites the creation time the constructor set, so that a case can give an event a build time
// that disagrees with the order of its task id.
ev::FileSystemEvent created(std::int64_t id, const std::string& path, Clock::time_point built) {
    auto event = ev::new_create_file_event(id, path, 10, 1700000000000, std::nullopt);
    event.created_at = built;
    return event;
}

// Runs each case's submissions through one map and checks the return value at every step, then the
// single entry left. The task id decides which event is kept, while build time and arrival order
// do not.
TEST(CreateDebounceMerge, NewerEventWinsAndEverySubmissionCountsAndPushesTheRelease) {
    const auto t0 = Clock::now();
    struct Submission {
        std::int64_t id;
        std::chrono::milliseconds built;   // created_at relative to t0
        std::chrono::milliseconds at;      // "now" of the submission, relative to t0
        // The expected return value of the merge: true when a stored event gives way. It is false
        // for the first event of a path and for one that is put aside.
        bool replaces;
    };
    struct Case {
        const char* name;
        std::vector<Submission> submissions;
        std::int64_t kept;
    };
    // Task ids count up in the order the kit raised the events; the thread that
    // built a record first may come later.
    const Case cases[] = {
        {"one event", {{1, 0ms, 0ms, false}}, 1},
        {"a later task replaces", {{1, 0ms, 0ms, false}, {2, 1000ms, 1000ms, true}}, 2},
        {"an earlier task arriving late is kept aside", {{2, 500ms, 0ms, false}, {1, 0ms, 800ms, false}}, 2},
        {"built later by its thread, earlier in the kit's order", {{2, 0ms, 0ms, false}, {1, 900ms, 300ms, false}}, 2},
        {"newest of three", {{1, 0ms, 0ms, false}, {3, 900ms, 100ms, true}, {2, 400ms, 2000ms, false}}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, ev::PendingEvent> pending;
        for (const auto& s : c.submissions) {
            ev::FileSystemEvent replaced;
            // Must be read before the merge, which may overwrite the entry. In "newest of three"
            // it is -1 for the first submission, 1 when task 3 arrives and 3 when task 2 does.
            const auto previous = pending.count("/R/f") ? pending.at("/R/f").event.taskid : -1;
            EXPECT_EQ(ev::merge_pending(pending, created(s.id, "/R/f", t0 + s.built), t0 + s.at, &replaced),
                      s.replaces);
            if (s.replaces) {
                EXPECT_EQ(replaced.taskid, previous);
            }
        }
        ASSERT_EQ(pending.size(), 1u);
        const auto& entry = pending.at("/R/f");
        // In "built later by its thread, earlier in the kit's order", task 1 is built 900ms after
        // task 2, yet 2 stays because its id is higher.
        EXPECT_EQ(entry.event.taskid, c.kept);
        EXPECT_EQ(entry.collected, c.submissions.size());
        // The delay runs from the last submission's arrival, even if that event lost. With task 2
        // at 0ms and task 1 at 800ms, the release is due at 800ms plus the delay, although task 2
        // is the one kept.
        EXPECT_EQ(entry.release_at, t0 + c.submissions.back().at + ev::kReleaseDelay);
        // Every other event is remembered once, whole, to be ended when the kept event is released.
        std::vector<std::int64_t> others;
        for (const auto& s : c.submissions)
            if (s.id != c.kept) others.push_back(s.id);
        std::vector<std::int64_t> superseded;
        for (const auto& other : entry.superseded) superseded.push_back(other.taskid);
        // Both lists are sorted because the order inside the superseded list is not part of what
        // is checked. A lost or doubled id would still show.
        std::sort(superseded.begin(), superseded.end());
        std::sort(others.begin(), others.end());
        EXPECT_EQ(superseded, others);
    }
}

// Covers the two places a withdrawn task can sit: in another entry's superseded list, or as the
// entry's own event with nothing behind it.
TEST(CreateDebounceMerge, PurgeForgetsAWithdrawnTask) {
    auto debouncer = std::make_shared<ev::CreateDebouncerMap>();
    ev::submit_create_event(debouncer, ev::new_create_file_event(1, "/R/a", 1, 1, std::nullopt));
    ev::submit_create_event(debouncer, ev::new_create_file_event(2, "/R/a", 1, 1, std::nullopt));
    ev::submit_create_event(debouncer, ev::new_create_file_event(3, "/R/b", 1, 1, std::nullopt));
    ev::purge_pending_create(debouncer, 1);  // superseded by 2: only forgotten
    ev::purge_pending_create(debouncer, 3);  // pending itself: gone
    auto guard = debouncer->lock_ignoring_poison();
    ASSERT_EQ(guard->size(), 1u);
    EXPECT_EQ(guard->at("/R/a").event.taskid, 2);
    // Purging task 1 has to take it off this list, or it would still be ended when task 2 is
    // released.
    EXPECT_TRUE(guard->at("/R/a").superseded.empty());
}

// The map key is the path as given. Differences in letter case or a doubled slash make separate
// entries, so none of these three events can replace another.
TEST(CreateDebounceMerge, PathsAreExactText) {
    std::map<std::string, ev::PendingEvent> pending;
    const auto now = Clock::now();
    ev::merge_pending(pending, created(1, "/R/File.txt", now), now);
    ev::merge_pending(pending, created(2, "/R/file.txt", now), now);
    ev::merge_pending(pending, created(3, "/R//file.txt", now), now);
    EXPECT_EQ(pending.size(), 3u);
}

// Submits in the order 1, 3, 2, so that one submission replaces the stored event and the next is
// put aside. Only the first of these may finish a transaction, and it must be that of the event it
// displaced.
TEST(CreateDebounceSubmit, ReplacementFinishesOnlyTheReplacedTransaction) {
    // Task ids of their own: the transaction map is process-wide.
    auto& transactions = TransferTransactions::global();
    (void)vbd::sentry_utils::start_upload_transaction("710001", 10);
    (void)vbd::sentry_utils::start_upload_transaction("710002", 10);
    (void)vbd::sentry_utils::start_upload_transaction("710003", 10);
    auto debouncer = std::make_shared<ev::CreateDebouncerMap>();
    const auto t0 = Clock::now();
    ev::submit_create_event(debouncer, created(710001, "/R/a", t0));
    ev::submit_create_event(debouncer, created(710003, "/R/a", t0));
    // Earlier in the kit's order than the stored one, though built later: kept aside,
    // its transaction left alone.
    ev::submit_create_event(debouncer, created(710002, "/R/a", t0 + 1s));

    EXPECT_FALSE(transactions.lookup("710001").has_value());
    EXPECT_TRUE(transactions.lookup("710002").has_value());
    EXPECT_TRUE(transactions.lookup("710003").has_value());
    auto guard = debouncer->lock_ignoring_poison();
    EXPECT_EQ(guard->at("/R/a").event.taskid, 710003);
    EXPECT_EQ(guard->at("/R/a").collected, 3u);
    // Ends the hold on the map before the remaining transactions are finished, since the clean-up
    // has no need of it.
    guard.unlock();
    // Closes what this test opened, because entries left in the process-wide map would still be
    // there for later tests.
    vbd::sentry_utils::finish_transfer_transaction("710002");
    vbd::sentry_utils::finish_transfer_transaction("710003");
}

// Touching answers whether a path was pending and must not create an entry for one that wasn't.
// The lock is poisoned first, so the submit and the touches that follow have to work in that state
// too.
TEST(CreateDebounceSubmit, TouchRenewsOnlyAPendingPathAndWorksOnAPoisonedLock) {
    auto debouncer = std::make_shared<ev::CreateDebouncerMap>();
    debouncer->poison();
    EXPECT_FALSE(ev::touch_pending_create(debouncer, "/R/a"));
    EXPECT_TRUE(debouncer->lock_ignoring_poison()->empty());

    // Taken before the submission and the touch, so it is a lower bound for both. A renewed
    // release time can't come before it plus the delay, however slowly the test runs.
    const auto before = Clock::now();
    ev::submit_create_event(debouncer, created(1, "/R/a", before));
    {
        auto guard = debouncer->lock_ignoring_poison();
        guard->at("/R/a").release_at = before;  // as if long ago
    }
    EXPECT_TRUE(ev::touch_pending_create(debouncer, "/R/a"));
    // The spelling differs in case alone, so this has to miss the pending path.
    EXPECT_FALSE(ev::touch_pending_create(debouncer, "/R/A"));
    auto guard = debouncer->lock_ignoring_poison();
    EXPECT_GE(guard->at("/R/a").release_at, before + ev::kReleaseDelay);
    // A touch moves the release time but is not an event, so the count stays at the one
    // submission.
    EXPECT_EQ(guard->at("/R/a").collected, 1u);
    EXPECT_EQ(guard->size(), 1u);
}

// Adds readers for the two things the background thread leaves behind: emitted events and log
// lines. Tests poll these with a deadline, as the thread works at its own pace.
class CreateDebounceThread : public events_test::EventsFixture {
protected:
    // Released create_file events as "path#taskid" (with ":size" when asked), those below `room` only.
    std::vector<std::string> released(bool sizes = false, const std::string& room = "/") {
        std::vector<std::string> out;
        for (const auto& [name, text] : app.emitted_text_copy()) {
            auto json = nlohmann::json::parse(text);
            // The parse comes before this filter, so every text the app emitted has to be valid
            // JSON, even on other channels.
            if (name != "file_system_events" || json["type"] != "create_file") continue;
            const auto path = json["path"].get<std::string>();
            // Passes when the path starts with the room text. The default "/" lets in any absolute
            // path, while "/R1/" with its closing slash keeps "/R10/x" out.
            if (path.rfind(room, 0) != 0) continue;
            out.push_back(path + "#" + json["taskid"].get<std::string>() +
                          (sizes ? ":" + std::to_string(json["fileMetaData"]["size"].get<std::int64_t>()) : ""));
        }
        return out;
    }
    bool logged(const std::string& fragment) {
        for (const auto& line : logs.lines())
            if (line.find(fragment) != std::string::npos) return true;
        return false;
    }
};

// Follows one path through submit, replace and touch at about 0, 500 and 1000ms, so its release is
// due near 6000ms. A second path lies below a folder still being created and must not be emitted.
TEST_F(CreateDebounceThread, ReleasesTheNewestEventFiveSecondsAfterTheLastTouch) {
    ASSERT_TRUE(ev::mark_blocking(ev::new_create_folder_event(50, "/R/New", "New", "/R")).ok());
    const auto t0 = Clock::now();
    ev::submit_create_event(data->create_debouncer, ev::new_create_file_event(1, "/R/doc", 1, 1, std::nullopt));
    ev::submit_create_event(data->create_debouncer, ev::new_create_file_event(3, "/R/New/f", 1, 1, std::nullopt));
    std::this_thread::sleep_for(500ms);
    ev::submit_create_event(data->create_debouncer, ev::new_create_file_event(2, "/R/doc", 1, 1, std::nullopt));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(ev::touch_pending_create(data->create_debouncer, "/R/doc"));
    // Read after the touch returns, so the waits below are measured from the moment that last
    // renewed the delay.
    const auto touched = Clock::now();

    // Polls all through the quiet period rather than looking once at the end, so an early release
    // fails at the time it happens. It stops 100ms short of five seconds to leave room for timing
    // jitter.
    while (Clock::now() < touched + 4900ms) {
        ASSERT_TRUE(released().empty()) << "released too early";
        std::this_thread::sleep_for(20ms);
    }
    while (released().empty() && Clock::now() < touched + 6500ms) std::this_thread::sleep_for(20ms);
    EXPECT_GE(Clock::now() - touched, ev::kReleaseDelay);
    // Touched at about 1000ms and released five seconds later gives about 6000ms, which leaves
    // some 500ms of slack.
    EXPECT_LT(Clock::now() - t0, 6500ms);
    // Gives a wrongly released second event time to appear before the list is compared.
    std::this_thread::sleep_for(150ms);
    // The file below the folder still being created is held, not emitted.
    EXPECT_EQ(released(), std::vector<std::string>{"/R/doc#2"});
    EXPECT_TRUE(logged(fmt::format("Debounced event blocked by parent | path={} | task_id=3",
                                   vbd::logging_plugin::redact_path("/R/New/f"))));
    // Two events were collected although the path was renewed three times, because the touch
    // doesn't count.
    EXPECT_TRUE(logged(fmt::format("Debouncer releasing event for path: {} (collected 2 events, using task_id: 2)",
                                   vbd::logging_plugin::redact_path("/R/doc"))));
    // Holding the blocked file takes it out of the map as well, so neither path is left waiting
    // here.
    EXPECT_TRUE(data->create_debouncer->lock_ignoring_poison()->empty());
}

TEST_F(CreateDebounceThread, AnEightHexNameIsKeptWhileItExistsAndDroppedOnceGone) {
    // A user's "20241231" is a file like any other; a spreadsheet's save step
    // of the same form is gone by the time it is released.
    namespace fs = std::filesystem;
    // The process id in the name keeps test processes running side by side out of each other's
    // folder.
    const fs::path home = fs::temp_directory_path() / fmt::format("vbd-hex-{}", ::getpid());
    fs::create_directories(home / "Vaultbays Drive" / "R");
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // on disk before its creation is submitted.
    std::ofstream(home / "Vaultbays Drive" / "R" / "20241231") << "kept";
    const char* old_home = std::getenv("HOME");
    // Copied because the pointer from getenv may no longer hold the old value once setenv has
    // changed the variable.
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", home.c_str(), 1);

    ev::submit_create_event(data->create_debouncer, ev::new_create_file_event(7, "/R/20241231", 4, 1, std::nullopt));
    ev::submit_create_event(data->create_debouncer, ev::new_create_file_event(8, "/R/0A1B2C3D", 4, 1, std::nullopt));
    {
        auto guard = data->create_debouncer->lock_ignoring_poison();
        // Makes both entries due now, so the test needn't wait out the delay.
        for (auto& [path, pending] : *guard) pending.release_at = Clock::now();
    }
    const auto deadline = Clock::now() + 2s;
    while (!logged("it no longer exists") && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(150ms);

    // HOME belongs to the whole process, so it is put back before the results are checked. A
    // variable that was unset is unset again, not left as an empty string.
    if (old_home) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
    fs::remove_all(home);
    EXPECT_EQ(released(), std::vector<std::string>{"/R/20241231#7"});
    EXPECT_TRUE(logged(fmt::format("Debouncer dropping spreadsheet save step {} (task_id: 8): it no longer exists",
                                   vbd::logging_plugin::redact_path("/R/0A1B2C3D"))));
}

// Withdrawing makes the entry due at once. The two-second deadline is shorter than the normal
// delay, so an entry that merely timed out would come too late to pass.
TEST_F(CreateDebounceThread, AWithdrawnCreationIsReleasedAtOnceAndNeverEmitted) {
    ev::submit_create_event(data->create_debouncer, ev::new_create_file_event(5, "/R/gone", 1, 1, std::nullopt));
    EXPECT_EQ(ev::withdraw_pending_creates(data->create_debouncer, "/R/gone"), 1u);
    const auto deadline = Clock::now() + 2s;
    // The guard is a temporary that is gone before each sleep, which lets the background thread
    // take the lock between checks.
    while (!data->create_debouncer->lock_ignoring_poison()->empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(data->create_debouncer->lock_ignoring_poison()->empty());
    EXPECT_TRUE(released().empty());
    EXPECT_TRUE(logged("it was withdrawn before it was reported"));
}

// Plays whole histories of creations, renames, withdrawals and cancels into one map, then compares
// what comes out for each row. The size in the result shows that the record was kept whole and not
// mixed with another task's.
TEST_F(CreateDebounceThread, TheCreationHoldingThePathIsEmittedWithItsOwnSize) {
    // What the kit did, in the order its handlers heard of it; the creations of
    // one row share a data room, and `built` is when the handler's thread made
    // the record (the kit's queues run side by side).
    struct Step {
        enum { Create, Rename, Withdraw, Cancel } what;
        // Stays 0 for renames and withdrawals, which go by path. Creations and cancels go by task.
        std::int64_t task = 0;
        std::string path, to;
        std::int64_t size = 0;
        std::chrono::milliseconds built{0};
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> emitted;  // "path#task:size"
    };
    // In the first row task 36 is renamed onto the path of task 34, and cancelling 34 must leave
    // 36 in place. In the second, task 45 is carried onto task 47's path and wins despite its
    // lower id, because a rename decides who holds the path. In the third, the new task 52 is
    // emitted and the withdrawn 51 is not. In the last, cancelling 63 brings back 62, the newest
    // of the two put aside, and not 61.
    const Row rows[] = {
        {"a lock renamed over a creation built later",
         {{Step::Create, 36, "/R1/.git/config.lock", "", 36, 0ms},
          {Step::Create, 34, "/R1/.git/config", "", 34, 5ms},
          {Step::Rename, 0, "/R1/.git/config.lock", "/R1/.git/config"},
          {Step::Cancel, 34}},
         {"/R1/.git/config#36:36"}},
        {"a rename carrying onto a creation built later",
         {{Step::Create, 45, "/R2/a.part", "", 45, 0ms},
          {Step::Create, 47, "/R2/a", "", 47, 5ms},
          {Step::Rename, 0, "/R2/a.part", "/R2/a"}},
         {"/R2/a#45:45"}},
        {"a new file where a withdrawn creation waits",
         {{Step::Create, 51, "/R3/e.txt", "", 4, 0ms},
          {Step::Withdraw, 0, "/R3/e.txt"},
          {Step::Create, 52, "/R3/e.txt", "", 8, 5ms}},
         {"/R3/e.txt#52:8"}},
        {"the cancel of the kept event with superseded ones left",
         {{Step::Create, 61, "/R4/f", "", 1, 0ms},
          {Step::Create, 62, "/R4/f", "", 2, 5ms},
          {Step::Create, 63, "/R4/f", "", 3, 10ms},
          {Step::Cancel, 63}},
         {"/R4/f#62:2"}},
    };
    const auto t0 = Clock::now();
    // All rows are played before anything is made due. They share one map, so each needs its own
    // room to keep the paths apart.
    for (const auto& row : rows) {
        for (const auto& step : row.steps) {
            switch (step.what) {
                case Step::Create: {
                    auto event = ev::new_create_file_event(step.task, step.path, step.size, 1, std::nullopt);
                    event.created_at = t0 + step.built;
                    ev::submit_create_event(data->create_debouncer, std::move(event));
                    break;
                }
                case Step::Rename: ev::move_pending_creates(data->create_debouncer, step.path, step.to); break;
                case Step::Withdraw: ev::withdraw_pending_creates(data->create_debouncer, step.path); break;
                // Has to report that the task was found, whether it is the stored event or one put
                // aside.
                case Step::Cancel: EXPECT_TRUE(ev::purge_pending_create(data->create_debouncer, step.task)); break;
            }
        }
    }
    {
        auto guard = data->create_debouncer->lock_ignoring_poison();
        for (auto& [path, pending] : *guard) pending.release_at = Clock::now();
    }
    const auto deadline = Clock::now() + 3s;
    while (released().size() < std::size(rows) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // The loop above stops at one event per row, so a surplus event needs this time to show up.
    std::this_thread::sleep_for(250ms);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The first four characters are the room with both slashes, such as "/R1/" from
        // "/R1/.git/config.lock".
        const std::string room = row.steps.front().path.substr(0, 4);
        EXPECT_EQ(released(true, room), row.emitted);
    }
    EXPECT_TRUE(data->create_debouncer->lock_ignoring_poison()->empty());
}

// Cancelling a folder must also end the file task held below it, while the folder's own task is
// left alone because the kit has already ended it. The page is told about the folder and not about
// the file.
TEST_F(CreateDebounceThread, TasksTheKitWithdrewLeaveNoOtherTaskOpen) {
    // A folder whose creation the kit cancels: what it held ends too.
    ASSERT_TRUE(ev::mark_blocking(ev::new_create_folder_event(50, "/R/New", "New", "/R")).ok());
    ASSERT_TRUE(*ev::hold_if_parent_blocking(ev::new_create_file_event(9, "/R/New/b", 1, 1, std::nullopt)));
    kit::CancelTaskEvent cancelled{50, "/R/New", 0};
    ev::on_cancel_task(cancelled);

    // Without a kit object every finalisation fails, and says so.
    const std::string code = std::to_string(kit::codes::OperationError);
    const auto deadline = Clock::now() + 2s;
    while (!logged("Failed to finalize task 9 with code " + code) && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(logged("Failed to finalize task 9 with code " + code + ": Operation error: Can't get CBFS instance"));
    // The closing space makes the search match id 50 exactly and not a longer number starting with
    // 50.
    EXPECT_FALSE(logged("Failed to finalize task 50 ")) << "the kit ended it";
    EXPECT_TRUE(data->create_debouncer->lock_ignoring_poison()->empty());
    EXPECT_TRUE(released().empty());
    // The page hears of the folder it was told about, never of the held file.
    std::vector<std::string> cancels;
    for (const auto& [name, text] : app.emitted_text_copy())
        if (nlohmann::json::parse(text)["type"] == "cancel_task")
            cancels.push_back(nlohmann::json::parse(text)["taskid"].get<std::string>());
    EXPECT_EQ(cancels, std::vector<std::string>{"50"});
}

// Letting go of the map is the only stop signal given, so this passes only if the thread doesn't
// keep the map alive itself.
TEST_F(CreateDebounceThread, ThreadEndsOnceTheDebouncerIsGone) {
    data->create_debouncer.reset();
    const auto deadline = Clock::now() + 2s;
    while (!logged("Debouncer dropped, exiting thread") && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(logged("Debouncer dropped, exiting thread"));
}

}  // namespace

/*
 * Exercises what happens when the user's session ends: new uploads and tasks are refused, running
 * uploads are cancelled, registered open tasks are finalized with an error and reported to the
 * page, and a bounded wait gives the kit time to apply this. The fixture replaces the kit, the
 * clock, the sleep and the event dispatch, so waits of seconds pass instantly and can be checked
 * exactly. Registries, event handle, kit factory and log sink outlive a single test, so SetUp
 * installs them and TearDown resets them. Further tests cover a cancelled session end, termination
 * signals, reading the pending count and formatting durations.
 */
#include "src/session_end.h"

#include "kit/fake/fake_kit.h"
#include "shell/log.h"
#include "src/cbfs_bridge/concurrency.h"
#include "src/cbfs_bridge/events/emitter.h"
#include "src/cbfs_bridge/operations/setup.h"
#include "src/cbfs_bridge/registries.h"
#include "src/lib.h"

#include "platform/test_env.h"
#include "support/fake_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace se = vbd::session_end;
using namespace std::chrono_literals;
using vbd::cbfs_bridge::PendingTaskRegistry;
using vbd::cbfs_bridge::UploadRegistry;
using Clock = std::chrono::steady_clock;

// Holds its own copy of the message, so it stays readable after the log record is gone.
struct Line {
    shell::log::Level level;
    std::string message;
};

// A handle whose emissions a test may react to (the page finalising a task meanwhile).
class ReactingApp : public test_support::FakeApp {
public:
    // The reaction runs before the event is recorded and before the caller goes on, which lets a
    // test change the registries in the middle of a report.
    shell::Status<> emit(std::string_view event, const nlohmann::json& payload) override {
        if (on_emit) on_emit(payload);
        return FakeApp::emit(event, payload);
    }
    shell::Status<> emit_text(std::string_view event, std::string payload_json) override {
        // Parsed before the text is moved on to the base class, so that the callback sees the same
        // JSON whichever way the event was emitted.
        if (on_emit) on_emit(nlohmann::json::parse(payload_json));
        return FakeApp::emit_text(event, std::move(payload_json));
    }
    std::function<void(const nlohmann::json&)> on_emit;
};

class SessionEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // Only records of the session-end target are kept, so messages from other parts cannot
        // satisfy a check. The lock keeps the list whole if records arrive from several threads.
        shell::log::set_sink([this](const shell::log::Record& r) {
            if (r.target != se::kTarget) return;
            std::lock_guard lock(mutex_);
            lines_.push_back({r.level, std::string(r.message)});
        });
        vbd::cbfs_bridge::events::testing::reset_event_handle();
        // The raw pointer is taken before ownership passes to the caller of the factory. Tests use
        // it to steer and inspect the fake, which stays alive only as long as the sync manager
        // keeps it.
        vbd::cbfs_bridge::operations::testing::set_kit_factory([this]() -> kit::Result<std::unique_ptr<kit::CBSync>> {
            auto fake = std::make_unique<kit::fake::FakeKit>();
            kit = fake.get();
            return std::unique_ptr<kit::CBSync>(std::move(fake));
        });
        app_data = vbd::AppData::create(vbd::AppConfig{});
        app.manage(app_data);
        vbd::cbfs_bridge::events::init_cbfs_events(app);
        {
            // The inner scope gives the lock back before the test body runs, since the code under
            // test takes the same lock to reach the kit.
            auto manager = app_data->sync_manager->lock();
            ASSERT_TRUE(manager.ok());
            ASSERT_TRUE(manager.value()->initialize().ok());
        }
        // Shows that initialize really went through the factory above.
        ASSERT_NE(kit, nullptr);
        // Tasks stay open until FinalizeTask, as the bridge's handlers leave them.
        kit->OnListDirectory.Set([](kit::ListDirectoryEvent& e) { e.result_code = kit::codes::Pending; });

        hooks.now = [this] { return now; };
        // The counter and the clock advance before on_sleep runs, so a callback that tests for
        // sleeps == 5 acts within the fifth sleep and sees the time at its end.
        hooks.sleep = [this](std::chrono::nanoseconds d) {
            ++sleeps;
            now += d;
            if (on_sleep) on_sleep();
        };
        // False means that no event was waiting, and the wait then sleeps. With true it goes on
        // without sleeping, so a callback that returns true has to advance the clock itself.
        hooks.dispatch_one = [this] { return on_dispatch ? on_dispatch() : false; };
    }

    void TearDown() override {
        // The registries are shared by all tests in the process. Tasks left open are removed and
        // both registries reopened, or the next test would find old entries and have its inserts
        // refused.
        auto& pending = PendingTaskRegistry::instance();
        for (const auto& [id, path] : pending.sorted_open_tasks()) pending.remove(id);
        pending.reopen();
        UploadRegistry::instance().reopen();
        vbd::cbfs_bridge::events::testing::reset_event_handle();
        // The factory and the log sink both capture this fixture, so they must be gone before it
        // is destroyed.
        vbd::cbfs_bridge::operations::testing::set_kit_factory(nullptr);
        shell::log::set_sink(nullptr);
    }

    // A task open in the kit; `registered` also records it as left open by a callback.
    void open_task(std::int64_t id, const std::string& path, bool registered = true) {
        // Raising the event makes the kit count the task as pending. With registered set to false
        // the session end does not know the task, so it stays pending in the kit, which is how
        // tests keep the wait going.
        auto raised = kit->Raise(kit::ListDirectoryEvent{id, path});
        ASSERT_TRUE(raised.ok());
        ASSERT_EQ(raised.value(), kit::codes::Pending);
        if (registered) ASSERT_TRUE(PendingTaskRegistry::instance().insert(id, path));
    }

    // Ids given to FinalizeTask with the session-end error code, in call order.
    std::vector<std::string> finalized_ids() {
        // The fake records arguments as text: the id first, then the code. Calls with another
        // code, such as the page finalizing with 0, are left out.
        std::vector<std::string> ids;
        for (const auto& call : kit->Calls("FinalizeTask"))
            if (call.args.at(1) == std::to_string(kit::codes::OperationError)) ids.push_back(call.args.at(0));
        return ids;
    }

    std::vector<std::string> cancel_events() {
        // Yields "id path" for each cancel_task event. A missing key reads as an empty string and
        // so shows up as a mismatch rather than an exception.
        std::vector<std::string> out;
        for (const auto& [name, payload] : app.emitted)
            if (name == "file_system_events" && payload.value("type", "") == "cancel_task")
                out.push_back(payload.value("taskid", "") + " " + payload.value("path", ""));
        return out;
    }

    // Needs the same level and the whole message, while logged_containing accepts a fragment at
    // any level.
    bool logged(shell::log::Level level, const std::string& message) {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const Line& l) { return l.level == level && l.message == message; });
    }
    bool logged_containing(const std::string& part) {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const Line& l) { return l.message.find(part) != std::string::npos; });
    }

    se::QueryOutcome run() { return se::handle_query_end_session(app_data, hooks); }
    // Time on the fake clock, moved only by the sleep hook and by callbacks that change now.
    std::chrono::nanoseconds elapsed() const { return now - start; }

public:
    // These members are public because the FailureCase lambdas, which are not members of the
    // fixture, reach into them.
    ReactingApp app;
    std::shared_ptr<vbd::AppData> app_data;
    kit::fake::FakeKit* kit = nullptr;
    se::WaitHooks hooks;
    // Has to stay declared before now, whose initialiser reads it.
    Clock::time_point start = Clock::time_point{} + 1000s;
    Clock::time_point now = start;
    int sleeps = 0;
    std::function<void()> on_sleep;
    std::function<bool()> on_dispatch;

private:
    std::mutex mutex_;
    std::vector<Line> lines_;
};

using Level = shell::log::Level;

TEST_F(SessionEnd, NothingOpenEndsAtOnceAndClosesBothRegistries) {
    EXPECT_EQ(run(), se::QueryOutcome::NoTaskClosed);
    EXPECT_TRUE(logged(Level::Info,
                       "The session is ending; cancelled 0 in-flight upload(s), refusing new transfers and tasks"));
    EXPECT_TRUE(logged(Level::Info, "No open CBFS task to close before the session ends"));
    EXPECT_EQ(elapsed(), 0ns);
    // Without a finalized task there is nothing to wait for, so the pending count is not even
    // read.
    EXPECT_TRUE(kit->Calls("Config").empty());

    EXPECT_FALSE(PendingTaskRegistry::instance().insert(5, "/Room"));
    EXPECT_TRUE(UploadRegistry::instance().is_closed());
    // Once closed, the registry still hands out a token, but one that is already cancelled. It is
    // an entry like any other and is released again.
    EXPECT_TRUE(UploadRegistry::instance().acquire("late").is_cancelled());
    UploadRegistry::instance().release("late");
}

TEST_F(SessionEnd, CancelsInFlightUploadsAndCountsThem) {
    // Both tokens are taken before the session ends, so they must turn cancelled in place and make
    // up the 2 in the log line.
    auto first = UploadRegistry::instance().acquire("u1");
    auto second = UploadRegistry::instance().acquire("u2");
    run();
    EXPECT_TRUE(first.is_cancelled());
    EXPECT_TRUE(second.is_cancelled());
    EXPECT_TRUE(logged(Level::Info,
                       "The session is ending; cancelled 2 in-flight upload(s), refusing new transfers and tasks"));
    UploadRegistry::instance().release("u1");
    UploadRegistry::instance().release("u2");
}

TEST_F(SessionEnd, FinalizesOpenTasksInIdOrderReportsThemAndSkipsTheWaitWhenTheKitIsDone) {
    // Opened in the order 7, 3, so that the expected 3, 7 can only come from sorting by id.
    open_task(7, "/Room/b");
    open_task(3, "/Room/a");

    // Both tasks are finalized before the count is first read. That read already gives zero, so
    // the wait is skipped and no sleep happens.
    EXPECT_EQ(run(), se::QueryOutcome::NoPendingAtFirstRead);
    EXPECT_EQ(finalized_ids(), (std::vector<std::string>{"3", "7"}));
    EXPECT_TRUE(PendingTaskRegistry::instance().sorted_open_tasks().empty());
    EXPECT_TRUE(kit->OpenTasks().empty());
    EXPECT_EQ(cancel_events(), (std::vector<std::string>{"3 /Room/a", "7 /Room/b"}));
    EXPECT_TRUE(logged(Level::Info, "Closed 2 open CBFS task(s) with error 0x21000030; waiting for CBFS to apply it"));
    EXPECT_TRUE(logged(Level::Info, "CBFS reports no pending task"));
    EXPECT_TRUE(logged_containing("Session end: finalized task 3 ("));
    EXPECT_EQ(sleeps, 0);
}

TEST_F(SessionEnd, TaskFinalizedByThePageMeanwhileIsSkippedSilently) {
    open_task(1, "/Room/a");
    open_task(2, "/Room/b");
    // The page answers task 2 while task 1 is being reported.
    app.on_emit = [this](const nlohmann::json& payload) {
        // The callback runs for each emitted event, so it is limited to the report of task 1.
        if (payload.value("taskid", "") != "1") return;
        ASSERT_TRUE(kit->FinalizeTask(2, 0).ok());
        // Leaving the registry is what marks task 2 as dealt with. The session end must look at
        // the registry again before each task instead of trusting the list it started from.
        PendingTaskRegistry::instance().remove(2);
    };
    run();
    EXPECT_EQ(finalized_ids(), (std::vector<std::string>{"1"}));
    EXPECT_EQ(kit->Calls("FinalizeTask").size(), 2u);  // the second by the page
    EXPECT_EQ(cancel_events(), (std::vector<std::string>{"1 /Room/a"}));
    EXPECT_FALSE(logged_containing("task 2"));
    EXPECT_TRUE(logged(Level::Info, "Closed 1 open CBFS task(s) with error 0x21000030; waiting for CBFS to apply it"));
}

// One way for finalizing to fail. arrange changes the fixture after the tasks are open,
// no_app_data passes a null pointer instead of the application data, and error_text is what must
// follow "not finalized: " in the log; an empty text checks that prefix alone.
struct FailureCase {
    const char* name;
    std::function<void(SessionEnd&)> arrange;
    bool no_app_data;
    const char* error_text;
};

class SessionEndFailure : public SessionEnd, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SessionEndFailure, EveryTaskFailsAloneStaysRegisteredAndIsNotCounted) {
    open_task(3, "/Room/a");
    open_task(4, "/Room/b");
    // Runs after open_task, which needs a working kit; the NoKitObject case takes that kit away.
    GetParam().arrange(*this);
    std::shared_ptr<vbd::AppData> data = GetParam().no_app_data ? nullptr : app_data;

    // The outcome and the log line are the same as with no open task, because they count closed
    // tasks, not tasks found.
    EXPECT_EQ(se::handle_query_end_session(data, hooks), se::QueryOutcome::NoTaskClosed);
    EXPECT_EQ(PendingTaskRegistry::instance().sorted_open_tasks().size(), 2u);
    EXPECT_TRUE(cancel_events().empty());
    EXPECT_TRUE(logged(Level::Info, "No open CBFS task to close before the session ends"));
    EXPECT_TRUE(logged_containing(std::string("not finalized: ") + GetParam().error_text));
    // Task 4 is named as well, so the failure of task 3 did not end the loop.
    EXPECT_TRUE(logged_containing("Session end: task 4 ("));
}

// The last argument turns each case's name into the test's suffix, so the names must be unique and
// made of characters that GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionEndFailure,
    ::testing::Values(
        FailureCase{"KitRefuses",
                    [](SessionEnd& t) { t.kit->FailAlways("FinalizeTask", kit::Error{kit::codes::InvalidOpId, "gone"}); },
                    false, ""},
        FailureCase{"LockPoisoned", [](SessionEnd& t) { t.app_data->sync_manager->poison(); }, false,
                    "Operation error: sync manager lock poisoned: poisoned lock: another task failed inside"},
        FailureCase{"NoKitObject",
                    [](SessionEnd& t) {
                        // The lock is held only inside the lambda, so the session end can take it
                        // afterwards. The fixture's pointer is cleared because the kit object is
                        // given up here.
                        auto manager = t.app_data->sync_manager->lock();
                        ASSERT_TRUE(manager.value()->dispose().ok());
                        t.kit = nullptr;
                    },
                    false, "Operation error: Can't get CBFS instance"},
        FailureCase{"NoEventHandle", [](SessionEnd&) {}, true,
                    "Event handling error: AppHandle not initialized for CBFS events"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SessionEnd, OneFailingTaskDoesNotStopTheOthers) {
    open_task(3, "/Room/a");
    open_task(4, "/Room/b");
    // Fails a single call only. Tasks are taken by ascending id, so this hits task 3, which stays
    // registered and unreported while task 4 goes through.
    kit->FailNext("FinalizeTask", kit::Error{kit::codes::InvalidOpId, "gone"});
    run();
    EXPECT_EQ(PendingTaskRegistry::instance().sorted_open_tasks(),
              (std::vector<std::pair<std::int64_t, std::string>>{{3, "/Room/a"}}));
    EXPECT_EQ(cancel_events(), (std::vector<std::string>{"4 /Room/b"}));
    EXPECT_TRUE(logged(Level::Info, "Closed 1 open CBFS task(s) with error 0x21000030; waiting for CBFS to apply it"));
}

TEST_F(SessionEnd, FinalizingAFolderTaskFailsTheCreationsHeldBehindIt) {
    namespace ev = vbd::cbfs_bridge::events;
    open_task(1, "/Room/new");
    open_task(2, "/Room/new/f", /*registered=*/false);
    {
        // Task 1 marks the folder as blocking, and the creation of a file inside it is held back
        // as event 2. Task 2 is not registered, so its finalization can only come from the cascade
        // that task 1 sets off. The scope frees the lock before run needs it.
        auto blocking = app_data->blocking_manager->lock();
        ASSERT_TRUE(blocking.ok());
        (*blocking)->marks[1] = "/Room/new";
        (*blocking)->held_events.emplace(2, ev::new_simple_event(2, "/Room/new/f", ev::kind::CreateFile{}));
    }
    EXPECT_EQ(run(), se::QueryOutcome::NoPendingAtFirstRead);
    EXPECT_EQ(finalized_ids(), (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(kit->OpenTasks().empty());
}

TEST_F(SessionEnd, FailedCascadeOrReportDoesNotUndoTheFinalization) {
    open_task(1, "/Room/a");
    // Breaks both follow-ups of a finalization: the poisoned lock stops the cascade, and
    // emit_error makes the report fail. Each is only logged; the task still leaves the registry
    // and still counts as closed.
    app_data->blocking_manager->poison();
    app.emit_error = "window gone";
    EXPECT_EQ(run(), se::QueryOutcome::NoPendingAtFirstRead);
    EXPECT_EQ(finalized_ids(), (std::vector<std::string>{"1"}));
    EXPECT_FALSE(PendingTaskRegistry::instance().contains(1));
    EXPECT_TRUE(logged_containing("Session end: could not fail the blocked descendants of task 1: "));
    EXPECT_TRUE(logged_containing("Session end: could not report task 1 to the frontend: "));
    EXPECT_TRUE(logged(Level::Info, "Closed 1 open CBFS task(s) with error 0x21000030; waiting for CBFS to apply it"));
}

// ---- the bounded wait
TEST_F(SessionEnd, KitThatKeepsTasksPendingEndsTheWaitAtFourSeconds) {
    // Task 1 is finalized by the session end, but task 50 is unknown to it and keeps the kit's
    // count at 1 until the limit is reached.
    open_task(1, "/Room/a");
    open_task(50, "/Room/other", /*registered=*/false);
    EXPECT_EQ(run(), se::QueryOutcome::StillPending);
    EXPECT_EQ(elapsed(), 4s);
    EXPECT_TRUE(logged(Level::Warn, "CBFS still reports 1 pending task(s) after 4s; letting the session end anyway"));
    // One read before the wait, then one per 20 ms.
    EXPECT_EQ(kit->Calls("Config").size(), 1u + 4000 / 20);
}

TEST_F(SessionEnd, WaitEndsOnTheFirstPollThatFindsNothingPending) {
    open_task(1, "/Room/a");
    open_task(50, "/Room/other", false);
    // Task 50 is finished within the fifth sleep. The poll that follows it finds zero, so the wait
    // ends after 5 × 20 ms = 100 ms.
    on_sleep = [this] {
        if (sleeps == 5) ASSERT_TRUE(kit->FinalizeTask(50, 0).ok());
    };
    EXPECT_EQ(run(), se::QueryOutcome::Applied);
    EXPECT_EQ(elapsed(), 100ms);
    EXPECT_TRUE(logged(Level::Info, "CBFS applied the finalizations after 100ms"));
}

TEST_F(SessionEnd, UnreadableCountWaitsBlindForOneAndAHalfSeconds) {
    open_task(1, "/Room/a");
    // The kit has nothing pending once task 1 is finalized, but the count cannot be read, so the
    // wait has no way to end early and runs its full 1.5 s.
    kit->FailAlways("Config", kit::Error{kit::codes::OperationError, "no"});
    EXPECT_EQ(run(), se::QueryOutcome::BlindWaitOver);
    EXPECT_EQ(elapsed(), 1500ms);
    EXPECT_TRUE(logged(Level::Warn, "Pending-task count not readable; waiting 1.5s blind"));
    EXPECT_TRUE(logged(Level::Info, "Blind wait of 1.5s over; letting the session end"));
}

TEST_F(SessionEnd, QueuedEventsAreDispatchedDuringTheWaitWithoutStarvingThePolls) {
    open_task(1, "/Room/a");
    open_task(50, "/Room/other", false);
    int dispatched = 0;
    // A busy loop: there is always one more event, each taking 1 ms.
    on_dispatch = [&] {
        ++dispatched;
        now += 1ms;
        if (dispatched == 70) EXPECT_TRUE(kit->FinalizeTask(50, 0).ok());
        return true;
    };
    EXPECT_EQ(run(), se::QueryOutcome::Applied);
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(elapsed(), 80ms);  // the poll after the 70th event
}

TEST_F(SessionEnd, RepeatedRequestDuringTheWaitIsIgnored) {
    open_task(1, "/Room/a");
    open_task(50, "/Room/other", false);
    std::optional<se::QueryOutcome> inner;
    on_dispatch = [&] {
        // inner is set only after the nested run returns. The nested call must therefore come back
        // without dispatching events itself, or this callback would recurse without end.
        if (inner) return false;
        inner = run();
        return true;
    };
    EXPECT_EQ(run(), se::QueryOutcome::StillPending);
    EXPECT_EQ(inner, se::QueryOutcome::Ignored);
    EXPECT_EQ(finalized_ids().size(), 1u);
    // The running mark is cleared when the outer call returns, so a later session end is not
    // ignored.
    EXPECT_FALSE(se::query_end_session_running());
}

// ---- cancelled session end
TEST_F(SessionEnd, CancelledEndAcceptsTransfersAndTasksAgain) {
    auto before = UploadRegistry::instance().acquire("u1");
    run();
    // Reopens both registries that run closed. Tokens cancelled in between are not revived, so an
    // upload has to start again with a new one.
    se::handle_end_session_cancelled();
    EXPECT_TRUE(logged(Level::Info, "Session end was cancelled; accepting transfers and tasks again"));
    EXPECT_TRUE(PendingTaskRegistry::instance().insert(9, "/Room/new"));
    EXPECT_FALSE(UploadRegistry::instance().is_closed());
    EXPECT_FALSE(UploadRegistry::instance().acquire("u2").is_cancelled());
    EXPECT_TRUE(before.is_cancelled());  // cancelled uploads stay cancelled
    UploadRegistry::instance().release("u1");
    UploadRegistry::instance().release("u2");
}

TEST_F(SessionEnd, CancellationDuringTheWaitStopsWaiting) {
    open_task(1, "/Room/a");
    open_task(50, "/Room/other", false);
    on_sleep = [this] {
        // Cancelled within the third sleep, so the wait stops at 3 × 20 ms = 60 ms although task
        // 50 is still pending.
        if (sleeps == 3) se::handle_end_session_cancelled();
    };
    EXPECT_EQ(run(), se::QueryOutcome::CancelledDuringWait);
    EXPECT_EQ(elapsed(), 60ms);
    // The registries reopened during the wait must stay open; the interrupted run may not close
    // them again on its way out.
    EXPECT_TRUE(PendingTaskRegistry::instance().insert(9, "/Room/new"));
}

// ---- termination signals
// A log-out ends the session's processes with SIGTERM (SIGHUP when the terminal
// goes): they prepare the end as a shutdown does, before the exit they ask for.
class SessionEndSignals : public SessionEnd {
protected:
    // The bus address is set before any test body installs the handler, so the connection attempt
    // finds no socket and the signals remain the only trigger.
    void SetUp() override {
        // No logind here: the signals alone must do.
        env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vbd-no-bus");
        SessionEnd::SetUp();
    }
    test_env::ScopedEnv env;
};

TEST_F(SessionEndSignals, SigtermAndSighupFinalizeAndReportOpenTasks) {
    // Installing stores a callback in the fake app. The tests call it directly, so no real signal
    // is sent to the test process.
    ASSERT_TRUE(se::install_session_end_handler(app).ok());
    ASSERT_TRUE(app.terminate_hook);
    EXPECT_TRUE(logged_containing("the session end is prepared for on SIGTERM and SIGHUP only"));
    const std::pair<int, const char*> signals[] = {{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
    std::int64_t id = 10;
    for (const auto& [signal, name] : signals) {
        auto upload = UploadRegistry::instance().acquire("u");
        // The id grows each round, giving 11 for SIGTERM and 12 for SIGHUP, so a check on the last
        // entry cannot be met by the round before.
        open_task(++id, "/Room/open");
        // The callback receives only the signal and not the fixture's hooks, so the fake clock
        // plays no part. The one open task is finalized at once, which leaves nothing to wait for.
        app.terminate_hook(signal);
        EXPECT_TRUE(logged(Level::Info, std::string(name) + " received: the session is ending")) << name;
        EXPECT_TRUE(upload.is_cancelled()) << name;
        EXPECT_EQ(finalized_ids().back(), std::to_string(id)) << name;
        EXPECT_TRUE(PendingTaskRegistry::instance().sorted_open_tasks().empty()) << name;
        EXPECT_EQ(cancel_events().back(), std::to_string(id) + " /Room/open") << name;
        EXPECT_FALSE(PendingTaskRegistry::instance().insert(99, "/Room/late")) << name;  // refused while ending
        UploadRegistry::instance().release("u");
        // Without reopening the registries, the second round would get a cancelled upload token
        // and have its task refused.
        se::handle_end_session_cancelled();
    }
    // The exit itself is the shell's, after the hook.
    EXPECT_FALSE(app.exit_code.has_value());
}

TEST_F(SessionEndSignals, OtherSignalsLeaveTheSessionAlone) {
    ASSERT_TRUE(se::install_session_end_handler(app).ok());
    open_task(5, "/Room/open");
    // The callback ignores signals other than the two it serves: the open task is left alone and
    // the registry still takes new ones.
    app.terminate_hook(SIGINT);
    EXPECT_TRUE(finalized_ids().empty());
    EXPECT_TRUE(PendingTaskRegistry::instance().insert(99, "/Room/late"));
}

TEST_F(SessionEndSignals, AHookThatCannotBeInstalledIsAnInstallationFailure) {
    app.signals_fail_with = "no signal pipe";
    auto installed = se::install_session_end_handler(app);
    ASSERT_FALSE(installed.ok());
    // The cause given by the shell is appended to a fixed text and returned as an error, leaving
    // the caller to decide what follows.
    EXPECT_EQ(installed.error(), "SIGTERM and SIGHUP cannot be handled: no signal pipe");
}

// ---- pending-task count
TEST_F(SessionEnd, PendingCountComesFromTheKitThroughTheEventHandle) {
    // Zero and no value mean different things: zero says that nothing is pending, while no value
    // says that the count could not be read and leads to the blind wait.
    EXPECT_EQ(se::read_pending_task_count(), 0u);
    // Neither task is registered, so a count of 2 can only come from the kit.
    open_task(1, "/Room/a", false);
    open_task(2, "/Room/b", false);
    EXPECT_EQ(se::read_pending_task_count(), 2u);
    kit->FailNext("Config", kit::Error{kit::codes::OperationError, "no"});
    EXPECT_EQ(se::read_pending_task_count(), std::nullopt);
    app_data->sync_manager->poison();
    EXPECT_EQ(se::read_pending_task_count(), std::nullopt);
    vbd::cbfs_bridge::events::testing::reset_event_handle();
    EXPECT_EQ(se::read_pending_task_count(), std::nullopt);
}

TEST(SessionEndParse, PendingCountText) {
    // White space around the number and a single leading plus are accepted; anything else spoils
    // the whole text, so "12a" is not read as 12. 18446744073709551615 is the largest 64-bit
    // value, and one more gives no value instead of wrapping round to 0.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"0", 0u},
        {" 12\n", 12u},
        {"+7", 7u},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
        {"12a", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(se::parse_pending_task_count(text), expected) << text;
}

TEST(SessionEndFormat, DurationInItsNaturalUnit) {
    // The unit is the largest one in which the value is at least 1, and the rest follows as
    // decimals without trailing zeros: 37204 µs becomes 37.204ms. Nothing is rounded, so 1 s and 1
    // ns shows all nine decimals. Zero is given in nanoseconds.
    const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
        {4s, "4s"},
        {1500ms, "1.5s"},
        {37204us, "37.204ms"},
        {100ms, "100ms"},
        {1s + 1ns, "1.000000001s"},
        {12us, "12\u00b5s"},
        {1500ns, "1.5\u00b5s"},
        {5ns, "5ns"},
        {0ns, "0ns"},
    };
    for (const auto& [d, expected] : cases) EXPECT_EQ(se::format_duration(d), expected);
}

}  // namespace

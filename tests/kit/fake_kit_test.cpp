// What the fake offers the bridge's unit tests beyond the contract: scripted
// events, the record of calls and chosen failures.

#include "kit/fake/fake_kit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

namespace codes = kit::codes;

// Checks the fake kit through its public calls, over a new temporary root for each test. SetUp
// points XDG_DATA_HOME at the temporary folder, then sets the root path, installs and activates,
// so a test body starts with an active kit. TearDown deactivates before it deletes the folder.
// Some tests pass scripted events to Raise and answer them from handlers; the others make plain
// calls and look at the record or at the injected errors.
class FakeKitTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vbd-kit-fake-XXXXXX";
        // mkdtemp writes the chosen name over the X's in place, so tmpl has to be a writable
        // array.
        dir_ = mkdtemp(tmpl);
        setenv("XDG_DATA_HOME", dir_.c_str(), 1);
        ASSERT_TRUE(kit_.SetSyncRootPath(dir_ + "/root").ok());
        ASSERT_TRUE(kit_.Install().ok());
        ASSERT_TRUE(kit_.Activate(true).ok());
    }
    void TearDown() override {
        (void)kit_.Deactivate();
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
    kit::fake::FakeKit kit_;
};

TEST_F(FakeKitTest, AScriptedEventRunsOnTheWorkerAndAnswersTheHandlersCode) {
    std::thread::id handler_thread;
    kit_.OnListDirectory.Set([&](kit::ListDirectoryEvent& e) {
        handler_thread = std::this_thread::get_id();
        EXPECT_EQ(e.task_id, 42);
        EXPECT_EQ(e.path, "/");
        EXPECT_EQ(e.result_code, 0);
        // Calls from inside the handler do not deadlock.
        EXPECT_TRUE(kit_.ListFolder(e.task_id, "Room", 0, 1, 1, 1).ok());
        // Pending keeps task 42 open after the handler returns; the checks below rely on that
        // until FinalizeTask closes it.
        e.result_code = codes::Pending;
    });
    auto code = kit_.Raise(kit::ListDirectoryEvent{42, "/", 0});
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, codes::Pending);
    EXPECT_NE(handler_thread, std::this_thread::get_id());
    EXPECT_EQ(kit_.OpenTasks(), std::vector<std::int64_t>{42});
    EXPECT_EQ(kit_.Config("StatPendingTasks").value(), "1");
    // An id cannot be raised again while its task is open. After FinalizeTask the id is unknown,
    // and finalizing it a second time gives the same code.
    EXPECT_EQ(kit_.Raise(kit::ListDirectoryEvent{42, "/", 0}).error().code, codes::InvalidOpId) << "id in use";
    ASSERT_TRUE(kit_.FinalizeTask(42, 0).ok());
    ASSERT_TRUE(kit_.Find("\\Room"));
    EXPECT_TRUE(kit_.Find("\\Room")->folder);
    EXPECT_FALSE(kit_.Find("\\Room")->content) << "listed folders are placeholders";
    EXPECT_EQ(kit_.FinalizeTask(42, 0).error().code, codes::InvalidOpId);
}

TEST_F(FakeKitTest, ScriptedDownloadHydratesThePlaceholder) {
    ASSERT_TRUE(kit_.CreateFolder("\\Room", 0, 1, 1, 1).ok());
    ASSERT_TRUE(kit_.CreateFile("\\Room\\f", 0, 4, 1, 1, 1).ok());
    kit_.OnGetFileData.Set([](kit::GetFileDataEvent& e) { e.result_code = codes::Pending; });
    // The file was created as "\Room\f" and is raised and looked up as "/Room/f": both spellings
    // reach the same item.
    ASSERT_EQ(kit_.Raise(kit::GetFileDataEvent{7, "/Room/f", 0, 4, 0}).value(), codes::Pending);
    std::vector<std::uint8_t> data = {'d', 'a', 't', 'a'};
    ASSERT_TRUE(kit_.PutItemData(7, data, 0, 4).ok());
    ASSERT_TRUE(kit_.FinalizeTask(7, 0).ok());
    EXPECT_EQ(kit_.Find("/Room/f")->data, "data");
    EXPECT_TRUE(kit_.Find("/Room/f")->content);
}

TEST_F(FakeKitTest, RecordsEveryCallWithItsArguments) {
    // Drops the calls SetUp made, so that the indexes below start at this test's own first call.
    kit_.ClearCalls();
    (void)kit_.Config("LogLevel=3");
    (void)kit_.CreateFolder("\\Room", 2, 10, 20, 30);
    std::vector<std::uint8_t> hel = {'h', 'e', 'l'};
    (void)kit_.PutItemData(99, hel, 1, 2);
    auto calls = kit_.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].method, "Config");
    EXPECT_EQ(calls[0].args, std::vector<std::string>{"LogLevel=3"});
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"\\Room", "2", "10", "20", "30"}));
    // Numbers are recorded as decimal text and the buffer as its characters. No task 99 was
    // raised, yet the call is in the record.
    EXPECT_EQ(calls[2].args, (std::vector<std::string>{"99", "hel", "1", "2"}));
    EXPECT_EQ(kit_.Calls("PutItemData").size(), 1u);
}

TEST_F(FakeKitTest, FailsChosenCalls) {
    // The 2 is how many calls fail: the first two CreateFolder calls get the error and the third
    // goes through.
    kit_.FailNext("CreateFolder", kit::Error{codes::NetworkError, "no network"}, 2);
    EXPECT_EQ(kit_.CreateFolder("\\A", 0, 1, 1, 1).error().code, codes::NetworkError);
    EXPECT_EQ(kit_.CreateFolder("\\A", 0, 1, 1, 1).error().message, "no network");
    EXPECT_TRUE(kit_.CreateFolder("\\A", 0, 1, 1, 1).ok());
    kit_.FailAlways("Active", kit::Error{codes::OperationError, "gone"});
    EXPECT_FALSE(kit_.Active().ok());
    EXPECT_FALSE(kit_.Active().ok());
    kit_.ClearFailures();
    // Still 1 from SetUp: the injected errors replaced the answers and left the kit active.
    EXPECT_EQ(kit_.Active().value(), 1);
}

TEST_F(FakeKitTest, DeactivateWithdrawsScriptedTasks) {
    std::vector<std::int64_t> cancelled;
    // Guards cancelled, which the handler may fill from another thread than the one that checks
    // it.
    std::mutex m;
    kit_.OnCreateFile.Set([](kit::CreateFileEvent& e) { e.result_code = codes::Pending; });
    kit_.OnCancelTask.Set([&](kit::CancelTaskEvent& e) {
        std::lock_guard l(m);
        cancelled.push_back(e.task_id);
    });
    ASSERT_EQ(kit_.Raise(kit::CreateFileEvent{5, "/x", 0, 1, 1, 1, 1, 0}).value(), codes::Pending);
    // Task 5 is still pending here, so Deactivate raises CancelTask for it and forgets the id; the
    // FinalizeTask below is then refused.
    ASSERT_TRUE(kit_.Deactivate().ok());
    std::lock_guard l(m);
    EXPECT_EQ(cancelled, std::vector<std::int64_t>{5});
    EXPECT_EQ(kit_.FinalizeTask(5, 0).error().code, codes::InvalidOpId);
}

}  // namespace

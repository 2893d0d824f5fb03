/*
 * Sends run events to the shutdown service through a fake application and checks the resulting log
 * lines, kit calls and moment of kit release. The fixture's SetUp registers an AppData holding a
 * fresh sync manager, start_sync brings that manager to the running state, and exit delivers the
 * Exit event. The kit's record stays readable after the kit itself is gone, so tests fetch it
 * before the exit and inspect it afterwards.
 */
#include "cbfs_bridge/kit_factory_fixture.h"
#include "shell/application.h"
#include "src/lib.h"
#include "src/shutdown_service.h"
#include "support/fake_app.h"

#include <gtest/gtest.h>

namespace {

using lifecycle_test::KitFixture;
using shell::log::Level;
using Strings = std::vector<std::string>;

constexpr const char* kTarget = "vaultbays_drive_lib::shutdown_service";

class ShutdownTest : public KitFixture {
protected:
    void SetUp() override {
        KitFixture::SetUp();
        data_ = std::make_shared<vbd::AppData>();
        data_->sync_manager = std::make_shared<vbd::AppData::SyncManager>();
        app_.manage(data_);
    }
    vbd::cbfs_bridge::operations::CbfsSyncManager& manager() {
        return *data_->sync_manager->lock_ignoring_poison().operator->();
    }
    // The guard lives until this helper returns, so the lock is free again when a test delivers an
    // event. The manager must be initialized before it is started. A failed ASSERT leaves only
    // this helper, not the calling test.
    void start_sync() {
        auto guard = data_->sync_manager->lock();
        ASSERT_TRUE(guard.ok());
        ASSERT_TRUE(guard.value()->initialize().ok());
        ASSERT_TRUE(guard.value()->start("icon").ok());
    }
    // Keeps the messages logged under kTarget. The start index counts records of every target:
    // from = 3 skips the first three logged records, not the first three shutdown lines.
    Strings shutdown_lines(std::size_t from = 0) {
        Strings out;
        auto all = logged();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].target == kTarget) out.push_back(all[i].message);
        return out;
    }
    void exit() { vbd::shutdown_service::on_run_event(app_, {shell::RunEventKind::Exit, 0}); }

    test_support::FakeApp app_;
    std::shared_ptr<vbd::AppData> data_;
};

TEST_F(ShutdownTest, ExitRequestOnlyLogs) {
    start_sync();
    vbd::shutdown_service::on_run_event(app_, {shell::RunEventKind::ExitRequested, 0});
    vbd::shutdown_service::on_run_event(app_, {shell::RunEventKind::Ready, 0});
    // The comparison covers the whole list, so it also proves that Ready adds no line under this
    // target.
    EXPECT_EQ(shutdown_lines(), Strings{"Exit requested, proceeding with shutdown"});
    EXPECT_TRUE(manager().is_running());
    EXPECT_TRUE(last_kit()->fake->Calls("Deactivate").empty());
}

TEST_F(ShutdownTest, StoppedSyncIsLeftAlone) {
    {
        // The inner block releases the lock before exit() runs. The manager is initialized but not
        // started, so a kit exists while sync is not running.
        auto guard = data_->sync_manager->lock();
        ASSERT_TRUE(guard.value()->initialize().ok());
    }
    // Forgets the calls made by initialize, so an empty call list below means that the exit itself
    // did not touch the kit.
    last_kit()->fake->ClearCalls();
    exit();
    EXPECT_EQ(shutdown_lines(), (Strings{"Application exit triggered",
                                         "Application RunEvent::Exit triggered - event loop is shutting down",
                                         "No window to hide during shutdown",
                                         "Sync was already stopped manually, skipping shutdown cleanup"}));
    EXPECT_TRUE(last_kit()->fake->Calls().empty());
    EXPECT_FALSE(last_kit()->destroyed);
}

TEST_F(ShutdownTest, RunningSyncIsDeactivatedThenDisposedOnce) {
    start_sync();
    // Fetched before the exit because the manager no longer has a kit afterwards.
    auto record = last_kit();
    record->fake->ClearCalls();
    exit();
    EXPECT_TRUE(record->destroyed);
    // The count is taken at the moment of destruction. Together with the total of one below, it
    // rules out both a late and a repeated deactivation.
    EXPECT_EQ(record->deactivations_at_destruction, 1u) << "deactivated before the kit object is destroyed";
    EXPECT_EQ(record->fake->Calls("Deactivate").size(), 1u);
    EXPECT_FALSE(manager().has_kit());
    const Strings lines = shutdown_lines();
    EXPECT_EQ(lines.back(), "Sync still running, performing shutdown cleanup");
    EXPECT_TRUE(logged_line(Level::Info, "CbfsSyncManager deactivated successfully"));
}

TEST_F(ShutdownTest, FailedDeactivationStillReleasesTheKit) {
    start_sync();
    auto record = last_kit();
    record->fake->FailNext("Deactivate", {kit::codes::OperationError, "stuck"});
    exit();
    // Both the injected code and its text, 'stuck', must come through in the logged error.
    EXPECT_TRUE(logged_line(Level::Error, "[stop_sync_deactivate] Error during shutdown: Failed to deactivate sync: "
                                          "CBFS Sync error: CBFSSyncError 553648176 ('stuck')"));
    EXPECT_TRUE(record->destroyed) << "a mount must not outlive the process";
    EXPECT_FALSE(manager().has_kit());
}

TEST_F(ShutdownTest, PoisonedLockIsLoggedAndTheKitReleased) {
    start_sync();
    auto record = last_kit();
    data_->sync_manager->poison();
    exit();
    EXPECT_TRUE(logged_line(Level::Error,
                            "Sync manager lock poisoned during shutdown: poisoned lock: another task failed inside"));
    EXPECT_TRUE(record->destroyed);
    // A poisoned lock takes its own path: the kit is released, but the ordinary cleanup line must
    // not appear.
    for (const auto& line : shutdown_lines())
        EXPECT_NE(line, "Sync still running, performing shutdown cleanup");
}

TEST_F(ShutdownTest, NoManagedStateIsNoCrash) {
    // Nothing is managed here, so the handler finds no AppData and ends with the same line as for
    // a stopped sync.
    test_support::FakeApp bare;
    vbd::shutdown_service::on_run_event(bare, {shell::RunEventKind::Exit, 0});
    EXPECT_EQ(shutdown_lines().back(), "Sync was already stopped manually, skipping shutdown cleanup");
}

}  // namespace

/*
 * Tests the manager that owns the kit object through its life: creating it, starting and stopping
 * the sync, uninstalling the root and disposing. A table runs six operations from four states, and
 * further tests cover failing kit calls, the helpers that initialize on demand, and what happens
 * to files left in the root. A fake kit's record outlives it, so calls can be read after the
 * manager is gone. Failures are armed on the kit in use, or through a hook when the operation
 * under test creates the kit itself. Files, links and mounts are real, and some tests skip without
 * mount privileges.
 */
#include "cbfs_bridge/kit_factory_fixture.h"
#include "src/cbfs_bridge/operations/sync_lifecycle.h"
#include "kit/registration.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <fstream>
#include <iterator>
#include <functional>

namespace {

namespace ops = vbd::cbfs_bridge::operations;
using lifecycle_test::KitFixture;
using lifecycle_test::methods_of;
using shell::log::Level;
using Strings = std::vector<std::string>;

constexpr const char* kIcon = "/icons/normal/icon.ico";

// The tests' own names for the combinations of what the manager answers; state_of() works them
// out.
enum class State { Empty, Initialized, Running, Uninstalled };

const char* name_of(State s) {
    switch (s) {
        case State::Empty: return "Empty";
        case State::Initialized: return "Initialized";
        case State::Running: return "Running";
        case State::Uninstalled: return "Uninstalled";
    }
    return "?";
}

// The order of the questions matters. A kit object without the initialized flag is what an
// uninstall leaves behind, so it must be told apart from Empty before the running flag is looked
// at.
State state_of(const ops::CbfsSyncManager& m) {
    if (!m.has_kit()) return State::Empty;
    if (!m.is_initialized()) return State::Uninstalled;
    return m.is_running() ? State::Running : State::Initialized;
}

// The temporary stream is closed at the end of the statement, so the text is in the file for the
// next step. A failure to open is not reported, so the parent folder must exist.
void write_file(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

class SyncLifecycleTest : public KitFixture {
protected:
    // Initialized is a root that was installed, started and stopped; Uninstalled one
    // that was started, then uninstalled.
    void bring_to(ops::CbfsSyncManager& m, State s) {
        // Empty is the state of a new manager, so the caller must pass one that has not been used.
        // A failed ASSERT here ends bring_to() alone; the calling test goes on with the failure
        // recorded.
        if (s == State::Empty) return;
        ASSERT_TRUE(m.initialize().ok());
        ASSERT_TRUE(m.start(kIcon).ok());
        if (s == State::Initialized) ASSERT_TRUE(m.deactivate().ok());
        if (s == State::Uninstalled) ASSERT_TRUE(m.uninstall().ok());
        ASSERT_EQ(state_of(m), s);
    }
};

// One row of the table. The state afterwards is checked for failures too, so a refused operation
// must leave the state it found.
struct Cell {
    const char* operation;
    State from;
    State to;
    std::string error;     // display text; empty for success
    std::string reported;  // the reported operation name; empty for none
    Strings kit_calls;     // lifecycle calls made on the kit object in use afterwards
};

TEST_F(SyncLifecycleTest, EveryOperationFromEveryState) {
    // Gives the operations one signature so that a row can name its operation. The lookup below
    // uses at(), which throws for a name that is not listed here.
    const std::map<std::string, std::function<vbd::BridgeStatus(ops::CbfsSyncManager&)>> run = {
        {"initialize", [](auto& m) { return m.initialize(); }},
        {"start", [](auto& m) { return m.start(kIcon); }},
        {"start_without_install", [](auto& m) { return m.start_without_install(kIcon); }},
        {"deactivate", [](auto& m) { return m.deactivate(); }},
        {"uninstall", [](auto& m) { return m.uninstall(); }},
        {"dispose", [](auto& m) { return m.dispose(); }},
    };
    const std::string already_initialized = "Operation error: CbfsSyncManager already initialized";
    const std::string not_initialized = "Initialization error: CbfsSyncManager can not be started if not initialized";
    const std::string already_running = "Operation error: CbfsSyncManager already running";
    // Uninstalling without an initialized kit: the new kit object knows no root, so path, label
    // and registration come first. Active is asked, but no Deactivate follows, since this kit was
    // not started.
    const Strings bootstrap = {"SetSyncRootPath", "SetSyncRootLabel", "Install", "SyncRootPath", "ResetFolder",
                               "Active", "Uninstall"};
    const Strings reset = {"SyncRootPath", "ResetFolder", "Active", "Uninstall"};
    // The same steps as for an idle root, with Deactivate in between because Active answers that
    // the sync is running.
    const Strings reset_running = {"SyncRootPath", "ResetFolder", "Active", "Deactivate", "Uninstall"};

    // Six operations times four states, 24 rows. Refusals are reported under the operation's name
    // and make no kit call; deactivate and dispose succeed from every state, even when there is
    // nothing to do.
    const std::vector<Cell> cells = {
        {"initialize", State::Empty, State::Initialized, "", "", {}},
        {"initialize", State::Initialized, State::Initialized, already_initialized, "sync.initialize", {}},
        {"initialize", State::Running, State::Running, already_initialized, "sync.initialize", {}},
        {"initialize", State::Uninstalled, State::Initialized, "", "", {}},
        {"start", State::Empty, State::Empty, not_initialized, "sync.start", {}},
        {"start", State::Initialized, State::Running, "", "", {"Install", "Activate"}},
        {"start", State::Running, State::Running, already_running, "sync.start", {}},
        {"start", State::Uninstalled, State::Uninstalled, not_initialized, "sync.start", {}},
        {"start_without_install", State::Empty, State::Empty, not_initialized, "sync.start_without_install", {}},
        {"start_without_install", State::Initialized, State::Running, "", "", {"Activate"}},
        {"start_without_install", State::Running, State::Running, already_running, "sync.start_without_install", {}},
        {"start_without_install", State::Uninstalled, State::Uninstalled, not_initialized,
         "sync.start_without_install", {}},
        {"deactivate", State::Empty, State::Empty, "", "", {}},
        {"deactivate", State::Initialized, State::Initialized, "", "", {}},
        {"deactivate", State::Running, State::Initialized, "", "", {"Active", "Deactivate"}},
        {"deactivate", State::Uninstalled, State::Uninstalled, "", "", {}},
        {"uninstall", State::Empty, State::Uninstalled, "", "", bootstrap},
        {"uninstall", State::Initialized, State::Uninstalled, "", "", reset},
        {"uninstall", State::Running, State::Uninstalled, "", "", reset_running},
        {"uninstall", State::Uninstalled, State::Uninstalled, "", "", bootstrap},
        {"dispose", State::Empty, State::Empty, "", "", {}},
        {"dispose", State::Initialized, State::Empty, "", "", {}},
        {"dispose", State::Running, State::Empty, "", "", {}},
        {"dispose", State::Uninstalled, State::Empty, "", "", {}},
    };

    // Only these calls are compared. Others, such as Config and SetSyncRootIcon, are passed over,
    // so a changed setting does not break the table.
    const Strings lifecycle = {"SetSyncRootPath", "SetSyncRootLabel", "Install", "Activate", "Deactivate",
                               "ResetFolder", "Uninstall", "SyncRootPath", "Active"};
    for (const auto& cell : cells) {
        SCOPED_TRACE(std::string(cell.operation) + " from " + name_of(cell.from));
        const std::size_t reports_before = reported_operations().size();
        ops::CbfsSyncManager manager;
        bring_to(manager, cell.from);
        // From Empty the manager has no kit, so this is the one a previous row left, or null. Its
        // calls are cleared as well, so that a row that makes no kit compares with an empty list.
        auto before = last_kit();
        if (before) before->fake->ClearCalls();
        const std::size_t kits_before = kits().size();

        auto result = run.at(cell.operation)(manager);

        EXPECT_EQ(state_of(manager), cell.to);
        if (cell.error.empty()) {
            EXPECT_TRUE(result.ok()) << vbd::bridge_error_text(result.error());
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(vbd::bridge_error_text(result.error()), cell.error);
        }
        auto operations = reported_operations();
        operations.erase(operations.begin(), operations.begin() + static_cast<long>(reports_before));
        EXPECT_EQ(operations, cell.reported.empty() ? Strings{} : Strings{cell.reported});

        // The kit object in use after the operation: a new one when it made one.
        auto used = kits().size() > kits_before ? last_kit() : before;
        Strings calls;
        if (used)
            for (const auto& m : methods_of(used->fake->Calls()))
                if (std::find(lifecycle.begin(), lifecycle.end(), m) != lifecycle.end()) calls.push_back(m);
        // The set-up's own SetSyncRootPath and SetSyncRootLabel are not part of the table.
        if (std::string(cell.operation).rfind("start", 0) == 0 && cell.error.empty())
            std::erase_if(calls, [](const std::string& m) { return m.rfind("SetSyncRoot", 0) == 0; });
        EXPECT_EQ(calls, cell.kit_calls);

        // The record can still be read after its kit is destroyed. From Empty it belongs to an
        // earlier row, whose manager destroyed the kit at the end of that row.
        if (std::string(cell.operation) == "dispose" && before) {
            EXPECT_TRUE(before->destroyed);
            EXPECT_EQ(before->fake->Calls("Deactivate").size(), 0u) << "dispose never deactivates";
        }
        if (std::string(cell.operation) == "initialize" && cell.from == State::Uninstalled)
            EXPECT_TRUE(before->destroyed) << "the leftover kit object is destroyed";
    }
    EXPECT_TRUE(logged_line(Level::Debug, "Disposing leftover CBFS instance from previous uninstall"));
    EXPECT_TRUE(logged_line(Level::Info, "CbfsSyncManager already deactivated, nothing to do"));
    EXPECT_TRUE(logged_line(Level::Info, "CbfsSyncManager not initialized, bootstrapping for uninstall"));
    EXPECT_TRUE(logged_line(Level::Info, "CbfsSyncManager uninstalled successfully"));
    EXPECT_TRUE(logged_line(Level::Info, "CbfsSyncManager disposed successfully"));
    EXPECT_TRUE(logged_line(Level::Debug, "No CBFS instance to dispose"));
}

TEST_F(SyncLifecycleTest, FirstStartCommandReportsNotInitializedThenRuns) {
    {  // the root was installed by an earlier run
        ops::CbfsSyncManager earlier;
        ASSERT_TRUE(earlier.initialize().ok());
        ASSERT_TRUE(earlier.start(kIcon).ok());
    }
    const std::size_t before = reported_operations().size();
    ops::CbfsSyncManager manager;
    // The helper first tries to start, is refused as not initialized, initializes and starts
    // again. The refusal is reported although the call as a whole succeeds, which is why one
    // report is expected.
    auto result = ops::ensure_initialized_then_start_without_install(manager, kIcon);
    ASSERT_TRUE(result.ok()) << vbd::bridge_error_text(result.error());
    EXPECT_EQ(state_of(manager), State::Running);
    auto operations = reported_operations();
    EXPECT_EQ(Strings(operations.begin() + static_cast<long>(before), operations.end()),
              Strings{"sync.start_without_install"});
    EXPECT_TRUE(logged_line(Level::Info, "CbfsSyncManager started successfully"));
    EXPECT_TRUE(logged_line(Level::Info, "CBFS sync started successfully (without install)"));
}

TEST_F(SyncLifecycleTest, RetryHelpers) {
    // Another failure than NotInitialized is answered as it is, without an initialize.
    ops::CbfsSyncManager running;
    ASSERT_TRUE(running.initialize().ok());
    ASSERT_TRUE(ops::ensure_initialized_then_start(running, kIcon).ok());
    const std::size_t kits_before = kits().size();
    // Already running is an Operation error and not the refusal the helper reacts to. The
    // unchanged number of kits shows that no initialize was tried.
    auto again = ops::ensure_initialized_then_start(running, kIcon);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "CbfsSyncManager already running");
    EXPECT_EQ(kits().size(), kits_before);

    // A kit that cannot be created: the initialize error, the manager stays Empty.
    fail_kit_creation({kit::codes::OperationError, "Cannot load libcbfssync26.so"});
    const std::size_t reports_before = reported_operations().size();
    ops::CbfsSyncManager fresh;
    // Start is refused and initialize then fails, which gives two reports in that order; a second
    // start is not tried, as there is no third.
    auto failed = ops::ensure_initialized_then_start(fresh, kIcon);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(vbd::bridge_error_text(failed.error()),
              "CBFS Sync error: CBFSSyncError 553648176 ('Cannot load libcbfssync26.so')");
    EXPECT_EQ(state_of(fresh), State::Empty);
    EXPECT_FALSE(fresh.is_initialized());
    auto operations = reported_operations();
    EXPECT_EQ(Strings(operations.begin() + static_cast<long>(reports_before), operations.end()),
              (Strings{"sync.start", "sync.initialize"}));
}

TEST_F(SyncLifecycleTest, RejectedIconStillGivesARunningManager) {
    ops::CbfsSyncManager manager;
    ASSERT_TRUE(manager.initialize().ok());
    // The failure is permanent, so the start cannot have succeeded by asking for the icon a second
    // time.
    last_kit()->fake->FailAlways("SetSyncRootIcon", {kit::codes::OperationError, "bad icon"});
    ASSERT_TRUE(manager.start(kIcon).ok());
    EXPECT_EQ(state_of(manager), State::Running);
    EXPECT_TRUE(logged_line(Level::Error, "Failed to set sync root icon: bad icon"));
}

TEST_F(SyncLifecycleTest, FailedStartKeepsFlagsAndIsReported) {
    ops::CbfsSyncManager manager;
    ASSERT_TRUE(manager.initialize().ok());
    // The failure holds for one call, so it hits the first start and leaves the second one free to
    // succeed.
    last_kit()->fake->FailNext("Install", {kit::codes::OperationError, "no registry"});
    const std::size_t before = reported_operations().size();
    auto result = manager.start(kIcon);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, vbd::BridgeError::Kind::CbfsSync);
    // Set-up had already run on the kit when Install failed, but a start that does not complete
    // leaves the running flag unset.
    EXPECT_EQ(state_of(manager), State::Initialized);
    EXPECT_TRUE(logged_line(Level::Error, "Failed to install sync: no registry"));
    EXPECT_EQ(reported_operations().size(), before + 1);
    // The next start runs the whole set-up again.
    ASSERT_TRUE(manager.start(kIcon).ok());
    // One call from the failed start and one from the good one: set-up is not remembered between
    // attempts.
    EXPECT_EQ(last_kit()->fake->Calls("SetSyncRootPath").size(), 2u);
}

TEST_F(SyncLifecycleTest, DeactivateEdgeCases) {
    ops::CbfsSyncManager manager;
    ASSERT_TRUE(manager.initialize().ok());
    ASSERT_TRUE(manager.start(kIcon).ok());
    auto fake = last_kit()->fake;

    // A kit failure is passed on unreported and the manager still counts as running.
    fake->FailNext("Deactivate", {kit::codes::OperationError, "busy"});
    const std::size_t before = reported_operations().size();
    auto failed = manager.deactivate();
    ASSERT_FALSE(failed.ok());
    // Because the flag stays set, the second deactivate() below gets to the kit again instead of
    // ending early with nothing to do.
    EXPECT_TRUE(manager.is_running());
    EXPECT_EQ(reported_operations().size(), before);
    EXPECT_TRUE(logged_line(Level::Error, "Failed to deactivate sync: busy"));

    // An activity state that cannot be read counts as inactive: no Deactivate call.
    fake->ClearCalls();
    fake->FailNext("Active", {kit::codes::OperationError, "unknown"});
    ASSERT_TRUE(manager.deactivate().ok());
    EXPECT_FALSE(manager.is_running());
    EXPECT_TRUE(fake->Calls("Deactivate").empty());
    EXPECT_TRUE(logged_line(Level::Info, "CBFS sync already deactivated"));
}

TEST_F(SyncLifecycleTest, UninstallFromEmptyRegistersTheDefaultRootFirst) {
    ops::CbfsSyncManager manager;
    ASSERT_TRUE(manager.uninstall().ok());
    auto fake = last_kit()->fake;
    EXPECT_EQ(fake->Calls("SetSyncRootPath").at(0).args, Strings{sync_root().string()});
    EXPECT_EQ(fake->Calls("SetSyncRootLabel").at(0).args, Strings{"Vaultbays Drive"});
    // The literal is a single backslash. The kit is given its own path for the root, not the path
    // on disk.
    EXPECT_EQ(fake->Calls("ResetFolder").at(0).args, Strings{"\\"});
}

TEST_F(SyncLifecycleTest, BootstrapFailures) {
    struct Case {
        const char* method;
        std::string log;
        // The kit object exists and counts as initialized before these steps run, so a failure in
        // any of them leaves Initialized and not Empty.
        State after;
    };
    const std::vector<Case> cases = {
        {"SetSyncRootPath", "Failed to set sync root path for uninstall: refused", State::Initialized},
        {"SetSyncRootLabel", "Failed to set sync root label for uninstall: refused", State::Initialized},
        {"Install", "Failed to install sync for uninstall: refused", State::Initialized},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // uninstall() creates the kit and uses it at once, so there is no moment at which the test
        // could arm the failure. The hook does it for each new kit until it is replaced.
        prepare_kits([&](kit::fake::FakeKit& k) { k.FailNext(c.method, {kit::codes::OperationError, "refused"}); });
        ops::CbfsSyncManager manager;
        auto result = manager.uninstall();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message, "CBFSSyncError 553648176 ('refused')");
        EXPECT_EQ(state_of(manager), c.after);
        EXPECT_TRUE(logged_line(Level::Error, c.log));
        EXPECT_TRUE(last_kit()->fake->Calls("Uninstall").empty());
    }
    // The hook would otherwise still apply. Then the creation itself fails: no kit object is made,
    // so the manager stays Empty.
    prepare_kits(nullptr);
    fail_kit_creation({kit::codes::OperationError, "gone"});
    ops::CbfsSyncManager manager;
    ASSERT_FALSE(manager.uninstall().ok());
    EXPECT_EQ(state_of(manager), State::Empty);
}

TEST_F(SyncLifecycleTest, FailedUninstallKeepsTheFlags) {
    ops::CbfsSyncManager manager;
    ASSERT_TRUE(manager.initialize().ok());
    ASSERT_TRUE(manager.start(kIcon).ok());
    auto fake = last_kit()->fake;
    // Both failures are armed to show which one counts: a failed reset is logged and the uninstall
    // goes on, while the error returned is the one from Uninstall, "refused" and not "reset
    // refused".
    fake->FailNext("Uninstall", {kit::codes::OperationError, "refused"});
    fake->FailNext("ResetFolder", {kit::codes::OperationError, "reset refused"});
    auto result = manager.uninstall();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "CBFSSyncError 553648176 ('refused')");
    EXPECT_TRUE(manager.is_initialized());
    EXPECT_TRUE(logged_line(Level::Error, "Failed to reset sync folder: reset refused"));
    EXPECT_TRUE(logged_line(Level::Error, "Failed to uninstall sync: refused"));
}

TEST_F(SyncLifecycleTest, DropCleanupDisposes) {
    // Shares ownership of the record from outside the block, so destroyed can be read once the
    // manager is gone.
    std::shared_ptr<lifecycle_test::KitRecord> record;
    {
        ops::CbfsSyncManager manager;
        ASSERT_TRUE(manager.initialize().ok());
        record = last_kit();
    }
    EXPECT_TRUE(record->destroyed);
    EXPECT_TRUE(logged_line(Level::Info, "CbfsSyncManager Drop cleanup completed"));
    ops::CbfsSyncManager empty;
    auto instance = empty.get_cbfs_instance();
    ASSERT_FALSE(instance.ok());
    EXPECT_EQ(vbd::bridge_error_text(instance.error()), "Operation error: Can't get CBFS instance");
}

// ---- removal of local-only files ------------------------------------------------

class LeftoverFilesTest : public SyncLifecycleTest {
protected:
    // Unmounts newest first, because a later mount may lie inside an earlier one, and before the
    // base class tears down. MNT_DETACH takes a mount out of the tree even while it is in use.
    void TearDown() override {
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
        SyncLifecycleTest::TearDown();
    }
    // Lays source over target, which must exist and be of the same kind, file on file or folder on
    // folder. False means the system refused, as it does without the privilege to mount; the
    // caller then skips.
    bool mount_bind(const std::filesystem::path& source, const std::filesystem::path& target) {
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
        mounts_.push_back(target);
        return true;
    }
    // The limit of 1 MiB matters to the test that fills the file system, and the target must be an
    // existing folder.
    bool mount_tmpfs(const std::filesystem::path& target) {
        if (::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
        mounts_.push_back(target);
        return true;
    }
    // Successful mounts in the order made; a refused one is not entered, so it is not unmounted
    // either.
    std::vector<std::filesystem::path> mounts_;
};

TEST_F(LeftoverFilesTest, RemovesLocalContentNeverFollowingLinks) {
    namespace fs = std::filesystem;
    const fs::path root = sync_root();
    fs::create_directories(root / "Room" / "Sub");
    write_file(root / "Room" / "Sub" / "kept-locally.txt", "x");
    write_file(root / "top.txt", "y");
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside / "folder");
    write_file(outside / "target.txt", "keep me");
    write_file(outside / "folder" / "inner.txt", "keep me too");
    // Links to a file and to a folder, at the top and one level down: a removal that followed one
    // of them would reach the files outside.
    fs::create_symlink(outside / "target.txt", root / "link-to-file");
    fs::create_symlink(outside / "folder", root / "link-to-folder");
    fs::create_symlink(outside / "folder", root / "Room" / "nested-link");

    ops::CbfsSyncManager manager;
    ASSERT_TRUE(manager.initialize().ok());
    ASSERT_TRUE(manager.start(kIcon).ok());
    ASSERT_TRUE(manager.uninstall().ok());

    EXPECT_TRUE(fs::is_directory(root)) << "the root itself stays";
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_TRUE(fs::exists(outside / "target.txt"));
    EXPECT_TRUE(fs::exists(outside / "folder" / "inner.txt"));
    EXPECT_EQ(count_logged("CBFS sync uninstalled successfully"), 1u);
}

TEST_F(LeftoverFilesTest, NothingIsRemovedWhenTheKitCannotTellWhatIsInSync) {
    namespace fs = std::filesystem;
    const fs::path root = sync_root();
    fs::create_directories(root / "Room");
    write_file(root / "Room" / "maybe-new.txt", "x");
    ops::CbfsSyncManager manager;
    ASSERT_TRUE(manager.initialize().ok());
    ASSERT_TRUE(manager.start(kIcon).ok());
    // Armed after the start, which makes Config calls of its own and would have used up the
    // failure.
    last_kit()->fake->FailNext("Config", {kit::codes::OperationError, "unreadable"});
    auto removed = manager.uninstall();
    // Not knowing the state of the files does not fail the uninstall; it means that nothing is
    // moved or removed.
    ASSERT_TRUE(removed.ok()) << vbd::bridge_error_text(removed.error());
    EXPECT_TRUE(fs::exists(root / "Room" / "maybe-new.txt"));
    EXPECT_FALSE(fs::exists(ops::recovery_folder_for(root, 1)));
    EXPECT_EQ(manager.last_recovery().moved, 0u);
    EXPECT_TRUE(logged_line(Level::Warn, "The sync folder is left as it is: some of its files may not be in sync"));
}

TEST(RecoveryFolder, SitsBesideTheRootAndIsNumberedFromTheSecond) {
    // A slash at the end of the root does not count. The first folder has no number in its name,
    // the second gets 2.
    EXPECT_EQ(ops::recovery_folder_for("/home/ann/Vaultbays Drive", 1), "/home/ann/Vaultbays Drive (unsynced files)");
    EXPECT_EQ(ops::recovery_folder_for("/home/ann/Vaultbays Drive/", 2),
              "/home/ann/Vaultbays Drive (unsynced files 2)");
}

TEST_F(LeftoverFilesTest, AnUndeletableEntryStopsTheRemovalWithOneWarning) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) GTEST_SKIP() << "needs mount privileges";
    const fs::path root = sync_root();
    // Prepares two entries that cannot be deleted while mounted: a file with another file laid
    // over it, and a folder that becomes the top of another file system.
    fs::create_directories(root / "mounted");
    write_file(root / "busy.txt", "");
    const fs::path source = dir_ / "source.txt";
    write_file(source, "data");
    if (!mount_bind(source, root / "busy.txt")) GTEST_SKIP() << "bind mount refused";
    if (!mount_tmpfs(root / "mounted")) GTEST_SKIP() << "tmpfs mount refused";
    write_file(root / "mounted" / "on-other-fs.txt", "other");
    // All of it in sync: only the removal is left.
    prepare_kits([](kit::fake::FakeKit& k) { k.SetUnsyncedItems({}); });

    ops::CbfsSyncManager manager;
    ASSERT_TRUE(manager.initialize().ok());
    ASSERT_TRUE(manager.start(kIcon).ok());
    ASSERT_TRUE(manager.uninstall().ok()) << "the uninstall still succeeds";

    EXPECT_TRUE(fs::exists(root / "mounted" / "on-other-fs.txt")) << "another file system is never entered";
    EXPECT_TRUE(fs::exists(source));
    std::size_t warnings = 0;
    for (const auto& r : logged())
        if (r.message.rfind("Failed to remove local-only files from the sync folder: ", 0) == 0) {
            ++warnings;
            // 16 is EBUSY on Linux, the answer to deleting a mount point.
            EXPECT_NE(r.message.find("(os error 16)"), std::string::npos) << r.message;
        }
    // Two entries are mount points, yet one warning is expected: the removal ends at the first
    // failure.
    EXPECT_EQ(warnings, 1u);
}

// ---- --uninstall ------------------------------------------------------------------

class UninstallAllTest : public LeftoverFilesTest {};

TEST_F(UninstallAllTest, MissingKitLibraryFails) {
    fail_kit_creation({kit::codes::OperationError, "Cannot load the kit library libcbfssync26.so"});
    ::testing::internal::CaptureStdout();
    // The second argument is the mount table to read. /dev/null gives an empty one, so no
    // candidate counts as mounted.
    auto result = ops::uninstall_sync_roots({(dir_ / "a" / "Vaultbays Drive").string()}, "/dev/null");
    // The capture ends before the first ASSERT: a test that returned early would leave it open,
    // and GoogleTest allows one capture of stdout at a time.
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(vbd::bridge_error_text(result.error()),
              "CBFS Sync error: CBFSSyncError 553648176 ('Cannot load the kit library libcbfssync26.so')");
    // Even the line that names a root is not printed, since the kit fails before the first
    // candidate is announced.
    EXPECT_EQ(out, "");
}

TEST_F(UninstallAllTest, EmptyCandidateListPrintsNothing) {
    ::testing::internal::CaptureStdout();
    auto result = ops::uninstall_sync_roots({}, "/dev/null");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(result.ok());
}

TEST_F(UninstallAllTest, SkipsLinkedAndMountedCandidates) {
    namespace fs = std::filesystem;
    const fs::path plain = dir_ / "users" / "ann" / "Vaultbays Drive";
    const fs::path linked = dir_ / "users" / "bob" / "Vaultbays Drive";
    const fs::path mounted = dir_ / "users" / "cy" / "Vaultbays Drive";
    const fs::path elsewhere = dir_ / "elsewhere";
    const fs::path unregistered = dir_ / "users" / "dan" / "Vaultbays Drive";
    for (const auto& p : {plain, mounted, elsewhere, unregistered}) fs::create_directories(p);
    // Registration goes by the path, so linked can be registered before anything exists there.
    // With it and mounted registered, the link and the mount are the reasons for skipping them;
    // unregistered is the one left out.
    for (const auto& p : {plain, mounted, linked}) ASSERT_TRUE(kit::registration::install(p.string(), "Vaultbays Drive", ""));
    write_file(unregistered / "someone-elses.txt", "x");
    fs::create_directories(linked.parent_path());
    fs::create_symlink(elsewhere, linked);
    write_file(plain / "left.txt", "x");
    write_file(elsewhere / "precious.txt", "x");
    write_file(mounted / "served.txt", "x");

    // The mount table of a machine where another instance serves cy's folder.
    const fs::path mountinfo = dir_ / "mountinfo";
    std::string escaped = mounted.string();
    // A mount table writes a space as \040. Only the first space is replaced, so the folders above
    // must have none in their names.
    escaped.replace(escaped.find(' '), 1, "\\040");
    // The mount point is the fifth field of a row. The first row is an unrelated mount that must
    // not match.
    std::ofstream(mountinfo) << "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
                             << "98 22 0:55 / " << escaped
                             << " rw,nosuid,nodev shared:1 - fuse.vaultbays-drive vaultbays-drive rw,user_id=0\n";

    ::testing::internal::CaptureStdout();
    auto result = ops::uninstall_sync_roots(
        {plain.string(), linked.string(), mounted.string(), unregistered.string()}, mountinfo.string());
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result.ok());
    const fs::path kept = plain.parent_path() / "Vaultbays Drive (unsynced files)";
    // Skipped candidates are announced like the others, so four roots are named; the plain one
    // alone had something to move.
    EXPECT_EQ(out, "Uninstalling sync for root folder: " + plain.string() + "\n" +
                       "Moved 1 unsynced item(s) to: " + kept.string() + "\n" +
                       "Uninstalling sync for root folder: " + linked.string() + "\n" +
                       "Uninstalling sync for root folder: " + mounted.string() + "\n" +
                       "Uninstalling sync for root folder: " + unregistered.string() + "\n");

    EXPECT_TRUE(fs::is_empty(plain));
    EXPECT_TRUE(fs::exists(kept / "left.txt")) << "never uploaded, so kept";
    EXPECT_TRUE(fs::exists(unregistered / "someone-elses.txt"));
    EXPECT_TRUE(fs::exists(elsewhere / "precious.txt"));
    EXPECT_TRUE(fs::exists(mounted / "served.txt"));
    Strings uninstalled;
    for (const auto& k : kits()) {
        EXPECT_TRUE(k->destroyed);
        if (!k->fake->Calls("Uninstall").empty()) uninstalled.push_back(k->fake->SyncRootPath().value());
        EXPECT_TRUE(k->fake->Calls("Install").empty()) << "an initialized manager needs no bootstrap";
    }
    EXPECT_EQ(uninstalled, Strings{plain.string()});
    std::size_t skips = 0;
    for (const auto& r : logged())
        if (r.level == Level::Warn && r.message.rfind("Skipping sync root folder", 0) == 0) ++skips;
    // The link, the mounted folder and the unregistered one: four candidates less the one that was
    // uninstalled.
    EXPECT_EQ(skips, 3u);
}

TEST_F(UninstallAllTest, AFailingCandidateDoesNotStopTheOthers) {
    namespace fs = std::filesystem;
    const fs::path relative = "not-absolute/Vaultbays Drive";  // the kit refuses a relative root
    const fs::path good = dir_ / "users" / "dee" / "Vaultbays Drive";
    fs::create_directories(good);
    ASSERT_TRUE(kit::registration::install(good.string(), "Vaultbays Drive", ""));
    ::testing::internal::CaptureStdout();
    // The candidate that cannot be uninstalled comes first, so the good one is reached only if the
    // loop goes on. The overall result is still a success.
    auto result = ops::uninstall_sync_roots({relative.string(), good.string()}, "/dev/null");
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result.ok());
    Strings uninstalled;
    for (const auto& k : kits())
        if (!k->fake->Calls("Uninstall").empty()) uninstalled.push_back(k->fake->SyncRootPath().value());
    EXPECT_EQ(uninstalled, Strings{good.string()}) << "the unregistered one is skipped, the other still done";
}

}  // namespace

// ---- keeping a data room's unsynced items -----------------------------------------

std::string read_all(const std::filesystem::path& p) {
    // A file that cannot be opened reads as an empty string, which differs from each text these
    // tests expect.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(LeftoverFilesTest, KeepingCopiesTheItemsOutKeepingPathsAndNeverFollowsLinks) {
    namespace fs = std::filesystem;
    const fs::path root = sync_root();
    fs::create_directories(root / "Room" / "New" / "Deep");
    fs::create_directories(root / "Room" / "Synced");
    write_file(root / "Room" / "New" / "a.txt", "alpha");
    write_file(root / "Room" / "New" / "Deep" / "b.txt", "beta");
    write_file(root / "Room" / "Synced" / "edit.txt", "edited");
    write_file(root / "Room" / "Synced" / "other.txt", "in sync");
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside);
    write_file(outside / "secret.txt", "not yours");
    fs::create_symlink(outside / "secret.txt", root / "Room" / "link.txt");
    fs::create_symlink(outside, root / "Room" / "linked");
    fs::create_directories(ops::recovery_folder_for(root, 1));

    // Folders are listed along with the files in them. The last item lies behind a linked folder,
    // and reaching it would mean following the link.
    auto kept = ops::keep_unsynced_items(
        root.string(), {"Room/New", "Room/New/a.txt", "Room/New/Deep", "Room/New/Deep/b.txt", "Room/Synced/edit.txt",
                        "Room/link.txt", "Room/linked/secret.txt"});

    const fs::path to = ops::recovery_folder_for(root, 2);  // the first one was taken
    EXPECT_EQ(kept.recovery.folder, to.string());
    EXPECT_EQ(read_all(to / "Room" / "New" / "a.txt"), "alpha");
    EXPECT_EQ(read_all(to / "Room" / "New" / "Deep" / "b.txt"), "beta");
    EXPECT_EQ(read_all(to / "Room" / "Synced" / "edit.txt"), "edited");
    EXPECT_FALSE(fs::exists(to / "Room" / "Synced" / "other.txt")) << "only the listed items move";
    ASSERT_TRUE(fs::is_symlink(to / "Room" / "link.txt")) << "a link moves as a link";
    EXPECT_EQ(fs::read_symlink(to / "Room" / "link.txt"), outside / "secret.txt");
    EXPECT_FALSE(fs::exists(to / "Room" / "linked")) << "a linked folder is not entered";
    EXPECT_EQ(read_all(outside / "secret.txt"), "not yours");
    EXPECT_EQ(kept.failed, Strings{"Room/linked/secret.txt"});
    // Seven items less the failed one. The folders New and Deep count as items of their own.
    EXPECT_EQ(kept.recovery.moved, 6u);

    EXPECT_FALSE(fs::exists(root / "Room" / "New")) << "the listed folders go once emptied";
    EXPECT_FALSE(fs::exists(root / "Room" / "Synced" / "edit.txt"));
    EXPECT_FALSE(fs::is_symlink(root / "Room" / "link.txt"));
    EXPECT_EQ(read_all(root / "Room" / "Synced" / "other.txt"), "in sync");
}

TEST_F(LeftoverFilesTest, AFailedCopyRemovesNothing) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) GTEST_SKIP() << "needs mount privileges";
    // Root and recovery folder on one 1 MiB file system: the second 600 KiB does not fit.
    const fs::path small = dir_ / "small";
    fs::create_directories(small);
    if (!mount_tmpfs(small)) GTEST_SKIP() << "tmpfs mount refused";
    const fs::path root = small / "Vaultbays Drive";
    fs::create_directories(root / "Room");
    // Source and copy together need 1200 KiB of the 1024 KiB there are, so the copy breaks off
    // part of the way.
    const std::string big(600 * 1024, 'x');
    write_file(root / "Room" / "big.bin", big);
    write_file(root / "Room" / "small.txt", "fits");

    // The big item comes first. A partial copy left behind would have filled the file system and
    // the small one would then have failed too.
    auto kept = ops::keep_unsynced_items(root.string(), {"Room/big.bin", "Room/small.txt"});

    EXPECT_EQ(kept.failed, Strings{"Room/big.bin"});
    EXPECT_EQ(read_all(root / "Room" / "big.bin"), big) << "the source stays whole";
    const fs::path to = ops::recovery_folder_for(root, 1);
    EXPECT_FALSE(fs::exists(to / "Room" / "big.bin")) << "no partial copy is left";
    EXPECT_EQ(read_all(to / "Room" / "small.txt"), "fits");
    EXPECT_FALSE(fs::exists(root / "Room" / "small.txt"));
    EXPECT_EQ(kept.recovery.moved, 1u);
}

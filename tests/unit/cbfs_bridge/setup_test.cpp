/*
 * Tests how a kit object is created, configured and started, and how its log and error events are
 * turned into log records and page events. A fake kit records the calls with their arguments and
 * fails on request, so the tests read the effect of an operation from the fake and from the
 * captured log. Log records pile up during a test, so a check that concerns one step notes the
 * count beforehand and looks at the records after it. The event tests also bind the event emitter
 * to a fake app and must unbind it when they end.
 */
#include "cbfs_bridge/kit_factory_fixture.h"
#include "src/cbfs_bridge/events/emitter.h"
#include "src/cbfs_bridge/operations/setup.h"
#include "support/fake_app.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace ops = vbd::cbfs_bridge::operations;
namespace events = vbd::cbfs_bridge::events;
using lifecycle_test::KitFixture;
using lifecycle_test::methods_of;
using shell::log::Level;
using Strings = std::vector<std::string>;

// The log target of the set-up module. Records are picked out by an exact match, so records of
// other modules do not disturb the counts below.
constexpr const char* kTarget = "vaultbays_drive_lib::cbfs_bridge::operations::setup";

class SetupTest : public KitFixture {
protected:
    // ASSERT needs a function returning void, so a failed creation is only recorded here and null
    // is returned; callers assert on the pointer before using it.
    std::unique_ptr<kit::CBSync> new_kit() {
        auto created = ops::init_cbfs_sync();
        EXPECT_TRUE(created.ok());
        return created.ok() ? std::move(created).value() : nullptr;
    }
};

TEST_F(SetupTest, ConfigureAppliesSettingsHandlersAndRoot) {
    auto cbfs = new_kit();
    ASSERT_TRUE(cbfs);
    auto fake = last_kit()->fake;
    ASSERT_TRUE(ops::configure_cbfs_sync(*cbfs, "/res/icons/normal/icon.ico").ok());

    EXPECT_TRUE(std::filesystem::is_directory(sync_root()));
    Strings configs;
    for (const auto& c : fake->Calls("Config")) configs.push_back(c.args.at(0));
    // Five settings come before the label, then the log level, and last a name without a value,
    // which reads the build description that is logged below.
    EXPECT_EQ(configs, (Strings{"WindowsUpdateIconOnRetrieveErrors=true", "WindowsUpdateIconOnUpdateErrors=true",
                                "ExcludeTemporaryFiles=true", "ExcludedFiles=*.tmp|*.TMP|*.temp|*.ini",
                                "ResetPinnedFiles=true", "LogLevel=3", "BuildInfo"}));
    EXPECT_EQ(fake->Calls("SetSyncRootPath").at(0).args, Strings{sync_root().string()});
    EXPECT_EQ(fake->Calls("SetSyncRootLabel").at(0).args, Strings{"Vaultbays Drive"});
    EXPECT_EQ(fake->Calls("SetSyncRootIcon").at(0).args, Strings{"/res/icons/normal/icon.ico"});
    // The order of the kit calls: path, settings, label, log level, icon, build description.
    Strings order;
    // Runs of the same call are folded into one: the five settings in a row show up as a single
    // Config. Their order among themselves is covered by the list above.
    for (const auto& m : methods_of(fake->Calls()))
        if (order.empty() || order.back() != m) order.push_back(m);
    EXPECT_EQ(order, (Strings{"SetSyncRootPath", "Config", "SetSyncRootLabel", "Config", "SetSyncRootIcon", "Config"}));

    EXPECT_TRUE(cbfs->OnListDirectory.IsSet());
    EXPECT_TRUE(cbfs->OnGetFileData.IsSet());
    EXPECT_TRUE(cbfs->OnCreateFile.IsSet());
    EXPECT_TRUE(cbfs->OnUpdateFile.IsSet());
    EXPECT_TRUE(cbfs->OnDeleteFile.IsSet());
    EXPECT_TRUE(cbfs->OnDeleteFolder.IsSet());
    EXPECT_TRUE(cbfs->OnRenameFile.IsSet());
    EXPECT_TRUE(cbfs->OnRenameFolder.IsSet());
    EXPECT_TRUE(cbfs->OnCreateFolder.IsSet());
    EXPECT_TRUE(cbfs->OnUpdateFolder.IsSet());
    EXPECT_TRUE(cbfs->OnCancelTask.IsSet());
    EXPECT_TRUE(cbfs->OnLog.IsSet());
    EXPECT_TRUE(cbfs->OnError.IsSet());
    EXPECT_TRUE(logged_line(Level::Info, "Configuring cbfsync for windows"));
    EXPECT_TRUE(logged_line(Level::Info, "CBFS version: Vaultbays Drive cloud-files kit, in-memory fake"));
}

TEST_F(SetupTest, StartStepFailures) {
    struct Case {
        const char* method;
        bool with_install;
        std::string log;  // empty: no log line for this failure
    };
    // Each row makes one step fail. The first two expect the error to come back without an Error
    // record from this module; Activate is tried through both ways of starting.
    const std::vector<Case> cases = {
        {"SetSyncRootPath", true, ""},
        {"Config", true, ""},
        {"SetSyncRootLabel", true, "Failed to set sync root label: denied"},
        {"Install", true, "Failed to install sync: denied"},
        {"Activate", true, "Failed to activate sync: denied"},
        {"Activate", false, "Failed to activate sync: denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + (c.with_install ? " with install" : " without install"));
        auto cbfs = new_kit();
        ASSERT_TRUE(cbfs);
        auto fake = last_kit()->fake;
        fake->FailNext(c.method, {kit::codes::OperationDenied, "denied"});
        const std::size_t logged_before = logged().size();
        auto result = c.with_install ? ops::start_cbfs_sync(*cbfs, "icon")
                                     : ops::start_cbfs_sync_without_install(*cbfs, "icon");
        ASSERT_FALSE(result.ok());
        // The text is built in layers: the error kind, then the kit's code in decimal, then its
        // message in quotes.
        EXPECT_EQ(vbd::bridge_error_text(result.error()), "CBFS Sync error: CBFSSyncError 553648134 ('denied')");
        EXPECT_EQ(result.error().code, kit::codes::OperationDenied);
        std::vector<std::string> errors;
        auto all = logged();
        for (std::size_t i = logged_before; i < all.size(); ++i)
            if (all[i].level == Level::Error && all[i].target == kTarget) errors.push_back(all[i].message);
        EXPECT_EQ(errors, c.log.empty() ? Strings{} : Strings{c.log});
        // Whichever step failed, the kit must not be left active.
        EXPECT_EQ(fake->Active().value(), 0);
    }
}

TEST_F(SetupTest, RootThatCannotBeCreatedIsAConfigError) {
    std::ofstream(sync_root()) << "a file where the folder should be";
    auto cbfs = new_kit();
    ASSERT_TRUE(cbfs);
    auto result = ops::configure_cbfs_sync(*cbfs, "icon");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, vbd::BridgeError::Kind::Config);
    // rfind with position 0 tests for a prefix; what follows is the system's own text and is left
    // open.
    EXPECT_EQ(result.error().message.rfind("Failed to create sync root directory: ", 0), 0u) << result.error().message;
    // The directory comes before the first kit call, so the kit has not been given a path yet.
    EXPECT_TRUE(last_kit()->fake->Calls("SetSyncRootPath").empty());
}

TEST_F(SetupTest, KitCreationFailureIsACbfsSyncError) {
    fail_kit_creation({kit::codes::OperationError, "libcbfssync26.so: cannot open shared object file"});
    auto created = ops::init_cbfs_sync();
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().kind, vbd::BridgeError::Kind::CbfsSync);
    EXPECT_EQ(created.error().code, kit::codes::OperationError);
}

// ---- the kit's Log and Error events ------------------------------------------------

class KitLogTest : public KitFixture {
protected:
    void SetUp() override {
        KitFixture::SetUp();
        events::testing::reset_event_handle();
        events::init_cbfs_events(app_);
    }
    void TearDown() override {
        // The emitter is detached while app_ still exists, because members are destroyed only
        // after TearDown has run.
        events::testing::reset_event_handle();
        KitFixture::TearDown();
    }
    // The records of the set-up module logged since `from`.
    std::vector<sentry_test::LoggedRecord> setup_records(std::size_t from) {
        std::vector<sentry_test::LoggedRecord> out;
        auto all = logged();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].target == kTarget) out.push_back(all[i]);
        return out;
    }
    test_support::FakeApp app_;
};

TEST_F(KitLogTest, LogRecordsByLevelAndFilter) {
    struct Case {
        int level;
        std::string message;
        std::optional<Level> logged_as;
        bool emitted;
    };
    // Levels 1 to 3 have a log level of their own and the other values, here 0, 4 and 9, fall to
    // Debug. Only level 1 also reaches the page. The last two rows hold kit chatter that is
    // dropped whole: even at level 1 it is neither logged nor emitted.
    const std::vector<Case> cases = {
        {1, "disk full", Level::Error, true},
        {2, "slow answer", Level::Warn, false},
        {3, "mounted", Level::Info, false},
        {4, "request 7", Level::Debug, false},
        {0, "odd level", Level::Debug, false},
        {9, "odd level", Level::Debug, false},
        {1, "task 3: event handler switched to async mode", std::nullopt, false},
        {3, "done. Event handler result code: 0x21000001 (pending)", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message + " at level " + std::to_string(c.level));
        const std::size_t from = logged().size();
        const std::size_t emitted_before = app_.emitted_text_copy().size();
        kit::LogEvent event{c.level, c.message, 0};
        ops::on_cbfs_log(event);
        EXPECT_EQ(event.result_code, 0);

        auto records = setup_records(from);
        if (c.logged_as) {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].level, *c.logged_as);
            EXPECT_EQ(records[0].message, "CBFS: " + c.message);
        } else {
            EXPECT_TRUE(records.empty());
        }
        auto emitted = app_.emitted_text_copy();
        ASSERT_EQ(emitted.size(), emitted_before + (c.emitted ? 1 : 0));
        if (c.emitted) {
            EXPECT_EQ(emitted.back().first, "file_system_events");
            auto payload = nlohmann::json::parse(emitted.back().second);
            EXPECT_EQ(payload["type"], "cbfs_error");
            // A log event carries no error code, so the page gets 0 and has to rely on the
            // description.
            EXPECT_EQ(payload["errorCode"], 0);
            EXPECT_EQ(payload["description"], c.message);
        }
    }
}

TEST_F(KitLogTest, FailedEmissionIsLogged) {
    app_.emit_error = "window gone";
    const std::size_t from = logged().size();
    kit::LogEvent event{1, "broken", 0};
    ops::on_cbfs_log(event);
    auto records = setup_records(from);
    // The kit's message is logged before the failed emission is, so it is kept even when the page
    // cannot be reached.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "CBFS: broken");
    EXPECT_EQ(records[1].level, Level::Error);
    EXPECT_EQ(records[1].message,
              "Failed to emit CBFS log error event to frontend: Event handling error: Failed to emit event: window gone");
}

TEST_F(KitLogTest, ErrorEventIsLoggedOnly) {
    const std::size_t from = logged().size();
    // The smallest int, written as a difference because 2147483648 does not fit an int. It shows
    // that the code is printed with its sign.
    kit::ErrorEvent event{-2147483647 - 1, "background failure", 0};
    ops::on_cbfs_error(event);
    auto records = setup_records(from);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Error);
    EXPECT_EQ(records[0].message, "CBFS Error -2147483648: background failure");
    EXPECT_TRUE(app_.emitted_text_copy().empty());
}

}  // namespace

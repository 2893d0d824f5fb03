/*
 * Replaces the kit behind the bridge and keeps a record of each replacement. The factory that
 * KitFixture installs builds a KitRecord, lets the test script its fake, files it in a list and
 * hands the bridge a FrontKit that forwards to the same fake. Record and list outlive the front,
 * so calls can be read after the bridge has let go. One mutex guards the list, the scripted
 * failure and the prepare function, since kits may be created on another thread. Failures have to
 * be scripted before the action that creates the kit.
 */
#pragma once
// Kit objects for the lifecycle tests: every kit object the bridge creates is a
// thin front of a FakeKit that outlives it, so that a test can still read the
// calls made before the bridge destroyed the object.

#include "kit/fake/fake_kit.h"
#include "sentry/reporter_fixture.h"
#include "src/cbfs_bridge/operations/setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lifecycle_test {

// Owned jointly by the FrontKit and the fixture's list, so it lives until both have let go.
struct KitRecord {
    std::shared_ptr<kit::fake::FakeKit> fake = std::make_shared<kit::fake::FakeKit>();
    // Set by the FrontKit destructor without a lock; read it when no other thread can still be
    // destroying the kit.
    bool destroyed = false;
    // Deactivate calls seen by the fake when the bridge destroyed its object.
    std::size_t deactivations_at_destruction = 0;
};

// Passes calls on with their arguments and results unchanged, so that a failure scripted on the
// fake reaches the bridge as if the kit had answered it.
class FrontKit final : public kit::CBSync {
public:
    // The reference is taken through `record_`, not through the parameter, which has been moved
    // from by then. This relies on `record_` being declared before `k_`.
    explicit FrontKit(std::shared_ptr<KitRecord> record) : record_(std::move(record)), k_(*record_->fake) {}
    ~FrontKit() override {
        // Taken at this moment so that a test can tell a kit that was deactivated first from one
        // that was simply dropped, which leaves 0 here.
        record_->deactivations_at_destruction = k_.Calls("Deactivate").size();
        record_->destroyed = true;
    }

    kit::Result<std::string> SyncRootPath() const override { return k_.SyncRootPath(); }
    kit::Status SetSyncRootPath(std::string p) override { return k_.SetSyncRootPath(std::move(p)); }
    kit::Result<std::string> SyncRootLabel() const override { return k_.SyncRootLabel(); }
    kit::Status SetSyncRootLabel(std::string l) override { return k_.SetSyncRootLabel(std::move(l)); }
    kit::Result<std::string> SyncRootIcon() const override { return k_.SyncRootIcon(); }
    kit::Status SetSyncRootIcon(std::string i) override { return k_.SetSyncRootIcon(std::move(i)); }
    kit::Result<std::int32_t> Active() const override { return k_.Active(); }
    kit::Result<std::string> Config(std::string_view s) override { return k_.Config(s); }
    kit::Status Install() override { return k_.Install(); }
    kit::Status Uninstall() override { return k_.Uninstall(); }
    kit::Status Activate(bool v) override { return k_.Activate(v); }
    kit::Status Deactivate() override { return k_.Deactivate(); }
    kit::Status ResetFolder(std::string_view p) override { return k_.ResetFolder(p); }
    kit::Status CreateFile(std::string_view p, std::uint32_t a, std::int64_t s, std::int64_t c, std::int64_t la,
                           std::int64_t lw) override {
        return k_.CreateFile(p, a, s, c, la, lw);
    }
    kit::Status CreateFolder(std::string_view p, std::uint32_t a, std::int64_t c, std::int64_t la,
                             std::int64_t lw) override {
        return k_.CreateFolder(p, a, c, la, lw);
    }
    kit::Status DeleteFile(std::string_view p) override { return k_.DeleteFile(p); }
    kit::Status DeleteFolder(std::string_view p, std::int32_t f) override { return k_.DeleteFolder(p, f); }
    kit::Status RenameFile(std::string_view o, std::string_view n, std::int32_t f) override {
        return k_.RenameFile(o, n, f);
    }
    kit::Status RenameFolder(std::string_view o, std::string_view n) override { return k_.RenameFolder(o, n); }
    kit::Status UpdateFolder(std::string_view p, std::uint32_t a, std::int64_t c, std::int64_t la,
                             std::int64_t lw) override {
        return k_.UpdateFolder(p, a, c, la, lw);
    }
    kit::Status MarkUnsynced(std::string_view p) override { return k_.MarkUnsynced(p); }
    kit::Result<bool> RaiseUnsynced(std::string_view p) override { return k_.RaiseUnsynced(p); }
    kit::Status ListFolder(std::int64_t t, std::string_view n, std::uint32_t a, std::int64_t c, std::int64_t la,
                           std::int64_t lw) override {
        return k_.ListFolder(t, n, a, c, la, lw);
    }
    kit::Status ListFile(std::int64_t t, std::string_view n, std::uint32_t a, std::int64_t s, std::int64_t c,
                         std::int64_t la, std::int64_t lw) override {
        return k_.ListFile(t, n, a, s, c, la, lw);
    }
    kit::Status PutItemData(std::int64_t t, std::span<const std::uint8_t> b, std::int32_t p, std::int32_t c) override {
        return k_.PutItemData(t, b, p, c);
    }
    kit::Status RestartItemData(std::int64_t t) override { return k_.RestartItemData(t); }
    kit::Status ReadItemData(std::int64_t t, std::int64_t p, std::span<std::uint8_t> b, std::int32_t o,
                             std::int32_t c) override {
        return k_.ReadItemData(t, p, b, o, c);
    }
    kit::Status FinalizeTask(std::int64_t t, std::int32_t c) override { return k_.FinalizeTask(t, c); }

private:
    // Keeps the fake alive for as long as `k_` refers to it; it must stay declared above `k_`.
    std::shared_ptr<KitRecord> record_;
    kit::fake::FakeKit& k_;
};

// A private profile and data folder, a reporter on a fake ingest, captured
// log records, and kit objects from FakeKit.
class KitFixture : public sentry_test::ReporterTest {
protected:
    void SetUp() override {
        ReporterTest::SetUp();
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/vbd-lifecycle-XXXXXX";
        // When this fails the test body is left out but TearDown still runs; `dir_` is then empty
        // and removing it does nothing.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        home_ = dir_ / "home";
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(dir_ / "data");
        home_env_.emplace("HOME", home_.string());
        data_env_.emplace("XDG_DATA_HOME", (dir_ / "data").string());
        // The lambda holds `this`, so it must be taken out again before the fixture goes; TearDown
        // does that first.
        vbd::cbfs_bridge::operations::testing::set_kit_factory(
            [this]() -> kit::Result<std::unique_ptr<kit::CBSync>> {
                std::lock_guard lock(kits_mutex_);
                // Checked before a record is made, so a failed creation does not appear in kits().
                // The error is copied and stays set for the next attempt.
                if (kit_failure_) return shell::Err<kit::Error>{*kit_failure_};
                auto record = std::make_shared<KitRecord>();
                // Runs with the mutex held: a prepare function that calls kits(), last_kit() or
                // another locking method of the fixture would deadlock. It also runs before the
                // record is listed, so that kits() never shows an unprepared fake.
                if (prepare_) prepare_(*record->fake);
                kits_.push_back(record);
                return std::unique_ptr<kit::CBSync>(std::make_unique<FrontKit>(record));
            });
        // Comes last, when the environment and the factory are already in place.
        start();
    }
    void TearDown() override {
        vbd::cbfs_bridge::operations::testing::set_kit_factory(nullptr);
        // The base class is torn down while the variables still point at the private folders; they
        // are put back afterwards, and the folder goes last.
        ReporterTest::TearDown();
        data_env_.reset();
        home_env_.reset();
        // With an error code a folder that cannot be removed does not throw out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Every later kit creation fails with this error.
    void fail_kit_creation(kit::Error error) {
        // Kits that exist already are not affected.
        std::lock_guard lock(kits_mutex_);
        kit_failure_ = std::move(error);
    }
    // Runs on every later kit object when it is created (to script its failures).
    void prepare_kits(std::function<void(kit::fake::FakeKit&)> prepare) {
        // Replaces an earlier prepare function; the two are not chained.
        std::lock_guard lock(kits_mutex_);
        prepare_ = std::move(prepare);
    }
    std::vector<std::shared_ptr<KitRecord>> kits() {
        std::lock_guard lock(kits_mutex_);
        // The list is a copy, so a caller can walk it while more kits are created, but the records
        // in it are the live ones.
        return kits_;
    }
    std::shared_ptr<KitRecord> last_kit() {
        // Null until the first kit has been created. kits() takes the mutex, so it must not be
        // held here.
        auto all = kits();
        return all.empty() ? nullptr : all.back();
    }
    std::filesystem::path sync_root() const { return home_ / "Vaultbays Drive"; }

    // The `operation` tags of the error reports received so far.
    std::vector<std::string> reported_operations() {
        // Reports still on their way would be missing without the flush.
        EXPECT_TRUE(vbd::sentry_utils::flush_error_reporter());
        std::vector<std::string> operations;
        // Events without tags are left out, while tags without an operation give an empty string,
        // so the result can be shorter than the list of events.
        for (const auto& event : ingest_.payloads("event"))
            if (event.contains("tags")) operations.push_back(event["tags"].value("operation", ""));
        return operations;
    }

    // Compares the whole message, not a part of it.
    bool logged_line(shell::log::Level level, const std::string& message) {
        for (const auto& r : logged())
            if (r.level == level && r.message == message) return true;
        return false;
    }
    // Counts the message at whatever level it was logged, unlike logged_line().
    std::size_t count_logged(const std::string& message) {
        std::size_t n = 0;
        for (const auto& r : logged())
            if (r.message == message) ++n;
        return n;
    }

    std::filesystem::path dir_, home_;

private:
    // Optional because the values are known only once the folder exists, and because TearDown has
    // to end them at a set point, before the folder is removed.
    std::optional<sentry_test::ScopedEnv> home_env_, data_env_;
    std::mutex kits_mutex_;
    std::vector<std::shared_ptr<KitRecord>> kits_;
    std::optional<kit::Error> kit_failure_;
    std::function<void(kit::fake::FakeKit&)> prepare_;
};

// Reduces calls to their names, in call order, so that a test can compare a sequence with a plain
// list of strings.
inline std::vector<std::string> methods_of(const std::vector<kit::fake::Call>& calls) {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.method);
    return out;
}

}  // namespace lifecycle_test

/*
 * Exercises the public folder icon code on a real temporary directory tree, from path mapping and
 * desktop.ini edits to read-only flags, item times, the waiting icon pass and opening the drive
 * folder. The fixture points the environment at that tree and puts a recording script in place of
 * gio, so results are read back as file content, permission bits, logged arguments, recorded
 * launches and captured error lines. The event handle and the kit factory outlive a single test,
 * so they are reset around it. The last test swaps in a script that blocks on marker files, to
 * observe the sync manager lock while the helper runs.
 */
#include "src/cbfs_bridge/operations/folder_icon.h"

#include "cbfs_bridge/events_fixture.h"
#include "kit/codes.h"
#include "kit/fake/fake_kit.h"
#include "kit/registration.h"
#include "sentry/reporter_fixture.h"
#include "shell/opener.h"
#include "src/cbfs_bridge/commands.h"
#include "src/cbfs_bridge/operations/setup.h"
#include "support/recording_opener.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace icon = vbd::cbfs_bridge::operations::folder_icon;
using test_support::Launches;
using test_support::PermittedApp;
using test_support::RecordingOpener;
using nlohmann::json;

// The log target by which errors() picks its lines; it is also part of the full message compared
// in the icon pass test.
constexpr const char* kTarget = "vaultbays_drive_lib::cbfs_bridge::operations::folder_icon";

// A file that cannot be opened reads as an empty string, so a gio log that was never written
// simply means no calls.
std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// Uses symlink_status, so a link would be judged by itself and not by the folder it points to.
fs::perms perms_of(const fs::path& p) { return fs::symlink_status(p).permissions(); }
// Looks at the owner's write bit alone and does not try to write, so the answer does not depend on
// the user running the tests.
bool writable(const fs::path& p) { return (perms_of(p) & fs::perms::owner_write) != fs::perms::none; }

// A private HOME (so the synchronisation root), data folder, resource folder,
// and a `gio` on PATH that records its arguments.
class FolderIcon : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X characters in place, so the pattern has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/vbd-folder-icon-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        root_ = dir_ / "home" / "Vaultbays Drive";
        fs::create_directories(root_);
        fs::create_directories(dir_ / "data");
        icons_ = dir_ / "res" / "icons" / "public-link-folder";
        fs::create_directories(icons_);
        write_text(icons_ / "PublicSharedFolder.ico", "ico");
        fs::create_directories(dir_ / "bin");
        gio_log_ = dir_ / "gio.log";
        // The script writes one argument per line and a line "--" after each call. For "gio set /f
        // key value" the log gets set, /f, key, value and --, which gio_calls() takes apart again.
        // The first "--" given to printf ends its options, so that the format starting with dashes
        // is not read as one.
        write_text(dir_ / "bin" / "gio",
                   "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + gio_log_.string() +
                       "'; done\nprintf -- '--\\n' >> '" + gio_log_.string() + "'\n");
        fs::permissions(dir_ / "bin" / "gio", fs::perms::owner_all);
        home_.emplace("HOME", (dir_ / "home").string());
        data_home_.emplace("XDG_DATA_HOME", (dir_ / "data").string());
        // PATH holds nothing but the folder with the script, so a gio installed on the machine
        // cannot be found. The script gets by with this because it is started through the absolute
        // /bin/sh and uses only what the shell has built in.
        path_.emplace("PATH", (dir_ / "bin").string());

        // Drops a handle left by an earlier test; init_cbfs_events below then installs this test's
        // app, whose resource folder and facilities must be in place by then.
        vbd::cbfs_bridge::events::testing::reset_event_handle();
        app_.resource_dir_ = dir_ / "res";
        data_ = vbd::AppData::create(vbd::AppConfig{"https://example.test", true});
        app_.manage(data_);
        app_.facilities.push_back(std::make_unique<shell::OpenerFacility>(std::make_unique<RecordingOpener>(launches_)));
        vbd::cbfs_bridge::events::init_cbfs_events(app_);
        // Forgets what was logged during set-up, so errors() reports only lines from the test
        // body.
        logs_.clear();
    }
    void TearDown() override {
        // The debouncer threads log as they end, after the fixture's log capture is gone.
        shell::log::set_sink({});
        // The handle and the factory are global, so they would leak into the next test. One
        // factory here captures a local variable of its test by reference and must not be called
        // after that test.
        vbd::cbfs_bridge::events::testing::reset_event_handle();
        vbd::cbfs_bridge::operations::testing::set_kit_factory(nullptr);
        path_.reset();
        data_home_.reset();
        home_.reset();
        // With the error code overloads a failing step does not throw out of the clean-up. In the
        // loop a folder gets its permissions before the increment descends into it, and links are
        // passed over because fs::permissions would change their target.
        std::error_code ec;
        // Read-only folders left by a failed test must not stop the clean-up.
        for (auto it = fs::recursive_directory_iterator(dir_, ec); it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    fs::path make_folder(const std::string& relative) {
        fs::path p = root_ / relative;
        fs::create_directories(p);
        return p;
    }
    // Every gio call, as its list of arguments.
    std::vector<std::vector<std::string>> gio_calls() {
        // Starts with one open list; a "--" line closes the current list by opening the next. Two
        // logged calls therefore give three lists, the last one empty.
        std::vector<std::vector<std::string>> calls(1);
        std::istringstream in(read_text(gio_log_));
        for (std::string line; std::getline(in, line);) {
            if (line == "--")
                calls.emplace_back();
            else
                calls.back().push_back(line);
        }
        // Drops the list opened after the final "--". With an empty log this is the initial list,
        // so the result is empty.
        calls.pop_back();
        return calls;
    }
    // Keeps only ERROR lines of the icon code's own target; warnings and errors from other targets
    // do not count.
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const auto& l : logs_.under(kTarget))
            if (l.starts_with("ERROR")) out.push_back(l);
        return out;
    }
    std::string ini_for(const fs::path& folder) { return read_text(folder / "desktop.ini"); }
    // The line without its ending, so that the tests spell out the CRLF themselves when they
    // compare whole files.
    std::string icon_line() { return "IconResource=" + (icons_ / "PublicSharedFolder.ico").string() + ",0"; }

    fs::path dir_, root_, icons_, gio_log_;
    // Optionals, so that TearDown can end the settings before the folder goes and a test can put
    // another PATH in place with emplace.
    std::optional<sentry_test::ScopedEnv> home_, data_home_, path_;
    events_test::LogLines logs_;
    // Declared before app_ and so destroyed after it: the opener owned by app_ records into this
    // object.
    Launches launches_;
    PermittedApp app_;
    std::shared_ptr<vbd::AppData> data_;
};

// ---- paths ----------------------------------------------------------------------------

TEST_F(FolderIcon, SyncPathsMapIntoTheRoot) {
    // Both kinds of separator are accepted, and leading, doubled and trailing ones are dropped. A
    // leading one matters most: joining "/base" with an absolute "/Room/a" through operator/ would
    // give "/Room/a" and lose the base.
    const fs::path r = "/base";
    EXPECT_EQ(icon::to_local_path(r, "/Room/a"), fs::path("/base/Room/a"));
    EXPECT_EQ(icon::to_local_path(r, "Room\\a\\"), fs::path("/base/Room/a"));
    EXPECT_EQ(icon::to_local_path(r, "//Room//a"), fs::path("/base/Room/a"));
    EXPECT_EQ(icon::to_local_path(r, "/"), r);
    EXPECT_EQ(icon::to_local_path(r, ""), r);

    make_folder("Room/here");
    // The link's target is never created, so the link itself exists while following it fails.
    fs::create_symlink(root_ / "Room" / "gone", root_ / "Room" / "dangling");
    EXPECT_TRUE(icon::local_path_exists("/Room/here"));
    EXPECT_FALSE(icon::local_path_exists("/Room/missing"));
    EXPECT_FALSE(icon::local_path_exists("/Room/dangling"));  // links are followed
}

// ---- setting and removing the icon ------------------------------------------------------

TEST_F(FolderIcon, SettingWritesDesktopIniAndTheDesktopMetadata) {
    // Quotes, spaces and a command substitution reach gio as one argument, never a shell.
    const fs::path folder = make_folder("Room/Shared $(touch pwned) 'q'");
    ASSERT_TRUE(icon::set_public_folder_icon("/Room/Shared $(touch pwned) 'q'").ok());

    // The whole file is compared, so the section header, the CRLF endings and the lack of further
    // entries are part of the expectation.
    EXPECT_EQ(ini_for(folder), "[.ShellClassInfo]\r\n" + icon_line() + "\r\n");
    EXPECT_TRUE(writable(folder));  // marking the folder must not stop writes into it
    const auto calls = gio_calls();
    ASSERT_EQ(calls.size(), 1u);
    const std::string uri = "file://" + (icons_ / "PublicSharedFolder.ico").string();
    EXPECT_EQ(calls[0], (std::vector<std::string>{"set", folder.string(), "metadata::custom-icon", uri}));
    // A shell expanding the folder name would run touch in its working directory, so both likely
    // places are checked for the file.
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
    EXPECT_FALSE(fs::exists(folder / "pwned"));
}

// Success is reported although nothing is done: an icon chosen by someone else wins, and the
// desktop metadata is left alone as well. apply_folder_icon, used directly further down, does
// merge into an existing file.
TEST_F(FolderIcon, FolderAlreadyCustomisedIsLeftAlone) {
    const fs::path folder = make_folder("Room/Custom");
    write_text(folder / "desktop.ini", "[.ShellClassInfo]\r\nIconResource=other.ico,3\r\n");
    ASSERT_TRUE(icon::set_public_folder_icon("Room/Custom").ok());
    EXPECT_EQ(ini_for(folder), "[.ShellClassInfo]\r\nIconResource=other.ico,3\r\n");
    EXPECT_TRUE(gio_calls().empty());
}

TEST_F(FolderIcon, SettingFailsWithoutHandleOrFolder) {
    // Without the handle the icon directory cannot be resolved. The inner event error is wrapped
    // into an Operation error, and the folder must be untouched, so no half-done marking remains.
    vbd::cbfs_bridge::events::testing::reset_event_handle();
    make_folder("Room/A");
    auto unresolved = icon::set_public_folder_icon("/Room/A");
    ASSERT_FALSE(unresolved.ok());
    EXPECT_EQ(unresolved.error().kind, vbd::BridgeError::Kind::Operation);
    EXPECT_EQ(unresolved.error().message,
              "Failed to resolve public folder icon directory: Event handling error: AppHandle not initialized for "
              "CBFS events");
    EXPECT_FALSE(fs::exists(root_ / "Room/A/desktop.ini"));

    vbd::cbfs_bridge::events::init_cbfs_events(app_);
    // The handle is back, so this failure comes from the folder itself. It must not be created as
    // a side effect of writing desktop.ini into it.
    auto missing = icon::set_public_folder_icon("/Room/Missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().message.starts_with("Failed to set public folder icon: ")) << missing.error().message;
    EXPECT_FALSE(fs::exists(root_ / "Room/Missing"));
}

// Setting replaces the older IconFile and IconIndex pair by one IconResource line directly below
// the section header and keeps the other entries in their order. Clearing takes out that line
// alone, so the earlier old.ico entry does not come back.
TEST_F(FolderIcon, ApplyKeepsForeignEntriesAndClearingRemovesOnlyTheIcon) {
    const fs::path folder = make_folder("Room/Mixed");
    write_text(folder / "desktop.ini",
               "[.ShellClassInfo]\r\nIconFile=old.ico\r\nIconIndex=2\r\nInfoTip=Shared\r\n[ViewState]\r\nMode=4\r\n");
    ASSERT_TRUE(icon::apply_folder_icon(folder, icons_, true).ok());
    EXPECT_EQ(ini_for(folder),
              "[.ShellClassInfo]\r\n" + icon_line() + "\r\nInfoTip=Shared\r\n[ViewState]\r\nMode=4\r\n");

    // Clearing needs no icon directory, hence the empty path. For gio it is a set call of type
    // unset on the same metadata key.
    ASSERT_TRUE(icon::apply_folder_icon(folder, {}, false).ok());
    EXPECT_EQ(ini_for(folder), "[.ShellClassInfo]\r\nInfoTip=Shared\r\n[ViewState]\r\nMode=4\r\n");
    const auto calls = gio_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], (std::vector<std::string>{"set", "-t", "unset", folder.string(), "metadata::custom-icon"}));

    // Nothing but the icon: the file goes.
    const fs::path plain = make_folder("Room/Plain");
    ASSERT_TRUE(icon::apply_folder_icon(plain, icons_, true).ok());
    ASSERT_TRUE(icon::apply_folder_icon(plain, {}, false).ok());
    EXPECT_FALSE(fs::exists(plain / "desktop.ini"));
}

TEST_F(FolderIcon, ApplyWithoutGioStillWritesTheFile) {
    // emplace ends the fixture's PATH setting and starts one naming a folder that does not exist,
    // so gio cannot be found. The metadata is optional: the call still succeeds and desktop.ini is
    // still written.
    path_.emplace("PATH", (dir_ / "nothing-here").string());
    const fs::path folder = make_folder("Room/NoGio");
    ASSERT_TRUE(icon::apply_folder_icon(folder, icons_, true).ok());
    EXPECT_EQ(ini_for(folder), "[.ShellClassInfo]\r\n" + icon_line() + "\r\n");
}

TEST_F(FolderIcon, RemovingTheIconDeletesDesktopIniAndClearsReadOnly) {
    const fs::path folder = make_folder("Room/Public");
    ASSERT_TRUE(icon::set_public_folder_icon("/Room/Public").ok());
    // Both the file and its folder become read-only. Deleting a file needs write permission on the
    // folder that holds it, so for an ordinary user the removal works only if the folder's flag is
    // cleared first.
    fs::permissions(folder / "desktop.ini", fs::perms::owner_read);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);

    icon::remove_public_icon_for_path("/Room/Public");
    EXPECT_FALSE(fs::exists(folder / "desktop.ini"));
    EXPECT_TRUE(writable(folder));
    // The first call came from setting the icon, the second from removing it; its arguments start
    // with set, -t, unset, which puts "unset" at index 2.
    const auto calls = gio_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1][2], "unset");
    EXPECT_TRUE(errors().empty());
}

// The flag is cleared even when there is no desktop.ini to delete, and the absent file is not
// logged as an error. This function takes the local path, unlike remove_public_icon_for_path
// above, which takes a path inside the root.
TEST_F(FolderIcon, RemovingFromAFolderWithoutDesktopIniStillClearsReadOnly) {
    const fs::path folder = make_folder("Room/Bare");
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    icon::remove_public_folder_icon(folder);
    EXPECT_TRUE(writable(folder));
    EXPECT_TRUE(errors().empty());
}

// ---- read-only flags around a deletion ---------------------------------------------------

TEST_F(FolderIcon, ReadOnlyClearedThroughTheTreeButNotBehindLinks) {
    // Read-only here still includes the execute bit, without which the folders could not be
    // entered and the walk would stop at the top.
    const fs::perms ro = fs::perms::owner_read | fs::perms::owner_exec;
    const fs::path a = make_folder("Room/A");
    const fs::path b = make_folder("Room/A/B");
    const fs::path c = make_folder("Room/A/B/C");  // writable: no change recorded
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside / "inner");
    write_text(a / "file.txt", "x");
    fs::create_directory_symlink(outside, a / "link");
    // The flags are set once the whole tree stands, since creating a file, a folder or a link
    // needs write permission on its parent.
    fs::permissions(a / "file.txt", fs::perms::owner_read);
    fs::permissions(outside, ro);
    fs::permissions(outside / "inner", ro);
    fs::permissions(b, ro);
    fs::permissions(a, ro);

    // Two changes out of this tree: A and B. C is already writable, file.txt is no folder, and the
    // two folders outside are reachable only through the link.
    auto changes = icon::clear_read_only_before_delete("/Room/A");
    ASSERT_EQ(changes.size(), 2u);
    // A parent is recorded before its child, and "before" keeps the permissions as they were,
    // which is what restoring relies on.
    EXPECT_EQ(changes[0].path, a);
    EXPECT_EQ(changes[1].path, b);
    EXPECT_EQ(changes[0].before & fs::perms::owner_write, fs::perms::none);
    EXPECT_TRUE(writable(a));
    EXPECT_TRUE(writable(b));
    EXPECT_TRUE(writable(c));
    EXPECT_EQ(perms_of(a / "file.txt"), fs::perms::owner_read);  // files are not touched
    EXPECT_EQ(perms_of(outside), ro);                             // nothing behind the link
    EXPECT_EQ(perms_of(outside / "inner"), ro);

    // A folder gone since is skipped; the others get their flag back.
    changes.push_back({root_ / "Room/Vanished", ro});
    // Puts the flag back on the recorded folders only, so C stays writable. The entry without a
    // folder is passed over silently, as the check for errors below shows.
    icon::restore_read_only_flags(changes);
    EXPECT_FALSE(writable(a));
    EXPECT_FALSE(writable(b));
    EXPECT_TRUE(writable(c));
    EXPECT_EQ(perms_of(outside), ro);
    EXPECT_TRUE(errors().empty());
}

// The link rule also holds for the starting path itself: a link given directly is not followed,
// and a folder that does not exist yields an empty list instead of an error.
TEST_F(FolderIcon, ReadOnlyPassOnALinkOrMissingFolderChangesNothing) {
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside);
    fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_exec);
    make_folder("Room");
    fs::create_directory_symlink(outside, root_ / "Room" / "link");
    EXPECT_TRUE(icon::clear_read_only_before_delete("/Room/link").empty());
    EXPECT_FALSE(writable(outside));
    EXPECT_TRUE(icon::clear_read_only_before_delete("/Room/none").empty());
}

// ---- times -----------------------------------------------------------------------------------

TEST_F(FolderIcon, ItemTimesAreWindowsFileTimes) {
    const fs::path folder = make_folder("Room/Dated");
    // utimensat takes the access time first and the modification time second; different values
    // make a mix-up visible.
    const struct timespec times[2] = {{1'600'000'000, 500'000'000}, {1'700'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);

    auto got = icon::local_folder_times("/Room/Dated");
    ASSERT_TRUE(got.has_value());
    // File times count steps of 100 ns, so seconds are multiplied by 10,000,000 and nanoseconds
    // divided by 100. 500,000,000 ns become 5,000,000 steps, and 123,456,789 ns become 1,234,567,
    // the last 89 ns being cut off. The constant then shifts the start from the Unix epoch.
    EXPECT_EQ(got->last_access, 1'600'000'000LL * 10'000'000 + 5'000'000 + kit::FileTimeUnixEpoch);
    EXPECT_EQ(got->last_write, 1'700'000'000LL * 10'000'000 + 1'234'567 + kit::FileTimeUnixEpoch);
    // A birth time (now) where the file system keeps one, else the last write.
    EXPECT_GE(got->creation, got->last_write);

    // Nothing at the path gives an empty optional, both for a path inside the root and for a local
    // one.
    EXPECT_FALSE(icon::local_folder_times("/Room/None").has_value());
    EXPECT_FALSE(icon::local_item_times(root_ / "nothing").has_value());
}

// ---- the icon pass ----------------------------------------------------------------------------

TEST_F(FolderIcon, IconPassWaitsForLatePlaceholdersAndReportsTheMissingOnes) {
    make_folder("Room/Early");
    // The folder appears while the pass is already waiting, well inside its limit of 1000 ms, so
    // one look at the start would not be enough.
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        make_folder("Room/Late");
    });
    const auto started = std::chrono::steady_clock::now();
    icon::public_folder_icon_pass(77, vbd::cbfs_bridge::IconJob{"/Room", {"Early", "Late", "Never"}},
                                          std::chrono::milliseconds(1000));
    const auto took = std::chrono::steady_clock::now() - started;
    late.join();

    EXPECT_TRUE(fs::exists(root_ / "Room/Early/desktop.ini"));
    EXPECT_TRUE(fs::exists(root_ / "Room/Late/desktop.ini"));
    EXPECT_FALSE(fs::exists(root_ / "Room/Never"));
    // "Never" keeps the pass waiting for its full limit, even though the other two folders are
    // done long before.
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    // One summary line for the whole pass: it counts the folders still outstanding, 1 of 3, and
    // names the listing task and the limit.
    EXPECT_EQ(errors(), (std::vector<std::string>{fmt::format(
                            "ERROR [{}] 1 placeholders of listing task 77 did not appear within 1s, public folder "
                            "icon not set",
                            kTarget)}));
}

TEST_F(FolderIcon, IconPassEndsAsSoonAsEveryFolderIsDone) {
    make_folder("Room/A");
    make_folder("Room/B");
    // This folder already has a desktop.ini, so it counts as done without being changed and must
    // not hold up the end of the pass.
    write_text(root_ / "Room/B/desktop.ini", "[x]\r\n");
    const auto started = std::chrono::steady_clock::now();
    icon::public_folder_icon_pass(5, vbd::cbfs_bridge::IconJob{"/Room", {"A", "B"}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_TRUE(fs::exists(root_ / "Room/A/desktop.ini"));
    EXPECT_EQ(read_text(root_ / "Room/B/desktop.ini"), "[x]\r\n");
    EXPECT_TRUE(errors().empty());
}

TEST_F(FolderIcon, IconPassLogsAFailureOnceAndDoesNotRetry) {
    make_folder("Room/A");
    // The folder exists but the icon directory cannot be resolved. Waiting longer would not help,
    // so the pass gives the folder up after one attempt and one log line, well before its limit.
    app_.resource_dir_.clear();
    const auto started = std::chrono::steady_clock::now();
    icon::public_folder_icon_pass(6, vbd::cbfs_bridge::IconJob{"/Room", {"A"}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    const auto lines = errors();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Operation error: Failed to resolve public folder icon directory: "), std::string::npos);
}

TEST_F(FolderIcon, RunningIconPassesStopWhenTheProgramEnds) {
    auto& registry = vbd::cbfs_bridge::IconJobRegistry::instance();
    // The calls build on each other through the number 88: the listing is registered, a public
    // folder is added to it, and finalizing starts the pass in the background.
    registry.register_listing(88, "/Room");
    registry.add_public_folder(88, "Never");
    registry.run_on_finalize(88);  // would wait 20 s for the folder
    // Gives the pass time to reach its wait, so that stop_passes has to interrupt it.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto started = std::chrono::steady_clock::now();
    registry.stop_passes();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    // A stopped pass ends quietly and does not report the folder as one that failed to appear.
    EXPECT_TRUE(errors().empty());
}

// ---- opening the folder ---------------------------------------------------------------------------

TEST_F(FolderIcon, RegisteredRootIsFoundAndOpened) {
    EXPECT_EQ(icon::find_sync_root_clsid().error(), "Vaultbays CLSID not found");

    // Another registered drive must not be taken for ours, so the lookup still fails with the same
    // message.
    ASSERT_TRUE(kit::registration::install((dir_ / "other").string(), "Other Drive", "").ok());
    EXPECT_EQ(icon::find_sync_root_clsid().error(), "Vaultbays CLSID not found");

    auto ours = kit::registration::install(root_.string(), "Vaultbays Drive", "");
    ASSERT_TRUE(ours.ok());
    auto clsid = icon::find_sync_root_clsid();
    ASSERT_TRUE(clsid.ok());
    EXPECT_EQ(*clsid, ours->namespace_clsid);
    EXPECT_EQ(clsid->front(), '{');

    // No kit object is needed when the root is registered.
    ASSERT_TRUE(icon::cmd_open_in_file_explorer(app_, std::nullopt).ok());
    ASSERT_EQ(launches_.urls.size(), 1u);
    // The space in the folder name is percent-encoded in the URL, while the slashes stay as they
    // are.
    EXPECT_EQ(launches_.urls[0], "file://" + (dir_ / "home").string() + "/Vaultbays%20Drive");
}

TEST_F(FolderIcon, UserPathOpensTheKitRoot) {
    // The root is registered, and yet the first call below fails: with true the command asks the
    // kit and does not fall back on the registration.
    ASSERT_TRUE(kit::registration::install(root_.string(), "Vaultbays Drive", "").ok());
    const std::string root = root_.string();
    // The path is captured by value, so the factory holds its own copy, and each kit it makes
    // already knows its root.
    vbd::cbfs_bridge::operations::testing::set_kit_factory([root]() -> kit::Result<std::unique_ptr<kit::CBSync>> {
        auto k = std::make_unique<kit::fake::FakeKit>();
        (void)k->SetSyncRootPath(root);
        return std::unique_ptr<kit::CBSync>(std::move(k));
    });

    // Without a kit object the root path is unknown.
    auto unknown = icon::cmd_open_in_file_explorer(app_, true);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "Failed to get sync root path");

    {
        // The guard lives in its own block because the command below takes the same lock.
        auto guard = data_->sync_manager->lock();
        ASSERT_TRUE(guard.ok());
        ASSERT_TRUE((*guard)->initialize().ok());
    }
    ASSERT_TRUE(icon::cmd_open_in_file_explorer(app_, true).ok());
    ASSERT_EQ(launches_.urls.size(), 1u);
    EXPECT_TRUE(launches_.urls[0].ends_with("/Vaultbays%20Drive"));

    // The opener's own message reaches the caller unchanged.
    launches_.fail_with = "no file manager";
    auto failed = icon::cmd_open_in_file_explorer(app_, true);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "no file manager");
}

// With no registered root, false leads to the kit too, and without a kit object the path is
// unknown. A poisoned lock gives its own message instead, and in neither case is anything
// launched.
TEST_F(FolderIcon, UnregisteredRootFallsBackToTheKitAndAPoisonedLockIsReported) {
    auto fallback = icon::cmd_open_in_file_explorer(app_, false);
    ASSERT_FALSE(fallback.ok());
    EXPECT_EQ(fallback.error(), "Failed to get sync root path");

    data_->sync_manager->poison();
    auto poisoned = icon::cmd_open_in_file_explorer(app_, std::nullopt);
    ASSERT_FALSE(poisoned.ok());
    EXPECT_EQ(poisoned.error(), "poisoned lock: another task failed inside");
    EXPECT_TRUE(launches_.urls.empty());
}

// The desktop helper takes its time; the sync manager's lock must be free meanwhile
// so that the kit's other commands and callbacks go on.
TEST_F(FolderIcon, TheDesktopHelperRunsOutsideTheSyncManagerLock) {
    const fs::path started = dir_ / "gio.started", release = dir_ / "gio.release";
    // Waits until the test lets it go; the program kills a helper that takes over 3 s.
    write_text(dir_ / "bin" / "gio", "#!/bin/sh\nPATH=/usr/bin:/bin\n: > '" + started.string() + "'\nwhile [ ! -e '" + release.string() +
                                         "' ]; do sleep 0.02; done\nprintf '%s\\n' \"$*\" >> '" + gio_log_.string() +
                                         "'\nrm -f '" + started.string() + "' '" + release.string() + "'\n");
    // Set by the factory during initialize(); the manager owns the kit, and this pointer only lets
    // the test prepare it.
    kit::fake::FakeKit* fake = nullptr;
    vbd::cbfs_bridge::operations::testing::set_kit_factory([&fake]() -> kit::Result<std::unique_ptr<kit::CBSync>> {
        auto k = std::make_unique<kit::fake::FakeKit>();
        fake = k.get();
        return std::unique_ptr<kit::CBSync>(std::move(k));
    });
    {
        auto guard = data_->sync_manager->lock();
        ASSERT_TRUE(guard.ok());
        ASSERT_TRUE((*guard)->initialize().ok());
    }
    ASSERT_TRUE(fake->SetSyncRootPath(root_.string()).ok());
    ASSERT_TRUE(fake->Install().ok());
    ASSERT_TRUE(fake->Activate(true).ok());
    // The fake kit gets its own tree, parent before child, and make_folder creates matching real
    // folders, since the icon is written to disk. "Room/New" is left out of the kit because the
    // first command creates it there.
    ASSERT_TRUE(fake->CreateFolder("\\Room", 0, 1, 1, 1).ok());
    ASSERT_TRUE(fake->CreateFolder("\\Room\\Old", 0, 1, 1, 1).ok());
    make_folder("Room/Old");
    make_folder("Room/New");  // where the mount would show the new placeholder
    using vbd::cbfs_bridge::cmd_create_folder;
    using vbd::cbfs_bridge::cmd_update_folder_public_state;
    struct Case {
        const char* what;
        std::function<vbd::BridgeStatus()> command;
    };
    // The order matters: the third case takes off the icon set by the second, and the log lines
    // are matched by position at the end.
    const Case cases[] = {
        {"a public folder created", [&] { return cmd_create_folder(*data_, "Room/New", 0, 1, 1, true); }},
        {"a folder made public", [&] { return cmd_update_folder_public_state(*data_, "Room/Old", true); }},
        {"a folder no longer public", [&] { return cmd_update_folder_public_state(*data_, "Room/Old", false); }},
    };
    for (const auto& c : cases) {
        std::optional<vbd::BridgeStatus> answer;
        // The command waits for its helper, so it runs on a thread of its own while this one
        // watches and releases it.
        std::thread command([&] { answer = c.command(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Has to be read before the release, because the script deletes the "started" file on its
        // way out.
        const bool helper_ran = fs::exists(started);
        {
            // Held by the command, this would wait until the helper was killed.
            auto guard = data_->sync_manager->lock();
            EXPECT_TRUE(guard.ok());
            // Written only once the lock is held. If the command kept the lock during the helper's
            // run, this line would be reached too late, the helper would be killed, and its log
            // line would be absent from the count below.
            write_text(release, "");
        }
        // The checks up to here are EXPECTs, so the join is reached even after a failure; leaving
        // the scope with a joinable thread would end the whole program.
        command.join();
        ASSERT_TRUE(helper_ran) << c.what;
        ASSERT_TRUE(answer && answer->ok()) << c.what;
    }
    // Every helper finished on its own, none was killed at its time limit.
    std::istringstream log(read_text(gio_log_));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << read_text(gio_log_);
    EXPECT_TRUE(lines[0].starts_with("set " + (root_ / "Room/New").string() + " metadata::custom-icon file://"));
    EXPECT_TRUE(lines[1].starts_with("set " + (root_ / "Room/Old").string() + " metadata::custom-icon file://"));
    EXPECT_EQ(lines[2], "set -t unset " + (root_ / "Room/Old").string() + " metadata::custom-icon");
}

}  // namespace

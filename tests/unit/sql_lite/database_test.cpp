/*
 * Checks where the database file is placed and how its folder is prepared, by pointing
 * XDG_DATA_HOME and HOME at a fresh temporary directory. The tests contrast database_url(), which
 * computes a text and touches nothing on disk, with get_database_url(), which also creates the
 * folder and an empty private file and leaves either the URL or an error text in its argument. The
 * environment belongs to the whole process, so the fixture saves both variables when it is
 * constructed and puts them back in TearDown.
 */
#include "src/sql_lite/database.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vbd::sql_lite {
namespace {

namespace fs = std::filesystem;

const fs::path kBelowBase = fs::path("Tavex") / "Vaultbays Drive" / "Database" / "vaultbaysdrive.db";
constexpr std::string_view kErrorPrefix = "Failed to create database directory: ";

// Copies the value at once, because a later setenv may invalidate the pointer from getenv. Unset
// gives nullopt and set-but-empty gives "", so put_env can restore either state.
std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void put_env(const char* name, const std::optional<std::string>& value) {
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

class DatabaseLocation : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds
        // the real name.
        std::string pattern = (fs::temp_directory_path() / "vbd-database-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        tmp_ = pattern;
    }
    void TearDown() override {
        put_env("XDG_DATA_HOME", saved_xdg_);
        put_env("HOME", saved_home_);
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(tmp_, ignored);
    }

    // Initialised when the fixture is constructed, so before a test body can change the variables.
    const std::optional<std::string> saved_xdg_ = get_env("XDG_DATA_HOME");
    const std::optional<std::string> saved_home_ = get_env("HOME");
    fs::path tmp_;
};

TEST_F(DatabaseLocation, UrlNamesTheFileBelowXdgDataHomeAndCreatesNothing) {
    put_env("XDG_DATA_HOME", tmp_.string());

    EXPECT_EQ(database_file_path(), tmp_ / kBelowBase);
    EXPECT_EQ(database_url(),
              "sqlite:" + tmp_.string() + "/Tavex/Vaultbays Drive/Database/vaultbaysdrive.db");
    // Asking for the path and the URL must leave the disk as it was.
    EXPECT_FALSE(fs::exists(tmp_ / "Tavex"));
}

TEST_F(DatabaseLocation, GetDatabaseUrlCreatesTheFolderEveryTime) {
    // Three missing levels above the base show that parents are created too, not just the last
    // folder.
    put_env("XDG_DATA_HOME", (tmp_ / "not" / "there" / "yet").string());

    std::string answer;
    ASSERT_TRUE(get_database_url(answer)) << answer;
    EXPECT_EQ(answer, database_url());
    const fs::path folder = tmp_ / "not" / "there" / "yet" / kBelowBase.parent_path();
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(fs::file_size(folder / "vaultbaysdrive.db"), 0u);

    // An existing folder is no error; a removed one comes back.
    std::string again;
    EXPECT_TRUE(get_database_url(again)) << again;
    EXPECT_EQ(again, answer);
    // Removing the tree after two successes shows that the answer is not remembered: the folder is
    // made again on the next call.
    fs::remove_all(tmp_ / "not");
    EXPECT_TRUE(get_database_url(again)) << again;
    EXPECT_TRUE(fs::is_directory(folder));
}

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    // lstat describes a link itself, not its target. The mask drops the file type bits, and a
    // missing file gives 0, which matches none of the modes expected below.
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST_F(DatabaseLocation, TheFolderIsOursAloneAndItsFilesTooWhateverTheParentAndUmask) {
    put_env("XDG_DATA_HOME", tmp_.string());
    const fs::path folder = tmp_ / kBelowBase.parent_path();
    const fs::path db = tmp_ / kBelowBase;
    // With a umask of 0 nothing is taken off the requested modes, so 0700 and 0600 must come from
    // the code under test.
    const mode_t saved = ::umask(0);
    fs::permissions(tmp_, fs::perms::all);

    // Fresh: made private, and the engine's -wal and -shm files follow the file's mode.
    std::string answer;
    ASSERT_TRUE(get_database_url(answer)) << answer;
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(db), 0600u);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // WAL mode and a write bring the -wal and -shm files into being. They are checked before
    // sqlite3_close, since closing the last connection normally deletes them.
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        EXPECT_EQ(mode_of(db.string() + suffix), 0600u);
    }
    sqlite3_close(raw);

    // Left open by an older run: made private again, the content kept.
    fs::permissions(folder, fs::perms::all);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        // Append mode creates the side files that are gone by now and leaves the database's
        // content alone; writing "" adds no bytes.
        std::ofstream(db.string() + suffix, std::ios::app) << "";
        fs::permissions(db.string() + suffix, fs::perms::all);
    }
    const auto size = fs::file_size(db);
    ASSERT_TRUE(get_database_url(answer)) << answer;
    EXPECT_EQ(mode_of(folder), 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        EXPECT_EQ(mode_of(db.string() + suffix), 0600u);
    }
    EXPECT_EQ(fs::file_size(db), size);

    // A link in the file's place is not followed.
    const fs::path elsewhere = tmp_ / "elsewhere";
    std::ofstream(elsewhere) << "x";
    // The target starts at 0777 so that a chmod through the link would show up as 0600 below.
    fs::permissions(elsewhere, fs::perms::all);
    fs::remove(db.string() + "-wal");
    fs::create_symlink(elsewhere, db.string() + "-wal");
    EXPECT_FALSE(get_database_url(answer));
    EXPECT_TRUE(answer.starts_with("Failed to make the database file private: ")) << answer;
    EXPECT_EQ(mode_of(elsewhere), 0777u);
    ::umask(saved);
}

TEST_F(DatabaseLocation, WithoutUsableXdgDataHomeFallsBackToHomeLocalShare) {
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"unset", std::nullopt},
        {"empty", ""},
        {"relative", "relative/data"},
    };
    const fs::path home = tmp_ / "home";
    put_env("HOME", home.string());
    for (const auto& [what, xdg] : cases) {
        SCOPED_TRACE(what);
        put_env("XDG_DATA_HOME", xdg);
        EXPECT_EQ(database_url(), "sqlite:" + home.string() +
                                      "/.local/share/Tavex/Vaultbays Drive/Database/vaultbaysdrive.db");
        std::string answer;
        EXPECT_TRUE(get_database_url(answer)) << answer;
        EXPECT_EQ(answer, database_url());
        EXPECT_TRUE(fs::is_directory(home / ".local" / "share" / kBelowBase.parent_path()));
        // Clearing the home makes the next case create the whole path again instead of finding the
        // last one's.
        fs::remove_all(home);
    }
}

TEST_F(DatabaseLocation, UrlWithNeitherVariableSetStillAnswers) {
    put_env("XDG_DATA_HOME", std::nullopt);
    put_env("HOME", std::nullopt);
    // An unset HOME counts as empty, so the path starts at the root. Only the pure URL is asked
    // for here, so nothing is created there.
    EXPECT_EQ(database_url(),
              "sqlite:/.local/share/Tavex/Vaultbays Drive/Database/vaultbaysdrive.db");
}

TEST_F(DatabaseLocation, FolderThatCannotBeCreatedGivesTheErrorText) {
    // The obstacle stands once at the first level to be created and once at the last.
    const std::vector<std::pair<const char*, fs::path>> blockers = {
        {"file where Tavex belongs", "Tavex"},
        {"file where Database belongs", fs::path("Tavex") / "Vaultbays Drive" / "Database"},
    };
    for (const auto& [what, blocker] : blockers) {
        SCOPED_TRACE(what);
        // The label doubles as a folder name, which keeps the two cases apart.
        const fs::path base = tmp_ / what;
        fs::create_directories((base / blocker).parent_path());
        std::ofstream(base / blocker) << "in the way";
        put_env("XDG_DATA_HOME", base.string());

        std::string answer;
        EXPECT_FALSE(get_database_url(answer));
        ASSERT_TRUE(answer.starts_with(kErrorPrefix)) << answer;
        EXPECT_GT(answer.size(), kErrorPrefix.size()) << "the system's reason is missing";
        EXPECT_TRUE(fs::is_regular_file(base / blocker));
        // The pure URL is unaffected.
        EXPECT_EQ(database_url(), "sqlite:" + (base / kBelowBase).string());
    }
}

TEST_F(DatabaseLocation, UrlIsValidUtf8WhateverThePathBytes) {
    struct Case {
        const char* what;
        std::string folder;
        std::string shown;
    };
    // EF BF BD is U+FFFD, the replacement character. E2 82 is a valid start cut short and gives
    // one; in ED A0 80 the A0 may not follow ED, so the three bytes fail singly and give three.
    // The literals are split before "b" because a hex escape would take it in as another digit.
    const std::vector<Case> cases = {
        {"valid multi-byte text kept", "J\xC3\xBCrgen \xE2\x82\xAC", "J\xC3\xBCrgen \xE2\x82\xAC"},
        {"stray byte replaced", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"cut sequence replaced once", "a\xE2\x82" "b", "a\xEF\xBF\xBD" "b"},
        {"encoded surrogate replaced per byte", "a\xED\xA0\x80", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut sequence at the end", "a\xF0\x9F", "a\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put_env("XDG_DATA_HOME", tmp_.string() + "/" + c.folder);
        EXPECT_EQ(database_url(), "sqlite:" + tmp_.string() + "/" + c.shown +
                                      "/Tavex/Vaultbays Drive/Database/vaultbaysdrive.db");
    }
}

}  // namespace
}  // namespace vbd::sql_lite

/*
 * Checks which folder default_socket_path chooses for the instance socket when no runtime folder
 * is set, and in what state it leaves that folder. The fixture gives each test a new temporary
 * folder and clears the environment variables that steer the choice, then puts them back
 * afterwards. Each test sets only the variables it needs, calls the function and inspects the
 * result on disk. The environment belongs to the whole process, so these tests must not run side
 * by side in threads. Some steps need root and are left out for other users.
 */
#include "shell/single_instance.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class SocketFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vbd-instance-XXXXXX").string();
        // mkdtemp writes the final name over the X characters in place, so it needs a writable
        // string, and pattern holds the real path afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        tmp_ = pattern;
        for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"}) {
            const char* value = std::getenv(name);
            // Copied into a string before unsetenv, since the pointer from getenv need not stay
            // valid. The optional keeps an unset variable apart from one set to an empty text.
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        // With an error code remove_all reports failure without throwing, so a leftover file
        // cannot break the teardown.
        std::error_code ignored;
        fs::remove_all(tmp_, ignored);
    }

    static struct stat stat_of(const fs::path& path) {
        struct stat st {};
        // lstat does not follow links, so a link to a folder shows up as a link and fails the
        // S_ISDIR checks.
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st;
    }

    fs::path tmp_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SocketFolder, WithoutARuntimeFolderTheSocketIsInAPrivateFolderOfTheUsersOwn) {
    struct Case {
        const char* what;
        const char* cache_home;  // relative to the test folder; null: unset
        fs::path expected;       // the socket's folder, relative to the test folder
    };
    const std::vector<Case> cases = {
        {"the cache folder below HOME", nullptr, fs::path("home") / ".cache" / "vaultbays-drive"},
        {"XDG_CACHE_HOME when set", "cache", fs::path("cache") / "vaultbays-drive"},
    };
    setenv("HOME", (tmp_ / "home").c_str(), 1);
    // Only the home folder is made here. The .cache level, like the folder cache of the second
    // case, has to be created by the call under test.
    fs::create_directories(tmp_ / "home");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.cache_home)
            setenv("XDG_CACHE_HOME", (tmp_ / c.cache_home).c_str(), 1);
        else
            unsetenv("XDG_CACHE_HOME");
        const auto socket = shell::SingleInstanceFacility::default_socket_path();
        ASSERT_TRUE(socket.ok()) << socket.error();
        EXPECT_EQ(socket.value(), tmp_ / c.expected / "instance.sock");
        const auto st = stat_of(tmp_ / c.expected);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask 07777 takes in the setuid, setgid and sticky bits too, so the mode must be
        // exactly 0700 with none of them set.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        // A second start finds the same one, made private again if it was loosened.
        ::chmod((tmp_ / c.expected).c_str(), 0777);
        const auto again = shell::SingleInstanceFacility::default_socket_path();
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(again.value(), socket.value());
        EXPECT_EQ(stat_of(tmp_ / c.expected).st_mode & 07777, 0700u);
    }
}

TEST_F(SocketFolder, SomethingInThePlaceOfTheFolderThatIsNotOursIsMovedAsideAndReplaced) {
    // Puts the socket's folder directly inside tmp_, where the cases can block its place and the
    // moved items can be counted.
    setenv("XDG_CACHE_HOME", tmp_.c_str(), 1);
    const fs::path folder = tmp_ / "vaultbays-drive";
    struct Case {
        const char* what;
        // Giving a folder to another user takes root, so this case is passed over for anyone else.
        bool as_root_only;
        void (*make)(const fs::path&);
    };
    const std::vector<Case> cases = {
        {"a file", false, [](const fs::path& f) { std::ofstream(f) << "in the way"; }},
        {"a link to a folder of ours", false,
         [](const fs::path& f) {
             // The target is an ordinary folder of the same user, so only a check of the link
             // itself can tell that something is wrong.
             fs::create_directory(f.string() + "-target");
             fs::create_symlink(f.string() + "-target", f);
         }},
        {"another user's folder", true,
         [](const fs::path& f) {
             fs::create_directory(f);
             ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.as_root_only && ::geteuid() != 0) continue;
        c.make(folder);
        const auto socket = shell::SingleInstanceFacility::default_socket_path();
        ASSERT_TRUE(socket.ok()) << socket.error();
        EXPECT_EQ(socket.value(), folder / "instance.sock");
        const auto st = stat_of(folder);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        // Clears the place for the next case, which creates its obstacle at the same path. What
        // was moved aside has another name and stays.
        fs::remove_all(folder);
    }
    // What was in the way is kept aside, not deleted.
    std::size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(tmp_))
        if (entry.path().filename().string().starts_with("vaultbays-drive.not-ours-")) ++aside;
    // One item is kept for each case that ran: three as root, two otherwise.
    EXPECT_EQ(aside, ::geteuid() == 0 ? 3u : 2u);
}

TEST_F(SocketFolder, WhenTheHomeIsTooDeepForASocketAPrivateFolderUnderTheTemporaryFolder) {
    // A home too deep for a socket's path: the temporary folder is used.
    const fs::path deep = tmp_ / std::string(120, 'h');
    setenv("HOME", deep.c_str(), 1);
    // Makes tmp_ the temporary folder, so the fallback can be inspected there and the system's
    // real one is left alone.
    setenv("TMPDIR", tmp_.c_str(), 1);
    const fs::path base = tmp_ / ("vaultbays-drive-" + std::to_string(::geteuid()));
    const auto socket = shell::SingleInstanceFacility::default_socket_path();
    ASSERT_TRUE(socket.ok()) << socket.error();
    // The fallback has two levels, a folder named after the user id and the usual one inside it,
    // and both must be private.
    EXPECT_EQ(socket.value(), base / "vaultbays-drive" / "instance.sock");
    EXPECT_EQ(stat_of(base).st_mode & 07777, 0700u);
    EXPECT_EQ(stat_of(base / "vaultbays-drive").st_mode & 07777, 0700u);
    if (::geteuid() == 0) {
        // One of another user in its place is moved aside (root may), never used.
        fs::remove_all(base);
        fs::create_directory(base);
        ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0);
        ::chmod(tmp_.c_str(), 01777);
        // By now tmp_ has mode 01777, as a shared temporary folder usually has: anyone may create
        // entries, but the sticky bit lets only an entry's owner, the folder's owner or root
        // rename it.
        const auto replaced = shell::SingleInstanceFacility::default_socket_path();
        ASSERT_TRUE(replaced.ok()) << replaced.error();
        EXPECT_EQ(stat_of(base).st_uid, 0u);
    }
    unsetenv("TMPDIR");
}

}  // namespace

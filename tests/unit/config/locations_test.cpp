#include "src/config/mod.h"

#include "../platform/test_env.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

namespace {

namespace config = vbd::config;

TEST(StateFolder, IsBelowTheRoamingApplicationData) {
    struct Case {
        std::optional<std::string> config_home;
        std::optional<std::string> home;
        std::string expected;
    };
    const Case cases[] = {
        {"/cfg", "/home/u", "/cfg/Tavex/Vaultbays Drive/State"},
        {std::nullopt, "/home/u", "/home/u/.config/Tavex/Vaultbays Drive/State"},
        {"relative", "/home/u", "/home/u/.config/Tavex/Vaultbays Drive/State"},
        {std::nullopt, std::nullopt, "/.config/Tavex/Vaultbays Drive/State"},
    };
    for (const Case& c : cases) {
        test_env::ScopedEnv env;
        env.set("XDG_CONFIG_HOME", c.config_home).set("HOME", c.home);
        EXPECT_EQ(config::state_dir_path(), c.expected);
        EXPECT_EQ(config::state_folder(), c.expected);
    }
}

TEST(DefaultSyncRoot, IsTheDisplayNameInHome) {
    test_env::ScopedEnv env;
    env.set("HOME", "/home/u");
    EXPECT_EQ(config::default_sync_root_path(), "/home/u/Vaultbays Drive");
}

TEST(DefaultSyncRootDeathTest, StopsWithoutHome) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("")}) {
        test_env::ScopedEnv env;
        env.set("HOME", home);
        EXPECT_EXIT(config::default_sync_root_path(), ::testing::ExitedWithCode(101),
                    "USERPROFILE environment variable not set");
    }
}

TEST(LegacySyncRoots, EveryFolderOfTheUsersFolderInListingOrder) {
    test_env::TempDir users;
    std::filesystem::create_directories(users.path() / "UserA");
    std::filesystem::create_directories(users.path() / "Public");
    std::filesystem::create_directories(users.path() / ".hidden");
    users.write("desktop.ini", "[.ShellClassInfo]\n");
    std::filesystem::create_directory_symlink(users.path() / "UserA", users.path() / "linked");
    std::filesystem::create_symlink(users.path() / "gone", users.path() / "dangling");
    std::filesystem::create_directories(users.path() / "bad\xFFname");

    std::vector<std::string> expected;
    for (const auto& entry : std::filesystem::directory_iterator(users.path())) {
        const std::string name = entry.path().filename().string();
        if (name == "desktop.ini" || name == "dangling") continue;
        const std::string shown = name == "bad\xFFname" ? "bad\xEF\xBF\xBDname" : name;
        expected.push_back((users.path() / shown / "Vaultbays Drive").string());
    }
    ASSERT_EQ(expected.size(), 5u);
    EXPECT_EQ(config::legacy_sync_root_paths_in(users.path()), expected);
}

TEST(LegacySyncRoots, AFolderThatCannotBeListedGivesNone) {
    test_env::TempDir dir;
    EXPECT_TRUE(config::legacy_sync_root_paths_in(dir.path() / "absent").empty());
    EXPECT_TRUE(config::legacy_sync_root_paths_in(dir.write("file", "x")).empty());
}

TEST(LegacySyncRoots, DefaultUsersFolderIsHome) {
    for (const std::string& candidate : config::legacy_sync_root_paths()) {
        EXPECT_EQ(candidate.rfind("/home/", 0), 0u) << candidate;
        EXPECT_TRUE(candidate.ends_with("/Vaultbays Drive")) << candidate;
    }
}

TEST(SyncFolderStatus, EmptyMeansNoEntryAtAll) {
    test_env::TempDir dir;
    const auto root = dir.path() / "Vaultbays Drive";
    struct Case {
        const char* label;
        void (*prepare)(const std::filesystem::path& root);
        bool is_empty;
    };
    const Case cases[] = {
        {"missing", [](const std::filesystem::path&) {}, true},
        {"empty", [](const std::filesystem::path& r) { std::filesystem::create_directory(r); }, true},
        {"hidden file", [](const std::filesystem::path& r) { std::ofstream(r / ".hidden") << "x"; }, false},
        {"empty sub-folder", [](const std::filesystem::path& r) {
             std::filesystem::remove_all(r);
             std::filesystem::create_directories(r / "Room");
         }, false},
        {"dangling link", [](const std::filesystem::path& r) {
             std::filesystem::remove_all(r);
             std::filesystem::create_directory(r);
             std::filesystem::create_symlink(r / "gone", r / "link");
         }, false},
    };
    for (const Case& c : cases) {
        c.prepare(root);
        auto status = config::sync_folder_status_of(root);
        ASSERT_TRUE(status.ok()) << c.label << ": " << status.error();
        EXPECT_EQ(status->is_empty, c.is_empty) << c.label;
        EXPECT_EQ(status->path, root.string()) << c.label;
    }
}

TEST(SyncFolderStatus, OtherListingFailuresAreErrors) {
    test_env::TempDir dir;
    auto status = config::sync_folder_status_of(dir.write("Vaultbays Drive", "a file"));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Failed to read sync folder: Not a directory (os error 20)");
}

TEST(SyncFolderStatus, CommandLooksAtTheDefaultRoot) {
    test_env::TempDir home;
    test_env::ScopedEnv env;
    env.set("HOME", home.path().string());
    const std::string root = (home.path() / "Vaultbays Drive").string();

    auto missing = config::cmd_get_sync_folder_status();
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(config::write_sync_folder_status_json(missing.value()),
              nlohmann::ordered_json({{"isEmpty", true}, {"path", root}, {"names", nlohmann::json::array()}}).dump());

    home.write("Vaultbays Drive/Room/file.txt", "x");
    auto filled = config::cmd_get_sync_folder_status();
    ASSERT_TRUE(filled.ok());
    EXPECT_EQ(config::write_sync_folder_status_json(filled.value()),
              nlohmann::ordered_json({{"isEmpty", false}, {"path", root}, {"names", nlohmann::json::array({"Room"})}}).dump());
}

}  // namespace

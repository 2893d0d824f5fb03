// The item commands through the dispatcher against the real FUSE kit: the
// synchronisation root is mounted below a temporary home folder.

#include "kit/registration.h"
#include "platform/test_env.h"
#include "src/cbfs_bridge/events/emitter.h"
#include "src/cbfs_bridge/operations/setup.h"
#include "src/lib.h"
#include "support/fake_app.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef VBD_TEST_KIT_LIBRARY
#define VBD_TEST_KIT_LIBRARY ""
#endif

namespace {

using nlohmann::json;
using test_support::Answer;
using test_support::FakeApp;
namespace fs = std::filesystem;

bool is_mounted(const fs::path& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point;
        fields >> id >> parent >> device >> root >> mount_point;
        // Spaces in mount points are written as \040.
        std::string decoded;
        for (std::size_t i = 0; i < mount_point.size(); ++i) {
            if (mount_point.compare(i, 4, "\\040") == 0) {
                decoded += ' ';
                i += 3;
            } else {
                decoded += mount_point[i];
            }
        }
        if (decoded == path.string()) return true;
    }
    return false;
}

class FuseCommands : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(VBD_TEST_KIT_LIBRARY).empty() || ::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs the kit library and /dev/fuse";
        env.set("HOME", home.path().string())
            .set("XDG_DATA_HOME", std::nullopt)
            .set("VBD_KIT_LIBRARY", std::string(VBD_TEST_KIT_LIBRARY));
        root = home.path() / "Vaultbays Drive";
        vbd::cbfs_bridge::operations::testing::set_kit_factory(nullptr);
        vbd::cbfs_bridge::events::testing::reset_event_handle();
        app.resource_dir_ = home.path() / "resources";
        fs::create_directories(app.resource_dir_ / "icons/normal");
        std::ofstream(app.resource_dir_ / "icons/normal/icon.ico") << "icon";
        app_data = vbd::AppData::create(vbd::AppConfig{"", true});
        app.manage(app_data);
    }

    void TearDown() override {
        if (!app_data) return;
        {
            // Unmounts whatever the test left behind, also after a failed assertion.
            auto manager = app_data->sync_manager->lock_ignoring_poison();
            (void)manager->deactivate();
            (void)manager->dispose();
        }
        if (is_mounted(root)) ::umount2(root.c_str(), MNT_DETACH);
        vbd::cbfs_bridge::events::testing::reset_event_handle();
    }

    Answer send(const std::string& command, json payload = json::object()) {
        std::optional<Answer> answer;
        auto req = app.request(command, std::move(payload), answer);
        EXPECT_TRUE(vbd::invoke_handler(req)) << command;
        req = {};
        app.run_tasks();
        EXPECT_TRUE(answer.has_value()) << command;
        return answer.value_or(Answer{false, "<no answer>"});
    }

    void start() {
        auto started = send("cmd_install_and_start_sync");
        ASSERT_TRUE(started.ok) << started.json;
        ASSERT_TRUE(is_mounted(root));
    }

    // The page's events so far, parsed.
    std::vector<json> page_events() {
        std::vector<json> out;
        for (const auto& [name, text] : app.emitted_text_copy())
            if (name == "file_system_events") out.push_back(json::parse(text));
        return out;
    }

    test_env::TempDir home;
    test_env::ScopedEnv env;
    fs::path root;
    FakeApp app;
    std::shared_ptr<vbd::AppData> app_data;
};

TEST_F(FuseCommands, StartMountsAndASecondStartIsRefused) {
    start();
    auto running = send("cmd_is_sync_running");
    EXPECT_TRUE(running.ok);
    EXPECT_EQ(running.json, "true");
    auto again = send("cmd_install_and_start_sync");
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(json::parse(again.json), "Operation error: CbfsSyncManager already running");
    auto path = send("cmd_get_sync_root_path");
    EXPECT_EQ(path.json, json(root.string()).dump());
}

TEST_F(FuseCommands, CreatedPlaceholderShowsSizeAndTimesWithoutContent) {
    start();
    ASSERT_TRUE(send("cmd_create_folder", {{"path", "Room"}, {"attributes", 0}, {"creationTime", 1},
                                           {"lastModifiedTime", 1}, {"isPublic", false}})
                    .ok);
    json file = {{"path", "Room/p.bin"}, {"attributes", 0}, {"size", 1234}, {"creationTime", 1},
                 {"lastModifiedTime", 1700000000000}};
    auto created = send("cmd_create_file", file);
    ASSERT_TRUE(created.ok) << created.json;

    struct stat st {};
    ASSERT_EQ(::stat((root / "Room/p.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1234);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);  // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(st.st_blocks, 0);                // a placeholder holds no data

    auto twice = send("cmd_create_file", file);
    EXPECT_FALSE(twice.ok);
    EXPECT_NE(twice.json.find("553648147"), std::string::npos) << twice.json;
}

TEST_F(FuseCommands, RenameUsesTheTrimmedNameAndRaisesNoEvent) {
    start();
    ASSERT_TRUE(send("cmd_create_folder", {{"path", "Room"}, {"attributes", 0}, {"creationTime", 1},
                                           {"lastModifiedTime", 1}, {"isPublic", false}})
                    .ok);
    ASSERT_TRUE(send("cmd_create_file", {{"path", "Room/old.txt"}, {"attributes", 0}, {"size", 3},
                                         {"creationTime", 1}, {"lastModifiedTime", 1}})
                    .ok);
    auto before = page_events().size();
    auto renamed = send("cmd_rename_item", {{"path", "Room/old.txt"}, {"newName", "  new.txt  "}, {"itemType", "file"}});
    ASSERT_TRUE(renamed.ok) << renamed.json;
    EXPECT_TRUE(fs::exists(root / "Room/new.txt"));
    EXPECT_FALSE(fs::exists(root / "Room/old.txt"));
    EXPECT_FALSE(fs::exists(root / "Room/  new.txt  "));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // an event would be raised at once
    EXPECT_EQ(page_events().size(), before);
}

TEST_F(FuseCommands, ReadingAPlaceholderDownloadsThroughPutFileData) {
    start();
    ASSERT_TRUE(send("cmd_create_folder", {{"path", "Room"}, {"attributes", 0}, {"creationTime", 1},
                                           {"lastModifiedTime", 1}, {"isPublic", false}})
                    .ok);
    std::string content;
    for (int i = 0; i < 1234; ++i) content.push_back(static_cast<char>((i * 7) % 256));
    ASSERT_TRUE(send("cmd_create_file", {{"path", "Room/p.bin"}, {"attributes", 0}, {"size", content.size()},
                                         {"creationTime", 1}, {"lastModifiedTime", 1700000000000}})
                    .ok);

    // Another process reads it: this process is answered from local state only.
    std::atomic<bool> done{false};
    std::string read;
    std::string command = "cat '" + (root / "Room/p.bin").string() + "'";
    std::thread reader([&] {
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) read.append(buffer, n);
            ::pclose(pipe);
        }
        done = true;
    });

    // Plays the page: answers listings empty and the download with the content in chunks.
    std::size_t seen = 0;
    bool delivered = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        auto events = page_events();
        for (; seen < events.size(); ++seen) {
            const json& event = events[seen];
            const std::string type = event.value("type", "");
            const std::string task = event.value("taskid", "");
            if (type == "get_datarooms" || type == "get_parent_content") {
                EXPECT_TRUE(send("cmd_finalize_task", {{"taskId", task}}).ok) << type;
            } else if (type == "get_file_content") {
                for (std::size_t at = 0; at < content.size(); at += 500) {
                    std::string part = content.substr(at, 500);
                    std::vector<std::uint8_t> bytes(part.begin(), part.end());
                    auto put = send("cmd_put_file_data", {{"taskId", task},
                                                          {"fileContent", bytes},
                                                          {"position", 0},
                                                          {"count", bytes.size()}});
                    EXPECT_TRUE(put.ok) << put.json;
                }
                auto finalized = send("cmd_finalize_task", {{"taskId", task}});
                EXPECT_TRUE(finalized.ok) << finalized.json;
                delivered = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!done) {
        // Ends the waiting reader before failing.
        auto manager = app_data->sync_manager->lock_ignoring_poison();
        (void)manager->deactivate();
    }
    reader.join();
    EXPECT_TRUE(delivered);
    EXPECT_EQ(read.size(), content.size());
    EXPECT_TRUE(read == content);
}

TEST_F(FuseCommands, UninstallUnmountsUnregistersAndEmptiesTheRoot) {
    start();
    ASSERT_TRUE(send("cmd_create_folder", {{"path", "Room"}, {"attributes", 0}, {"creationTime", 1},
                                           {"lastModifiedTime", 1}, {"isPublic", false}})
                    .ok);
    ASSERT_TRUE(send("cmd_create_file", {{"path", "Room/p.bin"}, {"attributes", 0}, {"size", 10},
                                         {"creationTime", 1}, {"lastModifiedTime", 1}})
                    .ok);
    auto removed = send("cmd_uninstall_sync");
    ASSERT_TRUE(removed.ok) << removed.json;
    EXPECT_FALSE(is_mounted(root));
    auto registered = kit::registration::find(root.string());
    ASSERT_TRUE(registered.ok());
    EXPECT_FALSE(registered->has_value());
    if (fs::exists(root)) EXPECT_TRUE(fs::is_empty(root));
    EXPECT_EQ(send("cmd_is_sync_running").json, "false");
}

}  // namespace

/*
 * Runs the bridge against a real mount and lets a test look at it from three sides. SetUp points
 * the environment at a temporary home and creates the app data, start() sends the install command
 * and checks the mount table, run_async() touches files from a child process, and page_events()
 * reads what the app emitted. The app data pointer is shared by the commands and by TearDown,
 * which uses it to take down the mount.
 */
#pragma once
// The synchronisation root mounted by the real FUSE kit below a temporary
// home folder, driven through the command dispatcher as the page drives it.

#include "platform/test_env.h"
#include "src/cbfs_bridge/events/emitter.h"
#include "src/cbfs_bridge/operations/setup.h"
#include "src/lib.h"
#include "support/recording_opener.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifndef VBD_TEST_KIT_LIBRARY
#define VBD_TEST_KIT_LIBRARY ""
#endif

namespace fuse_test {

using nlohmann::json;
using test_support::Answer;
namespace fs = std::filesystem;

// Reads the fifth field of each mountinfo line, the mount point, and compares the whole path, so a
// mount below or above `path` does not count.
inline bool is_mounted(const fs::path& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point;
        fields >> id >> parent >> device >> root >> mount_point;
        // Spaces in mount points are written as \040.
        std::string decoded;
        for (std::size_t i = 0; i < mount_point.size(); ++i) {
            // Four characters become one space: `i += 3` and the loop's own step pass the escape,
            // so "Vaultbays\040Drive" gives "Vaultbays Drive".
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

// A finished shell command: its exit status and what it printed.
struct Outcome {
    // Stays -1 when the shell could not be started or did not exit normally.
    int status = -1;
    std::string out;
};

class FuseFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp here, so app_data stays null and TearDown has nothing to
        // undo.
        if (std::string(VBD_TEST_KIT_LIBRARY).empty() || ::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs the kit library and /dev/fuse";
        env.set("HOME", home.path().string())
            .set("XDG_DATA_HOME", std::nullopt)
            .set("VBD_KIT_LIBRARY", std::string(VBD_TEST_KIT_LIBRARY));
        root = home.path() / "Vaultbays Drive";
        // Takes away a factory an earlier test may have left in the process, so that the real kit
        // is used.
        vbd::cbfs_bridge::operations::testing::set_kit_factory(nullptr);
        vbd::cbfs_bridge::events::testing::reset_event_handle();
        app.resource_dir_ = home.path() / "resources";
        fs::create_directories(app.resource_dir_ / "icons/normal");
        std::ofstream(app.resource_dir_ / "icons/normal/icon.ico") << "icon";
        app_data = vbd::AppData::create(vbd::AppConfig{"", true});
        app.manage(app_data);
    }

    void TearDown() override {
        // Null after a skipped SetUp.
        if (!app_data) return;
        {
            // Unmounts whatever the test left behind, also after a failed assertion.
            auto manager = app_data->sync_manager->lock_ignoring_poison();
            (void)manager->deactivate();
            (void)manager->dispose();
        }
        // MNT_DETACH takes the mount out of the tree even while a process still has files open
        // below it, where a plain unmount would fail as busy.
        if (is_mounted(root)) ::umount2(root.c_str(), MNT_DETACH);
        vbd::cbfs_bridge::events::testing::reset_event_handle();
    }

    // The answer is read only after run_tasks(), so a command that has not answered by then fails
    // the test and yields the "<no answer>" value instead of an access to an empty optional.
    Answer send(const std::string& command, json payload = json::object()) {
        std::optional<Answer> answer;
        auto req = app.request(command, std::move(payload), answer);
        EXPECT_TRUE(vbd::invoke_handler(req)) << command;
        req = {};
        app.run_tasks();
        EXPECT_TRUE(answer.has_value()) << command;
        return answer.value_or(Answer{false, "<no answer>"});
    }

    // A failed ASSERT leaves only this method; a caller that must not go on has to check
    // HasFatalFailure().
    void start() {
        auto started = send("cmd_install_and_start_sync");
        ASSERT_TRUE(started.ok) << started.json;
        ASSERT_TRUE(is_mounted(root));
    }

    // Runs a shell command in the synchronisation root from another process,
    // as a user does: the kit answers this process from local state only.
    std::future<Outcome> run_async(const std::string& command) {
        // The quotes keep the space in the folder name, and && stops the command from running
        // elsewhere if cd fails.
        const std::string full = "cd '" + root.string() + "' && " + command + " 2>&1";
        // The command runs on a thread of its own, which leaves the test thread free to serve the
        // app. The text is copied into the lambda because this method returns first. The future's
        // destructor waits for the command, so dropping the result makes the call blocking.
        return std::async(std::launch::async, [full] {
            Outcome o;
            if (FILE* pipe = ::popen(full.c_str(), "r")) {
                char buffer[4096];
                std::size_t n;
                while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) o.out.append(buffer, n);
                const int status = ::pclose(pipe);
                o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            return o;
        });
    }

    // The page's events so far, parsed.
    std::vector<json> page_events() {
        std::vector<json> out;
        for (const auto& [name, text] : app.emitted_text_copy())
            if (name == "file_system_events") out.push_back(json::parse(text));
        return out;
    }

    // Declared first and so destroyed last, after the app and the app data that use the folder.
    test_env::TempDir home;
    test_env::ScopedEnv env;
    fs::path root;
    test_support::PermittedApp app;
    std::shared_ptr<vbd::AppData> app_data;
};

}  // namespace fuse_test

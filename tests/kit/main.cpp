// The kit tests' entry. Two helper modes run in child processes: with
// --kit-helper-activate <root> the program activates a kit over <root>, says
// "ready" and waits to be killed (a crashed kit); --kit-helper-list <root> does
// the same with a folder "Room" whose listing reports a.txt, b.txt and Sub, says
// "listed" and is never answered; with --kit-helper-create it loads the kit
// library once and prints the outcome (a fresh process each time);
// --kit-helper-changes <root> activates a kit that accepts every listing,
// deletion and rename, prints each deletion and rename as "<event> <path>[ <new
// path>]" and answers the tasks of names starting with "answered" a moment later
// (temporary names excluded, as the program has them).

#include "kit/cbsync.h"
#include "kit/codes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr std::int64_t kTime = 133000000000000000LL;

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

int helper_activate(const char* root, bool listing) {
    auto k = kit::create_cbsync();
    if (!k) return 2;
    auto& kit = *k.value();
    if (listing) {
        kit.OnListDirectory.Set([&kit](kit::ListDirectoryEvent& e) {
            if (e.path != "/Room") return;
            bool ok = kit.ListFile(e.task_id, "a.txt", 0, 3, kTime, kTime, kTime).ok() &&
                      kit.ListFile(e.task_id, "b.txt", 0, 3, kTime, kTime, kTime).ok() &&
                      kit.ListFolder(e.task_id, "Sub", 0, kTime, kTime, kTime).ok();
            say(ok ? "listed" : "failed");
            e.result_code = kit::codes::Pending;
        });
    }
    if (!kit.SetSyncRootPath(root).ok() || !kit.Install().ok() || !kit.Activate(true).ok()) return 3;
    if (listing && !kit.CreateFolder("\\Room", 0, kTime, kTime, kTime).ok()) return 4;
    say("ready");
    while (true) pause();
}

int helper_changes(const char* root) {
    auto k = kit::create_cbsync();
    if (!k) return 2;
    auto& kit = *k.value();
    kit.OnListDirectory.Set([](kit::ListDirectoryEvent&) {});
    auto seen = [&kit](const char* what, std::int64_t task, const std::string& path, const std::string& new_path) {
        std::string line = std::string(what) + " " + path + (new_path.empty() ? "" : " " + new_path);
        say(line.c_str());
        if (path.rfind('/') != std::string::npos && path.compare(path.rfind('/') + 1, 8, "answered") == 0) {
            std::thread([&kit, task, path] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                say(kit.FinalizeTask(task, 0).ok() ? ("answered " + path).c_str() : "not answered");
            }).detach();
        }
    };
    kit.OnDeleteFile.Set([seen](kit::DeleteFileEvent& e) { seen("DeleteFile", e.task_id, e.path, ""); });
    kit.OnDeleteFolder.Set([seen](kit::DeleteFolderEvent& e) { seen("DeleteFolder", e.task_id, e.path, ""); });
    kit.OnRenameFile.Set([seen](kit::RenameFileEvent& e) { seen("RenameFile", e.task_id, e.old_path, e.new_path); });
    kit.OnRenameFolder.Set([seen](kit::RenameFolderEvent& e) { seen("RenameFolder", e.task_id, e.old_path, e.new_path); });
    if (!kit.Config("ExcludeTemporaryFiles=true").ok()) return 3;
    if (!kit.SetSyncRootPath(root).ok() || !kit.Install().ok() || !kit.Activate(true).ok()) return 3;
    say("ready");
    while (true) pause();
}

// Prints the outcome of one creation: "ok", or the code and the message.
int helper_create() {
    auto k = kit::create_cbsync();
    if (k) std::printf("ok\n");
    else std::printf("%d %s\n", k.error().code, k.error().message.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--kit-helper-activate") == 0) return helper_activate(argv[2], false);
    if (argc == 3 && std::strcmp(argv[1], "--kit-helper-list") == 0) return helper_activate(argv[2], true);
    if (argc == 2 && std::strcmp(argv[1], "--kit-helper-create") == 0) return helper_create();
    if (argc == 3 && std::strcmp(argv[1], "--kit-helper-changes") == 0) return helper_changes(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The kit tests' entry. Two helper modes run in child processes: with
// --kit-helper-activate <root> the program activates a kit over <root>, says
// "ready" and waits to be killed (a crashed kit); --kit-helper-list <root> does
// the same with a folder "Room" whose listing reports a.txt, b.txt and Sub, says
// "listed" and is never answered; with --kit-helper-create it loads the kit
// library once and prints the outcome (a fresh process each time).

#include "kit/cbsync.h"
#include "kit/codes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>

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
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

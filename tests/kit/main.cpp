// The kit tests' entry. Two helper modes run in child processes: with
// --kit-helper-activate <root> the program activates a kit over <root>, says
// "ready" and waits to be killed (a crashed kit); with --kit-helper-create it
// loads the kit library once and prints the outcome (a fresh process each time).

#include "kit/cbsync.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

int helper_activate(const char* root) {
    auto k = kit::create_cbsync();
    if (!k) return 2;
    auto& kit = *k.value();
    if (!kit.SetSyncRootPath(root).ok() || !kit.Install().ok() || !kit.Activate(true).ok()) return 3;
    std::printf("ready\n");
    std::fflush(stdout);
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
    if (argc == 3 && std::strcmp(argv[1], "--kit-helper-activate") == 0) return helper_activate(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "--kit-helper-create") == 0) return helper_create();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

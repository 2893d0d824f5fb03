// Loading the kit library: beside the program, or the file named by
// VBD_KIT_LIBRARY; a missing or wrong file fails the creation clearly.

#include "harness.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kittest {
namespace {

namespace fs = std::filesystem;

std::string self_exe() {
    char buf[4096];
    // readlink adds no terminating null, so the string is built from the returned length; a failed
    // call gives an empty string.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Runs the creation in a fresh process: a loaded library stays loaded.
Outcome create_with(const std::string& exe, const char* library) {
    std::vector<std::string> argv = {"env"};
    // With no library given, env's -u option takes the variable out of the child, so a value set
    // for the test run cannot decide where the kit is looked for.
    if (library) argv.push_back(std::string("VBD_KIT_LIBRARY=") + library);
    else argv.push_back("-uVBD_KIT_LIBRARY");
    argv.push_back(exe);
    argv.push_back("--kit-helper-create");
    return run_process(argv, "/", 10s, nullptr);
}

class Loader : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vbd-kit-loader-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string dir_;
};

TEST_F(Loader, LoadsTheNamedLibrary) {
    const char* lib = std::getenv("VBD_KIT_LIBRARY");
    ASSERT_NE(lib, nullptr) << "the test runs with VBD_KIT_LIBRARY set";
    Outcome o = create_with(self_exe(), lib);
    EXPECT_EQ(o.out, "ok\n") << o.err;
}

TEST_F(Loader, LoadsTheLibraryBesideTheProgram) {
    const char* lib = std::getenv("VBD_KIT_LIBRARY");
    ASSERT_NE(lib, nullptr);
    // The program runs from a folder of its own, empty at first, so the two runs differ only in
    // the library file copied between them.
    fs::copy_file(self_exe(), dir_ + "/program");
    fs::permissions(dir_ + "/program", fs::perms::owner_all);
    Outcome missing = create_with(dir_ + "/program", nullptr);
    // rfind with position 0 matches only at the start: the helper prints the code, a space, then
    // the message.
    EXPECT_EQ(missing.out.rfind("553648176 ", 0), 0u) << missing.out << missing.err;
    fs::copy_file(lib, dir_ + "/libcbfssync26.so");
    Outcome found = create_with(dir_ + "/program", nullptr);
    EXPECT_EQ(found.out, "ok\n") << found.out << found.err;
}

TEST_F(Loader, AMissingOrWrongLibraryFailsClearly) {
    const std::string missing = dir_ + "/nowhere/libcbfssync26.so";
    // The temporary stream closes at the end of this statement, so the text is written out before
    // a child opens the file.
    std::ofstream(dir_ + "/libcbfssync26.so") << "not a library";
    // A real shared library that is not a kit: the C library itself.
    Dl_info libc{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&std::printf), &libc), 0);
    for (const std::string& path : {missing, dir_ + "/libcbfssync26.so", std::string(libc.dli_fname)}) {
        SCOPED_TRACE(path);
        Outcome o = create_with(self_exe(), path.c_str());
        EXPECT_EQ(o.out.rfind("553648176 ", 0), 0u) << o.out;
        // This holds for the C library's path too: the message has to name the expected file even
        // when another one was given.
        EXPECT_NE(o.out.find("libcbfssync26.so"), std::string::npos) << "names the library file";
        EXPECT_EQ(o.out.find(dir_), std::string::npos) << "but not its folder";
    }
}

}  // namespace
}  // namespace kittest

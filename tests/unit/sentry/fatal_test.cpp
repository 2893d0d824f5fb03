// Fatal stops end the process, so they run in a child: this test binary run
// again with only the child test selected.

#include "sentry/fake_ingest.h"
#include "src/sentry_utils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace su = vbd::sentry_utils;

constexpr const char* kModeVariable = "VBD_SENTRY_TEST_CHILD";

TEST(SentryFatalChild, DISABLED_Run) {
    const char* mode = std::getenv(kModeVariable);
    if (!mode) GTEST_SKIP() << "run only as the child of the fatal-error tests";
    su::start_error_reporter({"VaultbaysDrive@1.2.0", "production", std::nullopt});
    const std::string m = mode;
    if (m == "fatal") su::fatal("unable to create thread with 8MiB stack");
    if (m == "thread_exception") std::thread([] { throw std::runtime_error("boom"); }).join();
    if (m == "exit") {
        su::report_bridge_error(vbd::BridgeError::shutdown("x"), "sync.deactivate");
        std::exit(0);
    }
    ADD_FAILURE() << "the child is still running";
}

struct ChildOutcome {
    int exit_code = -1;
    std::string standard_error;
};

// Runs the child test with `mode` and the endpoint setting `dsn`; at most a few seconds.
ChildOutcome run_child(const std::string& mode, const std::string& dsn) {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return {};
    self[length] = '\0';

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind(std::string(kModeVariable) + "=", 0) == 0 ||
            entry.rfind(std::string(su::kDsnVariable) + "=", 0) == 0)
            continue;
        env_text.push_back(entry);
    }
    env_text.push_back(std::string(kModeVariable) + "=" + mode);
    env_text.push_back(std::string(su::kDsnVariable) + "=" + dsn);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string filter = "--gtest_filter=SentryFatalChild.DISABLED_Run";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self, filter.data(), disabled.data(), nullptr};

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return {};
    }

    ChildOutcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        char chunk[4096];
        const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        outcome.standard_error.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

struct FatalCase {
    const char* mode;
    bool with_endpoint;
    const char* dsn;  // used without the fake ingest
    const char* message;
};

TEST(SentryFatalTest, FatalStopIsReportedBeforeTheProcessEndsWithCode101) {
    const FatalCase cases[] = {
        {"fatal", true, "", "unable to create thread with 8MiB stack"},
        {"thread_exception", true, "", "uncaught exception of type std::runtime_error: boom"},
        {"fatal", false, "", "unable to create thread with 8MiB stack"},
        {"start_only", false, "https://ingest.invalid/1", "Invalid error-reporting endpoint (DSN): missing public key"},
    };
    sentry_test::NoProxyEnvironment no_proxy;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << (c.with_endpoint ? " reporting" : " not reporting"));
        sentry_test::FakeIngest ingest;
        const auto outcome = run_child(c.mode, c.with_endpoint ? ingest.dsn() : c.dsn);
        EXPECT_EQ(outcome.exit_code, 101);
        EXPECT_EQ(outcome.standard_error, std::string("Fatal error: ") + c.message + "\n");

        // Read right after the exit: the report had to arrive before it.
        const auto events = ingest.payloads("event");
        if (!c.with_endpoint) {
            EXPECT_TRUE(ingest.envelopes().empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        const auto& exception = events[0]["exception"]["values"][0];
        EXPECT_EQ(events[0]["level"], "fatal");
        EXPECT_EQ(exception["type"], "FatalError");
        EXPECT_EQ(exception["value"], c.message);
        EXPECT_EQ(exception["mechanism"]["handled"], false);
        // The fatal envelope goes first, so it may overtake the session start.
        const auto envelopes = ingest.envelopes();
        bool crashed = false;
        for (const auto& envelope : envelopes)
            for (const auto& item : envelope.items)
                if (item.type == "session" && item.payload["status"] == "crashed") crashed = true;
        EXPECT_TRUE(crashed);
    }
}

TEST(SentryFatalTest, NormalExitEndsTheSessionAndSendsWhatIsQueued) {
    sentry_test::NoProxyEnvironment no_proxy;
    sentry_test::FakeIngest ingest;
    const auto outcome = run_child("exit", ingest.dsn());
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.standard_error, "");
    EXPECT_EQ(ingest.payloads("event").size(), 1u);
    const auto sessions = ingest.payloads("session");
    ASSERT_FALSE(sessions.empty());
    EXPECT_EQ(sessions.back()["status"], "exited");
    EXPECT_EQ(sessions.back()["errors"], 1);
}

}  // namespace

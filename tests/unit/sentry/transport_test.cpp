// The transport to an ingest behind TLS: it trusts what the rest of the program trusts.

#include "facilities/loopback_servers.h"
#include "sentry/reporter_fixture.h"
#include "src/sentry/transport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace std::chrono_literals;

// Posts twice to the same server, first without and then with the extra authority file. The
// received count runs on over both rounds, so the 1 at the end also confirms that the first post
// never got through.
TEST(SentryTransport, TrustsTheUsersExtraAuthorityAndNothingElse) {
    facility_test::TestCa ca;
    facility_test::HttpsServer server(ca, [](const facility_test::ReceivedRequest&) { return facility_test::Reply{}; });
    // The process id in the name keeps test processes running at the same time out of each other's
    // folder.
    const auto folder = std::filesystem::temp_directory_path() / ("vbd-transport-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto ca_file = ca.write_ca(folder);
    // Builds a new Transport in each round, while that round's environment is in place. send
    // returns true even in the round that is refused, so delivery is judged by what the server
    // received.
    const auto post = [&] {
        vbd::sentry::Transport transport({server.url("/api/42/envelope/"), "Sentry sentry_key=k", "test", std::nullopt, 8});
        EXPECT_TRUE(transport.send("{}\n"));
        transport.flush(10s);
        transport.stop();
    };
    {
        sentry_test::ScopedEnv extra("VAULTBAYS_DRIVE_EXTRA_CA_FILE", std::nullopt);
        post();
        EXPECT_EQ(server.received().size(), 0u) << "an authority the system does not know is refused";
    }
    {
        sentry_test::ScopedEnv extra("VAULTBAYS_DRIVE_EXTRA_CA_FILE", ca_file.string());
        post();
        ASSERT_EQ(server.received().size(), 1u);
        EXPECT_EQ(server.received()[0].target, "/api/42/envelope/");
    }
    std::filesystem::remove_all(folder);
}

}  // namespace

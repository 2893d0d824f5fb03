#include "sentry/reporter_fixture.h"
#include "src/sentry/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sentry_test::ReporterTest;
using vbd::BridgeError;
namespace su = vbd::sentry_utils;

json first_exception(const json& event) { return event["exception"]["values"][0]; }

const json* find_event(const std::vector<json>& events, const std::string& level) {
    for (const auto& event : events)
        if (event.value("level", "") == level) return &event;
    return nullptr;
}

TEST_F(ReporterTest, BridgeErrorArrivesWithItsTagsAndContext) {
    start();
    su::report_bridge_error(BridgeError::cbfs_sync(-5, "Access denied"), "sync.initialize");
    ASSERT_TRUE(su::flush_error_reporter());

    const auto envelopes = ingest_.envelopes();
    const auto events = ingest_.payloads("event");
    ASSERT_EQ(events.size(), 1u);
    const json& event = events[0];
    EXPECT_EQ(event["tags"], (json{{"error_type", "cbfs_sync"}, {"operation", "sync.initialize"}}));
    EXPECT_EQ(first_exception(event), (json{{"type", "CbfsSync"}, {"value", "CBFS Sync error: CBFSSyncError -5 ('Access denied')"}}));
    EXPECT_EQ(event["contexts"]["bridge_error"],
              (json{{"error_message", "CBFS Sync error: CBFSSyncError -5 ('Access denied')"}, {"error_type", "cbfs_sync"}}));
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["release"], sentry_test::kRelease);
    EXPECT_EQ(event["environment"], "production");
    EXPECT_EQ(event["platform"], "native");
    EXPECT_EQ(event["contexts"]["os"]["type"], "os");
    EXPECT_TRUE(event["contexts"]["os"].contains("kernel_version"));
    EXPECT_FALSE(event.contains("server_name")) << "the before-send hook removes the host name";
    EXPECT_EQ(event["event_id"].get<std::string>().size(), 32u);

    for (const auto& envelope : envelopes) {
        EXPECT_EQ(envelope.target, "/api/42/envelope/");
        EXPECT_NE(envelope.headers.at("x-sentry-auth").find(std::string("sentry_key=") + sentry_test::FakeIngest::kPublicKey),
                  std::string::npos);
        EXPECT_EQ(envelope.headers.at("content-type"), "application/x-sentry-envelope");
        EXPECT_EQ(envelope.header["dsn"], ingest_.dsn());
    }
}

TEST_F(ReporterTest, TagsBelongToOneReportOnly) {
    start();
    su::report_bridge_error(BridgeError::operation("Can't get CBFS instance"), "sync.start");
    su::report_bridge_error(BridgeError::validation("bad"), "sync.deactivate");
    testing::internal::CaptureStderr();
    su::report_fatal_error({"an unrelated failure"});  // a later event of the same thread
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(su::flush_error_reporter());

    const auto events = ingest_.payloads("event");
    ASSERT_EQ(events.size(), 3u);
    std::vector<json> errors;
    for (const auto& e : events)
        if (e["level"] == "error") errors.push_back(e);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0]["tags"], (json{{"error_type", "operation"}, {"operation", "sync.start"}}));
    EXPECT_EQ(errors[1]["tags"], (json{{"error_type", "validation"}, {"operation", "sync.deactivate"}}));
    EXPECT_EQ(errors[1]["contexts"]["bridge_error"]["error_message"], "Validation error: bad");

    const json* later = find_event(events, "fatal");
    ASSERT_NE(later, nullptr);
    EXPECT_FALSE(later->contains("tags"));
    EXPECT_FALSE((*later)["contexts"].contains("bridge_error"));
    EXPECT_TRUE((*later)["contexts"].contains("os"));
}

TEST_F(ReporterTest, InvalidUtf8IsSentReplacedInsteadOfFailingTheCaller) {
    start();
    EXPECT_NO_THROW(su::report_bridge_error(BridgeError::event("bad \xff name"), "sync.\xfe"));
    ASSERT_TRUE(su::flush_error_reporter());
    const auto events = ingest_.payloads("event");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(first_exception(events[0])["value"], "Event handling error: bad \xEF\xBF\xBD name");
    EXPECT_EQ(events[0]["tags"]["operation"], "sync.\xEF\xBF\xBD");
}

TEST_F(ReporterTest, TagsOfOneThreadNeverReachAnother) {
    start();
    std::thread([] { su::report_bridge_error(BridgeError::upload("x"), "sync.start"); }).join();
    su::report_bridge_error(BridgeError::event("y"), "sync.initialize");
    ASSERT_TRUE(su::flush_error_reporter());
    const auto events = ingest_.payloads("event");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["tags"], (json{{"error_type", "event"}, {"operation", "sync.initialize"}}));
}

TEST_F(ReporterTest, EachThreadKeepsItsNewestHundredBreadcrumbs) {
    start();
    for (int i = 0; i < 105; ++i) vbd::sentry::add_breadcrumb({"default", "sync", "crumb " + std::to_string(i)});
    su::report_bridge_error(BridgeError::operation("with crumbs"), "sync.start");
    std::thread([] { su::report_bridge_error(BridgeError::operation("no crumbs"), "sync.start"); }).join();
    ASSERT_TRUE(su::flush_error_reporter());

    const auto events = ingest_.payloads("event");
    ASSERT_EQ(events.size(), 2u);
    const auto& crumbs = events[0]["breadcrumbs"]["values"];
    ASSERT_EQ(crumbs.size(), 100u);
    EXPECT_EQ(crumbs.front()["message"], "crumb 5");
    EXPECT_EQ(crumbs.back()["message"], "crumb 104");
    EXPECT_EQ(crumbs.back()["category"], "sync");
    EXPECT_FALSE(events[1].contains("breadcrumbs"));
}

TEST_F(ReporterTest, OneSessionPerRunFromStartToShutdown) {
    start();
    su::report_bridge_error(BridgeError::operation("x"), "sync.start");
    su::shutdown_error_reporter();

    const auto sessions = ingest_.payloads("session");
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[0]["init"], true);
    EXPECT_EQ(sessions[0]["status"], "ok");
    EXPECT_EQ(sessions[0]["errors"], 0);
    EXPECT_EQ(sessions[0]["attrs"], (json{{"release", sentry_test::kRelease}, {"environment", "production"}}));
    EXPECT_EQ(sessions[1]["init"], false);
    EXPECT_EQ(sessions[1]["errors"], 1);
    EXPECT_EQ(sessions[2]["status"], "exited");
    EXPECT_EQ(sessions[2]["errors"], 1);
    EXPECT_TRUE(sessions[2].contains("duration"));
    for (const auto& s : sessions) EXPECT_EQ(s["sid"], sessions[0]["sid"]);

    // The error's session update travels with the event.
    const auto envelopes = ingest_.envelopes();
    ASSERT_EQ(envelopes.size(), 3u);
    ASSERT_EQ(envelopes[1].items.size(), 2u);
    EXPECT_EQ(envelopes[1].items[0].type, "event");
    EXPECT_EQ(envelopes[1].items[1].type, "session");
}

TEST_F(ReporterTest, FatalErrorLeavesOneLineAndAnUnhandledFatalEvent) {
    start();
    testing::internal::CaptureStderr();
    su::report_fatal_error({"setup failed\nsecond line"});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Fatal error: setup failed\\nsecond line\n");

    bool found = false;
    for (const auto& r : logged())
        if (r.level == shell::log::Level::Error && r.target == "vaultbays_drive_lib::sentry_utils" &&
            r.message == "Fatal error: setup failed\\nsecond line")
            found = true;
    EXPECT_TRUE(found);

    // report_fatal_error has flushed already: no further wait.
    const auto envelopes = ingest_.envelopes();
    const auto events = ingest_.payloads("event");
    ASSERT_EQ(events.size(), 1u);
    const json exception = first_exception(events[0]);
    EXPECT_EQ(events[0]["level"], "fatal");
    EXPECT_EQ(exception["type"], "FatalError");
    EXPECT_EQ(exception["value"], "setup failed\nsecond line");
    EXPECT_EQ(exception["mechanism"]["handled"], false);
    EXPECT_FALSE(exception["stacktrace"]["frames"].empty());
    // The fatal envelope may overtake the session start: it is sent first.
    const sentry_test::ReceivedEnvelope* fatal_envelope = nullptr;
    for (const auto& envelope : envelopes)
        if (!envelope.items.empty() && envelope.items[0].type == "event") fatal_envelope = &envelope;
    ASSERT_NE(fatal_envelope, nullptr);
    ASSERT_EQ(fatal_envelope->items.size(), 2u);
    EXPECT_EQ(fatal_envelope->items[1].payload["status"], "crashed");

    // A crashed session is over: shutting down sends no "exited" update.
    su::shutdown_error_reporter();
    for (const auto& s : ingest_.payloads("session")) EXPECT_NE(s["status"], "exited");
}

TEST_F(ReporterTest, FatalErrorWithoutTextReportsThePlaceholder) {
    start();
    testing::internal::CaptureStderr();
    su::report_fatal_error({""});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Fatal error: unrecoverable failure without a message\n");
    const auto events = ingest_.payloads("event");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(first_exception(events[0])["value"], "unrecoverable failure without a message");
}

struct OffCase {
    const char* name;
    std::optional<std::string> option;
    std::optional<std::string> variable;
};

TEST_F(ReporterTest, WithoutAnEndpointNothingIsSentAndEverythingReturns) {
    const OffCase cases[] = {
        {"empty option", std::string(), std::string("ignored-when-the-option-is-given")},
        {"empty setting", std::nullopt, std::string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sentry_test::ScopedEnv env(su::kDsnVariable, c.variable);
        start(c.option);
        su::report_bridge_error(BridgeError::operation("x"), "sync.start");
        vbd::sentry::add_breadcrumb({"default", "", "crumb"});
        auto transaction = su::start_download_transaction("1", 10);
        EXPECT_EQ(transaction.trace_header().substr(transaction.trace_header().size() - 2), "-0");
        su::finish_transfer_transaction("1");
        testing::internal::CaptureStderr();
        su::report_fatal_error({"still a line"});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Fatal error: still a line\n");
        EXPECT_TRUE(su::flush_error_reporter());
        su::shutdown_error_reporter();
    }
    EXPECT_TRUE(ingest_.envelopes().empty());
}

TEST_F(ReporterTest, EnvironmentSettingSuppliesTheEndpoint) {
    sentry_test::ScopedEnv env(su::kDsnVariable, ingest_.dsn());
    start(std::nullopt);
    su::report_bridge_error(BridgeError::operation("x"), "sync.start");
    ASSERT_TRUE(su::flush_error_reporter());
    EXPECT_EQ(ingest_.payloads("event").size(), 1u);
}

TEST_F(ReporterTest, FullQueueDropsAndCountsWithoutBlocking) {
    ingest_.hold_responses();
    start();  // the session start occupies the transport until released
    ASSERT_TRUE(ingest_.wait_for_envelopes(1, 3s));

    // Three times the queue: a caller that waited for room would still be
    // waiting, since nothing is answered until the release below.
    constexpr int kReports = 200;
    auto flood = std::async(std::launch::async, [] {
        for (int i = 0; i < kReports; ++i) su::report_bridge_error(BridgeError::operation("flood"), "sync.start");
    });
    const bool finished = flood.wait_for(3s) == std::future_status::ready;
    const std::uint64_t dropped = su::dropped_reports();
    ingest_.release_responses();
    ASSERT_TRUE(finished);
    EXPECT_GE(dropped, static_cast<std::uint64_t>(kReports - 64));

    EXPECT_TRUE(su::flush_error_reporter());
    EXPECT_EQ(ingest_.payloads("event").size() + su::dropped_reports(), static_cast<std::size_t>(kReports));
}

TEST_F(ReporterTest, TooManyRequestsPausesSending) {
    ingest_.respond_with(429, "Retry-After: 60\r\n");
    start();
    ASSERT_TRUE(su::flush_error_reporter());
    su::report_bridge_error(BridgeError::operation("x"), "sync.start");
    ASSERT_TRUE(su::flush_error_reporter());
    EXPECT_EQ(ingest_.envelopes().size(), 1u);
    EXPECT_EQ(su::dropped_reports(), 1u);
}

TEST_F(ReporterTest, ProxyOptionCarriesTheReports) {
    // Nothing listens on port 1: only the proxy can deliver.
    start("http://key@127.0.0.1:1/42", "http://127.0.0.1:" + std::to_string(ingest_.port()));
    su::report_bridge_error(BridgeError::operation("x"), "sync.start");
    ASSERT_TRUE(su::flush_error_reporter());
    const auto envelopes = ingest_.envelopes();
    ASSERT_EQ(envelopes.size(), 2u);
    EXPECT_EQ(envelopes[1].target, "http://127.0.0.1:1/api/42/envelope/");
    EXPECT_EQ(envelopes[1].items[0].type, "event");
}

TEST(ScrubServerNameTest, RemovesOnlyTheServerName) {
    const json event{{"server_name", "alice-laptop"}, {"level", "error"}, {"tags", {{"a", "b"}}}};
    EXPECT_EQ(su::scrub_server_name(event), (json{{"level", "error"}, {"tags", {{"a", "b"}}}}));
    EXPECT_EQ(su::scrub_server_name(json{{"level", "error"}}), (json{{"level", "error"}}));
}

}  // namespace

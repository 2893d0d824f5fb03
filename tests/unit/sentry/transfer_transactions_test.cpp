/*
 * Checks how file transfers become Sentry transactions and what the ingest then receives for them.
 * A size and an elapsed time are turned into a duration and two speeds, and these end up in the
 * trace data of the payload. The fixture tests call start() first, open and finish transactions by
 * task id, flush, and only then read the payloads back from ingest_. Time does not really pass for
 * transfers_: its clock reads now_, which the tests move by hand.
 */
#include "sentry/reporter_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace su = vbd::sentry_utils;

struct MeasuresCase {
    std::uint64_t size;
    std::chrono::steady_clock::duration elapsed;
    std::optional<su::TransferMeasures> expected;
};

TEST(TransferMeasuresTest, DurationInWholeMillisecondsAndBothSpeeds) {
    // 10'485'760 bytes in 2000 ms are 5242.88 bytes per millisecond, and 5242.88 * 1000 / 1048576
    // is 5.0. The duration is cut to whole milliseconds before the division: 1000 ms + 999 us
    // counts as 1000, so 1'048'576 bytes give exactly 1048.576. A size of zero, or a time that
    // cuts to 0 ms such as 999 us, gives no measures at all.
    const MeasuresCase cases[] = {
        {10'485'760, 2000ms, su::TransferMeasures{2000, 5242.88, 5.0}},
        {1'048'576, 1000ms + 999us, su::TransferMeasures{1000, 1048.576, 1.0}},
        {1, 3ms, su::TransferMeasures{3, 1.0 / 3.0, 1.0 / 3.0 * 1000.0 / 1048576.0}},
        {0, 2000ms, std::nullopt},
        {10'485'760, 999us, std::nullopt},
        {10'485'760, 0ms, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes in " << c.elapsed.count() << "ns");
        const auto measures = su::transfer_measures(c.size, c.elapsed);
        // Must be an ASSERT: past this point both optionals are known to agree, so c.expected can
        // be dereferenced whenever measures holds a value.
        ASSERT_EQ(measures.has_value(), c.expected.has_value());
        if (!measures) continue;
        EXPECT_EQ(measures->duration_ms, c.expected->duration_ms);
        EXPECT_DOUBLE_EQ(measures->speed_bpms, c.expected->speed_bpms);
        EXPECT_DOUBLE_EQ(measures->speed_mbps, c.expected->speed_mbps);
    }
}

class TransferTransactionsTest : public sentry_test::ReporterTest {
protected:
    // Declared before transfers_ so that it is already set when the clock lambda is handed over.
    // The lambda reads it through this, so adding to now_ is seen at the next reading.
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
    su::TransferTransactions transfers_{[this] { return now_; }};
};

TEST_F(TransferTransactionsTest, DownloadArrivesWithItsMeasuredSpeed) {
    start();
    const auto transaction = transfers_.start_download("7", 10'485'760);
    // Taken before the finish and compared with the sent ids later, which shows that the ids do
    // not change when the transaction ends.
    const std::string header = transaction.trace_header();
    now_ += 2000ms;
    transfers_.finish("7");
    transfers_.finish("7");  // already taken out: nothing more is sent
    ASSERT_TRUE(su::flush_error_reporter());

    const auto sent = ingest_.payloads("transaction");
    ASSERT_EQ(sent.size(), 1u);
    const json& t = sent[0];
    EXPECT_EQ(t["type"], "transaction");
    EXPECT_EQ(t["transaction"], "File Download");
    EXPECT_EQ(t["release"], sentry_test::kRelease);
    const json& trace = t["contexts"]["trace"];
    EXPECT_EQ(trace["op"], "file_download");
    // Compares the whole object, so a missing key and an additional one both fail.
    EXPECT_EQ(trace["data"], (json{{"file_size", 10'485'760},
                                   {"file_download.duration_ms", 2000},
                                   {"file_download.speed_bpms", 5242.88},
                                   {"file_download.speed_mbps", 5.0}}));
    EXPECT_EQ(header, trace["trace_id"].get<std::string>() + "-" + trace["span_id"].get<std::string>() + "-1");
    EXPECT_EQ(trace["trace_id"].get<std::string>().size(), 32u);
    EXPECT_EQ(trace["span_id"].get<std::string>().size(), 16u);
    EXPECT_FALSE(trace.contains("status"));

    bool found = false;
    for (const auto& r : logged())
        if (r.level == shell::log::Level::Debug && r.target == "vaultbays_drive_lib::sentry_utils" &&
            r.message == "calculated upload/download speeds - bpms: 5242.88, mbps: 5")
            found = true;
    // The logged mbps is 5, not 5.0, because the message is matched as exact text. Other log
    // records may surround it.
    EXPECT_TRUE(found);
}

// The first upload has time but no size; the second has a size, but its 500 us cut to 0 ms. Both
// are still sent, without the duration and speed keys.
TEST_F(TransferTransactionsTest, WithoutSizeOrDurationOnlyTheSizeIsRecorded) {
    start();
    transfers_.start_upload("1", 0);
    now_ += 2000ms;
    transfers_.finish("1");
    transfers_.start_upload("2", 4096);
    now_ += 500us;
    transfers_.finish("2");
    ASSERT_TRUE(su::flush_error_reporter());

    const auto sent = ingest_.payloads("transaction");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["transaction"], "File Upload");
    EXPECT_EQ(sent[0]["contexts"]["trace"]["op"], "file_upload");
    EXPECT_EQ(sent[0]["contexts"]["trace"]["data"], (json{{"file_size", 0}}));
    EXPECT_EQ(sent[1]["contexts"]["trace"]["data"], (json{{"file_size", 4096}}));
}

TEST_F(TransferTransactionsTest, ReplacedOrUnknownTasksAreNotSent) {
    start();
    transfers_.start_upload("5", 10);
    // Starting task 5 again takes the place of the first transaction, so the one payload has size
    // 20 and this trace id. Task 6 was never started, and finishing it sends nothing.
    const auto second = transfers_.start_upload("5", 20);
    transfers_.finish("6");
    transfers_.finish("5");
    ASSERT_TRUE(su::flush_error_reporter());

    const auto sent = ingest_.payloads("transaction");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["contexts"]["trace"]["trace_id"], second.trace_id());
    EXPECT_EQ(sent[0]["contexts"]["trace"]["data"]["file_size"], 20);
}

TEST_F(TransferTransactionsTest, UploadSpanOpensUnderTheTaskTransaction) {
    start();
    // Goes through the free functions, which find the transaction by its task id alone; the
    // fixture's transfers_ plays no part here.
    const auto transaction = su::start_upload_transaction("9", 1000);
    const auto handle = su::upload_speed_closure("9");
    ASSERT_TRUE(handle.has_value());
    EXPECT_FALSE(su::upload_speed_closure("10").has_value());
    auto span = handle->start_child("upload.part", "part #1");
    span.set_data("part_number", 1);
    span.finish();
    su::finish_transfer_transaction("9");
    // The handle can be had only while the task is open: it is empty for the unknown id 10 above
    // and again for 9 once that has finished.
    EXPECT_FALSE(su::upload_speed_closure("9").has_value());
    // A second finish, now after the transaction's end, must not add another entry: the payload
    // still has one span.
    span.finish();
    ASSERT_TRUE(su::flush_error_reporter());

    const auto sent = ingest_.payloads("transaction");
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0]["spans"].size(), 1u);
    const json& child = sent[0]["spans"][0];
    EXPECT_EQ(child["parent_span_id"], transaction.span_id());
    EXPECT_EQ(child["trace_id"], transaction.trace_id());
    EXPECT_EQ(child["op"], "upload.part");
    EXPECT_EQ(child["description"], "part #1");
    EXPECT_EQ(child["data"], (json{{"part_number", 1}}));
    // A child's header joins the trace id of its transaction with its own span id.
    EXPECT_EQ(span.trace_header(), transaction.trace_id() + "-" + span.span_id() + "-1");
}

TEST_F(TransferTransactionsTest, TransactionOfAnyNameIsSentWithItsChildren) {
    start();
    auto sync = vbd::sentry::Transaction::start("Initial Sync", "initial_sync");
    auto late = sync.start_child("db.restore", "restore");
    sync.start_child("api.list", "list").finish();
    sync.finish();
    late.finish();  // after its transaction: dropped
    ASSERT_TRUE(su::flush_error_reporter());

    const auto sent = ingest_.payloads("transaction");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["transaction"], "Initial Sync");
    ASSERT_EQ(sent[0]["spans"].size(), 1u);
    EXPECT_EQ(sent[0]["spans"][0]["op"], "api.list");
    // The trace id must also stand in the envelope's header, outside the transaction payload.
    EXPECT_EQ(ingest_.envelopes().back().header["trace"]["trace_id"], sync.trace_id());
}

}  // namespace

/*
 * Checks that records written before logging starts are held and later delivered once, in order.
 * The first tests use a Hub alone with sinks that collect into vectors; the last two let the
 * harness's facility start on hub_ and read its output. The two ways to attach a sink differ:
 * start hands over the held records and ends the holding, while set_sink only redirects new
 * records and leaves held ones waiting.
 */
#include "logging_support.h"

#include <vector>

namespace logging_test {
namespace {

// Holds its own copies of the texts, so it can be compared after the write has returned. The
// defaulted comparison covers every field, including source position and time.
struct Seen {
    Level level;
    std::string target;
    std::string file;
    int line;
    std::string message;
    TimePoint time;
    bool operator==(const Seen&) const = default;
};

// The sink refers to the caller's vector, so nothing may be written through it once that vector is
// gone.
shell::log::Sink collect(std::vector<Seen>& seen) {
    return [&seen](const Record& r) {
        seen.push_back({r.level, std::string(r.target), std::string(r.file), r.line, std::string(r.message), r.time});
    };
}

void write(shell::log::Hub& hub, const Seen& s) { hub.write(Record{s.level, s.target, s.file, s.line, s.message, s.time}); }

TEST(LoggingHub, RecordsBeforeStartAreHandedToTheSinkOnceInOrder) {
    const Seen early1{Level::Warn, "vaultbays_drive_lib::config::proxy", "src/config/proxy.cpp", 31, "first", kT0};
    const Seen early2{Level::Debug, "vaultbays_drive_lib", "src/lib.cpp", 9, "second", kT0 + std::chrono::seconds(1)};
    const Seen later{Level::Info, "webview", "", 0, "later", kT0 + std::chrono::seconds(2)};

    shell::log::Hub hub;
    write(hub, early1);
    write(hub, early2);
    std::vector<Seen> seen;
    hub.start(collect(seen));
    // Checked before any further write: the hand-over happens inside start itself, not with the
    // next record.
    EXPECT_EQ(seen, (std::vector<Seen>{early1, early2}));
    write(hub, later);
    EXPECT_EQ(seen, (std::vector<Seen>{early1, early2, later}));

    // A second start hands over nothing again.
    std::vector<Seen> again;
    hub.start(collect(again));
    EXPECT_TRUE(again.empty());
}

TEST(LoggingHub, ReplacingTheSinkNeitherHandsOverNorLosesHeldRecords) {
    const Seen early{Level::Warn, "t", "", 0, "held", kT0};
    const Seen direct{Level::Info, "t", "", 0, "direct", kT0};
    shell::log::Hub hub;
    write(hub, early);

    std::vector<Seen> replaced;
    // Attaching a sink before the start does not release the held record. The next write goes
    // straight to this sink and is not held as well.
    hub.set_sink(collect(replaced));
    write(hub, direct);
    hub.set_sink(nullptr);
    EXPECT_EQ(replaced, (std::vector<Seen>{direct}));

    std::vector<Seen> started;
    hub.start(collect(started));
    // Only the held record arrives. The direct one was already delivered, so it is not repeated.
    EXPECT_EQ(started, (std::vector<Seen>{early}));

    // Once started, a record with no sink goes nowhere.
    hub.set_sink(nullptr);
    // Holding ended with the first start, so this record is dropped and the start below has
    // nothing to deliver.
    write(hub, direct);
    std::vector<Seen> after;
    hub.start(collect(after));
    EXPECT_TRUE(after.empty());
}

TEST(LoggingHub, HoldsAtMostItsLimitKeepingTheFirst) {
    shell::log::Hub hub;
    // Writes five records too many, numbered from 0. The last five are dropped, leaving 0 to
    // kMaxHeld - 1. Each message is a temporary string, so the hub must keep its own text.
    for (std::size_t i = 0; i < shell::log::Hub::kMaxHeld + 5; ++i)
        hub.write(Record{Level::Info, "t", "", 0, std::to_string(i), kT0});
    std::vector<Seen> seen;
    hub.start(collect(seen));
    ASSERT_EQ(seen.size(), shell::log::Hub::kMaxHeld);
    EXPECT_EQ(seen.front().message, "0");
    EXPECT_EQ(seen.back().message, std::to_string(shell::log::Hub::kMaxHeld - 1));
}

using LoggingEarlyRecords = LogHarness;

TEST_F(LoggingEarlyRecords, AreWrittenOnceWhenTheFacilityStarts) {
    // Dated one hour before kT0, so the expected 13:05:09 proves that a held record keeps its own
    // time rather than that of the start.
    hub_.write(Record{Level::Warn, "vaultbays_drive_lib::config::proxy", "src\\config\\proxy.rs", 31,
                      "proxy warning before start", kT0 - std::chrono::hours(1)});
    // Held records pass the facility's level filter during the hand-over, so this one leaves no
    // line.
    hub_.write(Record{Level::Trace, "vaultbays_drive_lib", "", 0, "filtered like any other", kT0});
    auto& facility = start();
    hub_.write(Record{Level::Info, "vaultbays_drive_lib::x", "src/x.cpp", 2, "through the hub", kT0});
    // Written to the facility without the hub, yet it lands behind the hub's records in the same
    // output.
    facility.write(Record{Level::Info, "webview", "", 0, "direct", kT0});

    const std::string expected = "[2025-01-31 13:05:09] WARN [Backend src/config/proxy.rs:31] proxy warning before start\n" +
                                 std::string(kLocalStamp) + " INFO [Backend src/x.cpp:2] through the hub\n" +
                                 kLocalStamp + " INFO [webview] direct\n";
    EXPECT_EQ(active_text(), expected);
    EXPECT_EQ(console_text(), expected);
}

TEST_F(LoggingEarlyRecords, StayHeldWhenTheFacilityFailsToStart) {
    hub_.write(Record{Level::Warn, "t", "", 0, "kept", kT0});
    fs::create_directories(root_ / "Tavex");
    // A plain file blocks the path where a folder is needed, which makes the start fail.
    write_file(root_ / "Tavex" / "Vaultbays Drive", "not a folder");
    ASSERT_FALSE(make().start().ok());

    std::vector<Seen> seen;
    // The failed start must not have consumed the record, so the next successful start still
    // receives it.
    hub_.start(collect(seen));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, "kept");
}

}  // namespace
}  // namespace logging_test

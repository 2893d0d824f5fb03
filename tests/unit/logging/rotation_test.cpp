/*
 * Checks when the log file is rotated, what the rotated file is called and which old files
 * survive. A test prepares the folder if it needs one, starts a facility, mostly with a small
 * limit, writes records and compares names and contents. Two clocks are in play: the record's own
 * time gives the stamp in the line, in local time, while now_ gives the rotated file's name, in
 * UTC. Holding or moving now_ therefore decides whether two rotations want the same name.
 */
#include "logging_support.h"

#include <regex>
#include <thread>
#include <vector>

namespace logging_test {
namespace {

using LoggingRotation = LogHarness;

// Every line written below is this long: "[2025-01-31 14:05:09] INFO [webview] NN\n".
constexpr std::size_t kLineBytes = 40;

std::string line_for(const std::string& message, const std::string& stamp = kLocalStamp) {
    // With a two-character message this is 21 bytes of stamp, 16 of level and target with their
    // spaces, 2 of message and the newline: 40 in total.
    return stamp + " INFO [webview] " + message + "\n";
}

void log(vbd::logging_plugin::LoggingFacility& facility, const std::string& message, TimePoint time) {
    facility.write(Record{Level::Info, "webview", "", 0, message, time});
}

TEST_F(LoggingRotation, AFullFileAtStartIsRotatedBeforeTheFirstRecord) {
    struct Case {
        std::uintmax_t size;
        bool rotated;
    };
    // At start a file that has reached the limit is moved, while one byte less is not; that one
    // moves on the first record, since 40 more bytes would pass the limit.
    const Case cases[] = {{vbd::logging_plugin::kMaxLogFileBytes, true}, {vbd::logging_plugin::kMaxLogFileBytes - 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // In the second round the facility from the first is still alive here; start() replaces
        // it.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        { std::ofstream touch(dir_ / "logs.log"); }
        fs::resize_file(dir_ / "logs.log", c.size);

        auto& facility = start();
        if (c.rotated) {
            EXPECT_EQ(names_in(dir_), (std::set<std::string>{"logs.log", "logs_2025-01-31_13-05-09.log"}));
            EXPECT_EQ(fs::file_size(dir_ / "logs_2025-01-31_13-05-09.log"), c.size);
            EXPECT_EQ(fs::file_size(dir_ / "logs.log"), 0u);
        } else {
            EXPECT_EQ(names_in(dir_), (std::set<std::string>{"logs.log"}));
        }
        // Either way the first record goes into a fresh file, as it would exceed the limit.
        log(facility, "01", kT0);
        EXPECT_EQ(names_in(dir_), (std::set<std::string>{"logs.log", "logs_2025-01-31_13-05-09.log"}));
        EXPECT_EQ(fs::file_size(dir_ / "logs_2025-01-31_13-05-09.log"), c.size);
        EXPECT_EQ(active_text(), line_for("01"));
    }
}

TEST_F(LoggingRotation, StartKeepsTheTwoNewestDatedFilesAndLeavesOtherFilesAlone) {
    fs::create_directories(dir_);
    // Of these, 2025-01-10 and 2025-01-02 are the newest, whatever the order of creation. The
    // zero-padded fields make name order the same as time order.
    const std::vector<std::string> dated = {"logs_2024-12-31_23-59-59.log", "logs_2025-01-02_00-00-00.log",
                                            "logs_2025-01-10_08-00-00.log", "logs_2025-01-01_12-00-00.log"};
    // Each misses the dated pattern somewhere: no date, a suffix after .log, another prefix, a
    // one-digit month.
    const std::vector<std::string> others = {"logs_notes.log", "logs_2025-01-01_12-00-00.log.bak", "other.log",
                                             "logs_2025-1-01_12-00-00.log"};
    for (const auto& name : dated) write_file(dir_ / name, name);
    for (const auto& name : others) write_file(dir_ / name, name);
    write_file(dir_ / "logs.log", "kept\n");

    start();
    std::set<std::string> expected(others.begin(), others.end());
    expected.insert({"logs.log", "logs_2025-01-02_00-00-00.log", "logs_2025-01-10_08-00-00.log"});
    EXPECT_EQ(names_in(dir_), expected);
    EXPECT_EQ(active_text(), "kept\n");
}

TEST_F(LoggingRotation, AtTheLimitKeepsExactlyTwoDatedFilesWithUtcNames) {
    // Two lines fit; the third would exceed the limit.
    auto& facility = start(std::nullopt, 2 * kLineBytes);
    for (int i = 1; i <= 9; ++i) {
        // Only the file names follow this clock, as each record keeps kT0. Record 03 would make
        // 120 bytes where 80 are allowed and rotates at 16:05:09 UTC; 07 rotates at 20:05:09 and
        // moves 05 and 06.
        now_ = kT0 + std::chrono::hours(i);
        log(facility, fmt::format("{:02}", i), kT0);
        std::size_t dated = 0;
        // Counts every name but the active one, so a leftover of any kind would show.
        for (const auto& name : names_in(dir_)) dated += name != "logs.log";
        EXPECT_LE(dated, 2u) << "after record " << i;
    }
    // Rotations ran before records 3, 5, 7 and 9, each file named for the UTC time of its rotation.
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"logs.log", "logs_2025-01-31_20-05-09.log",
                                                     "logs_2025-01-31_22-05-09.log"}));
    EXPECT_EQ(read_file(dir_ / "logs_2025-01-31_20-05-09.log"), line_for("05") + line_for("06"));
    EXPECT_EQ(read_file(dir_ / "logs_2025-01-31_22-05-09.log"), line_for("07") + line_for("08"));
    EXPECT_EQ(active_text(), line_for("09"));
}

TEST_F(LoggingRotation, WithTwoDatedFilesTheNextRotationDeletesTheOlder) {
    fs::create_directories(dir_);
    write_file(dir_ / "logs_2025-01-01_00-00-00.log", "oldest");
    write_file(dir_ / "logs_2025-01-02_00-00-00.log", "newer");
    write_file(dir_ / "logs.log", std::string(kLineBytes, 'x'));
    // The active file holds 40 of 40 bytes, so it is already moved at start, as the first test
    // shows, and the record then fits the empty file.
    auto& facility = start(std::nullopt, kLineBytes);
    log(facility, "01", kT0);
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"logs.log", "logs_2025-01-02_00-00-00.log",
                                                     "logs_2025-01-31_13-05-09.log"}));
    EXPECT_EQ(read_file(dir_ / "logs_2025-01-31_13-05-09.log"), std::string(kLineBytes, 'x'));
    EXPECT_EQ(active_text(), line_for("01"));
}

TEST_F(LoggingRotation, ARecordIntoAnEmptyFileIsWrittenWholeWhateverItsLength) {
    // The first line has 238 bytes against a limit of 10, but moving an empty file would gain
    // nothing, so only the next record rotates.
    auto& facility = start(std::nullopt, 10);
    const std::string long_message(200, 'm');
    log(facility, long_message, kT0);
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"logs.log"}));
    EXPECT_EQ(active_text(), line_for(long_message));
    log(facility, "02", kT0);
    EXPECT_EQ(read_file(dir_ / "logs_2025-01-31_13-05-09.log"), line_for(long_message));
    EXPECT_EQ(active_text(), line_for("02"));
}

TEST_F(LoggingRotation, ARotationInTheSameSecondSetsTheEarlierFileAside) {
    // now_ stays put, so both rotations ask for the same dated name.
    auto& facility = start(std::nullopt, kLineBytes);
    log(facility, "01", kT0);
    log(facility, "02", kT0);  // rotates 01 into the dated file
    log(facility, "03", kT0);  // same second: 01 goes to .bak, 02 takes the dated name
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"logs.log", "logs_2025-01-31_13-05-09.log",
                                                     "logs_2025-01-31_13-05-09.log.bak"}));
    EXPECT_EQ(read_file(dir_ / "logs_2025-01-31_13-05-09.log.bak"), line_for("01"));
    EXPECT_EQ(read_file(dir_ / "logs_2025-01-31_13-05-09.log"), line_for("02"));
    EXPECT_EQ(active_text(), line_for("03"));
}

TEST_F(LoggingRotation, AFailedRotationKeepsTheLineAndTheNextRecordWritesBoth) {
    auto& facility = start(std::nullopt, kLineBytes);
    log(facility, "01", kT0);
    // Takes the folder away while the facility still has its file open, which POSIX systems
    // permit.
    fs::remove_all(dir_);

    ::testing::internal::CaptureStderr();
    log(facility, "02", kT0);  // the rotation finds no file and cannot open a new one
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("Failed to open the log file"), std::string::npos) << report;
    EXPECT_FALSE(fs::exists(dir_));

    fs::create_directories(dir_);
    log(facility, "03", kT0);
    // Both lines come to 80 bytes in a file limited to 40: the held line and the new one go in
    // together, without a rotation between them.
    EXPECT_EQ(active_text(), line_for("02") + line_for("03"));
    // The console got every line as it came.
    EXPECT_EQ(console_text(), line_for("01") + line_for("02") + line_for("03"));
}

TEST_F(LoggingRotation, LinesFromManyThreadsStayWholeAcrossRotations) {
    auto& facility = start(std::nullopt, 4096);
    constexpr int kThreads = 8;
    constexpr int kRecords = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it; the references stay valid since the
        // threads are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRecords; ++i) {
                facility.write(Record{Level::Info, "vaultbays_drive_lib::test", "src/t.cpp", t + 1,
                                      fmt::format("thread {} record {:04}", t, i), kT0});
            }
        });
    }
    for (auto& thread : threads) thread.join();

    const std::regex whole(R"(\[2025-01-31 14:05:09\] INFO \[Backend src/t\.cpp:(\d)\] thread (\d) record \d{4})");
    std::size_t lines = 0;
    for (const auto& name : names_in(dir_)) {
        std::istringstream text(read_file(dir_ / name));
        for (std::string line; std::getline(text, line); ++lines) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, whole)) << name << ": " << line;
            // The source line was set to the thread number plus one, so a line mixed from two
            // threads' records can break this even when its shape is right.
            EXPECT_EQ(std::stoi(m[1]), std::stoi(m[2]) + 1);
        }
    }
    // Rotation deletes old files, so the number of lines left in them is not fixed; the console is
    // where 8 * 500 = 4000 are counted.
    EXPECT_GT(lines, 0u);
    std::istringstream console(console_text());
    std::size_t console_lines = 0;
    for (std::string line; std::getline(console, line); ++console_lines)
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
    EXPECT_EQ(console_lines, static_cast<std::size_t>(kThreads * kRecords));
}

}  // namespace
}  // namespace logging_test

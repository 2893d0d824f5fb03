/*
 * Gives logging tests a private folder, clock, time zone and console, so that expected log text
 * can be written out literally. LogHarness fixes zone and time, SetUp makes the folder and the
 * console file, and make() or start() builds a facility on them; the test then compares what
 * read_file and console_text return. The facility holds pointers into the fixture, so it has to go
 * before the console file is closed.
 */
#pragma once
// Shared helpers for the logging tests: a temporary log folder, a fixed time
// zone and clock, and a facility whose outputs are files the test can read.

#include "shell/log.h"
#include "src/logging_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <stdlib.h>

namespace logging_test {

namespace fs = std::filesystem;
using shell::log::Level;
using shell::log::Record;
using TimePoint = std::chrono::system_clock::time_point;

inline TimePoint utc(int year, unsigned month, unsigned day, int hour, int minute, int second) {
    using namespace std::chrono;
    return sys_days{std::chrono::year{year} / month / day} + hours{hour} + minutes{minute} + seconds{second};
}

// 2025-01-31 13:05:09 UTC, shown as 14:05:09 in the zone below.
inline const TimePoint kT0 = utc(2025, 1, 31, 13, 5, 9);
inline constexpr const char* kLocalStamp = "[2025-01-31 14:05:09]";

// A file that cannot be opened gives an empty string, the same as an empty file; names_in can tell
// them apart.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // Copied at once, because setenv may invalidate the pointer getenv gave. An empty optional
        // means TZ was unset and is to be removed again.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (old_) ::setenv("TZ", old_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

// A temporary folder with the log folder inside it (not yet created) and a
// facility writing there, with its own hub and clock.
class LogHarness : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vbd-logging-XXXXXX").string();
        // mkdtemp puts the real name over the six X's in place, so pattern has to be writable and
        // is the folder's path afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        dir_ = root_ / "Tavex" / "Vaultbays Drive" / "Logs";
        console_ = std::tmpfile();
        ASSERT_NE(console_, nullptr);
    }
    void TearDown() override {
        facility_.reset();
        // Null when SetUp stopped at its first assertion, as TearDown still runs then.
        if (console_) std::fclose(console_);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    vbd::logging_plugin::LoggingFacility& make(std::optional<Level> level = std::nullopt,
                                               std::uint64_t max_bytes = vbd::logging_plugin::kMaxLogFileBytes) {
        vbd::logging_plugin::LoggingOptions options;
        options.level = level;
        options.log_dir = dir_;
        options.max_file_bytes = max_bytes;
        options.console = console_;
        // Reads now_ at each call, so a test can move the clock after the facility is built.
        options.now = [this] { return now_; };
        options.hub = &hub_;
        // A second call replaces the facility and leaves references from the first one dangling.
        facility_ = std::make_unique<vbd::logging_plugin::LoggingFacility>(std::move(options));
        return *facility_;
    }

    vbd::logging_plugin::LoggingFacility& start(std::optional<Level> level = std::nullopt,
                                                std::uint64_t max_bytes = vbd::logging_plugin::kMaxLogFileBytes) {
        auto& facility = make(level, max_bytes);
        auto started = facility.start();
        EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
        return facility;
    }

    std::string console_text() {
        std::fflush(console_);
        // Reading runs to the end of the file, which is where later writes to the same stream
        // continue.
        std::rewind(console_);
        std::string text;
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, console_)) > 0) text.append(buffer, n);
        return text;
    }

    std::string active_text() { return read_file(dir_ / "logs.log"); }

    fs::path root_;
    fs::path dir_;
    std::FILE* console_ = nullptr;
    TimePoint now_ = kT0;
    shell::log::Hub hub_;
    // POSIX zone offsets count west of UTC, so -1 is one hour ahead: 13:05:09 UTC shows as
    // 14:05:09.
    ScopedTimeZone zone_{"CET-1"};
    std::unique_ptr<vbd::logging_plugin::LoggingFacility> facility_;
};

}  // namespace logging_test

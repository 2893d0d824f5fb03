/*
 * Builds the fixture that the store tests run on. SetUp creates a unique root, points a
 * StoreFacility at a folder below it and attaches the facility to a RecordingApp, so a change made
 * through store() can be checked both in events() and on disk. reloaded() reads the disk back
 * through a second facility that is never attached, which keeps it out of the recorded events.
 * Both recorders guard their lists with a mutex, because stores may be used from several threads.
 */
#pragma once
// Shared helpers of the store tests: a private temporary folder, an application
// handle that records the events it is asked to send, and captured log lines.

#include "shell/log.h"
#include "shell/store.h"
#include "support/fake_app.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace store_test {

namespace fs = std::filesystem;
using nlohmann::json;

struct Event {
    std::string name;
    json payload;
};

class RecordingApp : public test_support::FakeApp {
public:
    shell::Status<> emit(std::string_view event, const json& payload) override {
        // As the application does: the payload travels as JSON text.
        std::string text = payload.dump();
        // Writers on different threads may emit at once. The lock keeps the list intact and in
        // order of arrival.
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), json::parse(text)});
        return shell::ok();
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        // Returns a copy, so a test can index it without holding the lock.
        return events_;
    }
    void forget_events() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// The sink holds a pointer to this object, and the destructor installs an empty sink instead of
// the previous one, so captures must not overlap.
class LogCapture {
public:
    LogCapture() {
        shell::log::set_sink([this](const shell::log::Record& r) {
            std::lock_guard lock(mutex_);
            lines_.push_back(fmt::format("{} [{}] {}", shell::log::level_name(r.level), r.target, r.message));
        });
    }
    ~LogCapture() { shell::log::set_sink({}); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

inline std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

inline unsigned mode_of(const fs::path& path) {
    // Keeps the permission bits together with set-uid, set-gid and sticky, so a private folder
    // compares equal to 0700.
    return static_cast<unsigned>(fs::status(path).permissions()) & 07777;
}

inline std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted for comparison.
    std::sort(names.begin(), names.end());
    return names;
}

// A temporary folder per test; `folder` (the store folder) does not exist yet.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vbd-store-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // Two levels are missing, so the first save must create the parent as well.
        folder = root / "config" / "State";
        facility_ = new shell::StoreFacility(folder);
        // The application's list receives the pointer. facility_ is only a shortcut to it and is
        // not deleted here.
        app.facilities.emplace_back(facility_);
        facility_->attach(app);
    }
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code does not throw if the cleanup fails.
        fs::remove_all(root, ec);
    }

    shell::StoreFacility& facility() { return *facility_; }
    std::shared_ptr<shell::Store> store(std::string_view id) {
        auto s = facility_->store(id);
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
        return s.ok() ? *s : nullptr;
    }
    // A second facility over the same folder, as after a restart.
    json reloaded(std::string_view id) {
        shell::StoreFacility again(folder);
        auto s = again.store(id);
        EXPECT_TRUE(s.ok());
        return s.ok() ? (*s)->lock().state() : json();
    }

    fs::path root;
    fs::path folder;
    RecordingApp app;

private:
    shell::StoreFacility* facility_ = nullptr;
};

}  // namespace store_test

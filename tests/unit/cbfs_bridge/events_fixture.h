#pragma once
// A managed AppData behind a FakeApp that is the event handle, with log capture.

#include "shell/log.h"
#include "src/cbfs_bridge/events/emitter.h"
#include "src/lib.h"

#include "support/fake_app.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace events_test {

class LogLines {
public:
    // Debouncer threads of earlier tests may still be inside the sink when the
    // capture goes away, so the sink owns a share of the storage.
    LogLines() : state_(std::make_shared<State>()) {
        shell::log::set_sink([state = state_](const shell::log::Record& r) {
            std::lock_guard lock(state->mutex);
            state->lines.push_back(fmt::format("{} [{}] {}", shell::log::level_name(r.level), r.target, r.message));
        });
    }
    ~LogLines() { shell::log::set_sink({}); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(state_->mutex);
        return state_->lines;
    }
    // Lines under one target, of one level when given ("ERROR", "INFO", ...).
    std::vector<std::string> under(const std::string& target, const std::string& level = "") const {
        std::vector<std::string> out;
        const std::string prefix = level.empty() ? "" : level + " [" + target + "]";
        for (const auto& line : lines()) {
            if (line.find(" [" + target + "] ") == std::string::npos) continue;
            if (!prefix.empty() && line.rfind(prefix, 0) != 0) continue;
            out.push_back(line);
        }
        return out;
    }
    bool has(const std::string& line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    void clear() {
        std::lock_guard lock(state_->mutex);
        state_->lines.clear();
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state_;
};

class EventsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        vbd::cbfs_bridge::events::testing::reset_event_handle();
        data = vbd::AppData::create(vbd::AppConfig{"https://example.test", true});
        app.manage(data);
        vbd::cbfs_bridge::events::init_cbfs_events(app);
        logs.clear();
    }
    void TearDown() override { vbd::cbfs_bridge::events::testing::reset_event_handle(); }

    // The events sent as text: "name payload".
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const auto& [name, text] : app.emitted_text_copy()) out.push_back(name + " " + text);
        return out;
    }

    LogLines logs;
    test_support::FakeApp app;
    std::shared_ptr<vbd::AppData> data;
};

}  // namespace events_test

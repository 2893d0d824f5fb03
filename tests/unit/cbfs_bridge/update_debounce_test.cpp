#include "src/cbfs_bridge/events/update_debounce.h"

#include "src/logging_plugin.h"

#include "events_fixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

namespace ev = vbd::cbfs_bridge::events;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ev::FileSystemEvent updated(std::int64_t id, const std::string& path, std::int64_t size) {
    return ev::new_simple_event(id, path, ev::kind::UpdateFile{{size, 1700000000000}});
}

class UpdateDebounce : public events_test::EventsFixture {
protected:
    // Released update_file events as "path#taskid:size", with when they were seen.
    std::vector<std::string> released() {
        std::vector<std::string> out;
        for (const auto& [name, text] : app.emitted_text_copy()) {
            auto json = nlohmann::json::parse(text);
            if (name == "file_system_events" && json["type"] == "update_file")
                out.push_back(json["path"].get<std::string>() + "#" + json["taskid"].get<std::string>() + ":" +
                              std::to_string(json["fileMetaData"]["size"].get<std::int64_t>()));
        }
        return out;
    }
    bool logged(const std::string& fragment) {
        for (const auto& line : logs.lines())
            if (line.find(fragment) != std::string::npos) return true;
        return false;
    }
};

TEST_F(UpdateDebounce, ReleasesEachPathFiveSecondsAfterItsLastChange) {
    auto older = updated(1, "/R/doc", 100);
    auto newer = updated(2, "/R/doc", 200);
    older.created_at = newer.created_at - 1s;

    const auto t0 = Clock::now();
    ASSERT_TRUE(data->update_sender.send(newer).ok());
    ASSERT_TRUE(data->update_sender.send(updated(3, "/R/other", 300)).ok());
    std::this_thread::sleep_for(500ms);
    // Built earlier than the stored one: it only renews the deadline.
    ASSERT_TRUE(data->update_sender.send(older).ok());
    const auto last = Clock::now();

    while (Clock::now() < t0 + 4950ms) {
        ASSERT_TRUE(released().empty()) << "released too early";
        std::this_thread::sleep_for(20ms);
    }
    while (released().empty() && Clock::now() < t0 + 6s) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(released(), std::vector<std::string>{"/R/other#3:300"});
    EXPECT_LT(Clock::now(), last + 4950ms) << "the other path waited for /R/doc";

    while (Clock::now() < last + 4950ms) {
        ASSERT_EQ(released().size(), 1u) << "released too early";
        std::this_thread::sleep_for(20ms);
    }
    while (released().size() < 2 && Clock::now() < last + 6s) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(released(), (std::vector<std::string>{"/R/other#3:300", "/R/doc#2:200"}));
    EXPECT_TRUE(logged(fmt::format("Update debouncer releasing event for path: {} (collected 2 events, using task_id: 2)",
                                   vbd::logging_plugin::redact_path("/R/doc"))));
}

TEST_F(UpdateDebounce, ACancelEndsOnlyItsOwnTaskAndARenameCarriesWhatTheKitRaisedBeforeIt) {
    // The kit cancels the kept change (its file was emptied meanwhile): the change it
    // superseded is released in its place, with its own size.
    ASSERT_TRUE(data->update_sender.send(updated(11, "/U1/doc", 100)).ok());
    ASSERT_TRUE(data->update_sender.send(updated(12, "/U1/doc", 200)).ok());
    ASSERT_TRUE(data->update_sender.send(ev::new_simple_event(12, "/U1/doc", ev::kind::CancelTask{})).ok());
    // A folder renamed right after a change below it was sent: reported at the new path only.
    ASSERT_TRUE(data->update_sender.send(updated(21, "/U2/Old/f", 7)).ok());
    ASSERT_TRUE(data->update_sender.send(ev::new_move_item_event(22, "/U2/Old", "/U2/New", ev::ItemType::Folder)).ok());
    // Raised before the rename but handed over after it: it follows the rename all the same.
    ASSERT_TRUE(data->update_sender.send(ev::new_move_item_event(32, "/U3/Old", "/U3/New", ev::ItemType::Folder)).ok());
    ASSERT_TRUE(data->update_sender.send(updated(31, "/U3/Old/f", 8)).ok());
    // Raised after the rename, at a new item of the old path: it stays there, whatever the order.
    ASSERT_TRUE(data->update_sender.send(updated(43, "/U4/Old/g", 9)).ok());
    ASSERT_TRUE(data->update_sender.send(ev::new_move_item_event(42, "/U4/Old", "/U4/New", ev::ItemType::Folder)).ok());
    const auto deadline = Clock::now() + 7s;
    while (released().size() < 4 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);
    auto got = released();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"/U1/doc#11:100", "/U2/New/f#21:7", "/U3/New/f#31:8", "/U4/Old/g#43:9"}));
}

TEST_F(UpdateDebounce, ThreadEndsWithoutEmittingWhenEverySenderIsGone) {
    ASSERT_TRUE(data->update_sender.send(updated(1, "/R/doc", 1)).ok());
    data->update_sender = ev::UpdateSender();
    const auto deadline = Clock::now() + 2s;
    while (!logged("Update debouncer channel disconnected, exiting thread") && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(logged("Update debouncer channel disconnected, exiting thread"));
    EXPECT_TRUE(released().empty());
}

TEST_F(UpdateDebounce, StoppingTheWorkersJoinsEveryDebouncerAtOnce) {
    ASSERT_TRUE(data->update_sender.send(updated(1, "/R/doc", 1)).ok());
    ASSERT_TRUE(data->create_worker.running() && data->update_worker.running() && data->delete_worker.running());
    const auto started = Clock::now();
    data->stop_workers();
    EXPECT_LT(Clock::now() - started, 1s);
    EXPECT_FALSE(data->create_worker.running() || data->update_worker.running() || data->delete_worker.running());
    // Their receiving ends are gone: nothing sent now would wait unseen.
    EXPECT_FALSE(data->update_sender.send(updated(2, "/R/doc", 2)).ok());
    EXPECT_FALSE(data->delete_sender.send(updated(3, "/R/x", 0)).ok());
    EXPECT_TRUE(logged("Debouncer stopped, exiting thread"));
    EXPECT_TRUE(released().empty());
}

}  // namespace

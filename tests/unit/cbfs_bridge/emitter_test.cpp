#include "src/cbfs_bridge/events/emitter.h"

#include "src/cbfs_bridge/events/create_debounce.h"

#include "events_fixture.h"

#include <functional>

namespace {

namespace ev = vbd::cbfs_bridge::events;
using events_test::EventsFixture;
using events_test::LogLines;
using vbd::BridgeError;

constexpr const char* kContext = "vaultbays_drive_lib::cbfs_bridge::events::context";
constexpr const char* kEmitter = "vaultbays_drive_lib::cbfs_bridge::events::emitter";
constexpr const char* kUpdate = "vaultbays_drive_lib::cbfs_bridge::events::update_debounce";

template <class R>
void expect_event_error(const R& result, const std::string& text, const std::string& what) {
    ASSERT_FALSE(result.ok()) << what;
    EXPECT_EQ(result.error().kind, BridgeError::Kind::Event) << what;
    EXPECT_EQ(result.error().message, text) << what;
}

TEST(EmitterWithoutHandle, EveryEntryPointFailsSilently) {
    ev::testing::reset_event_handle();
    LogLines logs;
    test_support::FakeApp app;
    auto data = vbd::AppData::create(vbd::AppConfig{"https://example.test", true});
    app.manage(data);  // managed, but no start has set the handle yet

    const std::vector<std::pair<const char*, std::function<vbd::BridgeStatus()>>> calls = {
        {"get_datarooms", [] { return ev::emit_get_datarooms(1, "/"); }},
        {"get_parent_content", [] { return ev::emit_get_parent_content(1, "/R"); }},
        {"get_file_content", [] { return ev::emit_get_file_content(1, "/R/f", "t-s"); }},
        {"rename_item", [] { return ev::emit_rename_item(1, "/R/a", "b"); }},
        {"move_item", [] { return ev::emit_move_item(1, "/R/a", "/S/a", ev::ItemType::File); }},
        {"cancel_task", [] { return ev::emit_cancel_task(1, "/R/a"); }},
        {"cbfs_error", [] { return ev::emit_cbfs_error("boom"); }},
        {"fs_event", [] { return ev::emit_fs_event(ev::new_rename_item_event(1, "/a", "b")); }},
        {"reemit", [] { return ev::reemit_blocked_event(ev::new_rename_item_event(1, "/a", "b")); }},
        {"upload_progress", [] { return ev::emit_upload_progress_update("u", 1, 2); }},
        {"navigate", [] { return ev::emit_navigate_to_dataroom_selection(); }},
        {"sync_now", [] { return ev::emit_trigger_immediate_sync(); }},
        {"queue_create", [] { return ev::queue_create_file_event(ev::new_create_file_event(1, "/R/f", 1, 1, {})); }},
        {"queue_update", [] { return ev::queue_update_file_event(1, "/R/f", 1, 1); }},
    };
    for (const auto& [name, call] : calls) expect_event_error(call(), ev::kNoHandleText, name);
    expect_event_error(ev::extend_pending_create("/R/f"), ev::kNoHandleText, "extend_pending_create");

    EXPECT_EQ(ev::event_handle(), nullptr);
    EXPECT_EQ(ev::event_app_data(), nullptr);
    EXPECT_TRUE(app.emitted.empty());
    // Debouncer threads of other tests may log while they end; only this module's lines count.
    EXPECT_TRUE(logs.under(kContext).empty());
    EXPECT_TRUE(logs.under(kEmitter).empty());
    EXPECT_TRUE(logs.under(kUpdate, "ERROR").empty());
    EXPECT_TRUE(data->create_debouncer->lock_ignoring_poison()->empty());
}


using Emitter = EventsFixture;

TEST_F(Emitter, FirstInitWinsAndLaterOnesAreLoggedAndIgnored) {
    ev::testing::reset_event_handle();
    logs.clear();
    EXPECT_TRUE(ev::init_cbfs_events(app));
    test_support::FakeApp second;
    EXPECT_FALSE(ev::init_cbfs_events(second));
    EXPECT_EQ(logs.under(kContext),
              (std::vector<std::string>{
                  fmt::format("INFO [{}] CBFS events initialized with AppHandle", kContext),
                  fmt::format("INFO [{}] CBFS events already initialized, ignoring duplicate initialization", kContext),
              }));
    EXPECT_EQ(ev::event_handle(), &app);
    EXPECT_EQ(ev::event_app_data(), data);
    ASSERT_TRUE(ev::emit_cancel_task(3, "/R/x").ok());
    EXPECT_EQ(app.emitted_text.size(), 1u);
    EXPECT_TRUE(second.emitted.empty());
}

TEST_F(Emitter, EntryPointsReachThePageInOrderWithOrderedKeys) {
    ASSERT_TRUE(ev::emit_get_datarooms(42, "/").ok());
    ASSERT_TRUE(ev::emit_get_parent_content(-3, "/Room").ok());
    ASSERT_TRUE(ev::emit_get_file_content(4, "/Room/a.pdf", "abc-def-1").ok());
    ASSERT_TRUE(ev::emit_get_file_content(5, "/Room/b.pdf", std::nullopt).ok());
    ASSERT_TRUE(ev::emit_rename_item(6, "/Room/old", "new").ok());
    ASSERT_TRUE(ev::emit_move_item(7, "/Room/A", "/Other/A", ev::ItemType::Folder).ok());
    ASSERT_TRUE(ev::emit_cancel_task(8, "/Room/c").ok());
    ASSERT_TRUE(ev::emit_cbfs_error("kit said no").ok());
    ASSERT_TRUE(ev::emit_fs_event(ev::new_create_folder_event(9, "/Room/N", "N", "/Room")).ok());
    ASSERT_TRUE(ev::emit_upload_progress_update("up-1", 512, 1024).ok());
    EXPECT_EQ(sent(), (std::vector<std::string>{
                          R"(file_system_events {"taskid":"42","path":"/","type":"get_datarooms"})",
                          R"(file_system_events {"taskid":"-3","path":"/Room","type":"get_parent_content"})",
                          R"(file_system_events {"taskid":"4","path":"/Room/a.pdf","type":"get_file_content","sentryTrace":"abc-def-1"})",
                          R"(file_system_events {"taskid":"5","path":"/Room/b.pdf","type":"get_file_content"})",
                          R"(file_system_events {"taskid":"6","path":"/Room/old","type":"rename_item","newName":"new"})",
                          R"(file_system_events {"taskid":"7","path":"/Room/A","type":"move_item","newPath":"/Other/A","itemType":"folder"})",
                          R"(file_system_events {"taskid":"8","path":"/Room/c","type":"cancel_task"})",
                          R"(file_system_events {"taskid":"0","path":"","type":"cbfs_error","errorCode":0,"description":"kit said no"})",
                          R"(file_system_events {"taskid":"9","path":"/Room/N","type":"create_folder","name":"N","parent":"/Room"})",
                          R"(upload_progress {"taskid":"0","path":"","type":"upload_progress","uploadId":"up-1","bytesUploaded":512,"totalBytes":1024})",
                      }));
    EXPECT_TRUE(logs.under(kEmitter).empty());
}

TEST_F(Emitter, MenuEmittersSendPlainStrings) {
    ASSERT_TRUE(ev::emit_navigate_to_dataroom_selection().ok());
    ASSERT_TRUE(ev::emit_trigger_immediate_sync().ok());
    ASSERT_EQ(app.emitted.size(), 2u);
    EXPECT_EQ(app.emitted[0].first, "navigate");
    EXPECT_EQ(app.emitted[0].second, nlohmann::json("/dataroomselection"));
    EXPECT_EQ(app.emitted[1].first, "sync_listener");
    EXPECT_EQ(app.emitted[1].second, nlohmann::json("triggerImmediateSync"));
}

TEST_F(Emitter, ReemittedEventIsTheHeldOneUnchanged) {
    auto held = ev::new_create_file_event(77, "/Room/New/a.txt", 3, 1700000000000, "tr-sp-0");
    const auto before = ev::to_json_text(held);
    const auto created = held.created_at;
    ASSERT_TRUE(ev::reemit_blocked_event(held).ok());
    EXPECT_EQ(sent(), std::vector<std::string>{"file_system_events " + before});
    EXPECT_EQ(held.created_at, created);
    EXPECT_EQ(ev::to_json_text(held), before);
}

TEST_F(Emitter, FailedBroadcastsAreLoggedAndReportedWithTheirTexts) {
    app.emit_error = "no window";
    struct Case {
        const char* name;
        std::function<vbd::BridgeStatus()> call;
        const char* log;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"file_system_events", [&] { return ev::emit_file_system_events(app, ev::new_rename_item_event(1, "/a", "b")); },
         "[FS EVENT EMITTER] Failed to emit event: no window", "Failed to emit event: no window"},
        {"entry point", [] { return ev::emit_cancel_task(1, "/a"); },
         "[FS EVENT EMITTER] Failed to emit event: no window", "Failed to emit event: no window"},
        {"upload_progress", [&] { return ev::emit_upload_progress_event(app, "u", 1, 2); },
         "[UPLOAD PROGRESS EMITTER] Failed to emit event: no window",
         "Failed to emit upload progress event: no window"},
        {"upload_progress update", [] { return ev::emit_upload_progress_update("u", 1, 2); },
         "[UPLOAD PROGRESS EMITTER] Failed to emit event: no window",
         "Failed to emit upload progress event: no window"},
        {"navigate", [&] { return ev::emit_navigate(app, "/x"); },
         "[ROUTER EMITTER] Failed to emit navigation event: no window", "Failed to emit navigation event: no window"},
        {"sync_listener", [] { return ev::emit_trigger_immediate_sync(); },
         "[SYNC EMITTER] Failed to emit sync action event: no window", "Failed to emit sync action event: no window"},
    };
    for (const auto& c : cases) {
        logs.clear();
        expect_event_error(c.call(), c.text, c.name);
        EXPECT_EQ(logs.under(kEmitter), std::vector<std::string>{fmt::format("ERROR [{}] {}", kEmitter, c.log)})
            << c.name;
    }
    EXPECT_TRUE(app.emitted.empty());
}

TEST_F(Emitter, UpdatesGoToTheUpdateSender) {
    auto [sender, receiver] = vbd::cbfs_bridge::make_channel<ev::FileSystemEvent>();
    data->update_sender = sender;
    ASSERT_TRUE(ev::queue_update_file_event(21, "/Room/a.txt", 4096, 1700000000999).ok());
    std::optional<ev::FileSystemEvent> got;
    ASSERT_EQ(receiver.try_recv(got), vbd::cbfs_bridge::RecvStatus::Received);
    EXPECT_EQ(ev::to_json_text(*got),
              R"({"taskid":"21","path":"/Room/a.txt","type":"update_file","fileMetaData":{"size":4096,"last_modified":1700000000999}})");
    EXPECT_TRUE(app.emitted.empty());
}

TEST_F(Emitter, UpdateAfterTheDebouncerEndedIsLoggedAndStillSucceeds) {
    {
        auto [sender, receiver] = vbd::cbfs_bridge::make_channel<ev::FileSystemEvent>();
        data->update_sender = sender;
    }  // the receiver is gone
    ASSERT_TRUE(ev::queue_update_file_event(22, "/Room/a.txt", 1, 2).ok());
    EXPECT_EQ(logs.under(kUpdate, "ERROR"), std::vector<std::string>{fmt::format(
                                       "ERROR [{}] Failed to send event to update debouncer: sending on a closed channel",
                                       kUpdate)});
    EXPECT_TRUE(app.emitted.empty());
}

TEST_F(Emitter, CreatesWaitInTheCreateDebouncerAndCanBeExtended) {
    // A map of our own, without a release thread, so nothing is emitted behind the test's back.
    data->create_debouncer = std::make_shared<ev::CreateDebouncerMap>();
    ASSERT_TRUE(ev::queue_create_file_event(ev::new_create_file_event(31, "/Room/a.txt", 5, 6, "t-s-1")).ok());
    {
        auto pending = data->create_debouncer->lock_ignoring_poison();
        ASSERT_EQ(pending->count("/Room/a.txt"), 1u);
        EXPECT_EQ(pending->at("/Room/a.txt").event.taskid, 31);
        EXPECT_EQ(pending->at("/Room/a.txt").event.sentry_trace, std::optional<std::string>("t-s-1"));
    }
    const auto before = data->create_debouncer->lock_ignoring_poison()->at("/Room/a.txt").release_at;

    auto extended = ev::extend_pending_create("/Room/a.txt");
    ASSERT_TRUE(extended.ok());
    EXPECT_TRUE(*extended);
    EXPECT_GE(data->create_debouncer->lock_ignoring_poison()->at("/Room/a.txt").release_at, before);

    for (const char* other : {"/Room/a.tx", "/Room/a.txt/b", "/Room/b.txt"}) {
        auto answer = ev::extend_pending_create(other);
        ASSERT_TRUE(answer.ok()) << other;
        EXPECT_FALSE(*answer) << other;
    }
    EXPECT_TRUE(app.emitted.empty());
}

}  // namespace

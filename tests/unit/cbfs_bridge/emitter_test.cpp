/*
 * Drives the event emitters through their public entry points and checks what a fake app receives,
 * what is logged and what error comes back. Most tests run on a fixture that makes its own FakeApp
 * the event handle and then clears the log capture, so entry points without an app argument still
 * land in `app`. The first test clears the handle itself and covers the state before any start.
 * The later tests switch page listening off and on and follow events as they are kept, delivered,
 * delivered again to a further page, or dropped.
 */
#include "src/cbfs_bridge/events/emitter.h"

#include "src/cbfs_bridge/events/cbfs_callbacks.h"
#include "src/cbfs_bridge/events/create_debounce.h"
#include "kit/codes.h"

#include "events_fixture.h"

#include <functional>

namespace {

namespace ev = vbd::cbfs_bridge::events;
using events_test::EventsFixture;
using events_test::LogLines;
using vbd::BridgeError;

// These must equal the targets the modules log under. LogLines::under looks for the whole target
// between brackets, so with a stale string the checks for an empty log would pass without looking
// at anything.
constexpr const char* kContext = "vaultbays_drive_lib::cbfs_bridge::events::context";
constexpr const char* kEmitter = "vaultbays_drive_lib::cbfs_bridge::events::emitter";
constexpr const char* kUpdate = "vaultbays_drive_lib::cbfs_bridge::events::update_debounce";

// A template because the entry points return BridgeStatus while extend_pending_create returns a
// result with a value. A failed ASSERT in here leaves only this helper, so the calling test goes
// on with its next case; `what` then tells which case failed.
template <class R>
void expect_event_error(const R& result, const std::string& text, const std::string& what) {
    // Has to come before the two lines below, which read error() and so need a failed result.
    ASSERT_FALSE(result.ok()) << what;
    EXPECT_EQ(result.error().kind, BridgeError::Kind::Event) << what;
    EXPECT_EQ(result.error().message, text) << what;
}

TEST(EmitterWithoutHandle, EveryEntryPointFailsSilently) {
    // The handle outlives a single test, and this test has no fixture to clear it.
    ev::testing::reset_event_handle();
    LogLines logs;
    test_support::FakeApp app;
    auto data = vbd::AppData::create(vbd::AppConfig{"https://example.test", true});
    app.manage(data);  // managed, but no start has set the handle yet

    // Wrapping each call in a lambda of one signature lets a single loop check them all, and
    // nothing runs before the loop does. The arguments are ordinary ones, so the missing handle is
    // what makes each call fail.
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
    // Checked apart from the table because its result carries a bool and does not fit the table's
    // function type.
    expect_event_error(ev::extend_pending_create("/R/f"), ev::kNoHandleText, "extend_pending_create");

    EXPECT_EQ(ev::event_handle(), nullptr);
    EXPECT_EQ(ev::event_app_data(), nullptr);
    EXPECT_TRUE(app.emitted.empty());
    // Debouncer threads of other tests may log while they end; only this module's lines count.
    EXPECT_TRUE(logs.under(kContext).empty());
    EXPECT_TRUE(logs.under(kEmitter).empty());
    // Only ERROR lines count here, so a line of a lower level under this target does not fail the
    // test.
    EXPECT_TRUE(logs.under(kUpdate, "ERROR").empty());
    // The map belongs to an AppData that is already managed, yet queue_create must not reach it:
    // without a handle the event is refused rather than parked.
    EXPECT_TRUE(data->create_debouncer->lock_ignoring_poison()->empty());
}


using Emitter = EventsFixture;

TEST_F(Emitter, FirstInitWinsAndLaterOnesAreLoggedAndIgnored) {
    // SetUp has already initialised with `app`. Without this reset the next init would be a
    // duplicate and return false.
    ev::testing::reset_event_handle();
    logs.clear();
    EXPECT_TRUE(ev::init_cbfs_events(app));
    test_support::FakeApp second;
    EXPECT_FALSE(ev::init_cbfs_events(second));
    // Comparing the whole vector fixes the number and order of the lines as well as their text:
    // one for the init that took effect, one for the ignored duplicate.
    EXPECT_EQ(logs.under(kContext),
              (std::vector<std::string>{
                  fmt::format("INFO [{}] CBFS events initialized with AppHandle", kContext),
                  fmt::format("INFO [{}] CBFS events already initialized, ignoring duplicate initialization", kContext),
              }));
    EXPECT_EQ(ev::event_handle(), &app);
    EXPECT_EQ(ev::event_app_data(), data);
    // Shows by behaviour what the pointer checks above say: the event goes to the first app, and
    // the second one gets nothing.
    ASSERT_TRUE(ev::emit_cancel_task(3, "/R/x").ok());
    EXPECT_EQ(app.emitted_text.size(), 1u);
    EXPECT_TRUE(second.emitted.empty());
}

// Covers one call after another while a page listens, so each event is broadcast at once and the
// recorded order is the call order.
TEST_F(Emitter, EntryPointsReachThePageInOrderWithOrderedKeys) {
    ASSERT_TRUE(ev::emit_get_datarooms(42, "/").ok());
    ASSERT_TRUE(ev::emit_get_parent_content(-3, "/Room").ok());
    ASSERT_TRUE(ev::emit_get_file_content(4, "/Room/a.pdf", "abc-def-1").ok());
    // Without a trace the sentryTrace key is left out altogether, not written as null; compare the
    // expected text for task 4 with that for task 5.
    ASSERT_TRUE(ev::emit_get_file_content(5, "/Room/b.pdf", std::nullopt).ok());
    ASSERT_TRUE(ev::emit_rename_item(6, "/Room/old", "new").ok());
    ASSERT_TRUE(ev::emit_move_item(7, "/Room/A", "/Other/A", ev::ItemType::Folder).ok());
    ASSERT_TRUE(ev::emit_cancel_task(8, "/Room/c").ok());
    // An error belongs to no task, so it goes out with taskid "0" and an empty path.
    ASSERT_TRUE(ev::emit_cbfs_error("kit said no").ok());
    ASSERT_TRUE(ev::emit_fs_event(ev::new_create_folder_event(9, "/Room/N", "N", "/Room")).ok());
    ASSERT_TRUE(ev::emit_upload_progress_update("up-1", 512, 1024).ok());
    // The payloads are compared as text because a comparison of parsed objects would not notice a
    // changed key order. Task ids are strings, negative ones too, while sizes and errorCode stay
    // numbers. The last entry travels under its own event name, upload_progress, although its
    // payload has the same leading fields.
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

// These two payloads are bare JSON strings, not event objects, so they have no taskid or type and
// are compared as parsed values.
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
    // created_at is not part of the JSON text, so the text comparison below could not show a
    // change to it; it is remembered and compared separately.
    const auto created = held.created_at;
    ASSERT_TRUE(ev::reemit_blocked_event(held).ok());
    EXPECT_EQ(sent(), std::vector<std::string>{"file_system_events " + before});
    EXPECT_EQ(held.created_at, created);
    EXPECT_EQ(ev::to_json_text(held), before);
}

TEST_F(Emitter, FailedBroadcastsAreLoggedAndReportedWithTheirTexts) {
    // From here on the fake app fails each broadcast with this text, which must turn up at the end
    // of both the log line and the returned message.
    app.emit_error = "no window";
    // `log` and `text` are separate because they differ: the log line has a bracketed prefix, and
    // for upload progress the wording differs too, "Failed to emit event" in the log against
    // "Failed to emit upload progress event" in the result.
    struct Case {
        const char* name;
        std::function<vbd::BridgeStatus()> call;
        const char* log;
        const char* text;
    };
    // Emitters that are handed the app and entry points that look up the handle are both listed,
    // since both routes must give the same texts.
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
        // Clearing for each case lets the comparison below demand exactly one line, so an error
        // logged twice on its way up would fail.
        logs.clear();
        expect_event_error(c.call(), c.text, c.name);
        EXPECT_EQ(logs.under(kEmitter), std::vector<std::string>{fmt::format("ERROR [{}] {}", kEmitter, c.log)})
            << c.name;
    }
    EXPECT_TRUE(app.emitted.empty());
}

TEST_F(Emitter, UpdatesGoToTheUpdateSender) {
    auto [sender, receiver] = vbd::cbfs_bridge::make_channel<ev::FileSystemEvent>();
    // Replaces the sender in the AppData, so the queued event ends up in a channel whose receiver
    // this test holds.
    data->update_sender = sender;
    ASSERT_TRUE(ev::queue_update_file_event(21, "/Room/a.txt", 4096, 1700000000999).ok());
    std::optional<ev::FileSystemEvent> got;
    // try_recv does not wait, so the event must already be in the channel when
    // queue_update_file_event returns.
    ASSERT_EQ(receiver.try_recv(got), vbd::cbfs_bridge::RecvStatus::Received);
    EXPECT_EQ(ev::to_json_text(*got),
              R"({"taskid":"21","path":"/Room/a.txt","type":"update_file","fileMetaData":{"size":4096,"last_modified":1700000000999}})");
    // Queuing an update must not broadcast it as well.
    EXPECT_TRUE(app.emitted.empty());
}

TEST_F(Emitter, UpdateAfterTheDebouncerEndedIsLoggedAndStillSucceeds) {
    {
        auto [sender, receiver] = vbd::cbfs_bridge::make_channel<ev::FileSystemEvent>();
        // The AppData keeps its sender beyond this block while the receiver is destroyed with it,
        // which leaves a sender on a closed channel.
        data->update_sender = sender;
    }  // the receiver is gone
    // The caller still gets success although the event went nowhere; the ERROR line checked below
    // is the only sign of it.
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
        // `pending` holds the lock on the map. The block ends it before the map is locked again
        // further down.
        auto pending = data->create_debouncer->lock_ignoring_poison();
        ASSERT_EQ(pending->count("/Room/a.txt"), 1u);
        // The map is keyed by path and holds the whole event, so the task id and the trace must
        // still be there when it is released.
        EXPECT_EQ(pending->at("/Room/a.txt").event.taskid, 31);
        EXPECT_EQ(pending->at("/Room/a.txt").event.sentry_trace, std::optional<std::string>("t-s-1"));
    }
    // The lock is a temporary that ends with this statement, so `before` is a copy of the time and
    // not a reference into the map.
    const auto before = data->create_debouncer->lock_ignoring_poison()->at("/Room/a.txt").release_at;

    auto extended = ev::extend_pending_create("/Room/a.txt");
    ASSERT_TRUE(extended.ok());
    // The value tells whether a creation was pending for the path. A path that is not pending
    // gives false, not an error, as the loop below shows.
    EXPECT_TRUE(*extended);
    // Equal is accepted because two clock readings close together can be the same.
    EXPECT_GE(data->create_debouncer->lock_ignoring_poison()->at("/Room/a.txt").release_at, before);

    // Near misses: the path cut by one character, a path below it and a sibling. A lookup by
    // prefix would wrongly answer true for one of them.
    for (const char* other : {"/Room/a.tx", "/Room/a.txt/b", "/Room/b.txt"}) {
        auto answer = ev::extend_pending_create(other);
        ASSERT_TRUE(answer.ok()) << other;
        EXPECT_FALSE(*answer) << other;
    }
    EXPECT_TRUE(app.emitted.empty());
}

// ---- while no page listens ---------------------------------------------------

// "type path" of each event the page was sent, from `first` on.
std::vector<std::string> delivered(test_support::FakeApp& app, std::size_t first = 0) {
    // Each entry joins the type and the task id, such as "rename_item 3"; the id can be read as a
    // string because the wire format writes it as one. `first` is an index into everything sent so
    // far, so passing an earlier count yields only what came after it.
    std::vector<std::string> out;
    const auto texts = app.emitted_text_copy();
    for (std::size_t i = first; i < texts.size(); ++i) {
        const auto event = nlohmann::json::parse(texts[i].second);
        out.push_back(event["type"].get<std::string>() + " " + event["taskid"].get<std::string>());
    }
    return out;
}

TEST_F(Emitter, EventsMadeWhileNoPageListensReachTheNextOneInOrder) {
    app.set_page_listening(false);
    ASSERT_TRUE(ev::emit_get_parent_content(1, "/Room").ok());
    ASSERT_TRUE(ev::emit_get_file_content(2, "/Room/a.pdf", std::nullopt).ok());
    ASSERT_TRUE(ev::emit_rename_item(3, "/Room/old", "new").ok());
    ASSERT_TRUE(ev::emit_fs_event(ev::new_create_folder_event(4, "/Room/N", "N", "/Room")).ok());
    ASSERT_TRUE(ev::emit_fs_event(ev::new_simple_event(5, "/Room/gone", ev::kind::DeleteItem{ev::ItemType::File})).ok());
    EXPECT_TRUE(app.emitted_text_copy().empty()) << "nobody listens";
    EXPECT_EQ(ev::kept_events().waiting, 5u);

    app.set_page_listening(true);
    // Sent only after listening resumed, to show that the five kept events go out ahead of a new
    // one.
    ASSERT_TRUE(ev::emit_move_item(6, "/Room/x", "/Other/x", ev::ItemType::File).ok());
    EXPECT_EQ(delivered(app), (std::vector<std::string>{"get_parent_content 1", "get_file_content 2", "rename_item 3",
                                                        "create_folder 4", "delete_item 5", "move_item 6"}));
    // Counts only events that still have to be delivered. The six tasks have not been ended, yet
    // nothing waits once a page has them.
    EXPECT_EQ(ev::kept_events().waiting, 0u);
    // Listening again (a second handler, a late hook) sends nothing twice.
    app.set_page_listening(true);
    EXPECT_EQ(delivered(app).size(), 6u);
}

TEST_F(Emitter, APageThatGoesAwayLeavesItsOpenTasksToTheNextPage) {
    ASSERT_TRUE(ev::emit_get_parent_content(10, "/Room").ok());
    ASSERT_TRUE(ev::emit_get_file_content(11, "/Room/a.pdf", std::nullopt).ok());
    ASSERT_TRUE(ev::emit_fs_event(ev::new_create_file_event(12, "/Room/new.txt", 3, 1, std::nullopt)).ok());
    ASSERT_TRUE(ev::emit_rename_item(13, "/Room/b", "c").ok());
    ASSERT_TRUE(ev::emit_fs_event(ev::new_create_folder_event(14, "/Room/F", "F", "/Room")).ok());
    // Delivered once but tied to no task, so it must be missing from what the next page gets.
    ASSERT_TRUE(ev::emit_cbfs_error("said once").ok());
    ASSERT_EQ(delivered(app).size(), 6u);
    // The page answered the read and the folder; the listing, the creation and the rename were still its own.
    ev::forget_task_event(11);
    ev::forget_task_event(14);
    ASSERT_TRUE(ev::emit_cancel_task(14, "/Room/F").ok()) << "a cancel of an ended task still reaches the page";

    app.set_page_listening(false);  // reloaded, or its renderer died
    ASSERT_TRUE(ev::emit_move_item(15, "/Room/m", "/Other/m", ev::ItemType::Folder).ok());
    ASSERT_TRUE(ev::emit_fs_event(ev::new_create_file_event(16, "/Room/late.txt", 1, 1, std::nullopt)).ok());
    // The kit withdrew one that waited: no page ever hears of it, nor of its cancel.
    ASSERT_TRUE(ev::emit_cancel_task(16, "/Room/late.txt").ok());
    // The four are 10, 12 and 13, which the lost page had received but not finished, and 15, made
    // since. Task 16 left with its cancel, and the cancel is not kept either.
    EXPECT_EQ(ev::kept_events().waiting, 4u);

    // Seven at this point: the six events and the cancel of task 14. What was made while nobody
    // listened is not recorded yet.
    const std::size_t before = app.emitted_text_copy().size();
    app.set_page_listening(true);
    EXPECT_EQ(delivered(app, before), (std::vector<std::string>{"get_parent_content 10", "create_file 12",
                                                                "rename_item 13", "move_item 15"}));
    // Ended now: a further page does not get it, the others it does.
    ev::forget_task_event(10);
    app.set_page_listening(false);
    const std::size_t third = app.emitted_text_copy().size();
    app.set_page_listening(true);
    // Delivery does not end a task. 12, 13 and 15 have now gone to one more page and are still
    // repeated, in their first order, until forget_task_event names them.
    EXPECT_EQ(delivered(app, third),
              (std::vector<std::string>{"create_file 12", "rename_item 13", "move_item 15"}));
}

TEST_F(Emitter, ACreationThatEndedRetiresTheEarlierChangesOfItsPath) {
    ASSERT_TRUE(ev::emit_rename_item(20, "/Room/a", "b").ok());
    ASSERT_TRUE(ev::emit_fs_event(ev::new_simple_event(21, "/Room/c", ev::kind::DeleteItem{ev::ItemType::File})).ok());
    ASSERT_TRUE(ev::emit_fs_event(ev::new_create_file_event(22, "/Room/a", 1, 1, std::nullopt)).ok());
    // A new file at the rename's old path reached the server: repeating the rename would hit it.
    ev::forget_task_event(22);
    app.set_page_listening(false);
    const std::size_t before = app.emitted_text_copy().size();
    app.set_page_listening(true);
    // Of the three, 22 is gone because its own id was ended, and 20 because it was an earlier
    // change on the same path, /Room/a. 21 stays, as its path is /Room/c.
    EXPECT_EQ(delivered(app, before), std::vector<std::string>{"delete_item 21"});
}

TEST_F(Emitter, PastTheBoundEventsAreRefusedButAnAdmittedDeletionIsKept) {
    app.set_page_listening(false);
    // Fills up to one below the bound. All of them share one path, so each counts by itself and
    // they are not merged.
    for (std::size_t i = 0; i < ev::kKeptEventBound - 1; ++i)
        ASSERT_TRUE(ev::emit_get_parent_content(static_cast<std::int64_t>(100 + i), "/Room").ok());
    EXPECT_TRUE(ev::can_keep_event());
    ASSERT_TRUE(ev::emit_get_parent_content(99, "/Room").ok());
    // can_keep_event turns false exactly at the bound: with one place left it was still true, and
    // event 99 took that place.
    EXPECT_FALSE(ev::can_keep_event());

    // At the bound the new event is refused with an error; the ones already waiting are not pushed
    // out to make room.
    auto refused = ev::emit_rename_item(50, "/Room/a", "b");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              fmt::format("No page is listening for file_system_events, and {} events already wait for one",
                          ev::kKeptEventBound));
    // The kit's own handlers: a rename is refused to the program, a deletion is not made locally.
    kit::RenameFileEvent rename{51, "/Room/a", "/Room/b"};
    // The handler returns no status, so the refusal reaches the kit through result_code.
    ev::on_rename_file(rename);
    EXPECT_EQ(rename.result_code, kit::codes::OperationError);
    kit::DeleteFileEvent deletion{52, "/Room/d.txt"};
    ev::on_delete_file(deletion);
    EXPECT_EQ(deletion.result_code, kit::codes::OperationError);

    // One the debouncer already took is kept whatever the count.
    ASSERT_TRUE(ev::emit_fs_event(ev::new_simple_event(53, "/Room/e", ev::kind::DeleteItem{ev::ItemType::File})).ok());
    // One above the bound: the deletion was added, and the refused tasks 50, 51 and 52 left
    // nothing behind.
    EXPECT_EQ(ev::kept_events().waiting, ev::kKeptEventBound + 1);
    app.set_page_listening(true);
    const auto all = delivered(app);
    ASSERT_EQ(all.size(), ev::kKeptEventBound + 1);
    // Last because it was emitted last. Order follows emission and not the id, since 53 is lower
    // than the ids from 100 up that come before it.
    EXPECT_EQ(all.back(), "delete_item 53");
}

}  // namespace

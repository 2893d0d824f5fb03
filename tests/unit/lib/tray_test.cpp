/*
 * Tests the tray menu, the commands that enable its items, the quit exchange with the page and the
 * icon command. FakeApp records emitted events and the exit code, so nothing really quits.
 * build_with registers a translator, builds the tray from it and keeps the resulting state for the
 * test to inspect. In the quit tests a click on "shutDown" asks the page, and a later click either
 * asks again or exits, depending on the age of the pending request and whether it was
 * acknowledged. Time passes by moving the request back, not by waiting.
 */
#include "src/system_tray.h"
#include "src/translation.h"

#include "support/fake_app.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

namespace {

using test_support::FakeApp;
namespace tray = vbd::system_tray;

class Tray : public ::testing::Test {
protected:
    // Qt widgets need a QApplication, and a process can have only one, so an existing instance is
    // reused. The application keeps references to argc and argv, which is why they are static like
    // the object itself.
    static void SetUpTestSuite() {
        if (QCoreApplication::instance() == nullptr) {
            // The final 0 leaves a platform already set in the environment alone, and "offscreen"
            // lets the tests run without a display.
            setenv("QT_QPA_PLATFORM", "offscreen", 0);
            static int argc = 1;
            static char name[] = "vbd_unit_tests";
            static char* argv[] = {name, nullptr};
            static QApplication qt(argc, argv);
        }
    }
    void build_with(nlohmann::json locale) {
        // The translator has to be managed before the tray is built, because the menu labels come
        // from it. The state can be fetched only afterwards, as building the tray creates it.
        app.manage(std::make_shared<vbd::translation::Translator>(std::move(locale)));
        ASSERT_TRUE(tray::build_system_tray(app).ok());
        state = app.try_state<tray::TrayMenuState>();
        ASSERT_TRUE(state);
    }
    FakeApp app;
    std::shared_ptr<tray::TrayMenuState> state;
};

TEST_F(Tray, MenuItemsInOrderWithTranslatedLabelsAndFallbacks) {
    build_with(nlohmann::json::parse(R"({"systemTray":{"show":"Vaultbays Drive anzeigen","syncNow":5,
        "selectDatarooms":"Datenräume zur Synchronisation auswählen","quit":"Beenden"}})"));
    struct Item {
        const char* id;
        const char* label;
        bool enabled;
    };
    const Item expected[] = {
        {"show", "Vaultbays Drive anzeigen", true},
        {"syncNow", "Sync Now", false},  // not a string: the English fallback
        {"selectDatarooms", "Datenräume zur Synchronisation auswählen", false},
        {"shutDown", "Beenden", true},
    };
    const auto actions = state->menu->actions();
    // The loop below indexes four actions, so a different count must end the test here.
    ASSERT_EQ(actions.size(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(actions[i]->objectName().toStdString(), expected[i].id);
        EXPECT_EQ(actions[i]->text().toStdString(), expected[i].label);
        EXPECT_EQ(actions[i]->isEnabled(), expected[i].enabled) << expected[i].id;
    }
    EXPECT_EQ(state->tray->objectName(), "vaultbays_tray");
}

TEST_F(Tray, EnableCommandsDriveTheirItems) {
    // No tray has been built yet, so the command reports an error instead of ignoring the call.
    EXPECT_EQ(tray::cmd_set_sync_now_enabled(app, true).error(),
              "Failed to set menu item enabled: the tray menu does not exist");
    build_with(nlohmann::json::object());
    ASSERT_TRUE(tray::cmd_set_sync_now_enabled(app, true).ok());
    EXPECT_TRUE(state->sync_now->isEnabled());
    EXPECT_FALSE(state->select_datarooms->isEnabled());
    ASSERT_TRUE(tray::cmd_set_select_datarooms_enabled(app, true).ok());
    // Both items are enabled at this point. Turning one off and finding the other still on shows
    // that each command changes its own item only.
    ASSERT_TRUE(tray::cmd_set_sync_now_enabled(app, false).ok());
    EXPECT_FALSE(state->sync_now->isEnabled());
    EXPECT_TRUE(state->select_datarooms->isEnabled());
}

// Moves the pending quit request into the past.
void age_quit_request(tray::TrayMenuState& state, std::chrono::steady_clock::duration by) {
    // Moving the time of an empty optional would be undefined. Repeated calls on the same request
    // add up.
    ASSERT_TRUE(state.quit_request.has_value());
    state.quit_request->at -= by;
}

TEST_F(Tray, QuitAsksThePageAndASecondQuitEndsNativelyWhenThePageDidNotAct) {
    build_with(nlohmann::json::object());
    tray::on_tray_menu_event(app, "shutDown");
    ASSERT_EQ(app.emitted.size(), 1u);
    EXPECT_EQ(app.emitted[0].first, "quit_requested");
    EXPECT_TRUE(app.emitted[0].second.is_null());
    EXPECT_FALSE(app.exit_code.has_value());

    // Soon after: the page may still be starting; ask it again.
    tray::on_tray_menu_event(app, "shutDown");
    EXPECT_EQ(app.emitted.size(), 2u);
    EXPECT_FALSE(app.exit_code.has_value());

    // The page had its time and never acknowledged: quit here.
    age_quit_request(*state, tray::kQuitAnswerTime);
    // The request is now at least kQuitAnswerTime old and unacknowledged, which is enough for a
    // native exit: the limit itself already counts.
    tray::on_tray_menu_event(app, "shutDown");
    // An empty optional does not equal 0, so this checks both that an exit was requested and its
    // code.
    EXPECT_EQ(app.exit_code, 0);
}

TEST_F(Tray, AnAcknowledgedQuitIsLeftToThePage) {
    build_with(nlohmann::json::object());
    tray::on_tray_menu_event(app, "shutDown");
    ASSERT_TRUE(tray::cmd_ack_quit_request(app).ok());

    // The page is asking the user; however late, Quit asks the page again and ends nothing.
    for (auto waited : {std::chrono::steady_clock::duration(tray::kQuitAnswerTime),
                        std::chrono::steady_clock::duration(tray::kQuitRequestLifetime - std::chrono::seconds(1))}) {
        age_quit_request(*state, waited);
        tray::on_tray_menu_event(app, "shutDown");
        EXPECT_FALSE(app.exit_code.has_value());
        // The click in this round made a new request, which needs its own acknowledgement before
        // the next round ages it.
        ASSERT_TRUE(tray::cmd_ack_quit_request(app).ok());
    }
    // One request from the first click plus one from each of the two rounds.
    EXPECT_EQ(app.emitted.size(), 3u);

    // That request was acknowledged, the new one is not (the page went away): the fallback is back.
    age_quit_request(*state, tray::kQuitAnswerTime);
    // Still the acknowledged request, so this click only asks again. The new request stays
    // unanswered, and the next click after kQuitAnswerTime exits.
    tray::on_tray_menu_event(app, "shutDown");
    EXPECT_FALSE(app.exit_code.has_value());
    age_quit_request(*state, tray::kQuitAnswerTime);
    tray::on_tray_menu_event(app, "shutDown");
    EXPECT_EQ(app.exit_code, 0);
}

TEST_F(Tray, AnAcknowledgementWithoutARequestChangesNothing) {
    ASSERT_TRUE(tray::cmd_ack_quit_request(app).ok());  // before the tray exists
    build_with(nlohmann::json::object());
    ASSERT_TRUE(tray::cmd_ack_quit_request(app).ok());
    EXPECT_FALSE(state->quit_request.has_value());
    // An early acknowledgement must not be remembered. If it were, this new request would count as
    // acknowledged and the later click would not exit.
    tray::on_tray_menu_event(app, "shutDown");
    age_quit_request(*state, tray::kQuitAnswerTime);
    tray::on_tray_menu_event(app, "shutDown");
    EXPECT_EQ(app.exit_code, 0);
}

TEST_F(Tray, AQuitRequestLongAgoCountsAsDeclined) {
    build_with(nlohmann::json::object());
    tray::on_tray_menu_event(app, "shutDown");
    // An unacknowledged request leads to an exit from kQuitAnswerTime up to, but not including,
    // kQuitRequestLifetime. At the lifetime it is dropped, and the click starts over with a second
    // event.
    age_quit_request(*state, tray::kQuitRequestLifetime);
    tray::on_tray_menu_event(app, "shutDown");
    EXPECT_FALSE(app.exit_code.has_value());
    EXPECT_EQ(app.emitted.size(), 2u);
}

TEST_F(Tray, SyncItemsBeforeTheFirstStartOnlyLog) {
    build_with(nlohmann::json::object());
    tray::on_tray_menu_event(app, "syncNow");
    tray::on_tray_menu_event(app, "selectDatarooms");
    // An id that belongs to no menu item is tolerated just like the two sync items.
    tray::on_tray_menu_event(app, "unknown");
    EXPECT_TRUE(app.emitted.empty());
    EXPECT_FALSE(app.exit_code.has_value());
}

TEST_F(Tray, IconCommandErrors) {
    app.resource_dir_ = "/nonexistent-resources";
    // rfind with position 0 returns 0 only when the text starts with the prefix, so the rest of
    // the message is left open.
    EXPECT_EQ(tray::cmd_update_app_icon(app, tray::AppIconVariant::Info).error().rfind(
                  "Failed to resolve info icon path: ", 0),
              0u);
    // The normal variant relies on the application's window icon, so that is cleared first. The
    // setting is process-wide and stays cleared for later tests.
    QApplication::setWindowIcon(QIcon());
    EXPECT_EQ(tray::cmd_update_app_icon(app, tray::AppIconVariant::Normal).error(), "Default window icon not found");
}

}  // namespace

/*
 * Runs the notification facility against a fake desktop service on a bus daemon that each test
 * starts for itself. Two named connections lead to that bus: one owns the service name and exports
 * the fake, the other is the one the facility is told to use. A command goes through the app
 * harness, the Qt loop spins until its answer is in, and the test then compares the answer with
 * the calls the fake recorded. Without the daemon the fixture's tests skip, while the markup test
 * needs no bus.
 */
#include "shell/notification.h"

#include "facility_harness.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using facility_test::App;
using facility_test::error_of;
using facility_test::json;
using facility_test::QtApp;
using facility_test::value_of;

// The notification service as the freedesktop specification defines it, recording what it is asked.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // The arguments the tests look at; actions, hints and the timeout of a call are not kept.
    struct Shown {
        QString app_name;
        uint replaces;
        QString icon, summary, body;
    };
    std::vector<Shown> shown;
    std::vector<uint> closed;
    // Read at each GetCapabilities call, so a test can change what the service offers between two
    // commands.
    QStringList capabilities{"body"};

public slots:
    // The parameter types make up the D-Bus signature of the exported slot. The unnamed ones must
    // stay, or the method no longer matches what a client of this interface calls.
    uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon, const QString& summary,
                const QString& body, const QStringList&, const QVariantMap&, int) {
        shown.push_back({app_name, replaces_id, app_icon, summary, body});
        // A replacement keeps its id; otherwise the id is 100 plus the number of calls so far,
        // this one included. The first call gets 101, and a third call gets 103 even if the second
        // was a replacement.
        return replaces_id != 0 ? replaces_id : static_cast<uint>(100 + shown.size());
    }
    void CloseNotification(uint id) { closed.push_back(id); }
    QStringList GetCapabilities() { return capabilities; }
};

// A session bus of the test's own, so no desktop's notifications are touched.
class PrivateBus {
public:
    PrivateBus() {
        // With --fork the daemon outlives the pipe, so its address and process id have to be
        // picked up here. If it cannot be started, no lines arrive, both members keep their
        // defaults and ok() is false.
        FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
        if (out == nullptr) return;
        char line[512];
        if (fgets(line, sizeof line, out)) address_ = QString::fromUtf8(line).trimmed();
        if (fgets(line, sizeof line, out)) pid_ = std::atoi(line);
        pclose(out);
    }
    ~PrivateBus() {
        // The check matters beyond a failed start: kill with process id 0 would signal the test's
        // own process group.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    bool ok() const { return !address_.isEmpty() && pid_ > 0; }
    const QString& address() const { return address_; }

private:
    QString address_;
    int pid_ = 0;
};

class NotificationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bus_.ok()) GTEST_SKIP() << "dbus-daemon is not available";
        QDBusConnection service = QDBusConnection::connectToBus(bus_.address(), "vbd-test-service");
        ASSERT_TRUE(service.isConnected());
        // The object is exported before the name is claimed, so whoever finds the service on the
        // bus also finds its methods.
        ASSERT_TRUE(service.registerObject("/org/freedesktop/Notifications", &fake_, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(service.registerService("org.freedesktop.Notifications"));
        // The facility member already holds this connection name when SetUp runs, so the
        // connection has to exist before the first command.
        ASSERT_TRUE(QDBusConnection::connectToBus(bus_.address(), "vbd-test-client").isConnected());
    }
    void TearDown() override {
        // Qt keeps connections by name for the whole process. Left open, the next test would be
        // handed these again, tied to a daemon that is gone.
        QDBusConnection::disconnectFromBus("vbd-test-client");
        QDBusConnection::disconnectFromBus("vbd-test-service");
    }

    // The fake's slots run from this thread's event loop, so a plain blocking wait would keep the
    // service from answering. Once the loop has seen the answer, the zero wait only collects it.
    facility_test::Answer call(const std::string& command, json args = json::object()) {
        auto pending = app_.send(notification_, command, std::move(args));
        QtApp::spin_until([&] { return pending->answered(); });
        return pending->wait(std::chrono::milliseconds(0));
    }

    // Order matters: the Qt application is built before everything that uses D-Bus and destroyed
    // after it.
    QtApp qt_;
    PrivateBus bus_;
    FakeNotifications fake_;
    App app_;
    shell::NotificationFacility notification_{QString("vbd-test-client")};
};

TEST_F(NotificationTest, NotifyShowsTheNotificationThroughTheService) {
    EXPECT_EQ(value_of(call("notification.notify", {{"title", "Info"}, {"body", "3 items could not be synced"}})),
              nullptr);
    ASSERT_EQ(fake_.shown.size(), 1u);
    EXPECT_EQ(fake_.shown[0].app_name, "Vaultbays Drive");
    EXPECT_EQ(fake_.shown[0].summary, "Info");
    EXPECT_EQ(fake_.shown[0].body, "3 items could not be synced");
    EXPECT_EQ(fake_.shown[0].replaces, 0u);

    EXPECT_EQ(value_of(call("notification.batch", {{"notifications", {{{"title", "A"}}, {{"title", "B"}, {"body", "b"}}}}})),
              nullptr);
    ASSERT_EQ(fake_.shown.size(), 3u);
    EXPECT_EQ(fake_.shown[1].summary, "A");
    EXPECT_EQ(fake_.shown[2].body, "b");

    EXPECT_EQ(error_of(call("notification.notify", {{"body", "no title"}})),
              "invalid args `title` for command `notification.notify`: a notification needs a title");
    EXPECT_EQ(fake_.shown.size(), 3u);
}

TEST_F(NotificationTest, NotificationsWithAnIdAreReplacedAndCancelled) {
    ASSERT_TRUE(call("notification.notify", {{"id", 5}, {"title", "first"}}).ok);
    // The caller's id 5 is the facility's own; the fake gave its first notification 100 + 1, and
    // that is the number a replacement must carry.
    const uint server_id = 101;
    ASSERT_TRUE(call("notification.notify", {{"id", 5}, {"title", "second"}}).ok);
    ASSERT_EQ(fake_.shown.size(), 2u);
    EXPECT_EQ(fake_.shown[1].replaces, server_id);
    ASSERT_TRUE(call("notification.notify", {{"id", 6}, {"title", "other"}}).ok);

    // Nothing was shown under 99, so it is passed over without an error and only one close reaches
    // the service.
    EXPECT_EQ(value_of(call("notification.cancel", {{"notifications", {5, 99}}})), nullptr);
    QtApp::spin_until([&] { return fake_.closed.size() == 1; });
    EXPECT_EQ(fake_.closed, std::vector<uint>{server_id});

    EXPECT_EQ(value_of(call("notification.cancel_all")), nullptr);
    QtApp::spin_until([&] { return fake_.closed.size() == 2; });
    // Only id 6 is still open: it was the third Notify call, hence 103. The cancelled 101 is not
    // closed a second time.
    EXPECT_EQ(fake_.closed, (std::vector<uint>{server_id, 103}));
}

TEST_F(NotificationTest, PermissionIsGrantedAndOperationsWithoutCounterpartSaySo) {
    EXPECT_EQ(value_of(call("notification.is_permission_granted")), true);
    EXPECT_EQ(value_of(call("notification.request_permission")), "granted");
    EXPECT_EQ(value_of(call("notification.permission_state")), "granted");
    for (const char* op : {"register_action_types", "register_listener", "remove_listener", "get_pending", "get_active",
                           "create_channel", "delete_channel", "list_channels"}) {
        SCOPED_TRACE(op);
        EXPECT_EQ(error_of(call(std::string("notification.") + op)),
                  std::string("The notification operation `") + op +
                      "` is not supported by the desktop notification service");
    }
}

TEST_F(NotificationTest, ABodyIsEscapedExactlyWhereTheServiceReadsMarkup) {
    const json text = {{"title", "Kept: R&D <1>"}, {"body", "\"Tom & Jerry's <b>plan</b>.txt\" already exists"}};
    ASSERT_TRUE(call("notification.notify", text).ok);
    // A service without markup shows the body as it is.
    ASSERT_EQ(fake_.shown.size(), 1u);
    EXPECT_EQ(fake_.shown[0].body, "\"Tom & Jerry's <b>plan</b>.txt\" already exists");

    // A second facility on the same connection, so nothing the first may have learned about the
    // service without markup plays a part.
    shell::NotificationFacility markup{QString("vbd-test-client")};
    fake_.capabilities = QStringList{"body", "body-markup"};
    auto pending = app_.send(markup, "notification.batch", {{"notifications", {text, text}}});
    QtApp::spin_until([&] { return pending->answered(); });
    ASSERT_TRUE(pending->wait(std::chrono::milliseconds(0)).ok);
    ASSERT_EQ(fake_.shown.size(), 3u);
    // Entry 0 came from the service without markup; 1 and 2 are the batch, each escaped once.
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(fake_.shown[i].body, "\"Tom &amp; Jerry's &lt;b&gt;plan&lt;/b&gt;.txt\" already exists");
        // The summary is plain text for every service.
        EXPECT_EQ(fake_.shown[i].summary, "Kept: R&D <1>");
    }
}

// Text that already looks escaped is escaped again, so the reader sees exactly what was given:
// `&amp;` becomes `&amp;amp;`. Quotes stay, as they mean nothing outside a tag.
TEST(NotificationMarkup, EscapesOnlyWhatMarkupReads) {
    EXPECT_EQ(shell::notification::escape_markup("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d\"e'f");
    EXPECT_EQ(shell::notification::escape_markup("&amp; stays text"), "&amp;amp; stays text");
    EXPECT_EQ(shell::notification::escape_markup(QString::fromUtf8("Überblick 2024 ✓")), QString::fromUtf8("Überblick 2024 ✓"));
}

TEST_F(NotificationTest, WithoutTheServiceNotifyFails) {
    // Only the name goes; the connection stays up, so the error is the bus reporting an unknown
    // service and not a lost connection.
    QDBusConnection("vbd-test-service").unregisterService("org.freedesktop.Notifications");
    const std::string error = error_of(call("notification.notify", {{"title", "t"}}));
    EXPECT_EQ(error.rfind("Failed to show the notification: org.freedesktop.DBus.Error.ServiceUnknown", 0), 0u)
        << error;
}

}  // namespace

#include "notification_test.moc"

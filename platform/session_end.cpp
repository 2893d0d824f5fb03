/*
 * Listens for logind's shutdown announcement on the system bus and holds a delay lock that makes
 * logind wait before it goes ahead. Connecting checks the bus and the service, then subscribes,
 * but takes no lock: the caller asks for that separately and can do so again later. The
 * announcement reaches the caller's handler through a small Qt object. The lock lasts as long as a
 * file descriptor stays open, and that descriptor can be handed over to outlive the monitor.
 */
#include "platform/session_end.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <utility>

namespace platform::session_end {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kInterface = "org.freedesktop.login1.Manager";
// logind answers at once; a hung bus must not hold start-up for long.
constexpr int kCallTimeoutMs = 5000;

std::string error_text(const QDBusError& error) {
    if (!error.isValid()) return "unknown D-Bus error";
    return (error.name() + ": " + error.message()).toStdString();
}

// Q_OBJECT in a source file needs the include of session_end.moc at the end. Qt delivers the
// signal in the thread this object lives in, which must run an event loop.
class SignalReceiver : public QObject {
    Q_OBJECT
public:
    explicit SignalReceiver(ShutdownMonitor::Handler handler) : handler_(std::move(handler)) {}

public Q_SLOTS:
    // logind sends true before the shutdown begins and false once it is over, for example after it
    // was cancelled. The slot's name and parameter type must match the SLOT strings below, which
    // are resolved at run time.
    void prepareForShutdown(bool starting) {
        if (handler_) handler_(starting);
    }

private:
    ShutdownMonitor::Handler handler_;
};

class LogindMonitor final : public ShutdownMonitor {
public:
    LogindMonitor(QDBusConnection bus, std::string who, std::string why, Handler handler)
        : bus_(std::move(bus)), who_(std::move(who)), why_(std::move(why)), receiver_(std::move(handler)) {}

    // Runs while receiver_ still exists, so the subscription is gone before the object it points
    // to is destroyed.
    ~LogindMonitor() override {
        bus_.disconnect(kService, kPath, kInterface, "PrepareForShutdown", &receiver_, SLOT(prepareForShutdown(bool)));
    }

    bool subscribe() {
        return bus_.connect(kService, kPath, kInterface, "PrepareForShutdown", &receiver_,
                            SLOT(prepareForShutdown(bool)));
    }

    // Blocks until logind answers or the timeout passes. "delay" only postpones the shutdown, up
    // to logind's own limit, where "block" would forbid it.
    shell::Status<> take_inhibitor() override {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Inhibit");
        call << QStringLiteral("shutdown") << QString::fromStdString(who_) << QString::fromStdString(why_)
             << QStringLiteral("delay");
        QDBusReply<QDBusUnixFileDescriptor> reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
        if (!reply.isValid()) return shell::Err(error_text(reply.error()));
        QDBusUnixFileDescriptor fd = reply.value();
        if (!fd.isValid()) return shell::Err(std::string("logind answered Inhibit without a file descriptor"));
        // Replaces an earlier lock only once the new one is held, so renewing leaves no gap; a
        // failed call keeps the earlier lock.
        inhibitor_ = std::make_shared<QDBusUnixFileDescriptor>(std::move(fd));
        return shell::ok();
    }

    // Hands the lock to the caller and leaves the monitor without one, so holds_inhibitor turns
    // false while the shutdown is still delayed. The void pointer keeps the original deleter, so
    // dropping the last copy still closes the descriptor.
    std::shared_ptr<void> detach_inhibitor() override { return std::exchange(inhibitor_, nullptr); }
    bool holds_inhibitor() const override { return inhibitor_ != nullptr; }

private:
    QDBusConnection bus_;
    std::string who_, why_;
    SignalReceiver receiver_;
    // The last copy closes the descriptor, which releases the inhibitor.
    std::shared_ptr<QDBusUnixFileDescriptor> inhibitor_;
};

}  // namespace

// The flag in the error tells two cases apart: true when the bus or logind is absent, false when
// both are there but something the monitor needs fails.
shell::Result<std::unique_ptr<ShutdownMonitor>, ShutdownMonitor::ConnectError> ShutdownMonitor::connect(
    std::string who, std::string why, Handler handler) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return shell::Err(ConnectError{true, "no system bus: " + error_text(bus.lastError())});
    QDBusConnectionInterface* names = bus.interface();
    if (!names || !names->isServiceRegistered(kService).value())
        return shell::Err(ConnectError{true, "systemd-logind is not on the system bus"});
    // Inhibit answers with a descriptor, so without this capability no lock could be taken;
    // checking now reports it before the first attempt.
    if (!(bus.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing))
        return shell::Err(ConnectError{false, "the system bus cannot pass file descriptors"});
    auto monitor = std::make_unique<LogindMonitor>(bus, std::move(who), std::move(why), std::move(handler));
    if (!monitor->subscribe())
        return shell::Err(ConnectError{false, "PrepareForShutdown subscription failed: " + error_text(bus.lastError())});
    return std::unique_ptr<ShutdownMonitor>(std::move(monitor));
}

}  // namespace platform::session_end

#include "session_end.moc"

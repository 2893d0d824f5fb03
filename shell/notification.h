#pragma once
// The page's notification facility: desktop notifications through the
// freedesktop notification service on the session bus. Permission is not a
// concept there, so the permission queries answer granted; operations the
// service has no counterpart for answer an error saying so. Main thread only.

#include "shell/facility.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace shell {

class NotificationFacility : public Facility {
public:
    // Uses the session bus, reached when first needed.
    NotificationFacility() = default;
    // Uses a connection already opened under `connection_name` (QDBusConnection::connectToBus).
    explicit NotificationFacility(QString connection_name) : connection_name_(std::move(connection_name)) {}

    std::string name() const override { return "notification"; }
    bool handle(std::string_view operation, InvokeRequest& request) override;

private:
    void notify(InvokeRequest& request, bool batch);
    // Runs `then` once the service said whether it reads markup in bodies (asked once).
    void with_body_markup(std::function<void(bool)> then);
    void cancel(InvokeRequest& request, bool all);

    std::optional<QString> connection_name_;
    // The page's ids of shown notifications, and the service's ids for them.
    std::map<std::int64_t, std::uint32_t> shown_;
    std::optional<bool> body_markup_;
};

namespace notification {

// The text with the characters markup gives a meaning (`&`, `<`, `>`, quotes) as entities.
QString escape_markup(const QString& text);

}  // namespace notification

}  // namespace shell

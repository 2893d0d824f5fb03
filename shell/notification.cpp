/*
 * Serves the page's notification commands by calling the desktop notification service over D-Bus.
 * handle picks the operation; notify decodes the arguments into Notice values, finds out whether
 * the service reads markup, and sends one call per notice, while a shared Gather turns the replies
 * into one answer. shown_ links the page's ids to the ids the service assigned: replies to notify
 * fill it, and cancel looks ids up and removes them. Replies arrive through Qt signals, so the
 * request is often answered after handle has returned.
 */
#include "shell/notification.h"

#include "shell/app_handle.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace shell {
namespace {

using nlohmann::json;

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Applies to both calls whose replies are awaited. A service silent for this long produces an
// error reply, so the waiting callback still runs and the page gets its answer.
constexpr int kCallTimeoutMs = 10000;

// Operations that are recognised but rejected with a text of their own, where an unknown name
// makes handle return false.
const std::set<std::string_view> kUnsupported = {
    "register_action_types", "register_listener", "remove_listener", "get_pending", "get_active",
    "create_channel",        "delete_channel",    "list_channels",
};

QDBusConnection bus_of(const std::optional<QString>& name) {
    // A given name attaches to a connection already registered with Qt under that name; it does
    // not open a new one.
    return name ? QDBusConnection(*name) : QDBusConnection::sessionBus();
}

struct Notice {
    // Without an id the notice can still be shown, but no entry is kept for it, so a later request
    // can neither replace nor cancel it by id.
    std::optional<std::int64_t> id;
    QString title, body, icon;
};

std::string invalid(const InvokeRequest& request, const char* key, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, request.command, detail);
}

Result<Notice> notice_of(const InvokeRequest& request, const json& options) {
    if (!options.is_object())
        return Err(invalid(request, "notifications",
                           fmt::format("invalid type: {}, expected a map", args::unexpected(options))));
    Notice notice;
    // Each key is paired with the field it fills, so one loop checks all three. A missing or null
    // key leaves the field empty.
    for (const auto& [key, target] : {std::pair{"title", &notice.title}, std::pair{"body", &notice.body},
                                      std::pair{"icon", &notice.icon}}) {
        auto it = options.find(key);
        if (it == options.end() || it->is_null()) continue;
        if (!it->is_string())
            return Err(invalid(request, key, fmt::format("invalid type: {}, expected a string", args::unexpected(*it))));
        *target = QString::fromStdString(it->get<std::string>());
    }
    // One test covers a missing title, a null one and an empty string, as all three leave the
    // field empty.
    if (notice.title.isEmpty()) return Err(invalid(request, "title", "a notification needs a title"));
    if (auto it = options.find("id"); it != options.end() && !it->is_null()) {
        // True for signed and unsigned JSON integers alike; 5.0 or "5" is rejected.
        if (!it->is_number_integer())
            return Err(invalid(request, "id", fmt::format("invalid type: {}, expected i32", args::unexpected(*it))));
        notice.id = it->get<std::int64_t>();
    }
    return notice;
}

// Collects the answers of several calls into one.
struct Gather {
    std::shared_ptr<Responder> responder;
    // Must hold the number of calls before the first reply can arrive. It is unsigned, so starting
    // from zero would wrap around on the first decrement and the answer would never be sent.
    std::size_t left = 0;
    std::string error;
    void done(const std::string& failure) {
        // The first failure is kept, but the answer waits for the last reply. With three notices
        // and the second failing, `left` goes 3, 2, 1, 0, and only then is the request rejected
        // with the second one's error.
        if (!failure.empty() && error.empty()) error = failure;
        if (--left > 0) return;
        if (error.empty())
            responder->resolve_json("null");
        else
            responder->reject(error);
    }
};

}  // namespace

namespace notification {

// Only what text content needs: quotes stay, as some services decode no other entity.
QString escape_markup(const QString& text) {
    // The input is read once and the output never rescanned, so the ampersands written here are
    // not escaped again: `a < b & c` becomes `a &lt; b &amp; c`.
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
            case '&': out += QLatin1String("&amp;"); break;
            case '<': out += QLatin1String("&lt;"); break;
            case '>': out += QLatin1String("&gt;"); break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace notification

void NotificationFacility::with_body_markup(std::function<void(bool)> then) {
    // Once the answer is known, `then` runs immediately, before this method returns; otherwise it
    // runs later from the reply. Callers must work with both orders.
    if (body_markup_) return then(*body_markup_);
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
    auto* watcher = new QDBusPendingCallWatcher(bus_of(connection_name_).asyncCall(call, kCallTimeoutMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [this, watcher, then = std::move(then)](QDBusPendingCallWatcher*) {
                         // The watcher has no parent and must free itself. This slot runs inside
                         // the watcher's own signal, so deletion is left to the event loop.
                         watcher->deleteLater();
                         QDBusPendingReply<QStringList> reply = *watcher;
                         // Unknown, the text is sent as it is: a service without markup shows entities literally.
                         if (!reply.isError()) body_markup_ = reply.value().contains(QStringLiteral("body-markup"));
                         // After an error body_markup_ stays unset, so this call goes on without
                         // markup and the next notification asks the service again.
                         then(body_markup_.value_or(false));
                     });
}

// Returns false only for an unknown operation, and then the request has not been answered. True
// means that the answer has been given or will follow from a reply.
bool NotificationFacility::handle(std::string_view operation, InvokeRequest& request) {
    if (operation == "notify") {
        notify(request, false);
    } else if (operation == "batch") {
        notify(request, true);
    } else if (operation == "cancel" || operation == "remove_active") {
        cancel(request, false);
    } else if (operation == "cancel_all" || operation == "remove_all_active") {
        cancel(request, true);
    } else if (operation == "is_permission_granted") {
        // Permission is reported as granted without asking the service, here and in the next
        // branch.
        request.responder->resolve_json("true");
    } else if (operation == "request_permission" || operation == "permission_state") {
        request.responder->resolve_json("\"granted\"");
    } else if (kUnsupported.count(operation)) {
        request.responder->reject(
            fmt::format("The notification operation `{}` is not supported by the desktop notification service", operation));
    } else {
        return false;
    }
    return true;
}

void NotificationFacility::notify(InvokeRequest& request, bool batch) {
    std::vector<Notice> notices;
    // A bytes payload becomes a null value, which the checks below then reject like any other
    // payload that is not an object.
    const json payload = std::holds_alternative<json>(request.payload) ? std::get<json>(request.payload) : json();
    if (batch) {
        // find is called only on an object. For other kinds `it` is just a placeholder, and the
        // is_object test that follows rejects before it is dereferenced.
        auto it = payload.is_object() ? payload.find("notifications") : payload.end();
        if (!payload.is_object() || it == payload.end() || !it->is_array())
            return request.responder->reject(invalid(request, "notifications", "expected a list of notifications"));
        for (const json& options : *it) {
            auto notice = notice_of(request, options);
            // All entries are decoded before anything is sent, so one bad entry rejects the batch
            // with no notification shown.
            if (!notice.ok()) return request.responder->reject(notice.error());
            notices.push_back(*notice);
        }
        // An empty batch makes no calls, so no reply would ever complete the Gather; it has to be
        // answered here.
        if (notices.empty()) return request.responder->resolve_json("null");
    } else {
        auto notice = notice_of(request, payload);
        if (!notice.ok()) return request.responder->reject(notice.error());
        notices.push_back(*notice);
    }

    const QString app_name = request.app ? QString::fromStdString(request.app->context().identity.product_name) : QString();
    // Shared by the reply callbacks, which outlive this method; the last one to finish releases
    // it.
    auto gather = std::make_shared<Gather>();
    gather->responder = request.responder;
    gather->left = notices.size();
    // Names in a body are text: where the service reads markup, an `&` or `<` in one must not be taken as markup.
    with_body_markup([this, app_name, gather, notices = std::move(notices)](bool markup) {
        QDBusConnection bus = bus_of(connection_name_);
        for (const Notice& notice : notices) {
            // A notice with the id of one still shown replaces it.
            std::uint32_t replaces = 0;
            // Zero asks for a new notification. If id 7 was shown earlier and the service assigned
            // 42, `replaces` becomes 42 and the old one is updated in place.
            if (notice.id)
                if (auto known = shown_.find(*notice.id); known != shown_.end()) replaces = known->second;
            QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
            // The order and C++ types of these arguments form the D-Bus signature, so `replaces`
            // must stay an unsigned 32-bit value. The empty list and map mean no actions and no
            // hints, and -1 leaves the display time to the service.
            call << app_name << replaces << notice.icon << notice.title
                 << (markup ? notification::escape_markup(notice.body) : notice.body) << QStringList() << QVariantMap()
                 << -1;
            auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kCallTimeoutMs));
            QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                             [this, watcher, gather, id = notice.id](QDBusPendingCallWatcher*) {
                                 watcher->deleteLater();
                                 QDBusPendingReply<uint> reply = *watcher;
                                 if (reply.isError())
                                     return gather->done(fmt::format("Failed to show the notification: {}: {}",
                                                                     reply.error().name().toStdString(),
                                                                     reply.error().message().toStdString()));
                                 // Stored only after success, since the service's id is not known
                                 // earlier. A failed call leaves an existing entry as it was.
                                 if (id) shown_[*id] = reply.value();
                                 gather->done({});
                             });
        }
    });
}

void NotificationFacility::cancel(InvokeRequest& request, bool all) {
    std::vector<std::uint32_t> closing;
    if (all) {
        // The service's ids are collected before the map is cleared, because closing needs them
        // and not the page's ids.
        for (const auto& [id, server_id] : shown_) closing.push_back(server_id);
        shown_.clear();
    } else {
        const json payload = std::holds_alternative<json>(request.payload) ? std::get<json>(request.payload) : json();
        auto it = payload.is_object() ? payload.find("notifications") : payload.end();
        if (!payload.is_object() || it == payload.end() || !it->is_array())
            return request.responder->reject(invalid(request, "notifications", "expected a list of notification ids"));
        for (const json& entry : *it) {
            // Ids, or active notifications given as {id}.
            const json& id = entry.is_object() && entry.contains("id") ? entry["id"] : entry;
            if (!id.is_number_integer())
                return request.responder->reject(invalid(
                    request, "notifications", fmt::format("invalid type: {}, expected i32", args::unexpected(id))));
            // Ids not found here are skipped without an error. As a found entry is erased at once,
            // a list such as [7, 7] closes that notification only once.
            if (auto known = shown_.find(id.get<std::int64_t>()); known != shown_.end()) {
                closing.push_back(known->second);
                shown_.erase(known);
            }
        }
    }
    QDBusConnection bus = bus_of(connection_name_);
    for (std::uint32_t server_id : closing) {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification");
        call << server_id;
        // One that has already gone is no error; nobody waits for the service here.
        bus.send(call);
    }
    // Also reached when nothing matched, so cancelling an unknown id counts as success.
    request.responder->resolve_json("null");
}

}  // namespace shell

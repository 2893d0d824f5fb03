/*
 * Turns events and transactions into envelopes for the transport and keeps at most one session per
 * client in step with the events. An event has its missing fields filled in, passes the
 * before_send hook, is counted in the session and is then queued together with the session update.
 * One mutex guards the session and another the closed flag, while breadcrumbs belong to the thread
 * that added them. The process-wide client is swapped under a third mutex. Closing must send the
 * last session update before it flushes, and flush before it stops the transport.
 */
#include "src/sentry/client.h"

#include "src/sentry/protocol.h"

#include <fmt/format.h>

#include <deque>

namespace vbd::sentry {
namespace {

// Held only while g_client is copied or swapped; callers then use their own shared_ptr without the
// lock.
std::mutex g_hub_mutex;
std::shared_ptr<Client> g_client;

// Needs no lock, being per thread. An event therefore carries only the breadcrumbs of the thread
// that captures it.
thread_local std::deque<nlohmann::json> t_breadcrumbs;

nlohmann::json sdk_info() { return {{"name", kSdkName}, {"version", kSdkVersion}}; }

// Puts `defaults` under the keys of `target` that are not set yet.
void merge_missing(nlohmann::json& target, const nlohmann::json& defaults) {
    // The merge is shallow: a key already present wins, even when its value is null or an object
    // with fewer fields than the default.
    for (auto it = defaults.begin(); it != defaults.end(); ++it)
        if (!target.contains(it.key())) target[it.key()] = it.value();
}

// Only an explicit `handled: false` on one of the exception values counts; a missing mechanism or
// flag is taken as handled.
bool has_unhandled_exception(const nlohmann::json& event) {
    const auto exception = event.find("exception");
    if (exception == event.end() || !exception->contains("values")) return false;
    for (const auto& value : (*exception)["values"]) {
        const auto mechanism = value.find("mechanism");
        if (mechanism != value.end() && mechanism->value("handled", true) == false) return true;
    }
    return false;
}

// A missing level is read as "error". A warning with an exception counts, a warning without one
// doesn't.
bool counts_as_error(const nlohmann::json& event) {
    const std::string level = event.value("level", "error");
    return event.contains("exception") || level == "error" || level == "fatal";
}

}  // namespace

// Reads options_ and not the moved-from parameter, which works because options_ is declared before
// transport_ and so is initialized first.
Client::Client(ClientOptions options)
    : options_(std::move(options)),
      transport_(TransportOptions{
          options_.dsn.envelope_url(),
          fmt::format("Sentry sentry_version=7, sentry_client={}/{}, sentry_key={}", kSdkName, kSdkVersion,
                      options_.dsn.public_key),
          fmt::format("{}/{}", kSdkName, kSdkVersion), options_.proxy, options_.queue_capacity}),
      server_name_(host_name()) {}

// Doesn't end the session; that is left to close(). After close() this is a second stop, so
// Transport::stop must allow repeated calls.
Client::~Client() { transport_.stop(); }

nlohmann::json Client::envelope_header(const std::string& event_id) const {
    nlohmann::json header{{"sent_at", rfc3339(WallClock::now())}, {"dsn", options_.dsn.public_text()},
                          {"sdk", sdk_info()}};
    // Envelopes that hold only a session pass an empty id and get no event_id key.
    if (!event_id.empty()) header["event_id"] = event_id;
    return header;
}

// session_ must hold a value, as it is dereferenced unchecked. Each call also clears the init
// flag, so only the first payload says init is true.
std::string Client::session_payload() {
    const Session& s = *session_;
    nlohmann::json payload{{"sid", s.sid},
                           {"init", s.init},
                           {"started", rfc3339(s.started)},
                           {"timestamp", rfc3339(WallClock::now())},
                           {"status", s.status},
                           {"errors", s.errors},
                           {"attrs", {{"release", options_.release}, {"environment", options_.environment}}}};
    // Measured on the steady clock, so a change of the system time during the run can't distort
    // the duration.
    if (s.ended)
        payload["duration"] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - s.started_steady).count();
    session_->init = false;
    return to_text(payload);
}

void Client::start_session() {
    if (options_.release.empty()) return;
    std::string payload;
    {
        std::lock_guard lock(session_mutex_);
        // session_ is never reset, so an ended session also stops a new one from starting.
        if (session_) return;
        session_ = Session{random_uuid(), WallClock::now(), std::chrono::steady_clock::now()};
        payload = session_payload();
    }
    transport_.send(serialize_envelope(envelope_header(""), {{"session", std::move(payload)}}));
}

// Example: a handled error gives errors 1 and status "ok"; an unhandled one then gives errors 2,
// "crashed" and ended; events after that change nothing and yield no update.
std::optional<std::string> Client::update_session(const nlohmann::json& event) {
    std::lock_guard lock(session_mutex_);
    if (!session_ || session_->ended) return std::nullopt;
    if (has_unhandled_exception(event)) {
        ++session_->errors;
        session_->status = "crashed";
        session_->ended = true;
    } else if (counts_as_error(event)) {
        ++session_->errors;
    } else {
        return std::nullopt;
    }
    return session_payload();
}

std::optional<std::string> Client::capture_event(nlohmann::json event) {
    {
        std::lock_guard lock(close_mutex_);
        if (closed_) return std::nullopt;
    }
    // Assigned before the hook runs, so before_send already sees the final id.
    if (!event.contains("event_id")) event["event_id"] = random_hex_id32();
    merge_missing(event, {{"timestamp", rfc3339(WallClock::now())},
                          {"platform", "native"},
                          {"level", "error"},
                          {"release", options_.release},
                          {"environment", options_.environment},
                          {"server_name", server_name_},
                          {"sdk", sdk_info()}});
    // Contexts are merged on their own because merge_missing doesn't descend into objects. A
    // caller's own "os" entry is kept whole and not topped up.
    if (!event.contains("contexts")) event["contexts"] = nlohmann::json::object();
    merge_missing(event["contexts"], machine_contexts());
    // The breadcrumbs are copied, not consumed, so later events of this thread carry them too.
    if (!t_breadcrumbs.empty() && !event.contains("breadcrumbs"))
        event["breadcrumbs"] = {{"values", nlohmann::json(t_breadcrumbs)}};

    if (options_.before_send) {
        // Runs after the fields are filled in, so the hook can alter or remove them, and before
        // update_session, so a dropped event doesn't count as an error.
        event = options_.before_send(std::move(event));
        if (event.is_null()) return std::nullopt;
    }

    // A hook must keep event_id a string; get throws on another type.
    const std::string event_id = event["event_id"].get<std::string>();
    const bool urgent = event.value("level", "") == "fatal";
    std::vector<EnvelopeItem> items{{"event", to_text(event)}};
    // The session is updated before the send, so an event the transport refuses has still been
    // counted.
    if (auto session = update_session(event)) items.push_back({"session", std::move(*session)});
    if (!transport_.send(serialize_envelope(envelope_header(event_id), items), urgent)) return std::nullopt;
    return event_id;
}

// Unlike an event, a transaction gets no breadcrumbs, skips before_send and leaves the session
// alone.
void Client::capture_transaction(nlohmann::json transaction) {
    {
        std::lock_guard lock(close_mutex_);
        if (closed_) return;
    }
    if (!transaction.contains("event_id")) transaction["event_id"] = random_hex_id32();
    merge_missing(transaction, {{"type", "transaction"},
                                {"platform", "native"},
                                {"release", options_.release},
                                {"environment", options_.environment},
                                {"sdk", sdk_info()}});
    if (!transaction.contains("contexts")) transaction["contexts"] = nlohmann::json::object();
    merge_missing(transaction["contexts"], machine_contexts());

    const std::string event_id = transaction["event_id"].get<std::string>();
    nlohmann::json header = envelope_header(event_id);
    // value() answers a copy, or an empty object when there is no trace; the const reference keeps
    // that temporary alive.
    const auto& trace = transaction["contexts"].value("trace", nlohmann::json::object());
    header["trace"] = {{"trace_id", trace.value("trace_id", "")},
                       {"public_key", options_.dsn.public_key},
                       {"release", options_.release},
                       {"environment", options_.environment},
                       {"transaction", transaction.value("transaction", "")},
                       {"sampled", "true"}};
    transport_.send(serialize_envelope(header, {{"transaction", to_text(transaction)}}));
}

bool Client::flush(std::chrono::milliseconds timeout) { return transport_.flush(timeout); }

void Client::close() {
    {
        // The flag is set first, so new captures are turned away before the session ends and a
        // second close() returns at once. The two mutexes are never held together here.
        std::lock_guard lock(close_mutex_);
        if (closed_) return;
        closed_ = true;
    }
    std::optional<std::string> payload;
    {
        std::lock_guard lock(session_mutex_);
        // A crashed session has already ended and keeps that status instead of becoming "exited".
        if (session_ && !session_->ended) {
            session_->status = "exited";
            session_->ended = true;
            payload = session_payload();
        }
    }
    if (payload) transport_.send(serialize_envelope(envelope_header(""), {{"session", std::move(*payload)}}));
    transport_.flush(options_.shutdown_timeout);
    transport_.stop();
}

std::shared_ptr<Client> bound_client() {
    std::lock_guard lock(g_hub_mutex);
    return g_client;
}

// After the swap the parameter holds the former client. Handing it back means its destructor,
// which stops a transport, can't run under the mutex.
std::shared_ptr<Client> bind_client(std::shared_ptr<Client> client) {
    std::lock_guard lock(g_hub_mutex);
    std::swap(g_client, client);
    return client;
}

void add_breadcrumb(Breadcrumb crumb) {
    // The shared_ptr keeps the client and its options alive to the end of the call, even if
    // another thread binds a different one.
    const auto client = bound_client();
    if (!client) return;
    nlohmann::json value{{"timestamp", rfc3339(WallClock::now())},
                         {"type", crumb.type},
                         {"level", crumb.level},
                         {"message", crumb.message}};
    if (!crumb.category.empty()) value["category"] = crumb.category;
    if (!crumb.data.is_null()) value["data"] = crumb.data;
    // Appends first, then trims from the front: with a limit of 100, the 101st breadcrumb pushes
    // out the oldest.
    t_breadcrumbs.push_back(std::move(value));
    while (t_breadcrumbs.size() > client->options().max_breadcrumbs) t_breadcrumbs.pop_front();
}

}  // namespace vbd::sentry

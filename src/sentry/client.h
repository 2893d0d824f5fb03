#pragma once
// The error-tracking client: fills in the fields every report carries, keeps
// the release-health session of the run and hands envelopes to the transport.
// One client is bound to the process; each thread keeps its own breadcrumbs.

#include "src/sentry/dsn.h"
#include "src/sentry/transport.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vbd::sentry {

inline constexpr const char* kSdkName = "vbd.native";
inline constexpr const char* kSdkVersion = "1.0.0";

struct Breadcrumb {
    std::string type = "default";
    std::string category;
    std::string message;
    std::string level = "info";
    nlohmann::json data = nullptr;
};

struct ClientOptions {
    Dsn dsn;
    std::string release;
    std::string environment;
    std::optional<std::string> proxy;
    std::size_t max_breadcrumbs = 100;
    std::size_t queue_capacity = 64;
    std::chrono::milliseconds shutdown_timeout{2000};
    // Runs on every error event before it is queued; a null answer drops it.
    std::function<nlohmann::json(nlohmann::json)> before_send;
};

class Client {
public:
    explicit Client(ClientOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const ClientOptions& options() const { return options_; }

    // Starts the run's release-health session (once; needs a release).
    void start_session();
    // Completes and queues an error event; a fatal one goes to the front of
    // the queue. Answers the event id, or nothing when it was not queued.
    std::optional<std::string> capture_event(nlohmann::json event);
    void capture_transaction(nlohmann::json transaction);
    bool flush(std::chrono::milliseconds timeout);
    // Ends the session as exited, sends what is queued within the shutdown
    // timeout and stops the transport. Later captures are dropped.
    void close();
    std::uint64_t dropped() const { return transport_.dropped(); }

private:
    struct Session {
        std::string sid;
        std::chrono::system_clock::time_point started;
        std::chrono::steady_clock::time_point started_steady;
        std::string status = "ok";
        int errors = 0;
        bool init = true;
        bool ended = false;
    };

    nlohmann::json envelope_header(const std::string& event_id) const;
    // Folds the event into the session; answers the session update to send with it, if any.
    std::optional<std::string> update_session(const nlohmann::json& event);
    std::string session_payload();  // session mutex held

    ClientOptions options_;
    Transport transport_;
    std::string server_name_;
    std::mutex session_mutex_;
    std::optional<Session> session_;
    std::mutex close_mutex_;
    bool closed_ = false;
};

// The client bound to the process, or none when reporting is off.
std::shared_ptr<Client> bound_client();
// Binds `client` (or none) and answers the client bound before.
std::shared_ptr<Client> bind_client(std::shared_ptr<Client> client);

// Adds to the calling thread's breadcrumbs (the newest 100 are kept); nothing
// happens when reporting is off.
void add_breadcrumb(Breadcrumb crumb);

}  // namespace vbd::sentry

#pragma once
// Sends envelopes from one thread of its own. The queue is bounded: a caller
// never waits for the network, and what does not fit is dropped and counted.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace vbd::sentry {

struct TransportOptions {
    std::string url;
    std::string auth_header;  // the X-Sentry-Auth value
    std::string user_agent;
    std::optional<std::string> proxy;  // none: libcurl's own detection (http_proxy, https_proxy, no_proxy)
    std::size_t capacity = 64;
};

class Transport {
public:
    explicit Transport(TransportOptions options);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Queues the envelope; false when it was dropped. An urgent envelope is
    // sent next and is kept even when the queue is full.
    bool send(std::string envelope, bool urgent = false);
    // Waits until everything queued has been sent (or given up), at most `timeout`.
    bool flush(std::chrono::milliseconds timeout);
    // Aborts a send in flight, drops what is still queued and ends the thread.
    void stop();
    // Envelopes dropped: queue full, stopped, or the service asked to back off.
    std::uint64_t dropped() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace vbd::sentry

#pragma once
// An ingest endpoint of the error-tracking service for tests: plain HTTP on
// 127.0.0.1 only, recording every envelope it receives.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sentry_test {

struct ReceivedItem {
    std::string type;
    nlohmann::json header;
    nlohmann::json payload;
};

struct ReceivedEnvelope {
    std::string target;                         // the request target as sent
    std::map<std::string, std::string> headers;  // names in lower case
    nlohmann::json header;
    std::vector<ReceivedItem> items;
};

// Splits an envelope body into its header and items; none when malformed.
std::optional<ReceivedEnvelope> parse_envelope(std::string_view body);

class FakeIngest {
public:
    static constexpr const char* kPublicKey = "0123456789abcdef0123456789abcdef";
    static constexpr const char* kProjectId = "42";

    FakeIngest();
    ~FakeIngest();
    FakeIngest(const FakeIngest&) = delete;
    FakeIngest& operator=(const FakeIngest&) = delete;

    int port() const { return port_; }
    std::string dsn() const;

    std::vector<ReceivedEnvelope> envelopes() const;
    // The payloads of every item of this type, in the order received.
    std::vector<nlohmann::json> payloads(const std::string& type) const;
    bool wait_for_envelopes(std::size_t count, std::chrono::milliseconds timeout) const;

    // Until released, every answer waits (the request is recorded at once).
    void hold_responses();
    void release_responses();
    // The status and extra header lines of every later answer.
    void respond_with(int status, std::string extra_headers = "");

private:
    void serve();
    void handle(int fd);

    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::thread server_;
    std::vector<std::thread> connections_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ReceivedEnvelope> received_;
    bool holding_ = false;
    bool stopping_ = false;
    int status_ = 200;
    std::string extra_headers_;
};

// Clears the proxy variables for the life of the guard, so that loopback
// requests of the tests never go through a proxy of the machine.
class NoProxyEnvironment {
public:
    NoProxyEnvironment();
    ~NoProxyEnvironment();

private:
    std::map<std::string, std::string> saved_;
};

}  // namespace sentry_test

#pragma once
// Servers on 127.0.0.1 for the HTTP facility's tests: a small HTTPS server
// whose certificate comes from a certificate authority made for the test run,
// and a CONNECT proxy. Nothing here talks to anything but loopback.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace facility_test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A throwaway authority and a server certificate it signed for 127.0.0.1 and localhost.
struct TestCa {
    TestCa();
    std::string ca_pem;
    std::string server_cert_pem;
    std::string server_key_pem;
    // Writes the authority's certificate into `folder`; answers the file.
    std::filesystem::path write_ca(const std::filesystem::path& folder) const;
};

struct ReceivedRequest {
    std::string method;
    std::string target;   // path and query
    HeaderList headers;   // names in lower case, in arrival order
    std::string body;
    bool reused = false;  // came on a connection that had carried an earlier request
    bool has(const std::string& name) const;
    std::string header(const std::string& name) const;
};

struct Reply {
    int status = 200;
    std::string reason = "OK";
    HeaderList headers;
    std::string body;
    // When set, the body is this many bytes of `pattern_byte` instead.
    std::uint64_t generated = 0;
    // Sends the head and `body` only, then holds the connection until the client leaves.
    bool stall = false;
    // Content-Length announced by a stalling reply; by any other reply instead of its body's size
    // when not 0 (a longer one makes a body the server cuts short).
    std::uint64_t declared_length = 0;
    // Sends `body` in chunked transfer coding, beside the Content-Length above.
    bool chunked = false;
    // Answers without "Connection: close" and serves the next request on the connection.
    bool keep_alive = false;
    // Closes the connection without answering, as a server that went away after the request arrived.
    bool drop = false;
    // Never answers and holds the connection until the client leaves, as a half-open one does.
    bool silent = false;
};

// Byte `i` of a generated body.
inline unsigned char pattern_byte(std::uint64_t i) { return static_cast<unsigned char>((i * 31 + 7) & 0xFF); }

class HttpsServer {
public:
    using Handler = std::function<Reply(const ReceivedRequest&)>;
    HttpsServer(const TestCa& ca, Handler handler);
    ~HttpsServer();

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    std::vector<ReceivedRequest> received();
    // True once `count` clients of stalled replies have gone, within `seconds`.
    bool wait_for_clients_gone(int count, int seconds);

private:
    void run(const TestCa& ca);
    void serve(long long descriptor, const TestCa& ca);

    Handler handler_;
    std::thread thread_;
    std::vector<std::thread> connections_;  // one each, so a kept-alive one holds up no other
    std::atomic<bool> stop_{false};
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ready_ = false;
    int clients_gone_ = 0;
    std::vector<ReceivedRequest> received_;
};

// An HTTP proxy that serves CONNECT only and relays the tunnel's bytes.
class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();
    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> request_lines();

private:
    void run();
    void relay(int client);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace facility_test

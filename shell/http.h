#pragma once
// The page's HTTP facility: requests within the window's scope, sent by
// libcurl on the facility's own transfer thread, with the response body
// streamed to the page chunk by chunk. A body the page does not read fast
// enough pauses its transfer, so only a bounded amount is held per request.
//
// No request waits for ever: one fails once no byte moved for an idle bound
// (a half-open connection, a server that never answers), and the page may set
// an overall bound as well (`timeout`) for a request it does not stream.
//
// A request the page makes with `send` is sent at once, and that call answers
// as `fetch_send` would; the page cancels it by its own `key` until it knows the
// id. With `bodyWithHead`, a body that arrives whole and small comes in that
// answer too (`body`, `done`): a GraphQL call is then one call over the channel.
//
// Connections are kept and reused (libcurl's connection cache of the facility's
// multi handle), at most `HttpLimits::connections` open at once: a burst of requests
// waits for one of them instead of opening one each. A request the page marks as one that must not arrive twice is
// never sent again by libcurl on a new connection after a kept one died under it:
// it fails instead.
//
// TLS is always verified, against the process's one trust store (the system's
// authorities plus an extra one, a test CA), never in place of verification. The
// administrator's proxy, when one is configured, carries every request.

#include "shell/facility.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct HttpLimits {
    // Body bytes held per request before its transfer pauses.
    std::size_t body_buffer = 4 * 1024 * 1024;
    // The most bytes one `fetch_read_body` answer carries.
    std::size_t read_chunk = 512 * 1024;
    // A request fails once no byte moved either way for this long (a paused transfer
    // excepted), unless the page asks for another bound (`idleTimeout`).
    std::chrono::milliseconds idle_timeout{30'000};
    // How long a native read waits for a whole block once its first bytes are there.
    std::chrono::milliseconds gather_time{100};
    // The largest body that comes with the head, for a request that asks for it
    // (`bodyWithHead`): a small answer then costs the page no read of its own.
    std::size_t body_with_head = 512 * 1024;
    // The most connections open to the server at once (0: no bound). A request beyond them
    // waits in libcurl's queue for one to be free; the native uploads keep their own few
    // beside these, so a burst of the page's requests never opens dozens.
    long connections = 4;
};

// libcurl's process-wide set-up; runs once, whoever asks first.
void curl_global_setup();

// A request the server must not get twice. libcurl sends a request again by itself,
// on a new connection, when a kept one died before any answer, though the server may
// have got it: armed on a handle, this refuses that second sending (the transfer then
// fails) and lets the request take only a connection that was busy a moment ago.
struct SendOnce {
    int attempts = 0;           // times libcurl was about to send the request
    bool answer_began = false;  // a response line arrived since the last attempt began: the header callback sets it
    bool refused = false;       // the connection died before any answer, and no resend went
};
// Arms `guard` (which outlives the transfer) on the libcurl handle `easy`; answers a CURLcode.
int arm_send_once(void* easy, SendOnce& guard);
// The failure of a request whose resend was refused.
std::string send_once_refused(std::string_view url);

// The body of a sent request, taken over by native code: the page no longer
// reads it, and its bytes never cross the web channel. Reads block the calling
// thread, never the transfer thread; the transfer pauses while the reader is
// the slower side, as it does for the page. Dropping it before the end cancels
// the transfer.
class TakenBody {
public:
    struct Read {
        enum class Kind { Bytes, End, Failed, Idle };
        Kind kind = Kind::Idle;
        std::string bytes;  // Bytes: at most the `max_bytes` asked for
        std::string error;  // Failed: the transfer's error, or "request cancelled"
    };

    struct Impl;
    explicit TakenBody(std::unique_ptr<Impl> impl);
    ~TakenBody();
    TakenBody(const TakenBody&) = delete;
    TakenBody& operator=(const TakenBody&) = delete;

    // The next bytes, the end of the body, the transfer's failure, or Idle when
    // nothing arrived for `idle` (the transfer is left as it is). The bytes are
    // `max_bytes` of them once that many arrived, gathered as they came in; fewer
    // at the end, or when they come slowly (a read waits briefly for the rest
    // once the first bytes are there).
    Read read(std::size_t max_bytes, std::chrono::milliseconds idle);
    // The final response's Content-Length, when it announced a valid one.
    std::optional<std::uint64_t> content_length() const;
    // Aborts the transfer; a read waiting on it fails with "request cancelled".
    void cancel();

private:
    std::unique_ptr<Impl> impl_;
};

class HttpFacility : public Facility {
public:
    HttpFacility(std::optional<std::string> proxy, std::optional<std::filesystem::path> extra_ca_file,
                 HttpLimits limits = {});
    ~HttpFacility() override;

    std::string name() const override { return "http"; }
    bool handle(std::string_view operation, InvokeRequest& request) override;
    // Cancels every request and stops the transfer thread.
    void shutdown(Application& app) override;

    // The most body bytes held at one time, over all requests, since creation.
    std::size_t peak_buffered_bytes() const;
    // Requests the page has made and not yet finished reading or cancelled.
    std::size_t open_requests() const;

    // Takes over the body of request `rid` once its head has arrived. Refused
    // for a request that is unknown or already finished, that another window
    // made, whose head has not arrived, or whose body is being read already.
    Result<std::unique_ptr<TakenBody>> take_body(std::int64_t rid, std::string_view window_label);

private:
    struct Impl;
    // Shared with the bodies taken over, which may outlive a stopped facility.
    std::shared_ptr<Impl> impl_;
};

}  // namespace shell

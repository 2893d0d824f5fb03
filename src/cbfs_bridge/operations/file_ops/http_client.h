#pragma once
// HTTP for the native uploads: the shared upload client, one client per
// storage exchange, the administrator proxy both use, the storage requests,
// and how their answers become a PartUploadOutcome.
//
// Every client verifies TLS (an extra trusted authority is added to the
// system's, never in place of checking), follows no redirect (an upload permit
// or bearer token must not reach another host) and never sends
// `Expect: 100-continue`.

#include "src/bridge_error.h"
#include "src/cbfs_bridge/concurrency.h"
#include "src/cbfs_bridge/validation.h"

#include "shell/tls_trust.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vbd::cbfs_bridge::operations::file_ops {

inline constexpr std::chrono::milliseconds STORAGE_CONNECT_TIMEOUT{30'000};
inline constexpr std::chrono::milliseconds STORAGE_EXCHANGE_LIMIT{60'000};
// A completion or abort ends once no byte moved for this long.
inline constexpr std::chrono::milliseconds STORAGE_IDLE_LIMIT{30'000};
// Largest piece of a part handed to libcurl at once.
inline constexpr std::size_t kBodyPieceSize = 262'144;
// Most bytes of a refused answer's body that are read.
inline constexpr std::size_t kErrorBodyLimit = 64 * 1024;

using UploadSessionArgs = UploadArgs;

// ---- outcome ----------------------------------------------------------------

enum class TransientKind { Network, Stall, ConnectTimeout, Http5xx };

struct PartUploadOutcome {
    enum class Status { Committed, Transient, Rejected };
    Status status = Status::Committed;
    TransientKind kind = TransientKind::Network;  // transient
    std::string message;                          // transient
    std::uint16_t http_status = 0;                // rejected
    std::optional<std::string> error_code;        // rejected

    static PartUploadOutcome committed() { return {}; }
    static PartUploadOutcome transient(TransientKind kind, std::string message) {
        return {Status::Transient, kind, std::move(message), 0, std::nullopt};
    }
    static PartUploadOutcome rejected(std::uint16_t status, std::optional<std::string> code) {
        return {Status::Rejected, TransientKind::Network, {}, status, std::move(code)};
    }
};

const char* transient_kind_name(TransientKind kind);
// {"status":"committed"} / {"status":"transient","kind","message"} / {"status":"rejected","httpStatus","errorCode"}
std::string write_part_outcome_json(const PartUploadOutcome& outcome);

// "404 Not Found", or "599 <unknown status code>".
std::string status_text(long status);

// ---- proxy and clients ------------------------------------------------------

// Keeps the administrator proxy (or none) for the upload clients. Only the
// first call counts; later calls are logged and ignored.
void set_upload_proxy(std::optional<std::string> proxy);
// The proxy set by `set_upload_proxy`, or none (also before any call).
std::optional<std::string> upload_proxy();

using TrustStore = shell::tls_trust::TrustStore;

// The trust store every upload request verifies against: the process's one for
// the extra-CA setting as it stands (shell::tls_trust::trust_store).
std::shared_ptr<const TrustStore> trusted_authorities();

// Easy handles kept between requests. libcurl keeps a handle's connections (and
// TLS sessions) in the handle, so a request on a handle taken from here reuses
// the connection of the request before it on that handle. The handle given back
// last is taken first: one request after another keep one connection. A handle
// kept under another trust store is never handed out again: its connections were
// verified against that one.
class HandlePool {
public:
    HandlePool() = default;
    ~HandlePool();
    HandlePool(const HandlePool&) = delete;
    HandlePool& operator=(const HandlePool&) = delete;
    // A reset handle of this trust store, or a new one; none when libcurl cannot make one.
    void* take(const std::shared_ptr<const TrustStore>& trust);
    void give_back(void* handle, const std::shared_ptr<const TrustStore>& trust);

private:
    void drop_idle_locked();
    std::mutex mutex_;
    std::shared_ptr<const TrustStore> trust_;
    std::vector<void*> idle_;
};

// The pool every native upload request takes its handle from.
std::shared_ptr<HandlePool> upload_handle_pool();

// Client settings. libcurl has no client object: a client is what every
// request it sends is configured with, plus (when it keeps connections) the
// pool its easy handles come from.
class HttpClient {
public:
    struct Settings {
        std::optional<std::string> proxy;  // the override; none: libcurl's own detection
        std::shared_ptr<const TrustStore> trust;
        std::optional<std::chrono::milliseconds> connect_timeout;
        bool keep_connections = false;
    };
    explicit HttpClient(Settings settings, std::shared_ptr<HandlePool> pool = nullptr);
    ~HttpClient() = default;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const Settings& settings() const { return settings_; }
    // An easy handle for one request (reset, its connections kept); none when libcurl cannot make one.
    void* take_handle();
    void give_back(void* handle);

private:
    Settings settings_;
    std::shared_ptr<HandlePool> pool_;  // none: every request has a handle of its own
};

// The stored proxy when libcurl can use it; otherwise none, after the warning
// "{prefix}proxy override … rejected …".
std::optional<std::string> apply_proxy_override(std::string_view warning_prefix = "");
std::shared_ptr<HttpClient> build_upload_client();
// Built once, on first use; Upload "failed to build the shared upload HTTP client" when it cannot be.
BridgeResult<std::shared_ptr<HttpClient>> shared_upload_client();
// A client of one storage exchange; Operation "Failed to build HTTP client: {}".
// Its handles come from `upload_handle_pool`, so an exchange reuses the connection
// of the one before it.
BridgeResult<std::shared_ptr<HttpClient>> build_storage_api_client(std::chrono::milliseconds connect_timeout);

// ---- requests ---------------------------------------------------------------

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::shared_ptr<HttpClient> client;
    std::string method;
    std::string url;
    HeaderList headers;
};

// No byte below 0x20 but the tab, and no 0x7F.
bool is_valid_header_value(std::string_view value);
// base (trailing "/" removed) + "/" + path (leading "/" removed), parsed as an
// absolute URL; Validation "Invalid storage API URL".
BridgeResult<std::string> storage_api_url(std::string_view base_url, std::string_view path);
BridgeResult<HeaderList> set_upload_permit_header(const std::string& upload_permit);
BridgeResult<HttpRequest> build_part_put_request(std::shared_ptr<HttpClient> client, const std::string& base_url,
                                                 const std::string& upload_part_url, std::int64_t part_number,
                                                 const std::string& upload_permit, const std::string& content_digest);
BridgeResult<HttpRequest> build_complete_request(std::shared_ptr<HttpClient> client, const std::string& base_url,
                                                 const std::string& complete_upload_url,
                                                 const std::string& upload_permit);
BridgeResult<HttpRequest> build_abort_request(std::shared_ptr<HttpClient> client, const std::string& base_url,
                                              const UploadSessionArgs& session);

// ---- sending ----------------------------------------------------------------

// When the body stream last handed out a piece; the stall watchdog reads it.
using ProgressCell = Guarded<std::chrono::steady_clock::time_point>;

// Serves a part in views of at most kBodyPieceSize bytes and renews the cell
// with every piece it hands out.
class PartBodyStream {
public:
    PartBodyStream(const std::vector<std::uint8_t>& part, std::shared_ptr<ProgressCell> last_progress)
        : part_(part), last_progress_(std::move(last_progress)) {}
    // The next piece (empty once the part is served).
    std::pair<const std::uint8_t*, std::size_t> next_piece(std::size_t room);
    void rewind() { offset_ = 0; }
    std::size_t size() const { return part_.size(); }

private:
    const std::vector<std::uint8_t>& part_;
    std::shared_ptr<ProgressCell> last_progress_;
    std::size_t offset_ = 0;
};
PartBodyStream part_body_stream(const std::vector<std::uint8_t>& part, std::shared_ptr<ProgressCell> last_progress);

struct HttpResponse {
    long status = 0;
    std::string body;  // only of a status outside 200 to 299, at most kErrorBodyLimit bytes
};
// libcurl's failure without a response.
struct TransportError {
    int code = 0;          // CURLcode
    bool connected = false;  // the connection (and TLS) was set up
    std::string text;
};
enum class Interrupted { Cancelled, Stalled };
using SendResult = std::variant<HttpResponse, TransportError, Interrupted>;

struct SendOptions {
    // The body: pulled in pieces, `length` bytes in all. Answers bytes written to
    // `out`; 0 ends the body; nullopt aborts the request.
    std::function<std::optional<std::size_t>(char* out, std::size_t room)> body;
    std::int64_t length = 0;
    // Starts the body again (libcurl resends a request whose reused connection
    // turned out to be closed); false when it cannot. Without it no resend of a body.
    std::function<bool()> rewind;
    // A request the server must not get twice (a completion, a whole upload): libcurl's
    // resend after a kept connection died before any answer is refused, and the request
    // fails ("… the request is not sent again"); it takes only a connection busy a moment ago.
    bool send_once = false;
    // Declared instead of a raw body: one multipart part "file" of `length` bytes
    // (application/octet-stream, no file name) read through `body`.
    bool as_form_file = false;
    std::optional<std::chrono::milliseconds> whole_timeout;
    // With a cell: interrupted as stalled once no piece was taken for `stall_limit`
    // before the answer came; the refused answer's body is then read within the same limit.
    std::shared_ptr<ProgressCell> last_progress;
    std::chrono::milliseconds stall_limit{0};
    // Looked at until the answer came (also before anything is sent).
    std::optional<CancellationToken> cancel;
};

SendResult send_request(const HttpRequest& request, SendOptions options);

// At quit: every request ends by `deadline`, whatever the network does (one under
// way is interrupted, a later one fails at once). The earliest deadline set counts.
void end_requests_by(std::chrono::steady_clock::time_point deadline);

// ---- outcome rules ----------------------------------------------------------

// 500–599 transient http5xx, anything else outside 200–299 rejected with the body's "error" text.
PartUploadOutcome classify_storage_status(std::uint16_t status, const std::string& body, const std::string& label,
                                          const std::string& task_id);
PartUploadOutcome classify_transport_error(const TransportError& error, const std::string& label,
                                           const std::string& task_id);
// The outcome of a sent part or completion (the stall of a part excluded).
PartUploadOutcome outcome_of(const SendResult& result, const std::string& label, const std::string& task_id);

// A short, content-free account of a refused answer's body for the log: its
// JSON "error" code when that is a plain code, else its size.
std::string describe_error_body(const std::string& body);

}  // namespace vbd::cbfs_bridge::operations::file_ops

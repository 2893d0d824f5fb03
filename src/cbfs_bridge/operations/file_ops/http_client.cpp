/*
 * Builds storage API requests, sends them with libcurl and sorts the results into committed,
 * transient or rejected. A build function joins the URL and checks header values, send_request
 * runs the transfer on a handle borrowed from the client, and outcome_of classifies what came
 * back. During a transfer the libcurl callbacks share one Exchange, which records the answer or
 * the reason for stopping. The proxy, the handle pool, the shared client and the quit deadline are
 * process-wide. The proxy has to be set before a client is built, because the client keeps the
 * settings it was built with.
 */
#include "src/cbfs_bridge/operations/file_ops/http_client.h"

#include "shell/http.h"
#include "shell/log.h"
#include "shell/tls_trust.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>

namespace vbd::cbfs_bridge::operations::file_ops {
namespace {

constexpr const char* kTarget = "vaultbays_drive_lib::cbfs_bridge::operations::file_ops::http_client";

// Guards both values below. g_set is separate from g_proxy because "no proxy" is also a valid
// first choice: after a call with an empty optional, a later address is still ignored.
std::mutex g_mutex;
bool g_set = false;
std::optional<std::string> g_proxy;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

HttpClient::Settings default_settings(std::string_view warning_prefix) {
    // Comes first, since libcurl's global set-up has to precede the creation of handles. The proxy
    // and the trust store are read once here, so a client keeps them for its whole life.
    shell::curl_global_setup();
    HttpClient::Settings settings;
    settings.proxy = apply_proxy_override(warning_prefix);
    settings.trust = trusted_authorities();
    return settings;
}

// Idle handles kept beyond the two parts in flight and a completion.
constexpr std::size_t kMaxIdleHandles = 4;

}  // namespace

// ---- trusted authorities ------------------------------------------------------

std::shared_ptr<const TrustStore> trusted_authorities() { return shell::tls_trust::trust_store(); }

// ---- outcome ------------------------------------------------------------------

const char* transient_kind_name(TransientKind kind) {
    switch (kind) {
        case TransientKind::Network: return "network";
        case TransientKind::Stall: return "stall";
        case TransientKind::ConnectTimeout: return "connectTimeout";
        case TransientKind::Http5xx: return "http5xx";
    }
    // Reached by a value that no case names; it is then reported as a plain network failure.
    return "network";
}

std::string write_part_outcome_json(const PartUploadOutcome& outcome) {
    nlohmann::ordered_json json;
    switch (outcome.status) {
        case PartUploadOutcome::Status::Committed: json["status"] = "committed"; break;
        case PartUploadOutcome::Status::Transient:
            json["status"] = "transient";
            json["kind"] = transient_kind_name(outcome.kind);
            json["message"] = outcome.message;
            break;
        case PartUploadOutcome::Status::Rejected:
            json["status"] = "rejected";
            json["httpStatus"] = outcome.http_status;
            // A missing code is written as null, so a reader finds the key in each rejected
            // outcome.
            json["errorCode"] = outcome.error_code ? nlohmann::ordered_json(*outcome.error_code) : nullptr;
            break;
    }
    // By default dump throws on invalid UTF-8; replacing the bad bytes keeps the outcome
    // deliverable.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string status_text(long status) {
    // The size must equal the number of entries, as a larger one would leave pairs with a null
    // reason. The scan is linear, so the order does not matter. 404 gives "404 Not Found", and
    // 299, which is not listed, gives "299 <unknown status code>".
    static const std::array<std::pair<long, const char*>, 62> kReasons = {{
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
        {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
        {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
        {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
        {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
        {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
        {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
        {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"}, {425, "Too Early"},
    }};
    for (const auto& [code, reason] : kReasons)
        if (code == status) return fmt::format("{} {}", status, reason);
    return fmt::format("{} <unknown status code>", status);
}

// ---- proxy and clients ----------------------------------------------------------

void set_upload_proxy(std::optional<std::string> proxy) {
    std::lock_guard lock(g_mutex);
    if (g_set) {
        VBD_WARN(kTarget, "Upload proxy address was already set; ignoring the later value");
        return;
    }
    g_set = true;
    g_proxy = std::move(proxy);
}

std::optional<std::string> upload_proxy() {
    std::lock_guard lock(g_mutex);
    return g_proxy;
}

std::optional<std::string> apply_proxy_override(std::string_view warning_prefix) {
    // An unset proxy and a rejected one both end as an empty result; only the rejected one logs a
    // warning.
    auto proxy = upload_proxy();
    if (!proxy) return std::nullopt;
    // libcurl takes any text at set-up time; an address it cannot parse as a
    // proxy URL would only fail each request, so it is refused here.
    std::string reason;
    // Used as a parser only, with no network access. The handle is released after the checks, on
    // the good path and on the failing ones.
    CURLU* url = curl_url();
    if (url == nullptr) {
        reason = "out of memory";
    } else if (CURLUcode rc = curl_url_set(url, CURLUPART_URL, proxy->c_str(), CURLU_GUESS_SCHEME); rc != CURLUE_OK) {
        reason = curl_url_strerror(rc);
    } else {
        char* scheme = nullptr;
        // The scheme may be one that libcurl guessed, since an address of just host and port is
        // accepted. It usually guesses http, but a host name that starts with "ftp." yields ftp.
        curl_url_get(url, CURLUPART_SCHEME, &scheme, 0);
        static constexpr std::array<std::string_view, 6> kSchemes = {"http", "https", "socks4", "socks4a", "socks5",
                                                                     "socks5h"};
        // Parsing alone is not enough: ftp is a scheme libcurl knows, yet it cannot be used for a
        // proxy.
        if (!scheme || std::find(kSchemes.begin(), kSchemes.end(), std::string_view(scheme)) == kSchemes.end())
            reason = fmt::format("unsupported proxy scheme {}", scheme ? scheme : "");
        curl_free(scheme);
    }
    if (url) curl_url_cleanup(url);
    if (!reason.empty()) {
        VBD_WARN(kTarget, "{}proxy override was rejected ({}); using direct detection instead", warning_prefix,
                 reason);
        return std::nullopt;
    }
    return proxy;
}

// Takes no lock: by the time the pool is destroyed, no other thread may still be using it.
HandlePool::~HandlePool() { drop_idle_locked(); }

// The caller must hold mutex_, except in the destructor.
void HandlePool::drop_idle_locked() {
    for (void* handle : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
    idle_.clear();
}

void* HandlePool::take(const std::shared_ptr<const TrustStore>& trust) {
    {
        std::lock_guard lock(mutex_);
        // Stores are compared by pointer, so a new store object counts as a change even with equal
        // contents. Idle handles keep connections that were verified against the former store, and
        // those must not serve requests under the new one.
        if (trust != trust_) {
            drop_idle_locked();
            trust_ = trust;
        }
        if (!idle_.empty()) {
            void* handle = idle_.back();
            idle_.pop_back();
            // Clears the options of the last request but keeps live connections, the DNS cache and
            // the TLS sessions, which is the gain of pooling handles.
            curl_easy_reset(static_cast<CURL*>(handle));
            return handle;
        }
    }
    // Outside the lock, as creating a handle needs no shared state. The result can be null, and
    // callers have to test it.
    return curl_easy_init();
}

void HandlePool::give_back(void* handle, const std::shared_ptr<const TrustStore>& trust) {
    if (handle == nullptr) return;
    {
        std::lock_guard lock(mutex_);
        // A handle borrowed under an earlier trust store is not put back, since its connections
        // were made under that store. With four handles idle, a fifth is freed as well.
        if (trust == trust_ && idle_.size() < kMaxIdleHandles) {
            idle_.push_back(handle);
            return;
        }
    }
    // Runs after the lock is released, because cleaning up may close connections and would hold up
    // other users of the pool.
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

std::shared_ptr<HandlePool> upload_handle_pool() {
    // One pool serves the upload client and the storage API clients, so they can reuse each
    // other's connections.
    static auto pool = std::make_shared<HandlePool>();
    return pool;
}

HttpClient::HttpClient(Settings settings, std::shared_ptr<HandlePool> pool)
    : settings_(std::move(settings)), pool_(std::move(pool)) {
    // Reads settings_, because the parameter has been moved from. With neither a pool nor
    // keep_connections, each request gets a new handle, which give_back then frees.
    if (!pool_ && settings_.keep_connections) pool_ = std::make_shared<HandlePool>();
}

void* HttpClient::take_handle() { return pool_ ? pool_->take(settings_.trust) : curl_easy_init(); }

void HttpClient::give_back(void* handle) {
    if (handle == nullptr) return;
    if (pool_)
        pool_->give_back(handle, settings_.trust);
    else
        curl_easy_cleanup(static_cast<CURL*>(handle));
}

std::shared_ptr<HttpClient> build_upload_client() {
    auto settings = default_settings("Upload client: ");
    // A server that never accepts must not hold an upload for ever.
    settings.connect_timeout = STORAGE_CONNECT_TIMEOUT;
    settings.keep_connections = true;
    return std::make_shared<HttpClient>(std::move(settings), upload_handle_pool());
}

BridgeResult<std::shared_ptr<HttpClient>> shared_upload_client() {
    static std::mutex mutex;
    static std::shared_ptr<HttpClient> client;
    // Held during the build too, so threads that arrive together get the same client.
    std::lock_guard lock(mutex);
    if (!client) {
        auto built = build_upload_client();
        // Borrowing a handle shows whether libcurl can start a transfer at all. If it cannot, the
        // static client stays empty and the next call tries again; otherwise the probe goes back
        // to the pool for the first request.
        CURL* probe = static_cast<CURL*>(built->take_handle());
        if (probe == nullptr) return shell::Err(BridgeError::upload("failed to build the shared upload HTTP client"));
        built->give_back(probe);
        client = std::move(built);
    }
    return client;
}

// Makes a new client on each call, with its own connect timeout, while the connections still come
// from the shared pool.
BridgeResult<std::shared_ptr<HttpClient>> build_storage_api_client(std::chrono::milliseconds connect_timeout) {
    auto settings = default_settings("");
    settings.connect_timeout = connect_timeout;
    settings.keep_connections = true;
    auto client = std::make_shared<HttpClient>(std::move(settings), upload_handle_pool());
    CURL* probe = static_cast<CURL*>(client->take_handle());
    if (probe == nullptr)
        return shell::Err(BridgeError::operation("Failed to build HTTP client: libcurl could not start a transfer"));
    client->give_back(probe);
    return client;
}

// ---- requests -------------------------------------------------------------------

bool is_valid_header_value(std::string_view value) {
    // A carriage return or line feed in a value would end the header and begin another one. Tab is
    // allowed, and so are bytes from 0x80 up, which is why the char is made unsigned before it is
    // compared.
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != 0x09) || byte == 0x7F;
    });
}

BridgeResult<std::string> storage_api_url(std::string_view base_url, std::string_view path) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // With the slashes stripped from both sides, exactly one joins the parts: a base ending in
    // "//" and the path "/a/b" meet as "/a/b". An empty path leaves a trailing slash.
    const std::string joined = fmt::format("{}/{}", base_url, path);
    const auto invalid = [] { return shell::Err(BridgeError::validation("Invalid storage API URL")); };
    CURLU* url = curl_url();
    if (url == nullptr) return invalid();
    // Frees the parser on each return below. The text from curl_url_get is a separate allocation
    // and needs its own curl_free.
    std::unique_ptr<CURLU, void (*)(CURLU*)> guard(url, curl_url_cleanup);
    // The flag lets schemes unknown to libcurl parse here; the limit to http and https is applied
    // in send_request.
    if (curl_url_set(url, CURLUPART_URL, joined.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return invalid();
    char* full = nullptr;
    if (curl_url_get(url, CURLUPART_URL, &full, 0) != CURLUE_OK || full == nullptr) return invalid();
    std::string text = full;
    curl_free(full);
    return text;
}

// The returned list is the start of the request's headers, and the builders append to it.
BridgeResult<HeaderList> set_upload_permit_header(const std::string& upload_permit) {
    if (!is_valid_header_value(upload_permit)) return shell::Err(BridgeError::validation("Invalid upload permit header"));
    return HeaderList{{"X-Upload-Permit", upload_permit}};
}

namespace {

BridgeResult<HttpRequest> storage_request(std::shared_ptr<HttpClient> client, const char* method,
                                          const std::string& base_url, const std::string& path,
                                          const std::string& upload_permit) {
    auto url = storage_api_url(base_url, path);
    if (!url.ok()) return shell::Err(url.error());
    auto headers = set_upload_permit_header(upload_permit);
    if (!headers.ok()) return shell::Err(headers.error());
    return HttpRequest{std::move(client), method, *url, std::move(*headers)};
}

}  // namespace

BridgeResult<HttpRequest> build_part_put_request(std::shared_ptr<HttpClient> client, const std::string& base_url,
                                                 const std::string& upload_part_url, std::int64_t part_number,
                                                 const std::string& upload_permit, const std::string& content_digest) {
    // The part number becomes the last path segment: "/u/7/parts" and part 3 give "/u/7/parts/3".
    auto request = storage_request(std::move(client), "PUT", base_url,
                                   fmt::format("{}/{}", upload_part_url, part_number), upload_permit);
    if (!request.ok()) return request;
    // storage_request has checked the permit only, so the digest needs a check of its own before
    // it becomes a header.
    if (!is_valid_header_value(content_digest))
        return shell::Err(BridgeError::validation("Invalid Content-Digest header"));
    request->headers.emplace_back("Content-Digest", content_digest);
    request->headers.emplace_back("Content-Type", "application/octet-stream");
    return request;
}

BridgeResult<HttpRequest> build_complete_request(std::shared_ptr<HttpClient> client, const std::string& base_url,
                                                 const std::string& complete_upload_url,
                                                 const std::string& upload_permit) {
    return storage_request(std::move(client), "POST", base_url, complete_upload_url, upload_permit);
}

BridgeResult<HttpRequest> build_abort_request(std::shared_ptr<HttpClient> client, const std::string& base_url,
                                              const UploadSessionArgs& session) {
    constexpr std::string_view kSuffix = "/parts";
    const std::string& part_url = session.upload_part_url;
    // The session's own path is the part path without its last segment: "/u/7/parts" gives "/u/7".
    // A part URL of another form falls back to the path built from the file id.
    const std::string path = part_url.size() >= kSuffix.size() && part_url.ends_with(kSuffix)
                                 ? part_url.substr(0, part_url.size() - kSuffix.size())
                                 : "/api/storage/v1/uploads/" + session.file_id;
    return storage_request(std::move(client), "DELETE", base_url, path, session.upload_permit);
}

// ---- body stream ----------------------------------------------------------------

std::pair<const std::uint8_t*, std::size_t> PartBodyStream::next_piece(std::size_t room) {
    // The piece is bounded by the caller's room, the piece size and what is left. With 10 bytes
    // left and room for 4 the calls give 4, 4 and 2 bytes, then a null piece that marks the end.
    const std::size_t n = std::min({room, kBodyPieceSize, part_.size() - offset_});
    if (n == 0) return {nullptr, 0};
    const std::uint8_t* piece = part_.data() + offset_;
    offset_ += n;
    if (last_progress_) {
        // Handing out a piece counts as progress. on_progress compares this time with the stall
        // limit, so an upload whose pieces are no longer asked for is seen as stalled.
        if (auto cell = last_progress_->lock(); cell.ok()) **cell = Clock::now();
    }
    return {piece, n};
}

PartBodyStream part_body_stream(const std::vector<std::uint8_t>& part, std::shared_ptr<ProgressCell> last_progress) {
    return PartBodyStream(part, std::move(last_progress));
}

// ---- sending --------------------------------------------------------------------

namespace {

// Kept as a plain tick count so that it can be atomic. The clock's maximum stands for no deadline.
std::atomic<Clock::rep> g_deadline{Clock::time_point::max().time_since_epoch().count()};

Clock::time_point requests_deadline() { return Clock::time_point(Clock::duration(g_deadline.load())); }

bool past_deadline() { return Clock::now() >= requests_deadline(); }

// State of one transfer, living in send_request's frame and reached by the callbacks through their
// user pointer. If both answered and interrupted end up set, the answer wins.
struct Exchange {
    const SendOptions* options = nullptr;
    CURL* easy = nullptr;
    std::optional<Interrupted> interrupted;
    bool answered = false;  // the final answer's head has arrived
    Clock::time_point answered_at{};
    long status = 0;
    std::string body;
    bool body_truncated = false;
    shell::SendOnce once;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    // Set by any header line, so even an interim answer counts as the server having begun to
    // reply.
    x.once.answer_began = true;
    std::string_view line(data, n);
    // libcurl passes one header line per call, and an empty line ends a head. An interim 100 also
    // ends this way, so only a code of 200 or more counts as the final answer. The first such head
    // is kept, and later empty lines do not change it.
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200 && !x.answered) {
            x.answered = true;
            x.answered_at = Clock::now();
            x.status = code;
        }
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    // Reporting the bytes as taken lets the transfer finish normally, although the body of a
    // success is dropped.
    if (x.status >= 200 && x.status <= 299) return n;  // never read
    // The inner min keeps the subtraction from wrapping below zero. With 10 bytes of room and 25
    // arriving, 10 are kept.
    const std::size_t room = kErrorBodyLimit - std::min(kErrorBodyLimit, x.body.size());
    x.body.append(data, std::min(room, n));
    if (n > room) {
        // Enough of it: the rest is not waited for.
        x.body_truncated = true;
        // Taking fewer bytes than offered makes libcurl end the transfer with a write error.
        // send_request still returns the answer, because its head has already been recorded.
        return 0;
    }
    return n;
}

std::size_t on_read(char* out, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    auto written = x.options->body(out, size * count);
    // An empty result means that the body could not be supplied, whereas 0 bytes would mean its
    // normal end. The token is asked so that a cancel is reported as one and not as a transport
    // error.
    if (!written) {
        if (x.options->cancel && x.options->cancel->is_cancelled()) x.interrupted = Interrupted::Cancelled;
        return CURL_READFUNC_ABORT;
    }
    return *written;
}

int on_seek(void* user, curl_off_t offset, int origin) {
    auto& x = *static_cast<Exchange*>(user);
    // libcurl calls this when it has to send the body again, for instance after a kept connection
    // turned out to be dead. The stream can only go back to its start, so any other position is
    // refused.
    if (offset != 0 || origin != SEEK_SET || !x.options->rewind()) return CURL_SEEKFUNC_CANTSEEK;
    return CURL_SEEKFUNC_OK;
}

// libcurl calls this regularly, also while no data moves, which makes it the place to notice a
// cancel, a stall or the quit deadline. A non-zero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& x = *static_cast<Exchange*>(user);
    const SendOptions& o = *x.options;
    if (past_deadline()) {
        // An answer that has already arrived stays valid; only the rest of its body is given up.
        if (!x.answered) x.interrupted = Interrupted::Cancelled;
        return 1;
    }
    // From here on a cancel is no longer looked at, since the server has decided the request.
    if (x.answered) {
        // A refused answer's body is read within the same limit.
        return o.last_progress && Clock::now() - x.answered_at >= o.stall_limit ? 1 : 0;
    }
    if (o.cancel && o.cancel->is_cancelled()) {
        x.interrupted = Interrupted::Cancelled;
        return 1;
    }
    if (o.last_progress) {
        // Starts at the limit, so a progress cell that cannot be locked counts as stalled rather
        // than letting the transfer run unwatched.
        Clock::duration elapsed = o.stall_limit;
        if (auto cell = o.last_progress->lock(); cell.ok()) elapsed = std::max(Clock::duration::zero(), Clock::now() - **cell);
        if (elapsed >= o.stall_limit) {
            x.interrupted = Interrupted::Stalled;
            return 1;
        }
    }
    return 0;
}

// Some of these codes, such as a receive error or an empty reply, also occur in the middle of a
// transfer. They mean a failed connect only together with connected being false, which
// classify_transport_error checks.
bool is_connect_failure(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
            return true;
        default: return false;
    }
}

}  // namespace

void end_requests_by(Clock::time_point deadline) {
    const Clock::rep wanted = deadline.time_since_epoch().count();
    Clock::rep current = g_deadline.load();
    // The deadline can only move earlier. A failed exchange reloads current, so the comparison is
    // repeated against what another thread stored, and a later deadline than the stored one
    // changes nothing.
    while (wanted < current && !g_deadline.compare_exchange_weak(current, wanted)) {
    }
}

SendResult send_request(const HttpRequest& request, SendOptions options) {
    // These checks come before a handle is borrowed, so their returns have nothing to give back.
    if (options.cancel && options.cancel->is_cancelled()) return Interrupted::Cancelled;
    if (past_deadline()) return TransportError{CURLE_ABORTED_BY_CALLBACK, false, "the program is quitting"};
    if (!request.client) return TransportError{CURLE_FAILED_INIT, false, "no HTTP client"};
    CURL* easy = static_cast<CURL*>(request.client->take_handle());
    if (easy == nullptr) return TransportError{CURLE_FAILED_INIT, false, "libcurl could not start a transfer"};
    const auto& settings = request.client->settings();

    // The callbacks hold its address. That works because curl_easy_perform returns only after the
    // last callback.
    Exchange x;
    x.options = &options;
    x.easy = easy;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    curl_mime* form = nullptr;

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    // Without this libcurl may use signals for timeouts, which does not suit a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is handed back as an answer, so the permit header is not carried on to another
    // address. outcome_of then treats the 3xx status as rejected.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    shell::tls_trust::verify_with(easy, settings.trust);
    if (options.send_once) shell::arm_send_once(easy, x.once);
    if (settings.proxy) {
        curl_easy_setopt(easy, CURLOPT_PROXY, settings.proxy->c_str());
        // Everything goes through the administrator's proxy, whatever NO_PROXY says.
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    }
    if (settings.connect_timeout)
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout->count()));
    // Also within the quit deadline, should one be set while connecting.
    std::optional<std::chrono::milliseconds> whole = options.whole_timeout;
    if (const auto deadline = requests_deadline(); deadline != Clock::time_point::max()) {
        // The cast cuts off fractions, so 1 ms is added: 2.4 ms left becomes 3 ms and the transfer
        // does not end before the deadline. The shorter of this and the caller's own limit
        // applies.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()) + 1ms;
        whole = whole ? std::min(*whole, left) : left;
    }
    // At least 1, because libcurl reads 0 as no timeout, and the time left can reach zero or less
    // between the first check and here.
    if (whole) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, whole->count())));
    // A request without a watchdog of its own ends once no byte moved for the stall bound.
    if (!options.last_progress) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // libcurl takes whole seconds here. Together with the limit of 1 byte per second this ends
        // a transfer that stands still.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(STORAGE_IDLE_LIMIT.count() / 1000));
    }

    // curl_slist_append copies the text, so the temporary string may go at once.
    for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // A wait for "100 Continue" costs a round trip per request.
    headers = curl_slist_append(headers, "Expect:");

    if (request.method == "PUT") {
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        // The length is announced up front, so the body function has to supply exactly this many
        // bytes.
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(options.length));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, &x);
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kBodyPieceSize));
        if (options.rewind) {
            curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, on_seek);
            curl_easy_setopt(easy, CURLOPT_SEEKDATA, &x);
        }
    } else if (request.method == "POST" && options.as_form_file) {
        form = curl_mime_init(easy);
        curl_mimepart* part = curl_mime_addpart(form);
        curl_mime_name(part, "file");
        curl_mime_type(part, "application/octet-stream");
        // The form's file part reads through the same on_read as a PUT. No seek function is given,
        // so this body cannot be rewound.
        curl_mime_data_cb(part, static_cast<curl_off_t>(options.length), on_read, nullptr, nullptr, &x);
        curl_easy_setopt(easy, CURLOPT_MIMEPOST, form);
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kBodyPieceSize));
    } else if (request.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
        // An explicit empty body: without these fields libcurl would try to read the POST data
        // through its read callback.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        // No body, so no form type of libcurl's own.
        headers = curl_slist_append(headers, "Content-Type:");
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
    // The progress callback is off by default. Without this line neither cancel nor stall would be
    // noticed through on_progress.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &x);

    const CURLcode code = curl_easy_perform(easy);
    curl_off_t app_connect = 0, tcp_connect = 0;
    // Read before the handle is given back, because another thread may then take it and reset it.
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &app_connect);
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &tcp_connect);
    // A kept connection is set up already: no new connect, but a local port.
    long new_connections = 0, local_port = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &new_connections);
    curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &local_port);
    const bool reused = new_connections == 0 && local_port > 0;
    const bool is_https = request.url.rfind("https:", 0) == 0;
    // For https the TLS handshake must have finished: a TCP connect after 5 ms with no handshake
    // time counts as not connected. This value later separates a connect timeout from a stall.
    const bool connected = reused || (is_https ? app_connect > 0 : tcp_connect > 0);
    // Copied into a string while errbuf is still attached. libcurl does not fill the buffer for
    // each error, so the general text for the code stands in.
    const std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(code);

    // Detach everything that points into this frame before the handle is kept.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, nullptr);
    request.client->give_back(easy);
    // Freed only after the handle has let go of the list, as libcurl uses it without copying.
    curl_slist_free_all(headers);
    if (form) curl_mime_free(form);

    // The order matters. An answer outranks everything, even an abort while its body was being
    // read. A recorded interruption comes next, since libcurl's own code would only say that a
    // callback stopped the transfer.
    if (x.answered) return HttpResponse{x.status, std::move(x.body)};
    if (x.interrupted) return *x.interrupted;
    if (x.once.refused) return TransportError{CURLE_GOT_NOTHING, true, shell::send_once_refused(request.url)};
    if (code == CURLE_OK) return TransportError{CURLE_GOT_NOTHING, connected, "no response"};
    return TransportError{code, connected, fmt::format("error sending request for url ({}): {}", request.url, detail)};
}

// ---- outcome rules --------------------------------------------------------------

PartUploadOutcome classify_storage_status(std::uint16_t status, const std::string& body, const std::string& label,
                                          const std::string& task_id) {
    // Server errors count as passing, so they come out as transient. Any other status that reaches
    // this point, a 3xx included, is a rejection.
    if (status >= 500 && status <= 599)
        return PartUploadOutcome::transient(
            TransientKind::Http5xx, fmt::format("Storage API {} failed for task {} with status {}", label, task_id, status));
    std::optional<std::string> code;
    // Parses without exceptions; text that is not JSON gives a discarded value and so no code. A
    // body cut at the size limit can end this way too. Status 403 with {"error":"expired"} gives a
    // rejection with the code "expired".
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object())
        if (auto it = parsed.find("error"); it != parsed.end() && it->is_string()) code = it->get<std::string>();
    return PartUploadOutcome::rejected(status, std::move(code));
}

PartUploadOutcome classify_transport_error(const TransportError& error, const std::string& label,
                                           const std::string& task_id) {
    const auto code = static_cast<CURLcode>(error.code);
    TransientKind kind = TransientKind::Network;
    // Before the connection stands, a timeout or a connect failure is a connect timeout.
    // Afterwards a timeout is a stall, and a receive error, for example, stays a network failure.
    if ((code == CURLE_OPERATION_TIMEDOUT && !error.connected) || (is_connect_failure(code) && !error.connected))
        kind = TransientKind::ConnectTimeout;
    else if (code == CURLE_OPERATION_TIMEDOUT)
        kind = TransientKind::Stall;
    return PartUploadOutcome::transient(kind,
                                        fmt::format("Storage API {} failed for task {}: {}", label, task_id, error.text));
}

PartUploadOutcome outcome_of(const SendResult& result, const std::string& label, const std::string& task_id) {
    if (const auto* response = std::get_if<HttpResponse>(&result)) {
        if (response->status >= 200 && response->status <= 299) return PartUploadOutcome::committed();
        return classify_storage_status(static_cast<std::uint16_t>(response->status), response->body, label, task_id);
    }
    if (const auto* error = std::get_if<TransportError>(&result)) return classify_transport_error(*error, label, task_id);
    // A cancel and a stall both come out as a network failure here, so a caller that must tell
    // them apart has to look at the SendResult first.
    return PartUploadOutcome::transient(TransientKind::Network,
                                        fmt::format("Storage API {} failed for task {}: interrupted", label, task_id));
}

std::string describe_error_body(const std::string& body) {
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object())
        if (auto it = parsed.find("error"); it != parsed.end() && it->is_string()) {
            const std::string& code = it->get_ref<const std::string&>();
            // The code is quoted only if it is a short plain token: "quota_exceeded" gives "error
            // quota_exceeded". One with a space, or of 101 characters, is replaced by the body's
            // size, so free text from the server is not repeated.
            const bool plain = !code.empty() && code.size() <= 100 && std::all_of(code.begin(), code.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
            });
            if (plain) return fmt::format("error {}", code);
        }
    return fmt::format("{} bytes", body.size());
}

}  // namespace vbd::cbfs_bridge::operations::file_ops

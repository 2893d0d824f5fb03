#include "shell/http.h"

#include "shell/app_handle.h"
#include "shell/log.h"
#include "shell/permissions.h"
#include "shell/tls_trust.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace shell {
namespace {

using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kTarget = "vaultbays_drive_lib::shell::http";
constexpr long kMaxRedirects = 20;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// ---- scope -----------------------------------------------------------------

struct UrlParts {
    std::string scheme, host, port, rest;
};

Result<UrlParts> parse_url(const std::string& url) {
    CURLU* u = curl_url();
    if (u == nullptr) return Err(std::string("out of memory"));
    std::unique_ptr<CURLU, void (*)(CURLU*)> guard(u, curl_url_cleanup);
    if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
        return Err(fmt::format("invalid URL `{}`: {}", url, curl_url_strerror(rc)));
    auto part = [&](CURLUPart which, unsigned flags = 0) {
        char* value = nullptr;
        std::string out;
        if (curl_url_get(u, which, &value, flags) == CURLUE_OK && value) out = value;
        curl_free(value);
        return out;
    };
    UrlParts parts{lower(part(CURLUPART_SCHEME)), lower(part(CURLUPART_HOST)), part(CURLUPART_PORT, CURLU_DEFAULT_PORT),
                   part(CURLUPART_PATH)};
    const std::string query = part(CURLUPART_QUERY);
    if (!query.empty()) parts.rest += "?" + query;
    if (parts.host.empty()) return Err(fmt::format("invalid URL `{}`: no host", url));
    return parts;
}

std::string default_port(const std::string& scheme) {
    if (scheme == "https") return "443";
    if (scheme == "http") return "80";
    return "";
}

// A pattern such as "https://*:*": scheme, host and port globbed one by one; a
// pattern without a port admits the scheme's default port; one without a path
// admits every path.
bool url_pattern_matches(const std::string& pattern, const UrlParts& url) {
    const auto sep = pattern.find("://");
    if (sep == std::string::npos) return false;
    const std::string scheme = lower(pattern.substr(0, sep));
    std::string rest = pattern.substr(sep + 3);
    const auto path_at = rest.find_first_of("/?");
    std::string authority = rest.substr(0, path_at);
    const std::string path = path_at == std::string::npos ? "" : rest.substr(path_at);
    std::string host = authority, port = default_port(scheme);
    if (const auto colon = authority.rfind(':'); colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (!glob_match(scheme, url.scheme)) return false;
    if (!glob_match(lower(host), url.host)) return false;
    if (!glob_match(port, url.port)) return false;
    return path.empty() || glob_match(path, url.rest);
}

bool entry_matches_url(const json& entry, const UrlParts& url) {
    if (!entry.is_object()) return false;
    auto it = entry.find("url");
    return it != entry.end() && it->is_string() && url_pattern_matches(it->get<std::string>(), url);
}

Status<> check_scope(const Scope& scope, const std::string& url_text, const UrlParts& url, const std::string* method,
                     bool has_headers) {
    for (const json& deny : scope.deny)
        if (entry_matches_url(deny, url)) return Err(fmt::format("url not allowed on the configured scope: {}", url_text));
    bool url_ok = false;
    std::string refusal;
    for (const json& allow : scope.allow) {
        if (!entry_matches_url(allow, url)) continue;
        url_ok = true;
        if (method != nullptr) {
            if (auto m = allow.find("methods"); m != allow.end() && m->is_array() &&
                                                std::find(m->begin(), m->end(), json(*method)) == m->end()) {
                std::vector<std::string> names;
                for (const auto& n : *m)
                    if (n.is_string()) names.push_back(n.get<std::string>());
                refusal = fmt::format("method {} not allowed on the configured scope; allowed: {}", *method,
                                      fmt::join(names, ", "));
                continue;
            }
        }
        if (has_headers) {
            if (auto h = allow.find("headers"); h != allow.end() && h->is_boolean() && !h->get<bool>()) {
                refusal = "request headers not allowed on the configured scope";
                continue;
            }
        }
        return ok();
    }
    if (!url_ok) return Err(fmt::format("url not allowed on the configured scope: {}", url_text));
    return Err(refusal);
}

// ---- arguments ----------------------------------------------------------------

bool is_token(std::string_view text) {
    static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || kExtra.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

const json* arg(const InvokeRequest& request, const char* key) {
    if (!std::holds_alternative<json>(request.payload)) return nullptr;
    const json& payload = std::get<json>(request.payload);
    if (!payload.is_object()) return nullptr;
    auto it = payload.find(key);
    return it == payload.end() || it->is_null() ? nullptr : &*it;
}

std::string invalid(const InvokeRequest& request, const char* key, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, request.command, detail);
}

Result<Headers> headers_arg(const InvokeRequest& request) {
    Headers out;
    const json* value = arg(request, "headers");
    if (value == nullptr) return out;
    if (!value->is_object())
        return Err(invalid(request, "headers", fmt::format("invalid type: {}, expected a map", args::unexpected(*value))));
    for (const auto& [name, v] : value->items()) {
        if (!v.is_string())
            return Err(invalid(request, "headers",
                               fmt::format("invalid type: {}, expected a string", args::unexpected(v))));
        const std::string& text = v.get_ref<const std::string&>();
        // Line breaks would let a value smuggle extra header lines onto the wire.
        if (!is_token(name)) return Err(fmt::format("invalid header name `{}`", name));
        if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return Err(fmt::format("invalid value for header `{}`", name));
        out.emplace_back(name, trim(text));
    }
    return out;
}

Result<std::string> body_arg(const InvokeRequest& request) {
    const json* value = arg(request, "body");
    if (value == nullptr) return std::string();
    if (!value->is_string())
        return Err(invalid(request, "body", fmt::format("invalid type: {}, expected Base64 text", args::unexpected(*value))));
    auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(value->get<std::string>()),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return Err(invalid(request, "body", "the body is not valid Base64"));
    return decoded.decoded.toStdString();
}

Result<std::optional<long>> timeout_arg(const InvokeRequest& request, const char* key) {
    const json* value = arg(request, key);
    if (value == nullptr) return std::optional<long>();
    if (!value->is_number_integer() || value->get<std::int64_t>() < 0 || value->get<std::int64_t>() > 24LL * 3600 * 1000)
        return Err(invalid(request, key, fmt::format("invalid value: {}, expected milliseconds", args::unexpected(*value))));
    return std::optional<long>(static_cast<long>(value->get<std::int64_t>()));
}

Result<std::uint32_t> rid_arg(const InvokeRequest& request) {
    auto rid = args::int64(request, "rid");
    if (!rid.ok()) return Err(rid.error());
    if (*rid <= 0 || *rid > 0xFFFFFFFFLL) return Err(fmt::format("no request with id {}", *rid));
    return static_cast<std::uint32_t>(*rid);
}

std::string method_name(std::string method) {
    // As fetch does: the standard methods in any case become upper case.
    static const std::vector<std::string> kStandard = {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT"};
    const std::string up = upper(method);
    return std::find(kStandard.begin(), kStandard.end(), up) != kStandard.end() ? up : method;
}

struct Engine;

// ---- one request -------------------------------------------------------------

struct Transfer {
    Engine* engine = nullptr;
    std::uint32_t rid = 0;
    std::string method, url, body;
    Headers headers;
    std::optional<long> connect_timeout_ms;
    std::optional<long> idle_timeout_ms;   // none: the facility's bound
    std::optional<long> overall_timeout_ms;
    bool send_once = false;  // never sent a second time by libcurl
    Scope scope;
    std::string owner;  // the window that made the request

    // Transfer thread only.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    Headers block;           // header lines of the response being received
    std::string block_text;  // its reason phrase
    SendOnce once;

    bool body_with_head = false;  // a small body that arrives whole comes with the head

    std::string key;  // the page's own name for it, to cancel it before it knows the id

    std::mutex mutex;
    bool sent = false, headers_done = false, finished = false, paused = false, cancelled = false;
    // The head's answer, built once the final head arrived, while it waits for a small body to end.
    std::optional<json> head;
    bool page_read = false;  // the page has read from the body
    bool taken = false;      // native code reads the body (TakenBody)
    std::string error;
    std::string cancel_reason;  // why it was cancelled
    std::optional<std::uint64_t> content_length;  // of the final response
    std::shared_ptr<Responder> send_responder, reader;
    // The body in blocks filled in order, each up to `block_size` bytes: a reader takes a
    // whole block as it is, without copying it again.
    std::deque<std::string> chunks;
    std::size_t block_size = 0;
    std::uint64_t appended = 0;  // body bytes received so far
    std::size_t buffered = 0;
    // Wakes a native reader: bytes arrived, the transfer ended, or it was cancelled.
    std::condition_variable changed;
};

constexpr std::string_view kCancelled = "request cancelled";
constexpr std::string_view kShutDown = "the HTTP facility has shut down";

// The value of a Content-Length line: digits only, or none.
std::optional<std::uint64_t> parse_length(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Every transfer runs on one thread of libcurl's multi interface.
struct Engine {
    std::optional<std::string> proxy;
    std::optional<std::filesystem::path> extra_ca_file;
    std::shared_ptr<const tls_trust::TrustStore> trust;  // transfer thread, from the first request on
    HttpLimits limits;

    mutable std::mutex map_mutex;
    std::map<std::uint32_t, std::shared_ptr<Transfer>> requests;
    std::uint32_t next_rid = 1;

    std::atomic<std::size_t> buffered_total{0};
    std::atomic<std::size_t> peak{0};

    CURLM* multi = nullptr;
    std::thread thread;
    std::mutex command_mutex;
    std::vector<std::function<void()>> commands;
    bool stopping = false;                              // under command_mutex
    std::map<CURL*, std::shared_ptr<Transfer>> active;  // transfer thread only

    // ---- accounting ----
    void add_buffered(std::size_t n) {
        const std::size_t now = buffered_total.fetch_add(n) + n;
        std::size_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
    }
    void drop_buffered(Transfer& t) {
        buffered_total.fetch_sub(t.buffered);
        t.buffered = 0;
        t.chunks.clear();
    }
    // Under t.mutex. Appends bytes of the body to its blocks.
    void append(Transfer& t, const char* data, std::size_t n) {
        if (t.block_size == 0) t.block_size = limits.read_chunk;
        for (std::size_t at = 0; at < n;) {
            if (t.chunks.empty() || t.chunks.back().size() >= t.block_size) {
                // No more room than the rest of the announced body needs.
                const std::uint64_t so_far = t.appended + at;
                const std::uint64_t rest = t.content_length && *t.content_length > so_far
                                               ? std::max<std::uint64_t>(*t.content_length - so_far, n - at)
                                               : t.block_size;
                t.chunks.emplace_back();
                t.chunks.back().reserve(static_cast<std::size_t>(std::min<std::uint64_t>(t.block_size, rest)));
            }
            std::string& back = t.chunks.back();
            const std::size_t part = std::min(n - at, t.block_size - back.size());
            back.append(data + at, part);
            at += part;
        }
        t.appended += n;
        t.buffered += n;
        add_buffered(n);
    }
    // Under t.mutex: whether a whole block's worth waits to be taken.
    static bool block_ready(const Transfer& t) { return t.block_size > 0 && t.buffered >= t.block_size; }
    // Under t.mutex. At most `max` bytes; the first block is moved, not copied.
    std::string take_chunk(Transfer& t, std::size_t max) {
        std::string out;
        if (!t.chunks.empty() && t.chunks.front().size() <= max) {
            out = std::move(t.chunks.front());
            t.chunks.pop_front();
        }
        while (!t.chunks.empty() && out.size() < max) {
            std::string& front = t.chunks.front();
            const std::size_t room = max - out.size();
            if (front.size() <= room) {
                out += front;
                t.chunks.pop_front();
            } else {
                out.append(front, 0, room);
                front.erase(0, room);
            }
        }
        t.buffered -= out.size();
        buffered_total.fetch_sub(out.size());
        return out;
    }
    // Under t.mutex: whether a paused transfer may go on now that bytes were taken.
    bool may_resume(Transfer& t) {
        if (!t.paused || t.buffered >= limits.body_buffer) return false;
        t.paused = false;
        return true;
    }
    void resume(const std::shared_ptr<Transfer>& t) {
        post([t] {
            if (t->easy) curl_easy_pause(t->easy, CURLPAUSE_CONT);
        });
    }

    // Forgets the request, if `rid` still names this transfer.
    void forget(const std::shared_ptr<Transfer>& t) {
        std::lock_guard lock(map_mutex);
        if (auto it = requests.find(t->rid); it != requests.end() && it->second == t) requests.erase(it);
    }

    // Ends a transfer that is under way or waiting; what waits on it fails with `reason`.
    void abort(const std::shared_ptr<Transfer>& t, std::string_view reason) {
        std::shared_ptr<Responder> send, reader;
        {
            std::lock_guard lock(t->mutex);
            t->cancelled = true;
            if (t->cancel_reason.empty()) t->cancel_reason = reason;
            send = std::move(t->send_responder);
            reader = std::move(t->reader);
            drop_buffered(*t);
        }
        t->changed.notify_all();
        if (send) send->reject(reason);
        if (reader) reader->reject(reason);
    }

    void forget(std::uint32_t rid) {
        std::lock_guard lock(map_mutex);
        requests.erase(rid);
    }

    static void answer_chunk(Responder& responder, const std::string& data) {
        const QByteArray encoded = QByteArray::fromRawData(data.data(), static_cast<qsizetype>(data.size())).toBase64();
        std::string text = "{\"data\":\"";
        text.append(encoded.constData(), static_cast<std::size_t>(encoded.size()));
        text += "\",\"done\":false}";
        responder.resolve_json(std::move(text));
    }
    static void answer_done(Responder& responder) { responder.resolve_json(R"({"data":"","done":true})"); }

    // The head's answer, ready to go.
    struct HeadReply {
        std::shared_ptr<Responder> to;
        std::string text;
        bool whole = false;  // the body went with it: the request is over
    };

    // Under t.mutex: whether the head waits for a small body to end before it is answered.
    bool holds_head(const Transfer& t) const {
        if (!t.body_with_head || t.finished) return false;
        // Never up to the point where the transfer pauses: nobody would read it on.
        const std::size_t most = std::min(limits.body_with_head, limits.body_buffer - 1);
        if (t.buffered > most) return false;
        return !t.content_length || *t.content_length <= most;
    }

    // Under t.mutex: the head's answer once it was asked for and may go, with the body when
    // it ended whole and small. Takes both; nothing when the answer cannot go yet.
    HeadReply take_head(Transfer& t) {
        HeadReply reply;
        if (!t.head || !t.send_responder || holds_head(t)) return reply;
        json answer = std::move(*t.head);
        t.head.reset();
        if (t.body_with_head && t.finished && t.error.empty() && !t.page_read && !t.taken &&
            t.buffered <= limits.body_with_head) {
            std::string body = take_chunk(t, t.buffered);
            const QByteArray raw = QByteArray::fromRawData(body.data(), static_cast<qsizetype>(body.size()));
            // Text (a JSON answer) goes as it is: Base64 would cost both sides a pass over it.
            if (raw.isValidUtf8())
                answer["text"] = std::move(body);
            else
                answer["body"] = raw.toBase64().toStdString();
            answer["done"] = true;
            reply.whole = true;
        }
        reply.to = std::move(t.send_responder);
        reply.text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
        return reply;
    }

    void give_head(Transfer& t, HeadReply reply) {
        if (!reply.to) return;
        // Forgotten before the answer: whoever it wakes finds the request gone.
        if (reply.whole) forget(t.rid);
        reply.to->resolve_json(std::move(reply.text));
    }

    // ---- the transfer thread ----
    void post(std::function<void()> command) {
        {
            std::lock_guard lock(command_mutex);
            if (stopping) return;
            commands.push_back(std::move(command));
        }
        curl_multi_wakeup(multi);
    }

    void loop() {
        for (;;) {
            std::vector<std::function<void()>> batch;
            {
                std::lock_guard lock(command_mutex);
                if (stopping) break;
                batch.swap(commands);
            }
            for (auto& command : batch) command();
            int running = 0;
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued))
                if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        for (auto& [easy, t] : std::map(active)) {
            abort(t, kShutDown);
            release(*t);
        }
    }

    void release(Transfer& t) {
        if (t.easy == nullptr) return;
        curl_multi_remove_handle(multi, t.easy);
        active.erase(t.easy);
        curl_easy_cleanup(t.easy);
        curl_slist_free_all(t.header_list);
        t.easy = nullptr;
        t.header_list = nullptr;
    }

    std::string failure_text(const Transfer& t, CURLcode code) const {
        if (t.once.refused) return send_once_refused(t.url);
        const char* detail = t.errbuf[0] ? t.errbuf : curl_easy_strerror(code);
        return fmt::format("error sending request for url ({}): {}", t.url, detail);
    }

    void finish(CURL* easy, CURLcode code) {
        auto it = active.find(easy);
        if (it == active.end()) return;
        std::shared_ptr<Transfer> t = it->second;
        std::shared_ptr<Responder> send, reader;
        std::string error;
        bool body_done = false;
        HeadReply head;
        {
            std::lock_guard lock(t->mutex);
            t->finished = true;
            if (code != CURLE_OK && t->error.empty()) t->error = failure_text(*t, code);
            if (!t->headers_done) {
                send = std::move(t->send_responder);
                if (t->error.empty()) t->error = fmt::format("error sending request for url ({}): no response", t->url);
            } else {
                head = take_head(*t);
            }
            if (t->reader && t->chunks.empty()) {
                reader = std::move(t->reader);
                body_done = true;
            }
            error = t->error;
        }
        t->changed.notify_all();
        release(*t);
        give_head(*t, std::move(head));
        // Forgotten before the answer: whoever it wakes finds the request gone.
        if (body_done || send) forget(t->rid);
        if (send) send->reject(error);
        if (body_done) {
            if (error.empty())
                answer_done(*reader);
            else
                reader->reject(error);
        }
    }

    void start(const std::shared_ptr<Transfer>& t) {
        {
            std::lock_guard lock(t->mutex);
            if (t->cancelled) return;
        }
        auto failed = [&](const std::string& why) {
            std::shared_ptr<Responder> send;
            {
                std::lock_guard lock(t->mutex);
                t->finished = true;
                t->error = why;
                send = std::move(t->send_responder);
            }
            forget(t->rid);
            if (send) send->reject(why);
        };
        CURL* easy = curl_easy_init();
        if (easy == nullptr) return failed("error sending request: libcurl could not start a transfer");
        t->easy = easy;
        if (CURLcode rc = configure(*t); rc != CURLE_OK) {
            const std::string why = failure_text(*t, rc);
            curl_easy_cleanup(easy);
            curl_slist_free_all(t->header_list);
            t->easy = nullptr;
            t->header_list = nullptr;
            return failed(why);
        }
        active[easy] = t;
        curl_multi_add_handle(multi, easy);
    }

    CURLcode configure(Transfer& t) {
        CURL* e = t.easy;
        CURLcode rc = CURLE_OK;
        auto set = [&](CURLoption option, auto value) {
            if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
        };
        set(CURLOPT_URL, t.url.c_str());
        set(CURLOPT_PRIVATE, static_cast<void*>(&t));
        set(CURLOPT_ERRORBUFFER, t.errbuf);
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_PROTOCOLS_STR, "https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, kMaxRedirects);
        if (!trust) trust = tls_trust::trust_store(extra_ca_file);
        if (rc == CURLE_OK) rc = static_cast<CURLcode>(tls_trust::verify_with(e, trust));
        if (proxy) {
            set(CURLOPT_PROXY, proxy->c_str());
            // The administrator's proxy carries everything, whatever NO_PROXY says.
            set(CURLOPT_NOPROXY, "");
            set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        }
        if (t.connect_timeout_ms) set(CURLOPT_CONNECTTIMEOUT_MS, *t.connect_timeout_ms);
        // Less than a byte a second for the idle bound ends the transfer; libcurl leaves a
        // paused one (the reader is the slower side) out of this check.
        const long idle_ms = t.idle_timeout_ms.value_or(0) > 0 ? *t.idle_timeout_ms
                                                               : static_cast<long>(limits.idle_timeout.count());
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, std::max(1L, (idle_ms + 999) / 1000));
        if (t.overall_timeout_ms && *t.overall_timeout_ms > 0) set(CURLOPT_TIMEOUT_MS, *t.overall_timeout_ms);
        // libcurl sends a request again by itself, on a new connection, when a reused one
        // dies before any answer, though the server may have got it. A request that must
        // not arrive twice is refused that second sending, and takes only a connection
        // that was busy a moment ago.
        if (t.send_once && rc == CURLE_OK) rc = static_cast<CURLcode>(arm_send_once(e, t.once));

        if (t.method == "GET") {
            set(CURLOPT_HTTPGET, 1L);
        } else if (t.method == "HEAD") {
            set(CURLOPT_NOBODY, 1L);
        } else {
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
            set(CURLOPT_POSTFIELDS, t.body.c_str());
            if (t.method != "POST") set(CURLOPT_CUSTOMREQUEST, t.method.c_str());
        }
        bool has_content_type = false;
        for (const auto& [name, value] : t.headers) {
            has_content_type |= lower(name) == "content-type";
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            t.header_list = curl_slist_append(t.header_list, line.c_str());
        }
        // Only what the page set: no form type of libcurl's own, no 100-continue round trip.
        if (!has_content_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
        t.header_list = curl_slist_append(t.header_list, "Expect:");
        set(CURLOPT_HTTPHEADER, t.header_list);

        set(CURLOPT_HEADERFUNCTION, &on_header);
        set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
        set(CURLOPT_WRITEFUNCTION, &on_body);
        set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
        return rc;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
};

std::size_t Engine::on_header(char* data, std::size_t size, std::size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    {
        std::lock_guard lock(t.mutex);
        if (t.cancelled) return 0;
    }
    t.once.answer_began = true;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {
        // A new response: an interim one, a redirect, or the final one.
        t.block.clear();
        t.block_text.clear();
        const auto code_at = line.find(' ');
        const auto text_at = code_at == std::string_view::npos ? code_at : line.find(' ', code_at + 1);
        if (text_at != std::string_view::npos) t.block_text = trim(line.substr(text_at + 1));
        return n;
    }
    if (!line.empty()) {
        if ((line.front() == ' ' || line.front() == '\t') && !t.block.empty()) {
            t.block.back().second += " " + trim(line);
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            t.block.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
        return n;
    }

    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return n;
    char* effective = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
    const std::string here = effective ? effective : t.url;

    if (code >= 300 && code < 400) {
        auto location = std::find_if(t.block.begin(), t.block.end(),
                                     [](const auto& h) { return lower(h.first) == "location"; });
        if (location != t.block.end()) {
            // libcurl follows it; it must stay within the scope like the first URL.
            std::string target;
            CURLU* u = curl_url();
            char* full = nullptr;
            if (u && curl_url_set(u, CURLUPART_URL, here.c_str(), 0) == CURLUE_OK &&
                curl_url_set(u, CURLUPART_URL, location->second.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
                curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK)
                target = full;
            curl_free(full);
            curl_url_cleanup(u);
            auto parts = parse_url(target.empty() ? location->second : target);
            Status<> allowed = parts.ok() ? check_scope(t.scope, target, *parts, nullptr, false) : Status<>(Err(parts.error()));
            if (!allowed.ok()) {
                std::lock_guard lock(t.mutex);
                t.error = fmt::format("redirect from {} refused: {}", here, allowed.error());
                return 0;
            }
            return n;
        }
    }

    json headers = json::array();
    for (const auto& [name, value] : t.block) headers.push_back(json::array({name, value}));
    json answer = {{"status", code}, {"statusText", t.block_text}, {"headers", std::move(headers)},
                   {"url", here},    {"rid", t.rid}};
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : t.block)
        if (lower(name) == "content-length") {
            length = parse_length(value);
            break;
        }
    Engine::HeadReply reply;
    {
        std::lock_guard lock(t.mutex);
        t.headers_done = true;
        t.content_length = length;
        t.head = std::move(answer);
        reply = t.engine->take_head(t);
    }
    t.engine->give_head(t, std::move(reply));
    return n;
}

std::size_t Engine::on_body(char* data, std::size_t size, std::size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    Engine& engine = *t.engine;
    const std::size_t n = size * count;
    std::shared_ptr<Responder> reader;
    std::string chunk;
    bool wake = false;
    Engine::HeadReply head;
    {
        std::lock_guard lock(t.mutex);
        if (t.cancelled) return 0;
        // The body of a redirect that is being followed.
        if (!t.headers_done) return n;
        if (t.buffered >= engine.limits.body_buffer) {
            t.paused = true;
            // A native reader waiting for a whole block takes what there is.
            if (t.taken) t.changed.notify_one();
            return CURL_WRITEFUNC_PAUSE;
        }
        const bool was_empty = t.chunks.empty();
        engine.append(t, data, n);
        if (t.reader) {
            reader = std::move(t.reader);
            chunk = engine.take_chunk(t, engine.limits.read_chunk);
        }
        // A native reader wakes for its first bytes and for a whole block, not for every delivery.
        wake = t.taken && (was_empty || block_ready(t));
        // Grown past what goes with the head: the head goes alone, the body is read as usual.
        if (t.head) head = engine.take_head(t);
    }
    engine.give_head(t, std::move(head));
    if (reader) answer_chunk(*reader, chunk);
    if (wake) t.changed.notify_one();
    return n;
}

}  // namespace

void curl_global_setup() { global_init(); }

namespace {

// Before each sending of the request: the first, after a redirect, or libcurl's own resend.
int before_sending(void* user, char*, char*, int, int) {
    SendOnce& guard = *static_cast<SendOnce*>(user);
    // A redirect follows an answer; a resend follows none.
    if (guard.attempts++ > 0 && !guard.answer_began) {
        guard.refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    guard.answer_began = false;
    return CURL_PREREQFUNC_OK;
}

// A kept connection idle longer than this many whole seconds is the one a server may be
// closing just as it is reused.
constexpr long kSendOnceMaxIdleSeconds = 1;

}  // namespace

int arm_send_once(void* easy, SendOnce& guard) {
    CURL* e = static_cast<CURL*>(easy);
    CURLcode rc = curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kSendOnceMaxIdleSeconds);
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &before_sending);
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, CURLOPT_PREREQDATA, static_cast<void*>(&guard));
    return rc;
}

std::string send_once_refused(std::string_view url) {
    return fmt::format("error sending request for url ({}): the connection closed before any answer; "
                       "the request is not sent again",
                       url);
}

// ---- the facility ------------------------------------------------------------

struct HttpFacility::Impl : Engine {
    // Another window's request is not there for this one: it can neither send,
    // read nor cancel it, nor learn that it exists.
    std::shared_ptr<Transfer> find(std::uint32_t rid, const std::string& window) {
        std::lock_guard lock(map_mutex);
        auto it = requests.find(rid);
        return it == requests.end() || it->second->owner != window ? nullptr : it->second;
    }

    void stop() {
        {
            std::lock_guard lock(command_mutex);
            if (stopping) return;
            stopping = true;
        }
        curl_multi_wakeup(multi);
        if (thread.joinable()) thread.join();
        std::map<std::uint32_t, std::shared_ptr<Transfer>> left;
        {
            std::lock_guard lock(map_mutex);
            left.swap(requests);
        }
        for (auto& [rid, t] : left) abort(t, kShutDown);
    }

    void fetch(InvokeRequest& request);
    void send(InvokeRequest& request);
    void read_body(InvokeRequest& request);
    void cancel(InvokeRequest& request);
};

HttpFacility::HttpFacility(std::optional<std::string> proxy, std::optional<std::filesystem::path> extra_ca_file,
                           HttpLimits limits)
    : impl_(std::make_shared<Impl>()) {
    global_init();
    if (proxy && proxy->empty()) proxy.reset();
    impl_->proxy = std::move(proxy);
    impl_->limits = limits;
    if (impl_->limits.read_chunk == 0) impl_->limits.read_chunk = 1;
    impl_->extra_ca_file = std::move(extra_ca_file);
    impl_->multi = curl_multi_init();
    if (impl_->multi && impl_->limits.connections > 0) {
        curl_multi_setopt(impl_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, impl_->limits.connections);
        curl_multi_setopt(impl_->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, impl_->limits.connections);
        // Kept as many as may be open, so a burst reuses them instead of opening new ones.
        curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, impl_->limits.connections);
    }
    impl_->thread = std::thread([impl = impl_.get()] { impl->loop(); });
}

HttpFacility::~HttpFacility() {
    impl_->stop();
    curl_multi_cleanup(impl_->multi);
}

void HttpFacility::shutdown(Application&) { impl_->stop(); }

std::size_t HttpFacility::peak_buffered_bytes() const { return impl_->peak.load(); }

std::size_t HttpFacility::open_requests() const {
    std::lock_guard lock(impl_->map_mutex);
    return impl_->requests.size();
}

bool HttpFacility::handle(std::string_view operation, InvokeRequest& request) {
    if (operation == "fetch")
        impl_->fetch(request);
    else if (operation == "fetch_send")
        impl_->send(request);
    else if (operation == "fetch_read_body")
        impl_->read_body(request);
    else if (operation == "fetch_cancel" || operation == "fetch_cancel_body")
        impl_->cancel(request);
    else
        return false;
    return true;
}

void HttpFacility::Impl::fetch(InvokeRequest& request) {
    Responder& r = *request.responder;
    auto method = args::text(request, "method");
    if (!method.ok()) return r.reject(method.error());
    auto url = args::text(request, "url");
    if (!url.ok()) return r.reject(url.error());
    auto headers = headers_arg(request);
    if (!headers.ok()) return r.reject(headers.error());
    auto body = body_arg(request);
    if (!body.ok()) return r.reject(body.error());
    auto timeout = timeout_arg(request, "connectTimeout");
    if (!timeout.ok()) return r.reject(timeout.error());
    auto idle = timeout_arg(request, "idleTimeout");
    if (!idle.ok()) return r.reject(idle.error());
    auto overall = timeout_arg(request, "timeout");
    if (!overall.ok()) return r.reject(overall.error());
    // The page's name for a request that must not reach the server twice.
    auto send_once = args::optional_boolean(request, "freshConnection");
    if (!send_once.ok()) return r.reject(send_once.error());
    auto send_now = args::optional_boolean(request, "send");
    if (!send_now.ok()) return r.reject(send_now.error());
    auto body_with_head = args::optional_boolean(request, "bodyWithHead");
    if (!body_with_head.ok()) return r.reject(body_with_head.error());
    auto key = args::optional_text(request, "key");
    if (!key.ok()) return r.reject(key.error());

    const std::string verb = method_name(*method);
    if (!is_token(verb)) return r.reject(fmt::format("invalid method `{}`", *method));
    if ((verb == "GET" || verb == "HEAD") && !body->empty())
        return r.reject(fmt::format("a {} request cannot have a body", verb));

    if (const json* chosen = arg(request, "proxy")) {
        if (!chosen->is_string())
            return r.reject(invalid(request, "proxy", fmt::format("invalid type: {}, expected a string",
                                                                  args::unexpected(*chosen))));
        const std::string& text = chosen->get_ref<const std::string&>();
        // Requests go through the administrator's proxy only; the page cannot pick another.
        if (!text.empty() && text != proxy.value_or(""))
            return r.reject(fmt::format("proxy {} is not the configured proxy", text));
    }

    auto parts = parse_url(*url);
    if (!parts.ok()) return r.reject(parts.error());
    Scope scope = request.app->context().permissions.scope_for(request.command, request.window_label);
    if (auto allowed = check_scope(scope, *url, *parts, &verb, !headers->empty()); !allowed.ok())
        return r.reject(allowed.error());

    auto t = std::make_shared<Transfer>();
    t->engine = this;
    t->method = verb;
    t->url = *url;
    t->headers = std::move(*headers);
    t->body = std::move(*body);
    t->connect_timeout_ms = *timeout;
    t->idle_timeout_ms = *idle;
    t->overall_timeout_ms = *overall;
    t->send_once = send_once->value_or(false);
    t->body_with_head = body_with_head->value_or(false);
    t->scope = std::move(scope);
    t->owner = request.window_label;
    t->key = key->value_or("");
    {
        std::lock_guard lock(map_mutex);
        while (requests.count(next_rid) || next_rid == 0) ++next_rid;
        t->rid = next_rid++;
        requests[t->rid] = t;
    }
    if (!send_now->value_or(false)) return r.resolve_json(std::to_string(t->rid));
    // Sent at once: this call answers as fetch_send would.
    {
        std::lock_guard lock(t->mutex);
        t->sent = true;
        t->send_responder = request.responder;
    }
    post([this, t] { start(t); });
}

void HttpFacility::Impl::send(InvokeRequest& request) {
    auto rid = rid_arg(request);
    if (!rid.ok()) return request.responder->reject(rid.error());
    auto t = find(*rid, request.window_label);
    if (!t) return request.responder->reject(fmt::format("no request with id {}", *rid));
    {
        std::lock_guard lock(t->mutex);
        if (t->sent) return request.responder->reject(fmt::format("request {} was already sent", *rid));
        t->sent = true;
        t->send_responder = request.responder;
    }
    post([this, t] { start(t); });
}

void HttpFacility::Impl::read_body(InvokeRequest& request) {
    auto rid = rid_arg(request);
    if (!rid.ok()) return request.responder->reject(rid.error());
    auto t = find(*rid, request.window_label);
    if (!t) return request.responder->reject(fmt::format("no request with id {}", *rid));
    std::string chunk;
    bool resume_it = false, done = false;
    std::string error;
    {
        std::lock_guard lock(t->mutex);
        if (!t->sent) return request.responder->reject(fmt::format("request {} was not sent", *rid));
        if (t->taken) return request.responder->reject(fmt::format("the body of request {} is read natively", *rid));
        if (t->reader) return request.responder->reject(fmt::format("a read of the body of request {} is waiting", *rid));
        t->page_read = true;
        if (!t->chunks.empty()) {
            chunk = take_chunk(*t, limits.read_chunk);
            resume_it = may_resume(*t);
        } else if (t->finished) {
            done = true;
            error = t->error;
        } else {
            t->reader = request.responder;
        }
    }
    if (resume_it) resume(t);
    if (done) {
        forget(*rid);
        if (error.empty())
            answer_done(*request.responder);
        else
            request.responder->reject(error);
    } else if (!chunk.empty()) {
        answer_chunk(*request.responder, chunk);
    }
}

void HttpFacility::Impl::cancel(InvokeRequest& request) {
    // By id, or by the page's key for a request whose id it has not learnt yet.
    auto key = args::optional_text(request, "key");
    if (!key.ok()) return request.responder->reject(key.error());
    std::optional<std::uint32_t> rid;
    if (!key->has_value() || (*key)->empty()) {
        auto given = rid_arg(request);
        if (!given.ok()) return request.responder->reject(given.error());
        rid = *given;
    }
    std::shared_ptr<Transfer> t;
    {
        std::lock_guard lock(map_mutex);
        auto it = rid ? requests.find(*rid) : std::find_if(requests.begin(), requests.end(), [&](const auto& entry) {
            return entry.second->key == **key && entry.second->owner == request.window_label;
        });
        if (it != requests.end() && it->second->owner == request.window_label) {
            t = it->second;
            requests.erase(it);
        }
    }
    if (t) {
        abort(t, kCancelled);
        post([this, t] { release(*t); });
    }
    // Cancelling what has already ended is no error.
    request.responder->resolve_json("null");
}

// ---- a body read by native code ----------------------------------------------

struct TakenBody::Impl {
    std::weak_ptr<Engine> engine;
    std::shared_ptr<Transfer> t;
    bool ended = false;
};

TakenBody::TakenBody(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TakenBody::~TakenBody() { cancel(); }

void TakenBody::cancel() {
    if (impl_->ended) return;
    impl_->ended = true;
    auto engine = impl_->engine.lock();
    if (!engine) return;
    engine->forget(impl_->t);
    engine->abort(impl_->t, kCancelled);
    engine->post([engine = engine.get(), t = impl_->t] { engine->release(*t); });
}

std::optional<std::uint64_t> TakenBody::content_length() const {
    std::lock_guard lock(impl_->t->mutex);
    return impl_->t->content_length;
}

TakenBody::Read TakenBody::read(std::size_t max_bytes, std::chrono::milliseconds idle) {
    Transfer& t = *impl_->t;
    if (impl_->ended) return {Read::Kind::Failed, {}, std::string(kCancelled)};
    auto engine = impl_->engine.lock();
    if (!engine) return {Read::Kind::Failed, {}, std::string(kShutDown)};
    Read out;
    bool resume_it = false;
    {
        std::unique_lock lock(t.mutex);
        // The blocks from now on are as large as the reads.
        t.block_size = std::clamp<std::size_t>(max_bytes, 1, engine->limits.body_buffer);
        const auto over = [&] { return t.finished || t.cancelled; };
        if (!t.changed.wait_for(lock, idle, [&] { return !t.chunks.empty() || over(); })) return out;
        // libcurl delivers a few KiB at a time: wait briefly (never longer than the idle bound)
        // for a whole block, so that the reader gets large reads from a fast server and the
        // first bytes soon from a slow one.
        t.changed.wait_for(lock, std::min(engine->limits.gather_time, idle),
                           [&] { return over() || t.paused || Engine::block_ready(t); });
        if (t.cancelled) {
            impl_->ended = true;
            return {Read::Kind::Failed, {}, t.cancel_reason};
        }
        if (!t.chunks.empty()) {
            out.kind = Read::Kind::Bytes;
            out.bytes = engine->take_chunk(t, std::max<std::size_t>(max_bytes, 1));
            resume_it = engine->may_resume(t);
        } else {
            impl_->ended = true;
            out.kind = t.error.empty() ? Read::Kind::End : Read::Kind::Failed;
            out.error = t.error;
        }
    }
    if (resume_it) engine->resume(impl_->t);
    if (impl_->ended) engine->forget(impl_->t);
    return out;
}

Result<std::unique_ptr<TakenBody>> HttpFacility::take_body(std::int64_t rid, std::string_view window_label) {
    if (rid <= 0 || rid > 0xFFFFFFFFLL) return Err(fmt::format("no request with id {}", rid));
    auto t = impl_->find(static_cast<std::uint32_t>(rid), std::string(window_label));
    if (!t) return Err(fmt::format("no request with id {}", rid));
    {
        std::lock_guard lock(t->mutex);
        if (!t->headers_done) return Err(fmt::format("request {} has no response yet", rid));
        // A body the page began to read would reach its new reader without its start.
        if (t->taken || t->page_read || t->reader)
            return Err(fmt::format("the body of request {} is already being read", rid));
        t->taken = true;
    }
    auto impl = std::make_unique<TakenBody::Impl>();
    impl->engine = impl_;
    impl->t = std::move(t);
    return std::make_unique<TakenBody>(std::move(impl));
}

}  // namespace shell

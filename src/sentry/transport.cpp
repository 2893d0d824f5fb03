/*
 * Delivers queued envelopes over HTTP from a single background thread. Callers put text into the
 * shared State under its mutex and return; run() takes one envelope at a time and post() drives
 * the transfer through a libcurl multi handle, which lets stop() interrupt it. A 429 answer starts
 * a back-off during which envelopes are discarded instead of sent. Stopping is final: the thread
 * is joined and later sends are refused.
 */
#include "src/sentry/transport.h"

#include "shell/http.h"
#include "shell/log.h"
#include "shell/tls_trust.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace vbd::sentry {
namespace {

constexpr const char* kTarget = "vaultbays_drive_lib::sentry_utils";
constexpr auto kDefaultBackoff = std::chrono::seconds(60);

using SteadyClock = std::chrono::steady_clock;

struct Response {
    long status = 0;
    std::optional<long> retry_after_seconds;
};

// Claims the whole body as consumed. Without a write callback libcurl would print the answer to
// standard output.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Called by libcurl for each header line, which is not null-terminated. Names are matched in lower
// case because HTTP ignores their case: "Retry-After: 120" followed by CR LF gives 120, as stol
// skips the space and stops at the CR. Returning anything but the full length would fail the
// transfer.
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
    const std::size_t length = size * count;
    std::string line(data, length);
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    constexpr std::string_view kName = "retry-after:";
    if (lower.rfind(kName, 0) == 0) {
        try {
            static_cast<Response*>(user)->retry_after_seconds = std::stol(line.substr(kName.size()));
        } catch (...) {
            // An HTTP date or garbage: the default back-off applies.
        }
    }
    return length;
}

}  // namespace

// Owned jointly by the Transport and its thread. The mutex guards queue, in_flight and stopping;
// options and multi are set before the thread starts.
struct Transport::State {
    TransportOptions options;
    // The process's one trust store (the system's authorities plus the user's extra one),
    // taken on the transport thread at the first report.
    std::shared_ptr<const shell::tls_trust::TrustStore> trust;
    CURLM* multi = nullptr;

    mutable std::mutex mutex;
    std::condition_variable work;
    std::condition_variable idle;
    std::deque<std::string> queue;
    bool in_flight = false;
    bool stopping = false;
    // Apart from stopping, so that the transfer loop can check it without taking the mutex.
    std::atomic<bool> aborting{false};
    std::atomic<std::uint64_t> dropped{0};

    SteadyClock::time_point backoff_until{};  // transport thread only

    void run();
    void post(CURL* easy, const std::string& body);
};

Transport::Transport(TransportOptions options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    // Reports to a private server go where the page's own requests may go.
    state_->multi = curl_multi_init();
    thread_ = std::thread([state = state_] { state->run(); });
    // Linux allows 15 characters for a thread name; a longer one would be refused.
    pthread_setname_np(thread_.native_handle(), "error-reporter");
}

Transport::~Transport() {
    stop();
    // Only after stop() has joined the thread, which uses the multi handle until then.
    if (state_->multi) curl_multi_cleanup(state_->multi);
}

bool Transport::send(std::string envelope, bool urgent) {
    {
        std::lock_guard lock(state_->mutex);
        // The envelope being sent has already left the queue, so with a capacity of 64 there can
        // be 64 waiting and one in flight. Urgent ones pass the limit but not a stop.
        if (state_->stopping || (!urgent && state_->queue.size() >= state_->options.capacity)) {
            ++state_->dropped;
            return false;
        }
        if (urgent)
            state_->queue.push_front(std::move(envelope));
        else
            state_->queue.push_back(std::move(envelope));
    }
    state_->work.notify_one();
    return true;
}

// True means that nothing is pending, not that delivery succeeded: failed and discarded envelopes
// count as done. False means the timeout passed first.
bool Transport::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->idle.wait_for(lock, timeout, [&] { return state_->queue.empty() && !state_->in_flight; });
}

void Transport::stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->dropped += state_->queue.size();
        state_->queue.clear();
    }
    // The flag goes up before the wakeup, so the transfer loop finds it set when its poll returns.
    // A wakeup sent between two polls is not lost: it ends the next one at once.
    state_->aborting = true;
    if (state_->multi) curl_multi_wakeup(state_->multi);
    state_->work.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::uint64_t Transport::dropped() const { return state_->dropped.load(); }

void Transport::State::run() {
    CURL* easy = curl_easy_init();
    for (;;) {
        std::string body;
        {
            std::unique_lock lock(mutex);
            work.wait(lock, [&] { return stopping || !queue.empty(); });
            if (stopping) break;
            body = std::move(queue.front());
            queue.pop_front();
            // Set under the same lock as the pop; otherwise flush() could see an empty queue and
            // return before this envelope is sent.
            in_flight = true;
        }
        // During a back-off the queue is emptied, not held, so an envelope that send() accepted
        // can still end up counted as dropped.
        if (SteadyClock::now() < backoff_until)
            ++dropped;
        else if (easy && multi)
            post(easy, body);
        else
            ++dropped;
        {
            std::lock_guard lock(mutex);
            in_flight = false;
        }
        idle.notify_all();
    }
    if (easy) curl_easy_cleanup(easy);
    idle.notify_all();
}

// Makes one attempt; a failed or refused envelope is not queued again. The body must outlive the
// call because libcurl reads it in place, without a copy.
void Transport::State::post(CURL* easy, const std::string& body) {
    Response response;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
    headers = curl_slist_append(headers, ("X-Sentry-Auth: " + options.auth_header).c_str());
    // An empty value removes the header, so libcurl does not wait for a "100 Continue" before
    // sending a large body.
    headers = curl_slist_append(headers, "Expect:");

    // Clears the options of the previous post but keeps live connections for reuse, so every
    // option has to be set again below.
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, options.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
    if (!trust) trust = shell::tls_trust::trust_store();
    shell::tls_trust::verify_with(easy, trust);
    // Keeps libcurl from using signals for timeouts, which would affect the other threads of the
    // process.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 30'000L);
    // A report on which no byte moves for 15 s is given up before the overall bound.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 15L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, read_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response);
    if (options.proxy) curl_easy_setopt(easy, CURLOPT_PROXY, options.proxy->c_str());

    // Stands for a transfer that never completed: it remains if adding the handle fails or the
    // loop is left early.
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    if (curl_multi_add_handle(multi, easy) == CURLM_OK) {
        int running = 1;
        while (!aborting) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) break;
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued))
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
            if (running == 0) break;
            // Sleeps until the socket is ready, stop() wakes it or a second has passed.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        curl_multi_remove_handle(multi, easy);
    }
    // The list must live until the transfer is over, since libcurl does not copy it.
    curl_slist_free_all(headers);

    if (result != CURLE_OK) {
        if (!aborting) VBD_DEBUG(kTarget, "Failed to send an error report: {}", curl_easy_strerror(result));
        return;
    }
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    if (response.status == 429) {
        const auto wait = response.retry_after_seconds ? std::chrono::seconds(*response.retry_after_seconds)
                                                       : std::chrono::seconds(kDefaultBackoff);
        // With "Retry-After: 120" envelopes are discarded for the next two minutes, without a
        // usable value for 60 seconds. The steady clock keeps this independent of changes to the
        // system time.
        backoff_until = SteadyClock::now() + wait;
    } else if (response.status >= 400) {
        VBD_DEBUG(kTarget, "The error-tracking service refused a report with status {}", response.status);
    }
}

}  // namespace vbd::sentry

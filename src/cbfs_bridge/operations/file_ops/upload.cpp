/*
 * Uploads one registered file to the server as a single multipart POST while the file is still
 * being read. A producer thread reads blocks in file order and pushes them into a bounded channel;
 * the calling thread runs the request, whose body callback drains that channel, so a slow network
 * holds back the reading. Cancellation, a stall, a refused status or an answer before the last
 * byte ends in an error. The command at the end takes the token and shared client, supplies the
 * read and progress callbacks, and measures the speed.
 */
#include "src/cbfs_bridge/operations/file_ops/upload.h"

#include "shell/log.h"
#include "src/cbfs_bridge/commands.h"
#include "src/cbfs_bridge/events/emitter.h"
#include "src/cbfs_bridge/registries.h"
#include "src/lib.h"
#include "src/sentry_utils.h"
#include "src/stores/auth.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace vbd::cbfs_bridge::operations::file_ops {
namespace {

constexpr const char* kTarget = "vaultbays_drive_lib::cbfs_bridge::operations::file_ops::upload";
constexpr const char* kCommandsTarget = "vaultbays_drive_lib::cbfs_bridge::commands";
constexpr const char* kSpeedTarget = "vaultbays_drive_lib::sentry_utils";

using Clock = std::chrono::steady_clock;

// The blocks between the producer and the request body: at most `capacity` wait.
class BlockChannel {
public:
    explicit BlockChannel(std::size_t capacity) : capacity_(capacity) {}

    // False when the receiving end is gone.
    bool send(std::vector<std::uint8_t> block) {
        // Blocks while the queue is full. That bounds the memory held: at most `capacity_` blocks
        // wait here, however large the file is.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return receiver_gone_ || queue_.size() < capacity_; });
        if (receiver_gone_) return false;
        queue_.push_back(std::move(block));
        // Sender and receiver wait on the same condition variable, each with its own predicate, so
        // every change of state notifies all.
        changed_.notify_all();
        return true;
    }
    void close_sender() {
        std::lock_guard lock(mutex_);
        sender_done_ = true;
        changed_.notify_all();
    }
    // Frees a sender blocked on a full queue and makes every later `send` answer false. Blocks
    // still queued are dropped, so call it only when no more body is wanted.
    void close_receiver() {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        queue_.clear();
        changed_.notify_all();
    }
    enum class Got { Block, Closed, Waiting };
    Got receive(std::vector<std::uint8_t>& out, std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        // The wait is bounded so that the caller gets control back to look at its cancel token
        // even when no block arrives.
        changed_.wait_for(lock, wait, [&] { return !queue_.empty() || sender_done_; });
        // The queue is looked at before `sender_done_`: blocks pushed before the sender closed are
        // still delivered, and Closed is answered only once they are drained.
        if (!queue_.empty()) {
            out = std::move(queue_.front());
            queue_.pop_front();
            changed_.notify_all();
            return Got::Block;
        }
        return sender_done_ ? Got::Closed : Got::Waiting;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> queue_;
    std::size_t capacity_;
    bool sender_done_ = false;
    bool receiver_gone_ = false;
};

// Runs on the producer thread. Success means that the channel took every block, not that the
// server received them. An empty file succeeds without a read.
BridgeStatus upload_chunk_producer(const RegisteredFileUpload& upload, BlockChannel& channel,
                                   const std::atomic<bool>& stop) {
    std::int64_t offset = 0;
    std::uint64_t index = 0;
    while (upload.file_size - offset > 0) {
        if (stop.load()) return shell::Err(BridgeError::upload("Upload channel closed unexpectedly"));
        // The last block is cut to what remains: 10 bytes in blocks of 4 are read as 4, 4 and 2.
        // The lower bound of 1 keeps a block size of zero or less from looping without advancing.
        const std::int64_t length = std::min(upload.file_size - offset, std::max<std::int64_t>(1, upload.block_size));
        auto block = upload.read(static_cast<std::uint64_t>(offset), length);
        if (!block.ok()) {
            VBD_DEBUG(kTarget, "[UPLOAD] Error reading chunk {}: {}", index, bridge_error_text(block.error()));
            return shell::Err(block.error());
        }
        // `stop` is looked at again because it may have been set during the read. A false `send`
        // means the request is over, so further reads would be wasted.
        if (stop.load() || !channel.send(std::move(*block)))
            return shell::Err(BridgeError::upload("Upload channel closed unexpectedly"));
        offset += length;
        ++index;
        // Counts bytes handed to the channel, so it runs ahead of the network by the blocks still
        // queued. It is called on the producer thread.
        if (upload.progress)
            upload.progress(static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(upload.file_size));
    }
    return shell::Unit{};
}

}  // namespace

// Encodes a query value in the form style: "a b/c" becomes "a+b%2Fc". Bytes of a multi-byte UTF-8
// character are escaped one by one.
std::string form_url_encode(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The unsigned byte matters: `isalnum` is undefined for negative values. The 0x80 bound
        // keeps a locale from letting non-ASCII letters through unescaped.
        if (std::isalnum(byte) && byte < 0x80)
            out += c;
        else if (c == '*' || c == '-' || c == '.' || c == '_')
            out += c;
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", byte);
    }
    return out;
}

BridgeResult<HttpRequest> build_registered_file_request(std::shared_ptr<HttpClient> client, const std::string& base_url,
                                                        const std::string& task_id, const std::string& access_token,
                                                        const std::string& file_id) {
    const std::string url = fmt::format("{}/datarooms/upload/file", base_url);
    bool parsed = false;
    // Flags of 0 make libcurl demand a scheme, so a base URL without one is refused here instead
    // of failing later in the transfer.
    if (CURLU* u = curl_url()) {
        parsed = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
        curl_url_cleanup(u);
    }
    if (!parsed)
        return shell::Err(
            BridgeError::validation(fmt::format("Failed to upload registered file for task {}: Invalid URL", task_id)));
    const std::string authorization = fmt::format("Bearer {}", access_token);
    // A control byte such as a line break in the token could end the header early and start
    // another. The error text leaves the token out.
    if (!is_valid_header_value(authorization))
        return shell::Err(BridgeError::validation(
            fmt::format("Failed to upload registered file for task {}: Invalid authorization header", task_id)));
    const char separator = url.find('?') == std::string::npos ? '?' : '&';
    return HttpRequest{std::move(client), "POST", fmt::format("{}{}fileId={}", url, separator, form_url_encode(file_id)),
                       HeaderList{{"Authorization", authorization}}};
}

// Blocks until the request has ended. The producer uses this function's locals by reference, so
// every return after the thread starts must go through `finish_producer` first; destroying a
// joinable thread would also terminate the process.
BridgeStatus send_registered_file(const RegisteredFileUpload& upload, std::shared_ptr<HttpClient> client) {
    BlockChannel channel(kUploadChannelCapacity);
    std::atomic<bool> stop{false};
    // Written only by the producer and read only after the join, so it needs no lock.
    std::optional<BridgeStatus> produced;
    std::thread producer([&] {
        produced = upload_chunk_producer(upload, channel, stop);
        channel.close_sender();
    });
    const auto finish_producer = [&] {
        // The channel is closed before the join: a producer waiting on a full channel would
        // otherwise never wake, and the join would never return.
        channel.close_receiver();
        if (producer.joinable()) producer.join();
    };

    auto request = build_registered_file_request(std::move(client), upload.base_url, upload.task_id,
                                                 upload.access_token, upload.file_id);
    if (!request.ok()) {
        stop = true;
        finish_producer();
        return shell::Err(request.error());
    }

    auto last_progress = std::make_shared<ProgressCell>(Clock::now());
    std::vector<std::uint8_t> block;
    std::size_t used = 0;
    std::int64_t sent = 0;
    const CancellationToken cancel = upload.cancel;
    SendOptions options;
    options.as_form_file = true;
    // It makes the registration whole: it must not arrive twice.
    options.send_once = true;
    options.length = upload.file_size;
    options.last_progress = last_progress;
    options.stall_limit = upload.no_progress_limit;
    options.cancel = cancel;
    // Called whenever the request wants more body. It gives the bytes copied, 0 once `file_size`
    // bytes were handed out, or nothing to abort the request.
    options.body = [&](char* out, std::size_t room) -> std::optional<std::size_t> {
        // A loop, since a wait may time out and a received block may be empty. It starts true
        // because `block` is empty, which fetches the first block.
        while (used == block.size()) {
            if (sent >= upload.file_size) return 0;
            if (cancel.is_cancelled()) return std::nullopt;
            auto got = channel.receive(block, std::chrono::milliseconds(100));
            if (got == BlockChannel::Got::Closed) return std::nullopt;  // ended before its length
            if (got == BlockChannel::Got::Block) used = 0;
            // The producer's wait for the kit is no stall of the request.
            if (auto cell = last_progress->lock(); cell.ok()) **cell = Clock::now();
        }
        // One call never crosses a block's end. With room for 300,000 bytes, a block of 1,000,000
        // goes out as three pieces of 262,144 and one of 213,568.
        const std::size_t n = std::min({room, block.size() - used, kBodyPieceSize});
        std::memcpy(out, block.data() + used, n);
        used += n;
        sent += static_cast<std::int64_t>(n);
        if (used == block.size()) {
            block = {};
            used = 0;
        }
        if (auto cell = last_progress->lock(); cell.ok()) **cell = Clock::now();
        return n;
    };
    auto result = send_request(*request, std::move(options));

    if (auto* interrupted = std::get_if<Interrupted>(&result); interrupted && *interrupted == Interrupted::Cancelled) {
        // Keeps the producer from starting another read; closing the channel alone would stop it
        // only at its next `send`.
        stop = true;
        finish_producer();
        VBD_DEBUG(kTarget, "[UPLOAD] Cancelled for task {}", upload.task_id);
        return shell::Err(BridgeError::upload(fmt::format("Upload cancelled for task {}", upload.task_id)));
    }
    // Left here are a transport error and a stall, as a cancellation has already returned. The
    // stall limit is shown in whole seconds, rounded down: 1,500 ms reads as 1 s.
    if (!std::holds_alternative<HttpResponse>(result)) {
        const std::string text =
            std::holds_alternative<TransportError>(result)
                ? std::get<TransportError>(result).text
                : fmt::format("no progress for {} s",
                              std::chrono::duration_cast<std::chrono::seconds>(upload.no_progress_limit).count());
        finish_producer();
        VBD_DEBUG(kTarget, "[UPLOAD] HTTP request failed: {}", text);
        return shell::Err(BridgeError::upload(
            fmt::format("Failed to upload registered file for task {}: {}", upload.task_id, text)));
    }
    const auto& response = std::get<HttpResponse>(result);
    // Once every byte was taken the producer has handed over its last block; before
    // that it may wait on a full channel that nobody reads any more.
    finish_producer();
    if (response.status < 200 || response.status > 299) {
        // The body may echo names or paths: only its error code or size is logged.
        VBD_DEBUG(kTarget, "[UPLOAD] Server error ({}): {}", status_text(response.status),
                  describe_error_body(response.body));
        return shell::Err(BridgeError::upload(fmt::format("Upload failed with status code: {}", status_text(response.status))));
    }
    if (sent < upload.file_size) {
        // The server cannot hold what it never got: no success for a file sent in part.
        VBD_DEBUG(kTarget, "[UPLOAD] Answered {} after {} of {} bytes", status_text(response.status), sent,
                  upload.file_size);
        return shell::Err(BridgeError::upload(fmt::format(
            "Failed to upload registered file for task {}: the server answered before the whole file was sent",
            upload.task_id)));
    }
    if (!produced) return shell::Err(BridgeError::upload("Reader task panicked: the reader ended without a result"));
    return *produced;
}

BridgeStatus cmd_upload_registered_file(shell::AppHandle& app, AppData& app_data, const std::string& task_id,
                                        const std::string& file_id, std::int64_t file_size) {
    auto base_url = configured_base_url(app_data);
    if (!base_url.ok()) return shell::Err(base_url.error());
    // A negative size would declare a body that is never sent.
    if (file_size < 0) return shell::Err(BridgeError::validation(fmt::format("Invalid file size: {}", file_size)));

    sentry::Span span;
    if (auto transaction = sentry_utils::upload_speed_closure(task_id))
        span = transaction->start_child("upload_file_data", "File Upload");
    const auto started = Clock::now();
    // The factor is 1/1,048,576, so 10,485,760 bytes count as 10 MB.
    const double size_mb = static_cast<double>(file_size) * 9.5367431640625e-7;
    VBD_DEBUG(kTarget, "[UPLOAD] Starting file upload: {} MB (task_id={})", size_mb, task_id);

    BridgeStatus outcome = shell::Unit{};
    {
        auto& registry = UploadRegistry::instance();
        const CancellationToken token = registry.acquire(task_id);
        // The inner lambda gives all early returns one exit, so the token taken above is released
        // on failure as well as on success.
        outcome = [&]() -> BridgeStatus {
            auto access_token = stores::read_oauth_token(app);
            if (!access_token.ok()) return shell::Err(BridgeError::operation(access_token.error().text()));
            auto client = shared_upload_client();
            if (!client.ok()) return shell::Err(client.error());
            RegisteredFileUpload upload;
            upload.task_id = task_id;
            upload.file_id = file_id;
            upload.file_size = file_size;
            upload.base_url = *base_url;
            upload.access_token = *access_token;
            // Called on the producer thread, so it holds its own copies of the manager handle and
            // the task id.
            upload.read = [manager = app_data.sync_manager, task_id](std::uint64_t position, std::int64_t length) {
                return read_task_file_data_blocking(task_id, *manager, static_cast<std::int64_t>(position),
                                                    static_cast<std::int32_t>(length));
            };
            upload.progress = [task_id](std::uint64_t bytes, std::uint64_t total) {
                // A progress event that cannot be emitted is only logged; the upload goes on.
                if (auto emitted = events::emit_upload_progress_update(task_id, bytes, total); !emitted.ok())
                    VBD_DEBUG(kCommandsTarget, "[UPLOAD] Failed to emit progress event: {}",
                              bridge_error_text(emitted.error()));
            };
            upload.cancel = token;
            return send_registered_file(upload, *client);
        }();
        registry.release(task_id);
    }

    const auto elapsed = Clock::now() - started;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    double bpms = 0, mbps = 0;
    // Under one millisecond there is nothing to divide by and both speeds stay 0. Otherwise
    // 10,485,760 bytes in 2,000 ms give 5,242.88 bytes per ms, or 5 MB/s.
    if (ms > 0) {
        bpms = static_cast<double>(file_size) / static_cast<double>(ms);
        mbps = bpms * 1000.0 * 9.5367431640625e-7;
        VBD_DEBUG(kSpeedTarget, "calculated upload/download speeds - bpms: {}, mbps: {}", bpms, mbps);
    }
    // The span is valid only if a transaction was found for the task. It is finished whatever the
    // outcome, with speed figures only when both size and time are above zero.
    if (span.valid()) {
        span.set_data("file_size", file_size);
        if (file_size > 0 && ms > 0) {
            span.set_data("file_upload.duration_ms", ms);
            span.set_data("file_upload.speed_bpms", bpms);
            span.set_data("file_upload.speed_mbps", mbps);
        }
        span.finish();
    }
    if (outcome.ok())
        VBD_DEBUG(kTarget, "[UPLOAD] Complete: {:.2f} MB in {:.2f}s ({:.2f} MB/s)", size_mb,
                  std::chrono::duration<double>(elapsed).count(), mbps);
    return outcome;
}

}  // namespace vbd::cbfs_bridge::operations::file_ops

/*
 * Sends one part of a file to the storage service, asks for the upload's completion or abandons
 * it. The commands check their arguments and look up the base URL before anything goes over the
 * network, then hand over to step functions that take what they need as parameters. A part passes
 * through memory whole: it is read from the kit in blocks, hashed on the way and only then sent,
 * because the digest goes out with the request. A cancelled part abandons the whole session,
 * whereas a stall comes back as a transient outcome and leaves the session alone.
 */
#include "src/cbfs_bridge/operations/file_ops/upload_v2.h"

#include "shell/log.h"
#include "src/cbfs_bridge/commands.h"
#include "src/cbfs_bridge/registries.h"
#include "src/cbfs_bridge/validation.h"
#include "src/lib.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstring>

namespace vbd::cbfs_bridge::operations::file_ops {
namespace {

constexpr const char* kTarget = "vaultbays_drive_lib::cbfs_bridge::operations::file_ops::upload_v2";

BridgeResult<UploadSessionArgs> validate(const UploadTarget& t) {
    return validate_upload_args(t.file_id, t.upload_permit, t.part_size, t.upload_part_url, t.complete_upload_url);
}

BlockReader kit_reader(AppData& app_data, const std::string& task_id) {
    // Shared, so that a read still running keeps the manager alive.
    return [manager = app_data.sync_manager, task_id](std::uint64_t position, std::int64_t length) {
        // The length fits 32 bits, since drive_part_upload asks for at most PART_READ_BLOCK,
        // 16777216 bytes, at a time.
        return read_task_file_data_blocking(task_id, *manager, static_cast<std::int64_t>(position),
                                            static_cast<std::int32_t>(length));
    };
}

// Holds one registry entry of the task for as long as it lives.
class Registration {
public:
    // acquire reads the member, since the parameter has been moved from by then; task_id_ must
    // therefore stay declared before token_.
    explicit Registration(std::string task_id)
        : task_id_(std::move(task_id)), token_(UploadRegistry::instance().acquire(task_id_)) {}
    ~Registration() { UploadRegistry::instance().release(task_id_); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    const CancellationToken& token() const { return token_; }

private:
    std::string task_id_;
    CancellationToken token_;
};

}  // namespace

// Parts are numbered from 1 and the last one takes the rest. A file of 100 bytes in parts of 40
// has count 3, and part 3 gets offset 80 and length 20. A number out of range leaves offset and
// length at 0 but still answers the count, which the command uses in its error text. part_size
// must not be 0 for a file with content, as it is the divisor.
PartGeometry part_geometry(std::int64_t file_size, std::int64_t part_size, std::int64_t part_number) {
    PartGeometry g;
    // Dividing first and adding one for a remainder cannot overflow, as rounding up with file_size
    // + part_size - 1 could near the top of the range.
    g.count = file_size <= 0 ? 0 : file_size / part_size + (file_size % part_size != 0 ? 1 : 0);
    if (part_number >= 1 && part_number <= g.count) {
        g.offset = (part_number - 1) * part_size;
        g.length = std::min(file_size - g.offset, part_size);
    }
    return g;
}

namespace {

std::string digest_header_value(const unsigned char* digest, unsigned int size) {
    // Base64 turns every 3 bytes into 4 characters, and EVP_EncodeBlock adds a closing zero byte
    // that its result does not count. The 32 bytes of a SHA-256 give 44 characters.
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
    return fmt::format("sha-256=:{}:", std::string_view(reinterpret_cast<const char*>(encoded), length));
}

// SHA-256 fed block by block as the part is read, while each block is still in the cache.
class PartDigest {
public:
    PartDigest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~PartDigest() { EVP_MD_CTX_free(ctx_); }
    PartDigest(const PartDigest&) = delete;
    PartDigest& operator=(const PartDigest&) = delete;
    void add(const std::uint8_t* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
    // Closes the hash, so it is called once, after the last add.
    std::string finish() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(ctx_, digest, &size);
        return digest_header_value(digest, size);
    }

private:
    EVP_MD_CTX* ctx_;
};

}  // namespace

std::string content_digest(const std::vector<std::uint8_t>& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    return digest_header_value(digest, size);
}

// Waits at most request_timeout for the answer once the request is sent. Nothing is returned, so a
// caller that is handling a cancellation keeps its own result whatever happens here.
void abort_upload_session(const std::string& base_url, const UploadSessionArgs& session,
                          std::chrono::milliseconds connect_timeout, std::chrono::milliseconds request_timeout) {
    auto client = build_storage_api_client(connect_timeout);
    if (!client.ok()) {
        VBD_DEBUG(kTarget, "[UPLOAD_V2] Skipping session abort (client build failed): {}", bridge_error_text(client.error()));
        return;
    }
    auto request = build_abort_request(*client, base_url, session);
    if (!request.ok()) {
        VBD_DEBUG(kTarget, "[UPLOAD_V2] Skipping session abort (invalid URL): {}", bridge_error_text(request.error()));
        return;
    }
    SendOptions options;
    options.whole_timeout = request_timeout;
    auto result = send_request(*request, std::move(options));
    if (const auto* response = std::get_if<HttpResponse>(&result))
        VBD_DEBUG(kTarget, "[UPLOAD_V2] Session abort for file {} answered {}", session.file_id,
                  status_text(response->status));
    else if (const auto* error = std::get_if<TransportError>(&result))
        VBD_DEBUG(kTarget, "[UPLOAD_V2] Session abort for file {} failed: {}", session.file_id, error->text);
}

BridgeResult<PartUploadOutcome> drive_part_upload(const PartTransfer& part, const BlockReader& read,
                                                  std::shared_ptr<HttpClient> client, const CancellationToken& cancel,
                                                  std::chrono::milliseconds connect_timeout,
                                                  std::chrono::milliseconds exchange_limit) {
    // Shared by the two places that notice a cancellation, after a read and after the request. The
    // abort runs before the error is returned, so the caller waits for that exchange as well.
    const auto cancelled = [&]() -> BridgeResult<PartUploadOutcome> {
        VBD_DEBUG(kTarget, "[UPLOAD_V2] Cancelled for task {}", part.task_id);
        abort_upload_session(part.base_url, part.session, connect_timeout, exchange_limit);
        return shell::Err(BridgeError::upload(fmt::format("Upload cancelled for task {}", part.task_id)));
    };

    std::vector<std::uint8_t> buffer;
    // With several blocks the full size is reserved at once, so appending never moves what was
    // already read. A single block is taken over by move below and needs no reservation.
    if (part.length > PART_READ_BLOCK) buffer.reserve(static_cast<std::size_t>(part.length));
    PartDigest hash;
    while (static_cast<std::int64_t>(buffer.size()) < part.length) {
        const std::int64_t done = static_cast<std::int64_t>(buffer.size());
        // A part of 40 MiB is read as 16, 16 and 8 MiB.
        const std::int64_t block = std::min(part.length - done, PART_READ_BLOCK);
        auto bytes = read(static_cast<std::uint64_t>(part.offset + done), block);
        // A read already running ends; its bytes are dropped.
        if (cancel.is_cancelled()) return cancelled();
        if (!bytes.ok()) return shell::Err(bytes.error());
        // Only the exact block is accepted: a shorter one would shift what follows, and an empty
        // one would keep the loop running for ever.
        if (static_cast<std::int64_t>(bytes->size()) != block)
            return shell::Err(BridgeError::upload(fmt::format("Short read: {} of {} bytes", bytes->size(), block)));
        hash.add(bytes->data(), bytes->size());
        // A part read in one block keeps that block: no second copy.
        if (buffer.empty() && block == part.length)
            buffer = std::move(*bytes);
        else
            buffer.insert(buffer.end(), bytes->begin(), bytes->end());
    }

    const std::string digest = hash.finish();
    // The stall clock starts here, after the part was read, so that a slow read does not count
    // against the request.
    auto last_progress = std::make_shared<ProgressCell>(std::chrono::steady_clock::now());
    const std::string label = fmt::format("part {}/{} upload", part.part_number, part.part_count);
    auto request = build_part_put_request(std::move(client), part.base_url, part.session.upload_part_url,
                                          part.part_number, part.session.upload_permit, digest);
    if (!request.ok()) return shell::Err(request.error());

    auto stream = std::make_shared<PartBodyStream>(part_body_stream(buffer, last_progress));
    SendOptions options;
    options.length = part.length;
    options.body = [stream](char* out, std::size_t room) -> std::optional<std::size_t> {
        auto [piece, n] = stream->next_piece(room);
        if (n > 0) std::memcpy(out, piece, n);
        return n;
    };
    // Lets the body be sent again from its first byte; the part is in memory, so nothing is read
    // from the kit again.
    options.rewind = [stream] {
        stream->rewind();
        return true;
    };
    options.last_progress = last_progress;
    options.stall_limit = part.stall_limit;
    options.cancel = cancel;
    auto result = send_request(*request, std::move(options));

    // An interruption has no response to judge, so it is settled before outcome_of. Only a
    // cancellation abandons the session; a stall is marked transient and the session is not
    // touched.
    if (std::holds_alternative<Interrupted>(result)) {
        if (std::get<Interrupted>(result) == Interrupted::Cancelled) return cancelled();
        VBD_DEBUG(kTarget, "[UPLOAD_V2] {} stalled for task {}", label, part.task_id);
        return PartUploadOutcome::transient(
            TransientKind::Stall,
            fmt::format("Storage API {} for task {} made no progress for {} s", label, part.task_id,
                        std::chrono::duration_cast<std::chrono::seconds>(part.stall_limit).count()));
    }
    auto outcome = outcome_of(result, label, part.task_id);
    if (outcome.status == PartUploadOutcome::Status::Committed)
        VBD_DEBUG(kTarget, "[UPLOAD_V2] Part {}/{} committed for task {}", part.part_number, part.part_count,
                  part.task_id);
    return outcome;
}

// All checks come before the registry entry is taken, so a rejected call never registers the task.
// The call returns only when the part is settled, and the entry is held until then.
BridgeResult<PartUploadOutcome> cmd_upload_part_v2(AppData& app_data, const std::string& task_id,
                                                   const UploadTarget& target, std::int64_t part_number,
                                                   std::int64_t file_size) {
    if (auto id = validate_task_id(task_id); !id.ok()) return shell::Err(id.error());
    auto session = validate(target);
    if (!session.ok()) return shell::Err(session.error());
    if (file_size < 0) return shell::Err(BridgeError::validation(fmt::format("Invalid file size: {}", file_size)));
    // Checked before any memory is taken, because drive_part_upload holds the part whole.
    if (session->part_size > kMaxPartSize)
        return shell::Err(BridgeError::validation(
            fmt::format("Part size {} exceeds the largest supported part size of {} bytes", session->part_size,
                        kMaxPartSize)));
    const PartGeometry geometry = part_geometry(file_size, session->part_size, part_number);
    if (part_number < 1 || part_number > geometry.count)
        return shell::Err(BridgeError::validation(
            fmt::format("Invalid part number {} (file has {} part(s))", part_number, geometry.count)));
    auto base_url = configured_base_url(app_data);
    if (!base_url.ok()) return shell::Err(base_url.error());

    // Taken before the client is built and given up on every return below; its token is what stops
    // the transfer.
    Registration registration(task_id);
    auto client = build_storage_api_client(STORAGE_CONNECT_TIMEOUT);
    if (!client.ok()) return shell::Err(client.error());
    PartTransfer part{task_id, *base_url, *session, part_number, geometry.count, geometry.offset, geometry.length,
                      STORAGE_EXCHANGE_LIMIT};
    return drive_part_upload(part, kit_reader(app_data, task_id), *client, registration.token());
}

// Only the two timeouts bound this request; it gets no cancel token or stall limit and takes no
// registry entry. An error is returned just for a client or request that could not be built, and
// whatever happens after that is sorted by outcome_of.
BridgeResult<PartUploadOutcome> complete_upload(const std::string& task_id, const std::string& base_url,
                                                const UploadSessionArgs& session,
                                                std::chrono::milliseconds connect_timeout,
                                                std::chrono::milliseconds request_timeout) {
    auto client = build_storage_api_client(connect_timeout);
    if (!client.ok()) return shell::Err(client.error());
    auto request = build_complete_request(*client, base_url, session.complete_upload_url, session.upload_permit);
    if (!request.ok()) return shell::Err(request.error());
    SendOptions options;
    options.whole_timeout = request_timeout;
    // The page asks again itself after a transient outcome; libcurl must not on its own.
    options.send_once = true;
    auto outcome = outcome_of(send_request(*request, std::move(options)), "upload completion", task_id);
    if (outcome.status == PartUploadOutcome::Status::Committed)
        VBD_DEBUG(kTarget, "[UPLOAD_V2] Upload completed for task {}", task_id);
    return outcome;
}

BridgeResult<PartUploadOutcome> cmd_complete_upload_v2(AppData& app_data, const std::string& task_id,
                                                       const UploadTarget& target) {
    if (auto id = validate_task_id(task_id); !id.ok()) return shell::Err(id.error());
    auto session = validate(target);
    if (!session.ok()) return shell::Err(session.error());
    auto base_url = configured_base_url(app_data);
    if (!base_url.ok()) return shell::Err(base_url.error());
    return complete_upload(task_id, *base_url, *session, STORAGE_CONNECT_TIMEOUT, STORAGE_EXCHANGE_LIMIT);
}

// Reports only bad arguments or a missing base URL. Once the abort is attempted the answer is
// success, even if the service refused or could not be reached.
BridgeStatus cmd_abort_upload_v2(AppData& app_data, const UploadTarget& target) {
    auto session = validate(target);
    if (!session.ok()) return shell::Err(session.error());
    auto base_url = configured_base_url(app_data);
    if (!base_url.ok()) return shell::Err(base_url.error());
    abort_upload_session(*base_url, *session, STORAGE_CONNECT_TIMEOUT, STORAGE_EXCHANGE_LIMIT);
    return shell::Unit{};
}

}  // namespace vbd::cbfs_bridge::operations::file_ops

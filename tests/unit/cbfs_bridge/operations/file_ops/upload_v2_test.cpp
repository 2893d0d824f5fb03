/*
 * Exercises the uploading of a file in parts to a storage server, from request building up to the
 * commands, with outcomes compared as short JSON or error texts. The first tests need no network:
 * they check URLs, headers, status rules and part geometry on plain values. The StorageExchange
 * tests fill an in-memory file, register it with the fake server, send parts and complete the
 * session, while injected faults decide how an exchange fails. The last group drives the commands
 * through a fake kit, whose pending file creation supplies the task that the upload belongs to.
 * Order matters there: a part size is set before a session is opened, and a fault before the
 * request it should hit.
 */
#include "src/cbfs_bridge/operations/file_ops/upload_v2.h"

#include "kit/fake/fake_kit.h"
#include "platform/test_env.h"
#include "src/cbfs_bridge/commands.h"
#include "src/cbfs_bridge/operations/setup.h"
#include "src/cbfs_bridge/registries.h"
#include "src/lib.h"
#include "storage_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <thread>

namespace {

using namespace vbd::cbfs_bridge::operations::file_ops;
using vbd::cbfs_bridge::CancellationToken;
using upload_test::StorageServer;
using Status = PartUploadOutcome::Status;
using namespace std::chrono_literals;

// The bytes depend only on position and seed, so a test can make the same content again. The
// factor 131 alone would repeat every 256 bytes; the i / 4099 term shifts the sequence slowly, so
// a block stored at the wrong offset shows up. Seeds 1 and 2 differ by 7 at each position.
std::vector<std::uint8_t> pattern(std::int64_t size, int seed = 1) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + i / 4099) & 0xFF);
    return data;
}

// Hashes in one call and prints two lower-case digits per byte, 64 characters for SHA-256.
// Comparing these instead of the contents keeps the message of a failed check readable when the
// file is many megabytes.
std::string sha256_hex(std::string_view data) {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

// An in-memory file read as the kit would, recording each read.
struct MemoryFile {
    std::vector<std::uint8_t> data;
    // Position and length of each read in the order the calls came, which lets a test check how a
    // part was divided into blocks.
    std::vector<std::pair<std::uint64_t, std::int64_t>> reads;
    std::mutex mutex;
    // The returned function keeps a pointer to this object, so the MemoryFile must outlive it. The
    // range is not checked: position + length must stay within data. The lock covers both the
    // record and the copy, so calls from several threads do not corrupt the list.
    BlockReader reader() {
        return [this](std::uint64_t position, std::int64_t length) -> vbd::BridgeResult<std::vector<std::uint8_t>> {
            std::lock_guard lock(mutex);
            reads.emplace_back(position, length);
            return std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(position),
                                             data.begin() + static_cast<std::ptrdiff_t>(position + length));
        };
    }
};

// Gives an outcome and an error one common string form, so a single comparison checks which of the
// two came back and its whole content.
std::string text_of(const vbd::BridgeResult<PartUploadOutcome>& result) {
    return result.ok() ? write_part_outcome_json(*result) : vbd::bridge_error_text(result.error());
}

// ---- request forms and outcome rules (no network) ---------------------------------

TEST(StorageRequests, UrlsJoinWithOneSlashAndRefuseWhatIsNoAbsoluteUrl) {
    // A null expected value marks a pair that must be refused. The accepted pairs show that
    // surplus slashes at the join collapse to one, while a path already in the base, such as
    // /base, is kept.
    struct Case { const char* base; const char* path; const char* expected; };
    for (const Case& c : std::vector<Case>{
             {"https://h.example//", "//api/x", "https://h.example/api/x"},
             {"https://h.example/base", "api/x/parts/3", "https://h.example/base/api/x/parts/3"},
             {"", "/api/x", nullptr},
             {"relative/base", "/api/x", nullptr},
         }) {
        auto url = storage_api_url(c.base, c.path);
        if (c.expected) {
            ASSERT_TRUE(url.ok()) << c.base;
            EXPECT_EQ(*url, c.expected);
        } else {
            ASSERT_FALSE(url.ok()) << c.base;
            EXPECT_EQ(vbd::bridge_error_text(url.error()), "Validation error: Invalid storage API URL");
        }
    }
}

TEST(StorageRequests, HeaderValuesRefuseControlBytesButTabAndNonAscii) {
    EXPECT_TRUE(is_valid_header_value("a\tb"));
    // The two bytes are an accented letter in UTF-8. Values above 0x7F pass, whereas 0x7F itself,
    // the DEL control byte, is refused below.
    EXPECT_TRUE(is_valid_header_value("perm\xC3\xA9t"));
    EXPECT_FALSE(is_valid_header_value("a\nb"));
    EXPECT_FALSE(is_valid_header_value("a\x7F"));
    // A carriage return and line feed inside a value would end the header line and start a second
    // header of the caller's choosing, so the permit is refused as a whole.
    EXPECT_EQ(vbd::bridge_error_text(set_upload_permit_header("a\r\nX-Other: 1").error()),
              "Validation error: Invalid upload permit header");
    auto client = build_storage_api_client(1s);
    ASSERT_TRUE(client.ok());
    // The URL and permit are valid here, which leaves the line feed in the digest as the one
    // reason for the refusal.
    auto part = build_part_put_request(*client, "https://h", "/s/parts", 3, "permit", "sha-256=:x\n:");
    EXPECT_EQ(vbd::bridge_error_text(part.error()), "Validation error: Invalid Content-Digest header");
    // The URL is checked before the permit.
    EXPECT_EQ(vbd::bridge_error_text(build_complete_request(*client, "", "/c", "a\nb").error()),
              "Validation error: Invalid storage API URL");
}

TEST(StorageRequests, PartAndAbortTargets) {
    auto client = *build_storage_api_client(1s);
    auto part = build_part_put_request(client, "https://h/", "/api/storage/v1/uploads/F/parts", 12, "p", "d");
    ASSERT_TRUE(part.ok());
    EXPECT_EQ(part->method, "PUT");
    EXPECT_EQ(part->url, "https://h/api/storage/v1/uploads/F/parts/12");
    EXPECT_EQ(part->headers, (HeaderList{{"X-Upload-Permit", "p"}, {"Content-Digest", "d"},
                                         {"Content-Type", "application/octet-stream"}}));
    struct Case { const char* part_url; const char* expected; };
    // The abort target is the part URL with an exact "/parts" ending cut off. A trailing slash,
    // other letter case or the singular form does not match, and the path is then built from the
    // file id F instead. A bare "/parts" does match and leaves an empty path, which becomes "/".
    for (const Case& c : std::vector<Case>{
             {"/api/storage/v1/uploads/F/parts", "https://h/api/storage/v1/uploads/F"},
             {"/x/parts/", "https://h/api/storage/v1/uploads/F"},
             {"/x/PARTS", "https://h/api/storage/v1/uploads/F"},
             {"/part", "https://h/api/storage/v1/uploads/F"},
             {"/parts", "https://h/"},
         }) {
        UploadSessionArgs session{"F", "p", c.part_url, "/c", 4};
        auto abort = build_abort_request(client, "https://h", session);
        ASSERT_TRUE(abort.ok()) << c.part_url;
        EXPECT_EQ(abort->method, "DELETE");
        EXPECT_EQ(abort->url, c.expected) << c.part_url;
    }
}

TEST(StorageRequests, StatusRulesAndTheirJson) {
    struct Case { std::uint16_t status; const char* body; const char* json; };
    // The edges of the rule: 500 to 599 is transient and may be tried again, while 302, 4xx and
    // 600 are rejections. An error code is taken only from a JSON object whose "error" is a
    // string; an object there, an array or text that is not JSON gives null instead of failing.
    for (const Case& c : std::vector<Case>{
             {500, "", R"({"status":"transient","kind":"http5xx","message":"Storage API part 1/2 upload failed for task 7 with status 500"})"},
             {599, "x", R"({"status":"transient","kind":"http5xx","message":"Storage API part 1/2 upload failed for task 7 with status 599"})"},
             {409, R"({"error":"upload.session.aborted"})", R"({"status":"rejected","httpStatus":409,"errorCode":"upload.session.aborted"})"},
             {499, R"({"error":{"code":1}})", R"({"status":"rejected","httpStatus":499,"errorCode":null})"},
             {600, R"(["error"])", R"({"status":"rejected","httpStatus":600,"errorCode":null})"},
             {400, "not json", R"({"status":"rejected","httpStatus":400,"errorCode":null})"},
             {302, "", R"({"status":"rejected","httpStatus":302,"errorCode":null})"},
         })
        EXPECT_EQ(write_part_outcome_json(classify_storage_status(c.status, c.body, "part 1/2 upload", "7")), c.json);
    EXPECT_EQ(write_part_outcome_json(PartUploadOutcome::committed()), R"({"status":"committed"})");
    EXPECT_EQ(status_text(204), "204 No Content");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(PartUpload, GeometryAndDigest) {
    struct Case { std::int64_t size, part_size, number, count, offset, length; };
    // For 10 bytes in parts of 4 the count is 3, and part 3 starts at 8 with 2 bytes left. Numbers
    // start at 1; 0 and 4 are out of range and give offset and length 0, though the count is still
    // filled in. An empty file has no parts, so even part 1 is out of range.
    for (const Case& c : std::vector<Case>{
             {0, 4, 1, 0, 0, 0}, {10, 4, 3, 3, 8, 2}, {10, 4, 4, 3, 0, 0}, {12, 4, 3, 3, 8, 4}, {10, 4, 0, 3, 0, 0}}) {
        auto g = part_geometry(c.size, c.part_size, c.number);
        EXPECT_EQ(std::tie(g.count, g.offset, g.length), std::tie(c.count, c.offset, c.length)) << c.size << "/" << c.number;
    }
    // RFC 9530's form of the SHA-256 of "abc".
    EXPECT_EQ(content_digest({'a', 'b', 'c'}), "sha-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=:");
    // One byte more than a full piece: the stream gives 262144 bytes, then 1, then 0 for the end,
    // although each call offers room for 1 MiB.
    std::vector<std::uint8_t> part(262'145);
    // The cell starts at the clock's zero point, so a time written by the stream as it hands out
    // pieces is later than the start. That renewal is what tells a moving transfer from a stalled
    // one.
    auto cell = std::make_shared<ProgressCell>(std::chrono::steady_clock::time_point{});
    auto stream = part_body_stream(part, cell);
    EXPECT_EQ(stream.next_piece(1 << 20).second, kBodyPieceSize);
    EXPECT_EQ(stream.next_piece(1 << 20).second, 1u);
    EXPECT_EQ(stream.next_piece(1 << 20).second, 0u);
    auto renewed = cell->lock();
    ASSERT_TRUE(renewed.ok());
    EXPECT_GT(**renewed, std::chrono::steady_clock::time_point{});
}

// ---- against the fake server ---------------------------------------------------

class StorageExchange : public ::testing::Test {
protected:
    // A missing server skips the test instead of failing it. The reset gives each test a server
    // with the fixture's part size rather than what the previous test had set.
    void SetUp() override {
        server = StorageServer::get();
        if (!server) GTEST_SKIP() << "node or the built fake server is missing";
        server->reset(part_size);
    }
    // Call this before open_session: the session takes its part size from the server's answer at
    // registration, so a later change would not reach a session already open.
    void use_part_size(std::int64_t size) {
        part_size = size;
        server->reset(part_size);
    }
    // Fills the local file and registers only its name and size; the content reaches the server
    // later, part by part. Earlier entries in file.reads are left in place.
    UploadSessionArgs open_session(std::int64_t size) {
        file.data = pattern(size);
        auto s = server->register_file("f.bin", size, true);
        return UploadSessionArgs{s.file_id, s.upload_permit, s.upload_part_url, s.complete_upload_url, s.part_size};
    }
    // Offset, length and count come from the local data and the session's part size, so the caller
    // names just the part number. A number out of range yields a transfer of length 0.
    PartTransfer part(const UploadSessionArgs& session, std::int64_t number, std::chrono::milliseconds stall = 60s) {
        auto g = part_geometry(static_cast<std::int64_t>(file.data.size()), session.part_size, number);
        return PartTransfer{"7", server->url(), session, number, g.count, g.offset, g.length, stall};
    }
    // Builds a new client for each call, so connection reuse seen by the tests does not depend on
    // keeping a client object. The reader refers to the fixture's file, which must stay unchanged
    // until the call returns.
    vbd::BridgeResult<PartUploadOutcome> send(const PartTransfer& p, CancellationToken cancel = {},
                                              std::chrono::milliseconds limit = 60s) {
        return drive_part_upload(p, file.reader(), *build_storage_api_client(30s), cancel, 30s, limit);
    }

    // Borrowed from StorageServer::get(); the fixture does not delete it.
    StorageServer* server = nullptr;
    std::int64_t part_size = 8 * 1024 * 1024;
    MemoryFile file;
};

TEST_F(StorageExchange, PartsReadInBlocksCommitAndCompleteToTheSameBytes) {
    use_part_size(20 * 1024 * 1024);
    // Three bytes past one part make a second part of length 3 at offset 20 MiB. Sending part 2
    // first shows that the order of arrival does not decide where bytes are stored.
    const std::int64_t size = 20 * 1024 * 1024 + 3;
    auto session = open_session(size);
    for (std::int64_t n : {2, 1}) EXPECT_EQ(text_of(send(part(session, n))), R"({"status":"committed"})") << n;
    const std::int64_t mib = 1024 * 1024;
    // A read takes at most 16 MiB, so the 20 MiB part needs two, 16 and then 4, while the 3-byte
    // part needs one. The entries follow the sending order, part 2 first.
    EXPECT_EQ(file.reads, (std::vector<std::pair<std::uint64_t, std::int64_t>>{
                              {20 * mib, 3}, {0, 16 * mib}, {16 * mib, 4 * mib}}));
    auto done = complete_upload("7", server->url(), session, 30s, 60s);
    EXPECT_EQ(text_of(done), R"({"status":"committed"})");
    // A completion whose answer was lost is asked again: the server answers it as done.
    EXPECT_EQ(text_of(complete_upload("7", server->url(), session, 30s, 60s)), R"({"status":"committed"})");
    const std::string stored = server->content(session.file_id);
    EXPECT_EQ(sha256_hex(stored), sha256_hex(std::string(file.data.begin(), file.data.end())));
    // Neither a 100-continue wait nor a bearer token on the storage interface.
    auto log = server->requests("PUT", "/api/storage/v1/uploads/" + session.file_id);
    ASSERT_EQ(log.size(), 2u);
    for (const auto& entry : log) {
        // libcurl adds an Expect header to a large HTTP/1.1 upload by itself unless told not to,
        // so its absence has to be checked on what the server received.
        EXPECT_FALSE(entry.at("headers").contains("expect")) << entry.dump();
        EXPECT_FALSE(entry.at("headers").contains("authorization"));
    }
}

TEST_F(StorageExchange, FailuresOfOnePartBecomeOutcomesForThePage) {
    auto session = open_session(3 * 1024 * 1024);
    struct Case { const char* name; nlohmann::json fault; std::chrono::milliseconds stall; std::string expected; };
    const std::string label = "Storage API part 1/1 upload";
    // Each fault is limited to one request and is used up by its own case, so the next case meets
    // a server that behaves normally. The 3 MiB file fits in one 8 MiB part, hence "part 1/1" in
    // the messages.
    for (const Case& c : std::vector<Case>{
             {"503", {{"route", "PUT /api/storage/v1/uploads/*/parts/1"}, {"status", 503}, {"times", 1}}, 60s,
              R"({"status":"transient","kind":"http5xx","message":")" + label + R"( failed for task 7 with status 503"})"},
             {"redirect is not followed",
              {{"route", "PUT /api/storage/v1/uploads/*/parts/*"}, {"status", 307},
               {"headers", {{"Location", "https://127.0.0.2/elsewhere"}}}, {"times", 1}}, 60s,
              R"({"status":"rejected","httpStatus":307,"errorCode":"injected.fault"})"},
             {"stalled before the answer", {{"route", "PUT /api/storage/v1/uploads/*/parts/*"}, {"stall", {{"at", "response"}}}, {"times", 1}}, 1s,
              R"({"status":"transient","kind":"stall","message":")" + label + R"( for task 7 made no progress for 1 s"})"},
         }) {
        // The redirect case gets the 307 itself back as a rejection, which shows that the client
        // stopped at the first answer. Only the stall case lowers the limit to 1 s, since it has
        // to wait that limit out.
        server->fault(c.fault);
        EXPECT_EQ(text_of(send(part(session, 1, c.stall))), c.expected) << c.name;
    }
    // The connection cut while the part is sent.
    server->fault({{"route", "PUT /api/storage/v1/uploads/*/parts/*"}, {"drop", {{"at", "requestBody"}, {"afterBytes", 65536}}}, {"times", 1}});
    // The cut comes after 65536 of the part's 3 MiB. The end of the message is the transport's own
    // text and may vary, so below only its beginning is compared; rfind with position 0 matches at
    // the start or not at all.
    auto dropped = send(part(session, 1));
    ASSERT_TRUE(dropped.ok());
    EXPECT_EQ(dropped->status, Status::Transient);
    EXPECT_EQ(dropped->kind, TransientKind::Network) << dropped->message;
    EXPECT_EQ(dropped->message.rfind(label + " failed for task 7: ", 0), 0u) << dropped->message;
    // A wrong permit is refused for good.
    auto wrong = session;
    // Everything but the permit stays valid, so the 403 can only come from the permit. It is a
    // rejection, not a transient failure, because sending the same request again would not help.
    wrong.upload_permit = "not-the-permit";
    auto p = part(wrong, 1);
    EXPECT_EQ(text_of(send(p)), R"({"status":"rejected","httpStatus":403,"errorCode":"upload.permit.invalid"})");
    // The last try goes through.
    EXPECT_EQ(text_of(send(part(session, 1))), R"({"status":"committed"})");
}

TEST_F(StorageExchange, TheServerRefusesAPartWhoseDigestDoesNotMatch) {
    auto session = open_session(1000);
    // The request is put together by hand because the digest has to disagree with the body: it is
    // computed over seed 2, while the body is the seed 1 data of the session.
    auto request = build_part_put_request(*build_storage_api_client(30s), server->url(), session.upload_part_url, 1,
                                          session.upload_permit, content_digest(pattern(1000, 2)));
    ASSERT_TRUE(request.ok());
    // Held by a shared pointer so that the body callback can be copied while its copies go on
    // reading from one position. No progress cell is given, as nothing watches this transfer for a
    // stall.
    auto stream = std::make_shared<PartBodyStream>(part_body_stream(file.data, nullptr));
    SendOptions options;
    options.length = 1000;
    options.body = [stream](char* out, std::size_t room) -> std::optional<std::size_t> {
        // The room is passed on so that the piece fits the buffer it is copied into. After 1000
        // bytes the piece is empty and the returned 0 ends the body, in agreement with
        // options.length.
        auto [piece, n] = stream->next_piece(room);
        std::memcpy(out, piece, n);
        return n;
    };
    EXPECT_EQ(write_part_outcome_json(outcome_of(send_request(*request, options), "part 1/1 upload", "7")),
              R"({"status":"rejected","httpStatus":400,"errorCode":"content.digest.mismatch"})");
}

TEST_F(StorageExchange, CancellingAPartAbandonsTheSession) {
    auto session = open_session(4 * 1024 * 1024);
    server->fault({{"route", "PUT /api/storage/v1/uploads/*/parts/*"},
                   {"trickle", {{"bytesPerSecond", 65536}, {"direction", "request"}}}});
    // The token is passed to send by value, yet cancelling this one stops the upload, so copies
    // share their state.
    CancellationToken token;
    std::thread canceller([&] {
        std::this_thread::sleep_for(500ms);
        token.cancel();
    });
    // At 65536 bytes per second the 4 MiB would take about 64 s. Returning within 10 s therefore
    // means that the cancel at 500 ms ended the transfer, not that it ran to its end.
    const auto started = std::chrono::steady_clock::now();
    auto cancelled = send(part(session, 1), token);
    canceller.join();
    EXPECT_EQ(text_of(cancelled), "Upload error: Upload cancelled for task 7");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // The test itself sends no abort: this DELETE comes from the part upload as it handles the
    // cancel.
    auto deletes = server->requests("DELETE", "/api/storage");
    ASSERT_FALSE(deletes.empty());
    EXPECT_EQ(deletes.back().at("path"), "/api/storage/v1/uploads/" + session.file_id);
    // The trickle fault has no limit on its uses and would slow the next part too. With it gone,
    // the 409 shows that the session is closed for good and not just this one transfer.
    server->control("DELETE", "/faults");
    EXPECT_EQ(text_of(send(part(session, 1))),
              R"({"status":"rejected","httpStatus":409,"errorCode":"upload.session.aborted"})");
}

TEST_F(StorageExchange, CompletionOutcomes) {
    auto session = open_session(2 * 8 * 1024 * 1024);
    ASSERT_EQ(text_of(send(part(session, 1))), R"({"status":"committed"})");
    // Part 2 of the two 8 MiB parts is still missing, so completion is refused. The refusal does
    // not close the session: part 2 is accepted afterwards.
    EXPECT_EQ(text_of(complete_upload("7", server->url(), session, 30s, 60s)),
              R"({"status":"rejected","httpStatus":409,"errorCode":"upload.parts.missing"})");
    ASSERT_EQ(text_of(send(part(session, 2))), R"({"status":"committed"})");
    server->fault({{"route", "POST /api/storage/v1/uploads/*/complete"}, {"status", 502}, {"times", 1}});
    EXPECT_EQ(text_of(complete_upload("7", server->url(), session, 30s, 60s)),
              R"({"status":"transient","kind":"http5xx","message":"Storage API upload completion failed for task 7 with status 502"})");
    server->fault({{"route", "POST /api/storage/v1/uploads/*/complete"}, {"stall", {{"at", "request"}}}, {"times", 1}});
    // The last argument limits this call to 1 s, so the test does not wait the 60 s used elsewhere
    // for a server that stays silent.
    auto stalled = complete_upload("7", server->url(), session, 30s, 1s);
    ASSERT_TRUE(stalled.ok());
    EXPECT_EQ(stalled->kind, TransientKind::Stall) << stalled->message;
    EXPECT_EQ(stalled->message.rfind("Storage API upload completion failed for task 7: ", 0), 0u);
    EXPECT_EQ(text_of(complete_upload("7", server->url(), session, 30s, 60s)), R"({"status":"committed"})");
    // The abort of a completed session is refused by the server; the file stays.
    abort_upload_session(server->url(), session, 30s, 60s);
    EXPECT_EQ(server->content(session.file_id).size(), 2u * 8 * 1024 * 1024);
}

TEST_F(StorageExchange, AServerThatCannotBeReachedIsAConnectFailure) {
    auto session = open_session(10);
    // A port nobody listens on.
    auto outcome = complete_upload("7", "https://127.0.0.1:1", session, 2s, 5s);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->kind, TransientKind::ConnectTimeout) << outcome->message;
    // TLS is verified: a server whose authority is not trusted is never talked to.
    vbd::cbfs_bridge::UploadArgs args = session;
    const auto before = server->requests("POST", "/api/storage").size();
    ::unsetenv("VAULTBAYS_DRIVE_EXTRA_CA_FILE");
    // The variable is taken away for this call alone and put back before the checks, because a
    // failed ASSERT returns at once and would leave later tests without the server's authority.
    auto untrusted = complete_upload("7", server->url(), args, 2s, 5s);
    ::setenv("VAULTBAYS_DRIVE_EXTRA_CA_FILE", server->ca_file().c_str(), 1);
    ASSERT_TRUE(untrusted.ok());
    EXPECT_EQ(untrusted->status, Status::Transient);
    EXPECT_EQ(untrusted->kind, TransientKind::ConnectTimeout) << untrusted->message;
    // The handshake fails before an HTTP request is sent, so the server's count of POST requests
    // stays as it was.
    EXPECT_EQ(server->requests("POST", "/api/storage").size(), before);
}

TEST_F(StorageExchange, ExchangesKeepOneConnectionUnderTheSharedTrust) {
    use_part_size(1024 * 1024);
    auto session = open_session(3 * 1024 * 1024);
    const std::string committed = R"({"status":"committed"})";
    // The client's port identifies the TCP connection, so equal ports mean a reused one. The empty
    // method selects requests of every kind for this session.
    const auto client_ports = [&] {
        std::vector<long> ports;
        for (const auto& entry : server->requests("", "/api/storage/v1/uploads/" + session.file_id))
            ports.push_back(entry.at("clientPort").get<long>());
        return ports;
    };
    // One trust store for every client, whatever its other settings.
    ASSERT_TRUE(trusted_authorities() && trusted_authorities()->x509_store());
    EXPECT_EQ((*build_storage_api_client(30s))->settings().trust, (*build_storage_api_client(2s))->settings().trust);
    const long connections = server->connections();
    for (std::int64_t n : {1, 2}) ASSERT_EQ(text_of(send(part(session, n))), committed) << n;
    // Asked too early on purpose: part 3 is missing, and the refusal serves as a third exchange,
    // showing that a 409 leaves the connection usable.
    EXPECT_EQ(text_of(complete_upload("7", server->url(), session, 30s, 60s)), R"({"status":"rejected","httpStatus":409,"errorCode":"upload.parts.missing"})");
    auto ports = client_ports();
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports, std::vector<long>(3, ports[0])) << "every exchange goes over the first one's connection";
    // A connection kept from an earlier test may have carried them all.
    EXPECT_LE(server->connections() - connections, 1);

    // The system's authorities alone do not trust the test server, and the connection
    // verified under the test authority is not used for them.
    ::unsetenv("VAULTBAYS_DRIVE_EXTRA_CA_FILE");
    auto system_only = trusted_authorities();
    auto refused = send(part(session, 3));
    // Worked out while the variable is still unset, since trusted_authorities() follows the
    // environment. Two calls under the same setting must give the same store, and after the
    // variable is restored a different one.
    const bool shared = system_only && system_only->x509_store() && system_only == trusted_authorities();
    ::setenv("VAULTBAYS_DRIVE_EXTRA_CA_FILE", server->ca_file().c_str(), 1);
    EXPECT_TRUE(shared);
    EXPECT_NE(system_only, trusted_authorities());
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->status, Status::Transient);
    EXPECT_EQ(refused->kind, TransientKind::ConnectTimeout) << refused->message;
    EXPECT_EQ(client_ports().size(), 3u) << "the server is never reached";

    // Part 3 was not stored by the refused try, so this is its first arrival. The completion then
    // follows over the same new connection, which gives ports[4] equal to ports[3].
    ASSERT_EQ(text_of(send(part(session, 3))), committed);
    EXPECT_EQ(text_of(complete_upload("7", server->url(), session, 30s, 60s)), committed);
    ports = client_ports();
    ASSERT_EQ(ports.size(), 5u);
    EXPECT_NE(ports[3], ports[2]) << "trusted again, over a new connection";
    EXPECT_EQ(ports[4], ports[3]);
    EXPECT_EQ(sha256_hex(server->content(session.file_id)), sha256_hex(std::string(file.data.begin(), file.data.end())));
}

TEST_F(StorageExchange, TheTrustStoreIsBuiltOnceForEveryExchange) {
    // A copy of the test authority under a name no store was built for yet.
    test_env::TempDir dir;
    const auto copy = dir.path() / "authority.pem";
    std::filesystem::copy_file(server->ca_file(), copy);
    test_env::ScopedEnv env;
    env.set("VAULTBAYS_DRIVE_EXTRA_CA_FILE", copy.string());
    use_part_size(64 * 1024);
    auto session = open_session(4 * 64 * 1024);
    // Builds are counted from here because earlier tests in the process may have built stores of
    // their own.
    const auto builds = shell::tls_trust::trust_store_builds();
    const long connections = server->connections();
    // The server closes the connection after each of these refusals: every exchange sets up a
    // new TLS connection.
    server->fault({{"route", "PUT /api/storage/v1/uploads/*/parts/*"}, {"status", 503},
                   {"headers", {{"Connection", "close"}}}, {"times", 4}});
    for (std::int64_t n = 1; n <= 4; ++n)
        EXPECT_EQ(send(part(session, n))->kind, TransientKind::Http5xx) << n;
    for (std::int64_t n = 1; n <= 4; ++n) EXPECT_EQ(text_of(send(part(session, n))), R"({"status":"committed"})") << n;
    EXPECT_EQ(text_of(complete_upload("7", server->url(), session, 30s, 60s)), R"({"status":"committed"})");
    // The four refused parts use one connection each, as the server closes it after answering. The
    // four accepted parts and the completion need at least one more, which makes 5.
    EXPECT_GE(server->connections() - connections, 5);
    EXPECT_EQ(shell::tls_trust::trust_store_builds() - builds, 1u);
}

TEST_F(StorageExchange, AKeptConnectionTheServerDropsIsHandledOnce) {
    use_part_size(64 * 1024);
    auto session = open_session(2 * 64 * 1024);
    const std::string committed = R"({"status":"committed"})";
    ASSERT_EQ(text_of(send(part(session, 1))), committed);
    // The port of the connection left open by part 1, used below to show that part 2 first went
    // out on that same connection.
    const long kept = server->requests("PUT", session.upload_part_url + "/1").back().at("clientPort").get<long>();

    // A part may arrive twice. When the cut meets libcurl waiting for the answer, it sends the
    // part again from its start on a new connection; when it meets libcurl still sending, the
    // part fails as a network failure, and the page sends it again.
    server->fault({{"route", "PUT /api/storage/v1/uploads/*/parts/2"}, {"drop", {{"at", "request"}}}, {"times", 1}});
    auto resent = send(part(session, 2));
    ASSERT_TRUE(resent.ok());
    auto tries = server->requests("PUT", session.upload_part_url + "/2");
    ASSERT_FALSE(tries.empty());
    EXPECT_EQ(tries[0].at("outcome"), "dropped");
    EXPECT_EQ(tries[0].at("clientPort"), kept);
    // Both endings are correct, since the moment of the cut decides between them. A commit must
    // come with a second try that got 200; a network failure must have left a single try, and the
    // part is then sent again here so that the session can be completed in either case.
    if (resent->status == Status::Committed) {
        ASSERT_EQ(tries.size(), 2u);
        EXPECT_EQ(tries[1].at("status"), 200);
    } else {
        EXPECT_EQ(resent->kind, TransientKind::Network) << resent->message;
        EXPECT_EQ(tries.size(), 1u);
        ASSERT_EQ(text_of(send(part(session, 2))), committed);
    }
    // Taken after both branches, so its port belongs to the connection now open, whichever way
    // part 2 got through.
    const auto last_part = server->requests("PUT", session.upload_part_url + "/2").back();

    // A completion must not: it reaches the server once and fails as a network failure,
    // which the page answers by asking again.
    server->fault({{"route", "POST /api/storage/v1/uploads/*/complete"}, {"drop", {{"at", "request"}}}, {"times", 1}});
    const auto started = std::chrono::steady_clock::now();
    auto dropped = complete_upload("7", server->url(), session, 30s, 60s);
    // The limit for the call is 60 s; returning within 10 s shows that the cut itself was noticed
    // and not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_TRUE(dropped.ok());
    EXPECT_EQ(dropped->status, Status::Transient);
    EXPECT_EQ(dropped->kind, TransientKind::Network) << dropped->message;
    EXPECT_NE(dropped->message.find("the request is not sent again"), std::string::npos) << dropped->message;
    auto completions = server->requests("POST", session.complete_upload_url);
    // Exactly one request is the point of this check: a second would mean that libcurl had
    // repeated the completion by itself, as it may do for a part.
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].at("outcome"), "dropped");
    EXPECT_EQ(completions[0].at("clientPort"), last_part.at("clientPort")) << "it rode the kept connection";
    EXPECT_EQ(text_of(complete_upload("7", server->url(), session, 30s, 60s)), committed);
    EXPECT_EQ(server->requests("POST", session.complete_upload_url).size(), 2u);
    EXPECT_EQ(sha256_hex(server->content(session.file_id)), sha256_hex(std::string(file.data.begin(), file.data.end())));
}

// ---- the commands ---------------------------------------------------------------

TEST(PartUploadCommand, ChecksComeInOrderAndNothingIsRegisteredForARefusal) {
    auto data = vbd::AppData::create(vbd::AppConfig{"", true});
    const UploadTarget ok{"F", "p", 8, "/s/parts", "/s/complete"};
    // Some cases break more than one rule, and the expected text tells which check comes first:
    // the empty task is reported before the size of -1. The last two with 10 bytes in parts of 8
    // have 2 parts, so number 3 is refused while number 2 passes and gets as far as the missing
    // base URL.
    struct Case { const char* task; UploadTarget target; std::int64_t number, size; const char* expected; };
    for (const Case& c : std::vector<Case>{
             {"", ok, 1, -1, "Validation error: task_id cannot be empty"},
             {"7", {"F", "p", 0, "/s/parts", "/s/complete"}, 1, 10, "Validation error: Invalid part size: 0"},
             {"7", {"F", "p", 8, "/s/parts", "  "}, 1, 10, "Validation error: Upload URLs must not be empty"},
             {"7", ok, 1, -1, "Validation error: Invalid file size: -1"},
             {"7", {"F", "p", kMaxPartSize + 1, "/s/parts", "/s/complete"}, 1, 10,
              "Validation error: Part size 67108865 exceeds the largest supported part size of 67108864 bytes"},
             {"7", ok, 1, 0, "Validation error: Invalid part number 1 (file has 0 part(s))"},
             {"7", ok, 3, 10, "Validation error: Invalid part number 3 (file has 2 part(s))"},
             {"7", ok, 2, 10, "Operation error: Base URL is not configured"},
         })
        EXPECT_EQ(text_of(cmd_upload_part_v2(*data, c.task, c.target, c.number, c.size)), c.expected) << c.expected;
    // A count left above 0 would mean that a refused part had been entered as an upload in flight
    // and not taken out.
    EXPECT_EQ(vbd::cbfs_bridge::UploadRegistry::instance().holds("7"), 0u);
    EXPECT_EQ(text_of(cmd_complete_upload_v2(*data, "7", {"F", "p", 0, "/s/parts", "/s/complete"})),
              "Validation error: Invalid part size: 0");
    EXPECT_EQ(vbd::bridge_error_text(cmd_abort_upload_v2(*data, ok).error()), "Operation error: Base URL is not configured");
}

// ---- through the kit -------------------------------------------------------------

namespace through_kit {

using kit::fake::FakeKit;
namespace operations = vbd::cbfs_bridge::operations;

// Runs the commands against a fake kit whose file creation stays pending, so that the announced
// task is there for parts to be uploaded under it.
class PartsFromTheKit : public ::testing::Test {
protected:
    void SetUp() override {
        server = StorageServer::get();
        if (!server) GTEST_SKIP() << "node or the built fake server is missing";
        server->reset();
        // Both variables are set so that data paths fall inside the temporary folder: by the XDG
        // convention, a missing XDG_DATA_HOME makes programs fall back to a folder under HOME.
        env.set("HOME", home.path().string()).set("XDG_DATA_HOME", std::nullopt);
        // Installed before the app data is created and initialised, so that the sync manager gets
        // the fake. It has run by the end of initialize(), since fake is used right after.
        operations::testing::set_kit_factory([this]() -> kit::Result<std::unique_ptr<kit::CBSync>> {
            auto made = std::make_unique<FakeKit>();
            // Ownership goes to the caller with the unique pointer; this raw pointer only observes
            // and is valid as long as the app data keeps the kit.
            fake = made.get();
            return std::unique_ptr<kit::CBSync>(std::move(made));
        });
        app_data = vbd::AppData::create(vbd::AppConfig{server->url(), true});
        ASSERT_TRUE(app_data->base_url.has_value());
        {
            // The inner block releases the lock before the calls below, whose event handlers may
            // run on other threads.
            auto guard = app_data->sync_manager->lock();
            ASSERT_TRUE(guard.ok());
            ASSERT_TRUE((*guard)->initialize().ok());
        }
        ASSERT_TRUE(fake->SetSyncRootPath((home.path() / "root").string()).ok());
        ASSERT_TRUE(fake->Install().ok());
        ASSERT_TRUE(fake->Activate(true).ok());
        ASSERT_TRUE(fake->CreateFolder("\\Room", 0, 1, 1, 1).ok());
        fake->OnListDirectory.Set([](kit::ListDirectoryEvent&) {});
        // Answering Pending leaves the creation open, so the task stays alive for the upload
        // commands. Its id is passed to the test through the atomic, as the handler need not run
        // on the test's thread.
        fake->OnCreateFile.Set([this](kit::CreateFileEvent& e) {
            task = e.task_id;
            e.result_code = kit::codes::Pending;
        });
    }
    // Runs after a skipped SetUp too, when no kit was made, hence the check for null. The kit is
    // deactivated while the app data still owns it, and the factory is removed last because it
    // holds a pointer to this fixture.
    void TearDown() override {
        if (fake) (void)fake->Deactivate();
        app_data.reset();
        operations::testing::set_kit_factory(nullptr);
    }
    // Writes the file in the folder and answers the task that announced it.
    std::string announce(const std::string& content) {
        // An EXPECT, because googletest's ASSERT macros cannot be used in a function that returns
        // a value. The wait below ends after 500 rounds of 10 ms, 5 s, and then gives "0". A
        // second call in one test would not wait, as task would still hold the first id.
        EXPECT_EQ(fake->LocalWrite("/Room/up.bin", content), 0);
        for (int i = 0; i < 500 && task == 0; ++i) std::this_thread::sleep_for(10ms);
        return std::to_string(task.load());
    }

    StorageServer* server = nullptr;
    test_env::TempDir home;
    test_env::ScopedEnv env;
    std::shared_ptr<vbd::AppData> app_data;
    FakeKit* fake = nullptr;
    std::atomic<std::int64_t> task{0};
};

TEST_F(PartsFromTheKit, ThePartsOfAnAnnouncedFileReachTheServer) {
    std::string content(9 * 1024 * 1024, 'x');
    // A changing letter at each 4096th byte makes blocks differ from their neighbours, so swapped
    // or shifted reads would not go unnoticed in a run of equal bytes.
    for (std::size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>('a' + (i / 4096) % 26);
    const std::string id = announce(content);
    auto s = server->register_file("up.bin", static_cast<std::int64_t>(content.size()), true);
    // The part size is third here but last in UploadSessionArgs, so the two lists of values cannot
    // be exchanged for each other.
    const UploadTarget target{s.file_id, s.upload_permit, s.part_size, s.upload_part_url, s.complete_upload_url};
    // Sending just these two numbers relies on the server's own part size cutting 9 MiB into
    // exactly two parts, that is, a size from 4.5 MiB to just under 9 MiB.
    for (std::int64_t n : {1, 2})
        EXPECT_EQ(text_of(cmd_upload_part_v2(*app_data, id, target, n, static_cast<std::int64_t>(content.size()))),
                  R"({"status":"committed"})");
    EXPECT_EQ(text_of(cmd_complete_upload_v2(*app_data, id, target)), R"({"status":"committed"})");
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 9 MiB.
    EXPECT_TRUE(server->content(s.file_id) == content);
    EXPECT_EQ(vbd::cbfs_bridge::UploadRegistry::instance().holds(id), 0u);
}

TEST_F(PartsFromTheKit, CancelUploadEndsBothPartsInFlightAndAbortsTheSession) {
    const std::string content(16 * 1024 * 1024, 'y');
    const std::string id = announce(content);
    auto s = server->register_file("up.bin", static_cast<std::int64_t>(content.size()), true);
    const UploadTarget target{s.file_id, s.upload_permit, s.part_size, s.upload_part_url, s.complete_upload_url};
    // At 65536 bytes per second a single MiB takes 16 s, so both parts are still being sent when
    // the cancel comes.
    server->fault({{"route", "PUT /api/storage/v1/uploads/*/parts/*"},
                   {"trickle", {{"bytesPerSecond", 65536}, {"direction", "request"}}}});
    // Sized before the threads start and not resized afterwards: each thread writes its own
    // element, so no lock is needed, and the values are read after the joins.
    std::vector<std::string> answers(2);
    std::vector<std::thread> parts;
    for (int n : {1, 2})
        parts.emplace_back([&, n] {
            answers[n - 1] = text_of(cmd_upload_part_v2(*app_data, id, target, n, 16 * 1024 * 1024));
        });
    // Waits up to 5 s until both parts are registered under the task; a cancel sent sooner could
    // miss the part that is not yet there.
    for (int i = 0; i < 500 && vbd::cbfs_bridge::UploadRegistry::instance().holds(id) < 2; ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(vbd::cbfs_bridge::cmd_cancel_upload(id).ok());
    for (auto& t : parts) t.join();
    for (const auto& answer : answers) EXPECT_EQ(answer, "Upload error: Upload cancelled for task " + id);
    EXPECT_EQ(vbd::cbfs_bridge::UploadRegistry::instance().holds(id), 0u);
    auto deletes = server->requests("DELETE", "/api/storage/v1/uploads/" + s.file_id);
    // The number of requests is left open, since each cancelled part may ask for the abort of the
    // shared session.
    EXPECT_FALSE(deletes.empty());
}

}  // namespace through_kit

}  // namespace

/*
 * Checks the upload of a registered file on three levels: building the request, sending it to the
 * fake server, and the refusals of the command before anything is sent. The fixture serves the
 * content from memory through the read callback and records reads and progress, so a test can
 * compare the blocks asked for, the progress told and the bytes the server stored. upload_of()
 * comes before send(), since it registers the file and fills the data. Server faults then provoke
 * error statuses, stalls, cuts and early answers.
 */
#include "src/cbfs_bridge/operations/file_ops/upload.h"

#include "src/cbfs_bridge/registries.h"
#include "src/lib.h"
#include "storage_server.h"
#include "support/fake_app.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace vbd::cbfs_bridge::operations::file_ops;
using vbd::cbfs_bridge::CancellationToken;
using upload_test::StorageServer;
using namespace std::chrono_literals;

// One string for both outcomes, so that a single comparison shows the error text when success was
// expected.
std::string text_of(const vbd::BridgeStatus& status) {
    return status.ok() ? "<ok>" : vbd::bridge_error_text(status.error());
}

TEST(RegisteredFileRequest, FileIdIsFormEncodedAndBadInputsAreRefused) {
    // Form rules, not path rules: a space becomes a plus, "*-._" stay, and "~" and "/" are
    // escaped, as is each of the two UTF-8 bytes of the last letter.
    EXPECT_EQ(form_url_encode("a b*-._~/\xC3\xA9"), "a+b*-._%7E%2F%C3%A9");
    auto client = build_upload_client();
    auto request = build_registered_file_request(client, "https://h/", "7", "tok", "id 1");
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request->url, "https://h//datarooms/upload/file?fileId=id+1");
    EXPECT_EQ(request->headers, (HeaderList{{"Authorization", "Bearer tok"}}));
    EXPECT_EQ(vbd::bridge_error_text(build_registered_file_request(client, "nohost", "7", "t", "f").error()),
              "Validation error: Failed to upload registered file for task 7: Invalid URL");
    // A line break in the token would end the header line, so the request is refused while it is
    // built.
    EXPECT_EQ(vbd::bridge_error_text(build_registered_file_request(client, "https://h", "7", "t\n", "f").error()),
              "Validation error: Failed to upload registered file for task 7: Invalid authorization header");
}

class RegisteredFile : public ::testing::Test {
protected:
    void SetUp() override {
        server = StorageServer::get();
        // GTEST_SKIP returns, so the null pointer is not used below. The reset clears faults and
        // files of the test before.
        if (!server) GTEST_SKIP() << "node or the built fake server is missing";
        server->reset();
    }
    // An upload of `size` pattern bytes to a new registration.
    RegisteredFileUpload upload_of(std::int64_t size) {
        data.assign(static_cast<std::size_t>(size), 0);
        // 29 * i alone repeats every 256 bytes, so all large blocks would look alike. The second
        // term shifts the pattern by one every 7919 bytes: the byte at 16777216 is 2118 & 0xFF =
        // 70 and not 0, which makes swapped or repeated blocks visible.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 29 + i / 7919) & 0xFF);
        file_id = server->register_file(fmt::format("f{}.bin", size), size, false).file_id;
        RegisteredFileUpload u;
        u.task_id = "7";
        u.file_id = file_id;
        u.file_size = size;
        u.base_url = server->url();
        u.access_token = server->token();
        // The callbacks refer to the fixture and not to a copy of the data: a later upload_of()
        // changes what an earlier upload reads. The lock is there because a callback may run on
        // another thread than the test.
        u.read = [this](std::uint64_t position, std::int64_t length) -> vbd::BridgeResult<std::vector<std::uint8_t>> {
            std::lock_guard lock(mutex);
            reads.emplace_back(position, length);
            // Judged by where a block starts, and after the read was recorded, so the failing read
            // is in the list too.
            if (fail_at && position >= *fail_at) return shell::Err(vbd::BridgeError::operation("Can't get CBFS instance"));
            return std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(position),
                                             data.begin() + static_cast<std::ptrdiff_t>(position + length));
        };
        u.progress = [this](std::uint64_t bytes, std::uint64_t total) {
            std::lock_guard lock(mutex);
            progress.emplace_back(bytes, total);
        };
        return u;
    }
    vbd::BridgeStatus send(const RegisteredFileUpload& u) { return send_registered_file(u, build_upload_client()); }

    StorageServer* server = nullptr;
    std::vector<std::uint8_t> data;
    std::string file_id;
    std::optional<std::uint64_t> fail_at;
    std::mutex mutex;
    // Tests look at these lists without the lock, once send() has returned.
    std::vector<std::pair<std::uint64_t, std::int64_t>> reads;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

TEST_F(RegisteredFile, ContentReachesTheServerBlockByBlock) {
    // The block size the upload uses by default. One byte more gives two reads, (0, 16777216) and
    // (16777216, 1), with progress told as a running total after each; an empty file gives neither
    // reads nor progress.
    constexpr std::int64_t kBlock = 16 * 1024 * 1024;
    struct Case {
        std::int64_t size;
        std::vector<std::pair<std::uint64_t, std::int64_t>> reads;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    };
    for (const Case& c : std::vector<Case>{
             {0, {}, {}},
             {5, {{0, 5}}, {{5, 5}}},
             {kBlock + 1, {{0, kBlock}, {kBlock, 1}}, {{kBlock, kBlock + 1}, {kBlock + 1, kBlock + 1}}},
         }) {
        // The lists would otherwise still hold the entries of the case before.
        reads.clear();
        progress.clear();
        auto u = upload_of(c.size);
        EXPECT_EQ(text_of(send(u)), "<ok>") << c.size;
        EXPECT_EQ(reads, c.reads) << c.size;
        EXPECT_EQ(progress, c.progress) << c.size;
        const std::string stored = server->content(file_id);
        // Compared inside EXPECT_TRUE so that a mismatch prints the sizes and not megabytes of
        // content.
        EXPECT_TRUE(stored == std::string(data.begin(), data.end())) << c.size << ": " << stored.size();
    }
    auto log = server->requests("POST", "/datarooms/upload/file");
    ASSERT_FALSE(log.empty());
    // The last and largest upload must go without an Expect header, which would ask the server for
    // leave before sending the body.
    EXPECT_FALSE(log.back().at("headers").contains("expect"));
}

TEST_F(RegisteredFile, FailuresAreNeverAnsweredAsSuccess) {
    struct Case { const char* name; nlohmann::json fault; std::string expected; };
    // The texts are compared whole, so the first case also shows that the server's body, with its
    // file path, stays out of the error. Each fault applies once and is used up by its own case.
    for (const Case& c : std::vector<Case>{
             {"server error", {{"route", "POST /datarooms/upload/file"}, {"status", 500}, {"body", "boom /Room/secret.txt"}, {"times", 1}},
              "Upload error: Upload failed with status code: 500 Internal Server Error"},
             {"redirect is not followed",
              {{"route", "POST /datarooms/upload/file"}, {"status", 302}, {"headers", {{"Location", "https://127.0.0.2/x"}}}, {"times", 1}},
              "Upload error: Upload failed with status code: 302 Found"},
             {"stall", {{"route", "POST /datarooms/upload/file"}, {"stall", {{"at", "request"}}}, {"times", 1}},
              "Upload error: Failed to upload registered file for task 7: no progress for 1 s"},
         }) {
        auto u = upload_of(300'000);
        // Keeps the stall case short, and is the 1 s named in its expected text.
        u.no_progress_limit = 1s;
        server->fault(c.fault);
        EXPECT_EQ(text_of(send(u)), c.expected) << c.name;
    }
    // The connection cut mid-body.
    auto u = upload_of(3 * 1024 * 1024);
    // 3145728 bytes are announced and the connection goes after about 100000, while the sender
    // still has data left.
    server->fault({{"route", "POST /datarooms/upload/file"}, {"drop", {{"at", "requestBody"}, {"afterBytes", 100000}}}, {"times", 1}});
    // rfind with position 0 tests for a prefix; the rest of the text depends on how the connection
    // broke.
    EXPECT_EQ(text_of(send(u)).rfind("Upload error: Failed to upload registered file for task 7: ", 0), 0u);
    // A block that cannot be read ends the body before its length.
    auto broken = upload_of(16 * 1024 * 1024 + 10);
    // The first block of 16777216 bytes is read, and the second, of 10 bytes, fails at its start.
    fail_at = 16 * 1024 * 1024;
    EXPECT_EQ(text_of(send(broken)).rfind("Upload error: Failed to upload registered file for task 7: ", 0), 0u);
}

TEST_F(RegisteredFile, CancellingStopsTheRequestAndTheReader) {
    auto u = upload_of(40 * 1024 * 1024);
    // 41943040 bytes at 262144 a second would take 160 s, so the cancel after 500 ms falls in
    // mid-transfer and an end within 10 s cannot be a completed upload. Without "times" the fault
    // also covers the second send.
    server->fault({{"route", "POST /datarooms/upload/file"}, {"trickle", {{"bytesPerSecond", 262144}, {"direction", "request"}}}});
    CancellationToken token;
    // The upload gets its own copy while the thread cancels `token`, so the test relies on copies
    // sharing their state.
    u.cancel = token;
    std::thread canceller([&] {
        std::this_thread::sleep_for(500ms);
        token.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(text_of(send(u)), "Upload error: Upload cancelled for task 7");
    // A std::thread destroyed before it is joined ends the process, so nothing above this line may
    // return early.
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // Never more than the channel's two blocks and the one being handed over were read.
    EXPECT_LE(reads.size(), 3u);
    // Already cancelled: nothing is sent.
    const auto before = server->requests("POST", "/datarooms/upload/file").size();
    // The token stays cancelled, and the unchanged length of the request log shows that no request
    // went out.
    EXPECT_EQ(text_of(send(u)), "Upload error: Upload cancelled for task 7");
    EXPECT_EQ(server->requests("POST", "/datarooms/upload/file").size(), before);
}

TEST_F(RegisteredFile, AnAnswerBeforeTheWholeFileIsNeitherAHangNorASuccess) {
    // Small blocks: the channel is full and the producer waits on it when the answer comes.
    auto u = upload_of(8 * 1024 * 1024);
    // 8388608 / 65536 gives 128 blocks, the number the read count is compared with below.
    u.block_size = 64 * 1024;
    // Also how long the answered exchange may still take; room for a loaded machine.
    u.no_progress_limit = 5s;
    server->fault({{"route", "POST /datarooms/upload/file"}, {"status", 200}, {"body", nlohmann::json::object()},
                   {"early", true}, {"times", 1}});
    // Sent from another thread so that a hang turns into a failure instead of blocking the test
    // run.
    auto outcome = std::async(std::launch::async, [&] { return text_of(send(u)); });
    if (outcome.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the upload never ends";
        // Returning would wait in the future's destructor for the upload that hangs. _Exit runs no
        // destructors and need not flush, so the output is flushed first.
        std::fflush(nullptr);
        std::_Exit(1);
    }
    EXPECT_EQ(outcome.get(), "Upload error: Failed to upload registered file for task 7: the server answered "
                             "before the whole file was sent");
    EXPECT_LT(reads.size(), 128u) << "the producer stopped reading";
    // The next upload of the file goes through whole.
    u.no_progress_limit = STORAGE_EXCHANGE_LIMIT;
    // The same registration is used again: the fault was good for one request, and the early
    // answer must not have left the file unusable.
    EXPECT_EQ(text_of(send(u)), "<ok>");
    EXPECT_TRUE(server->content(file_id) == std::string(data.begin(), data.end()));
}

// Each call clears one more hurdle: the first has no base URL, the second has one but a negative
// size, and the third gets as far as the token store.
TEST(RegisteredFileCommand, RefusalsBeforeAnythingIsSent) {
    test_support::FakeApp app;
    auto none = vbd::AppData::create(vbd::AppConfig{"", true});
    EXPECT_EQ(text_of(cmd_upload_registered_file(app, *none, "7", "f", 1)), "Operation error: Base URL is not configured");
    auto data = vbd::AppData::create(vbd::AppConfig{"https://127.0.0.1:1", true});
    EXPECT_EQ(text_of(cmd_upload_registered_file(app, *data, "7", "f", -1)), "Validation error: Invalid file size: -1");
    // No store to read the token from: the registration is released again.
    EXPECT_EQ(text_of(cmd_upload_registered_file(app, *data, "7", "f", 1)).rfind("Operation error: Failed to access store: ", 0), 0u);
    // The registry is shared by the whole process, so an entry left behind for task 7 would
    // outlive this test.
    EXPECT_EQ(vbd::cbfs_bridge::UploadRegistry::instance().holds("7"), 0u);
}

}  // namespace

// A download's body goes from the HTTP facility into the kit natively
// (cmd_put_file_data_from_response): a loopback HTTPS server, the facility, and
// the real FUSE kit, read by `cat` in another process as a user reads a file.

#include "fuse_fixture.h"

#include "facilities/facility_harness.h"
#include "facilities/loopback_servers.h"
#include "shell/http.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using facility_test::HttpsServer;
using facility_test::ReceivedRequest;
using facility_test::Reply;
using fuse_test::Answer;
using fuse_test::json;

constexpr int kFileDataReadError = 0x2100000a;

const facility_test::TestCa& test_ca() {
    static const facility_test::TestCa ca;
    return ca;
}

class ResponseBody : public fuse_test::FuseFixture {
protected:
    void SetUp() override {
        FuseFixture::SetUp();
        if (IsSkipped()) return;
        // The environment's proxies must not carry loopback test traffic.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env.set(name, std::nullopt);
        // A read waits for a whole chunk however the loopback server's bytes are spread in time.
        shell::HttpLimits limits;
        limits.gather_time = std::chrono::seconds(10);
        auto facility = std::make_unique<shell::HttpFacility>(std::nullopt, test_ca().write_ca(home.path()), limits);
        http = facility.get();
        app.facilities.push_back(std::move(facility));
        start();
        ASSERT_TRUE(send("cmd_create_folder", {{"path", "Room"}, {"attributes", 0}, {"creationTime", 1},
                                               {"lastModifiedTime", 1}, {"isPublic", false}})
                        .ok);
    }

    // The page's side of the facility (the program's grants, window "login").
    Answer page(const std::string& operation, json args) {
        return page_app.send(*http, "http." + operation, std::move(args))->wait();
    }

    // GET through the facility as the page sends it; answers the request id once the head is in.
    std::int64_t get(const std::string& url) {
        auto fetched = page("fetch", {{"method", "GET"}, {"url", url}});
        EXPECT_TRUE(fetched.ok) << fetched.json;
        const auto rid = json::parse(fetched.json).get<std::int64_t>();
        auto head = page("fetch_send", {{"rid", rid}});
        EXPECT_TRUE(head.ok) << head.json;
        return rid;
    }

    // Reads the placeholder `name` of `size` bytes with `cat`, answering the kit as the page does:
    // listings empty, the download by `download` (its task id), then the task with success or
    // FileDataReadError. Answers what `cat` got.
    fuse_test::Outcome read_file(const std::string& name, std::uint64_t size,
                                 const std::function<Answer(const std::string&)>& download, Answer& answered) {
        EXPECT_TRUE(send("cmd_create_file", {{"path", "Room/" + name}, {"attributes", 0}, {"size", size},
                                             {"creationTime", 1}, {"lastModifiedTime", 1}})
                        .ok);
        auto reader = run_async("cat Room/" + name);
        std::size_t seen = page_events().size();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (reader.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
            auto events = page_events();
            for (; seen < events.size(); ++seen) {
                const std::string type = events[seen].value("type", "");
                const std::string task = events[seen].value("taskid", "");
                if (type == "get_datarooms" || type == "get_parent_content") {
                    EXPECT_TRUE(send("cmd_finalize_task", {{"taskId", task}}).ok) << type;
                } else if (type == "get_file_content") {
                    answered = download(task);
                    json finish = {{"taskId", task}};
                    if (!answered.ok) finish["errorCode"] = kFileDataReadError;
                    EXPECT_TRUE(send("cmd_finalize_task", finish).ok);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (reader.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            ADD_FAILURE() << "the read of " << name << " did not end";
            auto manager = app_data->sync_manager->lock_ignoring_poison();
            (void)manager->deactivate();
        }
        return reader.get();
    }

    Answer put_from_response(const std::string& task, std::int64_t rid, std::int64_t stall_limit_ms,
                             std::optional<std::int64_t> file_size = std::nullopt) {
        json args = {{"taskId", task}, {"rid", rid}, {"stallLimitMs", stall_limit_ms}};
        if (file_size) args["fileSize"] = *file_size;
        return send("cmd_put_file_data_from_response", args);
    }

    facility_test::App page_app;
    shell::HttpFacility* http = nullptr;
};

TEST_F(ResponseBody, TheWholeBodyReachesTheReaderInOrder) {
    constexpr std::uint64_t kSize = 3 * 1024 * 1024 + 123;
    HttpsServer server(test_ca(), [](const ReceivedRequest&) {
        Reply reply;
        reply.generated = kSize;
        return reply;
    });
    Answer answered{false, ""};
    auto read = read_file("whole.bin", kSize, [&](const std::string& task) {
        return put_from_response(task, get(server.url("/whole")), 10'000);
    }, answered);

    ASSERT_TRUE(answered.ok) << answered.json;
    const json delivery = json::parse(answered.json);
    EXPECT_EQ(delivery["bytes"], kSize);
    // Whole chunks of 1 MiB from a fast server, never more at once: 3 full ones and the rest.
    EXPECT_EQ(delivery["chunks"].get<int>(), 4);
    ASSERT_EQ(read.status, 0) << read.out.substr(0, 200);
    ASSERT_EQ(read.out.size(), kSize);
    std::uint64_t wrong = 0;
    for (std::uint64_t i = 0; i < kSize; ++i)
        wrong += static_cast<unsigned char>(read.out[i]) != facility_test::pattern_byte(i);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(http->open_requests(), 0u);
}

TEST_F(ResponseBody, ABodyThatFailsFailsTheTaskAndEndsItsTransfer) {
    auto reply_of = [](std::string body, std::uint64_t declared, bool chunked, bool stall) {
        Reply reply;
        reply.body = std::move(body);
        reply.declared_length = declared;
        reply.chunked = chunked;
        reply.stall = stall;
        return reply;
    };
    struct Case {
        const char* what;
        Reply reply;
        std::int64_t stall_limit_ms;
        // What the page does to the request before and during the command.
        enum { Nothing, CancelMidBody, ReadFirst, UnknownRid } page;
        std::string error;  // found in the command's error; the server's client gone for a stall
        std::optional<std::int64_t> file_size = std::nullopt;  // the file's listed size, sent by the page
    };
    const std::vector<Case> cases = {
        {"a body the server cuts short", reply_of(std::string(1000, 'a'), 5000, false, false), 10'000, Case::Nothing,
         "transfer closed with 4000 bytes remaining to read"},
        {"a complete body shorter than its Content-Length", reply_of(std::string(1000, 'b'), 5000, true, false),
         10'000, Case::Nothing, "Response body ended after 1000 of 5000 bytes"},
        {"a complete body longer than its Content-Length", reply_of(std::string(6000, 'c'), 5000, true, false),
         10'000, Case::Nothing, "Response body is longer than its Content-Length of 5000 bytes"},
        {"no byte for longer than the stall limit", reply_of(std::string(1000, 'd'), 5000, false, true), 300,
         Case::Nothing, "No data from the server for 300 ms"},
        {"the page cancelling mid-body", reply_of(std::string(1000, 'e'), 5000, false, true), 10'000,
         Case::CancelMidBody, "request cancelled"},
        {"a stall limit of 0", reply_of(std::string(5000, 'h'), 0, false, false), 0, Case::Nothing,
         "stall limit 0 ms must lie between 1 ms and 86400000 ms"},
        {"a request id the facility does not know", reply_of("f", 0, false, false), 10'000, Case::UnknownRid,
         "no request with id 424242"},
        {"a body the page began to read", reply_of(std::string(5000, 'g'), 0, false, false), 10'000,
         Case::ReadFirst, "is already being read"},
        {"a body as long as its Content-Length, short of the file", reply_of(std::string(3, 'i'), 3, false, false),
         10'000, Case::Nothing, "Response body ended after 3 bytes of a file of 5000 bytes", 5000},
        {"a chunked body as long as its Content-Length, short of the file", reply_of(std::string(3000, 'j'), 0, true, false),
         10'000, Case::Nothing, "Response body ended after 3000 bytes of a file of 5000 bytes", 5000},
        {"a chunked body as long as its Content-Length, longer than the file", reply_of(std::string(7000, 'k'), 0, true, false),
         10'000, Case::Nothing, "Response body is longer than the file's 5000 bytes", 5000},
    };
    HttpsServer server(test_ca(), [&](const ReceivedRequest& r) { return cases.at(std::stoul(r.target.substr(1))).reply; });
    int stalled_clients = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        std::int64_t rid = 0;
        std::thread canceller;
        Answer answered{true, ""};
        auto read = read_file("case" + std::to_string(i) + ".bin", 5000, [&](const std::string& task) {
            rid = get(server.url("/" + std::to_string(i)));
            if (c.page == Case::ReadFirst) EXPECT_TRUE(page("fetch_read_body", {{"rid", rid}}).ok);
            if (c.page == Case::CancelMidBody)
                canceller = std::thread([&, rid] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    page("fetch_cancel_body", {{"rid", rid}});
                });
            return put_from_response(task, c.page == Case::UnknownRid ? 424242 : rid, c.stall_limit_ms, c.file_size);
        }, answered);
        if (canceller.joinable()) canceller.join();

        ASSERT_FALSE(answered.ok);
        const std::string error = json::parse(answered.json).get<std::string>();
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_NE(read.status, 0) << "a failed download is never read as the file";
        if (c.reply.stall) EXPECT_TRUE(server.wait_for_clients_gone(++stalled_clients, 10));
        // A body the command refused to take is still the page's to close, as it does.
        page("fetch_cancel_body", {{"rid", rid}});
        EXPECT_EQ(http->open_requests(), 0u);
    }
}

}  // namespace

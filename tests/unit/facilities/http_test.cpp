/*
 * Drives HttpFacility end to end against HTTPS servers on the loopback address, sending it the
 * page's JSON commands and comparing the answers with what the server recorded. A request normally
 * takes three commands: http.fetch checks it and answers an id, http.fetch_send answers status and
 * headers, and http.fetch_read_body hands out the body in Base64 pieces until it reports the end.
 * With `send` in the first call, creation and sending become one. Native code can take the body
 * instead through take_body. Ids belong to the window that created them, and open_requests() shows
 * whether a finished, failed or cancelled request was let go.
 */
#include "shell/http.h"
#include "shell/tls_trust.h"

#include "facility_harness.h"
#include "loopback_servers.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

namespace {

using facility_test::App;
using facility_test::error_of;
using facility_test::HttpsServer;
using facility_test::json;
using facility_test::ReceivedRequest;
using facility_test::Reply;
using facility_test::TempDir;
using facility_test::TestCa;
using facility_test::value_of;
using shell::HttpFacility;
using shell::HttpLimits;

// Built on first use and then shared by the tests of this process, so the servers' certificates
// and the authority file given to the facilities come from the same authority.
const TestCa& test_ca() {
    static const TestCa ca;
    return ca;
}

// Request and response bodies cross the JSON commands in Base64, because a JSON string cannot hold
// arbitrary bytes.
std::string base64(const std::string& bytes) { return QByteArray::fromStdString(bytes).toBase64().toStdString(); }
std::string unbase64(const std::string& text) { return QByteArray::fromBase64(QByteArray::fromStdString(text)).toStdString(); }

class HttpFacilityTest : public ::testing::Test {
protected:
    // Runs before each test creates its facility. HTTP_PROXY in capitals is not in the list
    // because libcurl reads that one in lower case only.
    void SetUp() override {
        // The environment's proxies must not carry loopback test traffic.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    }

    std::unique_ptr<HttpFacility> facility(std::optional<std::string> proxy = std::nullopt, HttpLimits limits = {}) {
        // Writes the authority file into this test's own directory before the facility gets its
        // path; without it the loopback servers' certificates would be refused. Limits are fixed
        // at construction, so a test that wants others makes another facility.
        return std::make_unique<HttpFacility>(std::move(proxy), test_ca().write_ca(dir_.path()), limits);
    }

    // fetch + fetch_send; answers the send's answer and the request id.
    std::pair<facility_test::Answer, std::int64_t> send(HttpFacility& http, json fetch_args) {
        auto fetched = app_.send(http, "http.fetch", std::move(fetch_args))->wait();
        // A refused creation has no id. The 0 is a filler, so a caller must look at the answer
        // before it uses the second value.
        if (!fetched.ok) return {fetched, 0};
        const std::int64_t rid = json::parse(fetched.json).get<std::int64_t>();
        return {app_.send(http, "http.fetch_send", {{"rid", rid}})->wait(), rid};
    }

    // Reads the body to its end.
    std::string read_all(HttpFacility& http, std::int64_t rid) {
        std::string body;
        for (;;) {
            // A failed read ends the loop too: value_of records the test failure and returns a
            // null value, which the next line takes for the end. The result is then what had
            // arrived before the failure, so callers compare its content or size.
            const json chunk = value_of(app_.send(http, "http.fetch_read_body", {{"rid", rid}})->wait());
            if (chunk.is_null() || chunk["done"].get<bool>()) return body;
            body += unbase64(chunk["data"].get<std::string>());
        }
    }

    // Facilities are locals of the test bodies and so are destroyed before these members. That
    // matters because a request carries a pointer to app_, and the authority file lies in dir_.
    TempDir dir_;
    App app_;
};

TEST_F(HttpFacilityTest, SendsTheRequestAsGivenAndAnswersStatusHeadersAndBody) {
    HttpsServer server(test_ca(), [](const ReceivedRequest& r) {
        // Two headers of the same name check that repeated ones reach the page separately instead
        // of being merged or overwritten.
        Reply reply{201, "Created", {{"X-Served", "yes"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, "got " + r.body};
        return reply;
    });
    // Created after the server, so it is destroyed first and its connections end while the server
    // still stands.
    auto http = facility();
    const std::string payload = R"({"query":"{ me }"})";
    // The method is given in lower case and has to arrive as POST. The body is sent in Base64 and
    // has to arrive decoded, as the last check of this test shows.
    auto [answer, rid] = send(*http, {{"method", "post"},
                                      {"url", server.url("/graphql?x=1")},
                                      {"headers",
                                       {{"Origin", "app://localhost"},
                                        {"User-Agent", "Vaultbays-Drive-App"},
                                        {"Content-Type", "application/json"},
                                        {"Accept", "application/json"}}},
                                      {"body", base64(payload)},
                                      {"connectTimeout", 30000}});
    const json response = value_of(answer);
    EXPECT_EQ(response["status"], 201);
    EXPECT_EQ(response["statusText"], "Created");
    EXPECT_EQ(response["url"], server.url("/graphql?x=1"));
    EXPECT_EQ(response["rid"], rid);
    // Headers come as a list of [name, value] pairs, since an object could hold just one
    // Set-Cookie. They are searched rather than compared whole because the server may add headers
    // of its own.
    const json headers = response["headers"];
    EXPECT_NE(std::find(headers.begin(), headers.end(), json::array({"X-Served", "yes"})), headers.end()) << headers;
    EXPECT_NE(std::find(headers.begin(), headers.end(), json::array({"Set-Cookie", "a=1"})), headers.end());
    EXPECT_NE(std::find(headers.begin(), headers.end(), json::array({"Set-Cookie", "b=2"})), headers.end());
    EXPECT_EQ(read_all(*http, rid), "got " + payload);
    // Reading to the end is what releases the request; no separate close command is sent.
    EXPECT_EQ(http->open_requests(), 0u);

    const auto seen = server.received();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/graphql?x=1");
    EXPECT_EQ(seen[0].header("Origin"), "app://localhost");
    EXPECT_EQ(seen[0].header("User-Agent"), "Vaultbays-Drive-App");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    // libcurl can add an Expect header to a POST by itself. The page did not ask for one, so none
    // may arrive.
    EXPECT_FALSE(seen[0].has("Expect"));
    EXPECT_EQ(seen[0].body, payload);
}

// A burst of the page's requests shares a few connections: the rest wait for one.
TEST_F(HttpFacilityTest, ABurstOfRequestsOpensNoMoreConnectionsThanTheBound) {
    // Changed by the server's handler, which can run for several connections at once, hence
    // atomic. Both are declared before the server because the handler refers to them for as long
    // as it lives.
    std::atomic<int> serving{0}, most{0};
    HttpsServer server(test_ca(), [&](const ReceivedRequest& r) {
        const int now = ++serving;
        // Raises `most` to `now` without a lock. A failed exchange reloads `seen`, so the loop
        // tries again or stops once another thread has stored as much: with now = 3 and seen = 2
        // it stores 3, but if 4 got in first, seen becomes 4 and the loop ends.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Holds the request long enough for others to overlap with it; instant answers could leave
        // the highest count at 1 even with several connections open.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        --serving;
        Reply reply{200, "OK", {}, "answer " + r.target};
        reply.keep_alive = true;
        return reply;
    });
    auto http = facility();
    constexpr int kRequests = 10;
    std::vector<std::int64_t> rids;
    // Creation sends nothing, so the ten ids are gathered first and then sent back to back without
    // waiting. Waiting between the sends would turn the burst into a sequence.
    for (int i = 0; i < kRequests; ++i) {
        auto fetched = app_.send(*http, "http.fetch",
                                 {{"method", "GET"}, {"url", server.url("/q" + std::to_string(i))}, {"headers", json::object()}})
                           ->wait();
        ASSERT_TRUE(fetched.ok);
        rids.push_back(json::parse(fetched.json).get<std::int64_t>());
    }
    std::vector<std::shared_ptr<facility_test::Pending>> sent;
    for (std::int64_t rid : rids) sent.push_back(app_.send(*http, "http.fetch_send", {{"rid", rid}}));
    // Answers are collected in the order of the ids, whatever order they finished in. The target
    // echoed in the body shows that no answer went to another request.
    for (int i = 0; i < kRequests; ++i) {
        EXPECT_EQ(value_of(sent[i]->wait())["status"], 200);
        EXPECT_EQ(read_all(*http, rids[i]), "answer /q" + std::to_string(i));
    }
    // The upper bound alone would also hold if requests ran one after another, so the next check
    // asks for at least two at a time. The count of received requests then shows that the waiting
    // ones were neither dropped nor repeated.
    EXPECT_LE(most.load(), static_cast<int>(HttpLimits{}.connections));
    EXPECT_GE(most.load(), 2) << "the requests still go side by side";
    EXPECT_EQ(server.received().size(), static_cast<std::size_t>(kRequests));
}

TEST_F(HttpFacilityTest, AGetCarriesOnlyThePagesHeadersAndAnEmptyBodyEndsAtOnce) {
    HttpsServer server(test_ca(), [](const ReceivedRequest&) { return Reply{404, "Not Found", {}, ""}; });
    auto http = facility();
    // The page gives no headers at all, so a Content-Type or User-Agent at the server could only
    // have been added on the way.
    auto [answer, rid] = send(*http, {{"method", "GET"}, {"url", server.url("/api/2/user")}, {"headers", json::object()}});
    EXPECT_EQ(value_of(answer)["status"], 404);
    // For an empty body the first read already reports the end. The 404 before it counts as a
    // successful answer: an HTTP error status is passed on to the page and is not a failure of the
    // command.
    EXPECT_EQ(read_all(*http, rid), "");
    const auto seen = server.received();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_FALSE(seen[0].has("Content-Type"));
    EXPECT_FALSE(seen[0].has("User-Agent"));
}

TEST_F(HttpFacilityTest, ARequestSentWithItsCreationBringsASmallWholeBodyWithTheHead) {
    HttpsServer server(test_ca(), [](const ReceivedRequest& r) {
        Reply reply;
        if (r.target == "/small") reply.body = "small answer";
        // The length is given because the literal holds a zero byte; without it the string would
        // end after two bytes. The first two bytes are not valid UTF-8, which sends this body down
        // the Base64 way.
        if (r.target == "/binary") reply.body = std::string("\xff\xfe\x00 not text", 12);
        if (r.target == "/chunked") {
            reply.body = "in chunks";
            reply.chunked = true;
        }
        if (r.target == "/large") reply.generated = 64 * 1024;
        if (r.target == "/stall") {
            reply.body = "the first bytes";
            // Promises 100 bytes but sends 15 and then stalls, so the body can never be complete.
            reply.declared_length = 100;
            reply.stall = true;
        }
        return reply;
    });
    HttpLimits limits;
    // The largest body that may travel with the head. The short bodies fit, while /large with 64
    // KiB is four times over and has to be read separately.
    limits.body_with_head = 16 * 1024;
    auto http = facility(std::nullopt, limits);
    struct Case {
        const char* target;
        bool body_with_head;
        std::optional<std::string> with_head;  // the body the head's answer carries
        std::size_t read;                      // else the bytes read after it
        const char* field = "text";            // UTF-8 goes as text, other bytes in Base64
    };
    // A chunked answer announces no length, yet a short one still counts as whole once its end has
    // arrived. /small appears twice to show that the body is carried because the page asked for it
    // and not merely because it is small.
    const std::vector<Case> cases = {
        {"/small", true, "small answer", 0},
        {"/chunked", true, "in chunks", 0},
        {"/binary", true, std::string("\xff\xfe\x00 not text", 12), 0, "body"},
        {"/small", false, std::nullopt, 12},
        {"/large", true, std::nullopt, 64 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} bodyWithHead={}", c.target, c.body_with_head));
        // With `send` set, one command creates and sends, and its answer is the head with the id
        // inside it instead of the bare id.
        const json head = value_of(app_.send(*http, "http.fetch", {{"method", "GET"},
                                                                  {"url", server.url(c.target)},
                                                                  {"send", true},
                                                                  {"bodyWithHead", c.body_with_head}})
                                       ->wait());
        EXPECT_EQ(head["status"], 200);
        const std::int64_t rid = head["rid"].get<std::int64_t>();
        if (c.with_head) {
            EXPECT_EQ(head["done"], true);
            const std::string field = c.field;
            ASSERT_TRUE(head.contains(field)) << head.dump();
            // The expected field is known to be present here, so this says that the other one is
            // absent: a body is carried as text or in Base64, not both.
            EXPECT_EQ(head.contains("text") && head.contains("body"), false);
            const std::string carried = head[field].get<std::string>();
            EXPECT_EQ(field == "body" ? unbase64(carried) : carried, *c.with_head);
            // Over: nothing is left to read.
            EXPECT_EQ(http->open_requests(), 0u);
            EXPECT_FALSE(app_.send(*http, "http.fetch_read_body", {{"rid", rid}})->wait().ok);
        } else {
            EXPECT_FALSE(head.contains("body") || head.contains("text"));
            EXPECT_EQ(read_all(*http, rid).size(), c.read);
        }
    }
    EXPECT_EQ(http->open_requests(), 0u);

    // A body that stops short of its length does not keep the head for ever: it comes once
    // the transfer ends, and the failure with the body read.
    limits.idle_timeout = std::chrono::milliseconds(1000);
    // Made anew because the changed idle bound reaches a facility only through its constructor.
    // Without that bound the stalled answer would hold the head back for far longer.
    auto bounded = facility(std::nullopt, limits);
    const json head = value_of(app_.send(*bounded, "http.fetch",
                                         {{"method", "GET"}, {"url", server.url("/stall")}, {"send", true}, {"bodyWithHead", true}})
                                   ->wait());
    EXPECT_EQ(head["status"], 200);
    EXPECT_FALSE(head.contains("body") || head.contains("text"));
    const std::int64_t rid = head["rid"].get<std::int64_t>();
    // What did arrive is handed out before the failure: the first read returns the 15 bytes and
    // the second one the error.
    EXPECT_EQ(unbase64(value_of(app_.send(*bounded, "http.fetch_read_body", {{"rid", rid}})->wait())["data"]),
              "the first bytes");
    EXPECT_FALSE(app_.send(*bounded, "http.fetch_read_body", {{"rid", rid}})->wait().ok);
}

TEST_F(HttpFacilityTest, ARequestSentWithItsCreationIsCancelledByThePagesKey) {
    HttpsServer server(test_ca(), [](const ReceivedRequest&) {
        Reply reply;
        reply.silent = true;
        return reply;
    });
    auto http = facility();
    // Not waited for, as this server answers nothing. The id would come with the head, so until
    // then the page can name the request only by the key it chose.
    auto waiting = app_.send(*http, "http.fetch", {{"method", "GET"}, {"url", server.url("/silent")}, {"send", true}, {"key", "k1"}});
    // Another window's key names nothing of this one.
    EXPECT_TRUE(app_.send(*http, "http.fetch_cancel", {{"key", "k1"}}, "other")->wait().ok);
    // The cancel from the other window was answered as a success, so its answer cannot show
    // whether anything was stopped; the count can.
    EXPECT_EQ(http->open_requests(), 1u);
    EXPECT_TRUE(app_.send(*http, "http.fetch_cancel", {{"key", "k1"}})->wait().ok);
    EXPECT_EQ(error_of(waiting->wait()), "request cancelled");
    EXPECT_EQ(http->open_requests(), 0u);

    // Refused before any head: the creating call answers the failure.
    const std::string url = "https://127.0.0.1:9/x";
    const std::string error = error_of(app_.send(*http, "http.fetch", {{"method", "GET"}, {"url", url}, {"send", true}})->wait());
    // The message is searched rather than compared whole, because libcurl's own wording of the
    // cause is part of it.
    EXPECT_NE(error.find("error sending request for url (" + url + ")"), std::string::npos) << error;
    EXPECT_EQ(http->open_requests(), 0u);
}

TEST_F(HttpFacilityTest, RequestsOutsideTheScopeAreRefusedWithAClearError) {
    HttpsServer server(test_ca(), [](const ReceivedRequest&) { return Reply{}; });
    auto http = facility();
    // Same host and port as the permitted server, so the scheme is the sole reason for the
    // refusal.
    const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
    struct Case {
        const char* what;
        json args;
        std::string window;
        std::string error;
    };
    // Each row departs from a permitted request in one respect. A method is brought to capitals
    // before the check, so `delete` is refused as DELETE. A window without the grant gets the same
    // message as a URL outside the scope. The line break in the value of X-A would otherwise put a
    // second header line into the request.
    const std::vector<Case> cases = {
        {"plain http", {{"method", "GET"}, {"url", plain}}, "login", "url not allowed on the configured scope: " + plain},
        {"another scheme", {{"method", "GET"}, {"url", "ftp://127.0.0.1/x"}}, "login",
         "url not allowed on the configured scope: ftp://127.0.0.1/x"},
        {"PUT", {{"method", "PUT"}, {"url", server.url("/x")}}, "login",
         "method PUT not allowed on the configured scope; allowed: GET, POST"},
        {"delete in lower case", {{"method", "delete"}, {"url", server.url("/x")}}, "login",
         "method DELETE not allowed on the configured scope; allowed: GET, POST"},
        {"a window without the grant", {{"method", "GET"}, {"url", server.url("/x")}}, "other",
         "url not allowed on the configured scope: " + server.url("/x")},
        {"not a URL", {{"method", "GET"}, {"url", "https://"}}, "login", "invalid URL `https://`: No host part in the URL"},
        {"a header value with a line break",
         {{"method", "GET"}, {"url", server.url("/x")}, {"headers", {{"X-A", "1\r\nX-Injected: 2"}}}}, "login",
         "invalid value for header `X-A`"},
        {"a header name that is no token", {{"method", "GET"}, {"url", server.url("/x")}, {"headers", {{"X A", "1"}}}},
         "login", "invalid header name `X A`"},
        {"a GET with a body", {{"method", "GET"}, {"url", server.url("/x")}, {"body", base64("x")}}, "login",
         "a GET request cannot have a body"},
        {"a negative connect time-out", {{"method", "GET"}, {"url", server.url("/x")}, {"connectTimeout", -1}}, "login",
         "invalid args `connectTimeout` for command `http.fetch`: invalid value: integer `-1`, expected milliseconds"},
        {"a fresh connection that is no boolean",
         {{"method", "POST"}, {"url", server.url("/x")}, {"freshConnection", "yes"}}, "login",
         "invalid args `freshConnection` for command `http.fetch`: invalid type: string \"yes\", expected a boolean"},
        {"a proxy of the page's choosing",
         {{"method", "GET"}, {"url", server.url("/x")}, {"proxy", "http://127.0.0.1:9"}}, "login",
         "proxy http://127.0.0.1:9 is not the configured proxy"},
    };
    // The refusal has to come from http.fetch itself, so there is no id and nothing to send. The
    // checks after the loop confirm it from both sides: the server saw no request and the facility
    // kept none.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of(app_.send(*http, "http.fetch", c.args, c.window)->wait()), c.error);
    }
    EXPECT_TRUE(server.received().empty());
    EXPECT_EQ(http->open_requests(), 0u);
}

TEST_F(HttpFacilityTest, RedirectsAreFollowedOnlyWithinTheScope) {
    // The handler needs the server's port before the server exists, so it captures this variable
    // by reference. It is filled in right after construction and before the first request is sent.
    std::uint16_t port = 0;
    HttpsServer server(test_ca(), [&port](const ReceivedRequest& r) {
        if (r.target == "/moved") return Reply{302, "Found", {{"Location", "/final"}}, "redirect body"};
        if (r.target == "/to-plain")
            return Reply{302, "Found", {{"Location", "http://127.0.0.1:" + std::to_string(port) + "/final"}}, ""};
        return Reply{200, "OK", {}, "final body"};
    });
    port = server.port();
    auto http = facility();

    auto [moved, rid] = send(*http, {{"method", "GET"}, {"url", server.url("/moved")}});
    // The answer names the address the response came from, not the one asked for, and the body of
    // the redirect itself is not passed on.
    EXPECT_EQ(value_of(moved)["url"], server.url("/final"));
    EXPECT_EQ(read_all(*http, rid), "final body");

    auto [refused, rid2] = send(*http, {{"method", "GET"}, {"url", server.url("/to-plain")}});
    // http.fetch accepted the first address, so this refusal comes from the send, when the server
    // names the next one. The message gives both addresses.
    EXPECT_EQ(error_of(refused), "redirect from " + server.url("/to-plain") +
                                     " refused: url not allowed on the configured scope: http://127.0.0.1:" +
                                     std::to_string(port) + "/final");
    // The three are /moved, /final and /to-plain. The plain address adds none, because the scope
    // is checked before the redirect is followed.
    EXPECT_EQ(server.received().size(), 3u);
}

TEST_F(HttpFacilityTest, ARequestSentOnceReachesTheServerOnceWhenItsKeptConnectionDropsAfterItArrived) {
    // Connections are kept alive, but the server goes away as soon as a POST has arrived.
    HttpsServer server(test_ca(), [](const ReceivedRequest& r) {
        Reply reply{200, "OK", {}, "answer"};
        reply.keep_alive = true;
        // Closes the connection after the POST was received but before an answer. For the client
        // that looks like a kept connection that had gone stale, the case in which libcurl sends a
        // request again.
        reply.drop = r.method == "POST";
        return reply;
    });
    struct Case {
        const char* what;
        json send_once;  // the page's `freshConnection`
        std::vector<bool> arrivals;  // whether each arrival of the POST came on a reused connection
        const char* error;
    };
    // {true, false} means that the POST arrived twice, first on the kept connection and again on a
    // new one. A single {true} means it arrived once and was not repeated.
    const std::vector<Case> cases = {
        // It rides the kept connection, and libcurl's resend on a new one is refused.
        {"sent once", true, {true}, "the connection closed before any answer; the request is not sent again"},
        // libcurl sends it again by itself on a new connection: the server gets it twice.
        {"unmarked", nullptr, {true, false}, "Empty reply from server"},
        {"marked false", false, {true, false}, "Empty reply from server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new facility for each row starts without connections, so the GET below creates the one
        // that the POST will reuse.
        auto http = facility();
        // An answered request leaves a kept-alive connection behind.
        auto [warm, warm_rid] = send(*http, {{"method", "GET"}, {"url", server.url("/warm")}});
        ASSERT_EQ(value_of(warm)["status"], 200);
        EXPECT_EQ(read_all(*http, warm_rid), "answer");

        // The row's name serves as the body, so that the arrivals of this row can be told from the
        // others in the server's list, which grows over the whole loop.
        json args = {{"method", "POST"}, {"url", server.url("/create")}, {"body", base64(c.what)}};
        // A null row leaves the argument out altogether, to show that a missing value and an
        // explicit false behave alike.
        if (!c.send_once.is_null()) args["freshConnection"] = c.send_once;
        auto [answer, rid] = send(*http, args);
        EXPECT_NE(error_of(answer).find(c.error), std::string::npos) << answer.json;

        std::vector<bool> arrivals;
        for (const auto& r : server.received())
            if (r.method == "POST" && r.body == c.what) arrivals.push_back(r.reused);
        EXPECT_EQ(arrivals, c.arrivals);
    }
}

TEST_F(HttpFacilityTest, RequestsKeepOneConnectionUnderOneTrustStoreBuiltOnce) {
    HttpsServer server(test_ca(), [](const ReceivedRequest& r) {
        if (r.target == "/moved") {
            // 307 makes the client repeat the same method and body at the new address, whereas
            // after a 302 a POST is commonly turned into a GET.
            Reply moved{307, "Temporary Redirect", {{"Location", "/final"}}, ""};
            moved.keep_alive = true;
            return moved;
        }
        Reply reply{200, "OK", {}, r.target};
        reply.keep_alive = r.target != "/close";
        return reply;
    });
    // This test's own authority file: no store was built for it yet.
    const auto ca = test_ca().write_ca(dir_.path());
    // The counter covers the process and may already have been raised by other tests, so just the
    // difference from here on is compared.
    const auto builds = shell::tls_trust::trust_store_builds();
    HttpFacility http(std::nullopt, ca);
    struct Exchange {
        const char* method;
        const char* target;
        bool send_once;
    };
    // Requests with and without the mark alternate, to show that the mark does not force a new
    // connection.
    const std::vector<Exchange> exchanges = {
        {"GET", "/a", false}, {"POST", "/b", true}, {"GET", "/c", false},
        {"POST", "/moved", true},  // a redirect is followed, the request sent once to each place
        {"POST", "/d", false}, {"POST", "/e", true},
    };
    for (const auto& x : exchanges) {
        json args = {{"method", x.method}, {"url", server.url(x.target)}};
        if (x.send_once) args["freshConnection"] = true;
        auto [answer, rid] = send(http, args);
        ASSERT_EQ(value_of(answer)["status"], 200) << x.target << answer.json;
        // The body is read to its end so that the transfer is over and its connection is free for
        // the next exchange.
        read_all(http, rid);
    }
    const auto seen = server.received();
    // One more than was asked for, since /moved leads to a second request. The order is /a, /b,
    // /c, /moved, /final, /d, /e, which puts /final at index 4. The first request has to open the
    // connection and the other six reuse it.
    ASSERT_EQ(seen.size(), exchanges.size() + 1);
    EXPECT_FALSE(seen[0].reused);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_TRUE(seen[i].reused) << seen[i].method << " " << seen[i].target;
    EXPECT_EQ(seen[4].target, "/final");

    // New connections (the server closes each) and another facility use the same store.
    HttpFacility other(std::nullopt, ca);
    // The first round still rides the kept connection, which the server then closes. `other` has
    // to open its own, and the third round needs a new one too, so two more TLS handshakes use the
    // store.
    for (auto* facility : {&http, &other, &http}) {
        auto [answer, rid] = send(*facility, {{"method", "GET"}, {"url", server.url("/close")}});
        ASSERT_EQ(value_of(answer)["status"], 200) << answer.json;
        read_all(*facility, rid);
    }
    EXPECT_EQ(shell::tls_trust::trust_store_builds() - builds, 1u);
    // A server whose authority is in no store is refused over that shared store.
    const TestCa unknown;
    // Its certificate comes from an authority made just for this server. The refusal shows that
    // sharing the store does not skip verification, and the count after it that a failed handshake
    // does not cause another build.
    HttpsServer stranger(unknown, [](const ReceivedRequest&) { return Reply{}; });
    auto [refused, rid] = send(http, {{"method", "GET"}, {"url", stranger.url("/")}});
    EXPECT_NE(error_of(refused).find("SSL certificate problem"), std::string::npos) << refused.json;
    EXPECT_TRUE(stranger.received().empty());
    EXPECT_EQ(shell::tls_trust::trust_store_builds() - builds, 1u);
}

TEST_F(HttpFacilityTest, TlsIsVerifiedAndTheExtraAuthorityIsTrustedBesideTheSystems) {
    HttpsServer server(test_ca(), [](const ReceivedRequest&) { return Reply{}; });
    struct Case {
        const char* what;
        std::optional<std::filesystem::path> ca;
        bool trusted;
    };
    // The file in the second row was not written. An unreadable file does not make the facility
    // fail; it leaves it with the system's authorities, so the error is the same certificate error
    // as in the first row.
    const std::vector<Case> cases = {
        {"system authorities only", std::nullopt, false},
        {"an unreadable extra file", dir_.path() / "missing.pem", false},
        {"the test authority", test_ca().write_ca(dir_.path()), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpFacility http(std::nullopt, c.ca);
        // Creation opens no connection, so it succeeds in all three rows. The certificate is first
        // looked at when the request is sent.
        auto fetched = value_of(app_.send(http, "http.fetch", {{"method", "GET"}, {"url", server.url("/")}})->wait());
        auto answer = app_.send(http, "http.fetch_send", {{"rid", fetched}})->wait();
        if (c.trusted) {
            EXPECT_TRUE(answer.ok) << answer.json;
        } else {
            const std::string error = error_of(answer);
            EXPECT_NE(error.find("SSL certificate problem"), std::string::npos) << error;
        }
    }
}

TEST_F(HttpFacilityTest, RequestsGoThroughTheConfiguredProxy) {
    HttpsServer server(test_ca(), [](const ReceivedRequest&) { return Reply{200, "OK", {}, "via proxy"}; });
    facility_test::ConnectProxy proxy;
    auto http = facility(proxy.url());
    // The page names the same proxy from its store; that is accepted.
    auto [answer, rid] = send(*http, {{"method", "GET"}, {"url", server.url("/p")}, {"proxy", proxy.url()}});
    EXPECT_EQ(value_of(answer)["status"], 200);
    EXPECT_EQ(read_all(*http, rid), "via proxy");
    // The proxy sees one CONNECT line with host and port. The path /p is missing from it, because
    // the request itself travels inside the TLS tunnel to the server.
    EXPECT_EQ(proxy.request_lines(),
              std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1"});
    EXPECT_EQ(server.received().size(), 1u);
}

TEST_F(HttpFacilityTest, StreamsA100MiBBodyHoldingOnlyABoundedPart) {
    constexpr std::uint64_t kSize = 100ull * 1024 * 1024;
    HttpsServer server(test_ca(), [](const ReceivedRequest&) {
        Reply reply;
        reply.generated = kSize;
        return reply;
    });
    // Both figures are small beside the 100 MiB body, so holding the whole of it would show up at
    // once in the peak.
    const HttpLimits limits{1024 * 1024, 256 * 1024};
    auto http = facility(std::nullopt, limits);
    auto [answer, rid] = send(*http, {{"method", "GET"}, {"url", server.url("/big")}});
    ASSERT_TRUE(answer.ok) << answer.json;

    std::uint64_t total = 0;
    std::uint64_t wrong = 0;
    std::size_t largest_chunk = 0;
    // Checks the pieces as they come instead of using read_all, which would collect the whole 100
    // MiB in the test.
    for (;;) {
        const json chunk = value_of(app_.send(*http, "http.fetch_read_body", {{"rid", rid}})->wait());
        if (chunk.is_null() || chunk["done"].get<bool>()) break;
        const std::string bytes = unbase64(chunk["data"].get<std::string>());
        largest_chunk = std::max(largest_chunk, bytes.size());
        // The expected byte depends on its position in the whole body, so a lost, repeated or
        // swapped piece shows up as well. `total` may therefore grow only after the loop.
        // Mismatches are counted because an expectation per byte would be far too slow.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            wrong += static_cast<unsigned char>(bytes[i]) != facility_test::pattern_byte(total + i);
        total += bytes.size();
    }
    EXPECT_EQ(total, kSize);
    EXPECT_EQ(wrong, 0u);
    EXPECT_LE(largest_chunk, limits.read_chunk);
    // At most the limit plus one delivery of libcurl (CURL_MAX_WRITE_SIZE is 16 KiB).
    EXPECT_LE(http->peak_buffered_bytes(), limits.body_buffer + 64 * 1024);
    // The upper bound proves something only if the buffer really filled. Half the limit as a
    // minimum shows that the server was ahead of the reader for a while.
    EXPECT_GE(http->peak_buffered_bytes(), limits.body_buffer / 2) << "the reader was never the slower side";
}

TEST_F(HttpFacilityTest, CancellingStopsTheTransferAndFailsAWaitingRead) {
    HttpsServer server(test_ca(), [](const ReceivedRequest&) {
        Reply reply;
        reply.body = std::string(1000, 'a');
        reply.stall = true;
        // Announces 10 MiB but sends 1000 bytes and stalls, so the transfer stays open until it is
        // cancelled.
        reply.declared_length = 10 * 1024 * 1024;
        return reply;
    });
    // The server counts departed clients over the whole test, so the expected number goes up with
    // each round: 1 after the first, 2 after the second.
    int gone = 0;
    for (const char* operation : {"http.fetch_cancel", "http.fetch_cancel_body"}) {
        SCOPED_TRACE(operation);
        auto http = facility();
        auto [answer, rid] = send(*http, {{"method", "GET"}, {"url", server.url("/stall")}});
        ASSERT_TRUE(answer.ok) << answer.json;
        EXPECT_EQ(unbase64(value_of(app_.send(*http, "http.fetch_read_body", {{"rid", rid}})->wait())["data"]),
                  std::string(1000, 'a'));
        // The 1000 bytes are already used up, so this read finds nothing and has to wait. It is
        // the one that the cancel must wake.
        auto waiting = app_.send(*http, "http.fetch_read_body", {{"rid", rid}});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(waiting->answered()) << "no more bytes come, so the read waits";

        EXPECT_EQ(value_of(app_.send(*http, operation, {{"rid", rid}})->wait()), nullptr);
        EXPECT_EQ(error_of(waiting->wait()), "request cancelled");
        // Shows that the connection was really closed. Forgetting the id alone would satisfy the
        // other checks while the transfer went on.
        EXPECT_TRUE(server.wait_for_clients_gone(++gone, 10));
        EXPECT_EQ(error_of(app_.send(*http, "http.fetch_read_body", {{"rid", rid}})->wait()),
                  "no request with id " + std::to_string(rid));
        EXPECT_EQ(http->open_requests(), 0u);
    }

    // Cancelled before it was sent, a request never leaves.
    auto http = facility();
    // The two rounds above have left their requests in the server's list, so it is compared with
    // its present size and not with zero.
    const auto before = server.received().size();
    const json rid = value_of(app_.send(*http, "http.fetch", {{"method", "GET"}, {"url", server.url("/never")}})->wait());
    EXPECT_EQ(value_of(app_.send(*http, "http.fetch_cancel", {{"rid", rid}})->wait()), nullptr);
    EXPECT_EQ(error_of(app_.send(*http, "http.fetch_send", {{"rid", rid}})->wait()),
              "no request with id " + rid.dump());
    EXPECT_EQ(server.received().size(), before);
}

TEST_F(HttpFacilityTest, AnotherWindowCanNeitherSendReadNorCancelARequest) {
    HttpsServer server(test_ca(), [](const ReceivedRequest&) { return Reply{200, "OK", {}, "mine"}; });
    auto http = facility();
    const json rid = value_of(app_.send(*http, "http.fetch", {{"method", "GET"}, {"url", server.url("/mine")}})->wait());
    // Another window gets the same words as for an id that does not exist, so it cannot tell that
    // the request is there. Its cancel is answered with null, just as a successful one is.
    const std::string unknown = "no request with id " + rid.dump();
    EXPECT_EQ(error_of(app_.send(*http, "http.fetch_send", {{"rid", rid}}, "other")->wait()), unknown);
    EXPECT_EQ(value_of(app_.send(*http, "http.fetch_cancel", {{"rid", rid}}, "other")->wait()), nullptr);
    EXPECT_TRUE(server.received().empty());

    // Its own window still has it: the other's cancel did nothing.
    const auto answer = app_.send(*http, "http.fetch_send", {{"rid", rid}})->wait();
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(error_of(app_.send(*http, "http.fetch_read_body", {{"rid", rid}}, "other")->wait()), unknown);
    EXPECT_EQ(value_of(app_.send(*http, "http.fetch_cancel_body", {{"rid", rid}}, "other")->wait()), nullptr);
    // The body arrives whole although the other window tried to read and cancel it in between.
    EXPECT_EQ(read_all(*http, rid.get<std::int64_t>()), "mine");
}

TEST_F(HttpFacilityTest, ATakenBodyIsReadNativelyAndOnlyTheRequestingWindowMayTakeIt) {
    HttpsServer server(test_ca(), [](const ReceivedRequest&) { return Reply{200, "OK", {}, "native body"}; });
    auto http = facility();
    auto [answer, rid] = send(*http, {{"method", "GET"}, {"url", server.url("/file")}});
    ASSERT_TRUE(answer.ok) << answer.json;

    // The foreign window goes first, to show that its failed attempt does not use up the body: the
    // rightful window can still take it afterwards.
    auto other = http->take_body(rid, "other");
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error(), fmt::format("no request with id {}", rid));
    auto taken = http->take_body(rid, "login");
    ASSERT_TRUE(taken.ok()) << taken.error();
    auto again = http->take_body(rid, "login");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), fmt::format("the body of request {} is already being read", rid));
    // A taken body has one reader. The page's read is refused outright, since two readers would
    // each get just a part of the bytes.
    EXPECT_EQ(error_of(app_.send(*http, "http.fetch_read_body", {{"rid", rid}})->wait()),
              fmt::format("the body of request {} is read natively", rid));

    // The first star opens the result and the second the pointer in it. `taken` keeps owning the
    // body, so this reference is valid while `taken` holds it.
    shell::TakenBody& body = **taken;
    EXPECT_EQ(body.content_length(), 11u);
    std::string bytes;
    for (;;) {
        // At most 4 bytes are asked for at a time, so the 11 bytes take at least three reads, such
        // as 4, 4 and 3, before one reports the end.
        auto read = body.read(4, std::chrono::seconds(10));
        if (read.kind != shell::TakenBody::Read::Kind::Bytes) {
            EXPECT_EQ(read.kind, shell::TakenBody::Read::Kind::End) << read.error;
            break;
        }
        EXPECT_LE(read.bytes.size(), 4u);
        bytes += read.bytes;
    }
    EXPECT_EQ(bytes, "native body");
    // Reading to the end releases the request although `taken` still exists, and after that even
    // the rightful window finds no such id.
    EXPECT_EQ(http->open_requests(), 0u);
    EXPECT_EQ(http->take_body(rid, "login").error(), fmt::format("no request with id {}", rid));
}

TEST_F(HttpFacilityTest, ATakenBodyIsReadInWholeBlocksHoldingOnlyABoundedPart) {
    // Five bytes over a multiple of the read size, so that the last read is a short one: 8 MiB /
    // 256 KiB gives 32 whole blocks and then 5 bytes.
    constexpr std::uint64_t kSize = 8ull * 1024 * 1024 + 5;
    constexpr std::size_t kRead = 256 * 1024;
    HttpsServer server(test_ca(), [](const ReceivedRequest&) {
        Reply reply;
        reply.generated = kSize;
        return reply;
    });
    for (const bool slow_reader : {false, true}) {
        SCOPED_TRACE(slow_reader ? "a reader that starts once the transfer paused" : "a reader faster than the server");
        HttpLimits limits{1024 * 1024, 64 * 1024};
        // However the server's bytes are spread in time, a read waits for its whole block.
        limits.gather_time = std::chrono::seconds(30);
        auto http = facility(std::nullopt, limits);
        auto [answer, rid] = send(*http, {{"method", "GET"}, {"url", server.url("/big")}});
        ASSERT_TRUE(answer.ok) << answer.json;
        auto taken = http->take_body(rid, "login");
        ASSERT_TRUE(taken.ok()) << taken.error();
        if (slow_reader) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Waits for the peak to reach the limit rather than for a fixed time, with ten seconds
            // as the bound. The assertion after it keeps the slow case from passing without a
            // filled buffer.
            while (http->peak_buffered_bytes() < limits.body_buffer && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_GE(http->peak_buffered_bytes(), limits.body_buffer) << "the transfer never filled its buffer";
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }

        std::vector<std::size_t> sizes;
        std::uint64_t total = 0, wrong = 0;
        for (;;) {
            auto read = (*taken)->read(kRead, std::chrono::seconds(10));
            if (read.kind != shell::TakenBody::Read::Kind::Bytes) {
                EXPECT_EQ(read.kind, shell::TakenBody::Read::Kind::End) << read.error;
                break;
            }
            for (std::size_t i = 0; i < read.bytes.size(); ++i)
                wrong += static_cast<unsigned char>(read.bytes[i]) != facility_test::pattern_byte(total + i);
            total += read.bytes.size();
            sizes.push_back(read.bytes.size());
        }
        EXPECT_EQ(total, kSize);
        EXPECT_EQ(wrong, 0u);
        // Every read but the last carries a whole block, however libcurl split the body.
        ASSERT_EQ(sizes.size(), kSize / kRead + 1);
        EXPECT_EQ(std::count(sizes.begin(), sizes.end() - 1, kRead), static_cast<long>(sizes.size() - 1));
        EXPECT_EQ(sizes.back(), kSize % kRead);
        // At most the limit plus one delivery of libcurl, also while the transfer is paused.
        EXPECT_LE(http->peak_buffered_bytes(), limits.body_buffer + 64 * 1024);
    }
}

TEST_F(HttpFacilityTest, ShuttingDownAnswersWhatIsStillWaiting) {
    HttpsServer server(test_ca(), [](const ReceivedRequest&) {
        Reply reply;
        reply.stall = true;
        reply.declared_length = 100;
        return reply;
    });
    auto http = facility();
    auto [answer, rid] = send(*http, {{"method", "GET"}, {"url", server.url("/stall")}});
    ASSERT_TRUE(answer.ok) << answer.json;
    // Left waiting on purpose: the server stalls without sending a byte, so just the shutdown can
    // answer it.
    auto waiting = app_.send(*http, "http.fetch_read_body", {{"rid", rid}});
    // A body read natively, waited on from another thread, outlives the facility.
    auto [native_answer, native_rid] = send(*http, {{"method", "GET"}, {"url", server.url("/stall")}});
    ASSERT_TRUE(native_answer.ok) << native_answer.json;
    auto taken = http->take_body(native_rid, "login");
    ASSERT_TRUE(taken.ok()) << taken.error();
    // The read blocks its caller, so it gets a thread of its own. The thread uses `taken` by
    // reference, and for that reason `taken` is reset only after get() has returned.
    auto native_read = std::async(std::launch::async, [&] { return (*taken)->read(1024, std::chrono::seconds(20)); });
    // Gives both reads time to be really waiting, so that the shutdown has to wake them and not
    // merely refuse late ones.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    http.reset();
    EXPECT_EQ(error_of(waiting->wait()), "the HTTP facility has shut down");
    const auto read = native_read.get();
    EXPECT_EQ(read.kind, shell::TakenBody::Read::Kind::Failed);
    EXPECT_EQ(read.error, "the HTTP facility has shut down");
    taken.value().reset();  // dropped after the facility: nothing is left to cancel
    // Two clients, one for the page's request and one for the native one: the shutdown closed both
    // connections.
    EXPECT_TRUE(server.wait_for_clients_gone(2, 10));
}

TEST_F(HttpFacilityTest, ARequestOnWhichNoByteMovesEndsAsANetworkError) {
    HttpsServer server(test_ca(), [](const ReceivedRequest& r) {
        Reply reply;
        if (r.target == "/silent") reply.silent = true;
        if (r.target == "/stall") {
            reply.body = "{";
            reply.stall = true;
            reply.declared_length = 100;
        }
        return reply;
    });
    // The facility's own bound, for the row in which the page sets none. The other rows keep the
    // default limits and give a bound with the request.
    HttpLimits one_second;
    one_second.idle_timeout = std::chrono::seconds(1);
    struct Case {
        const char* name;
        HttpLimits limits;
        json extra;
        const char* path;
        bool head_arrives;
        const char* error;
    };
    // The first three rows end because no byte moves, the last because its total time is over. Its
    // error text stops after `15` since libcurl prints the milliseconds that really passed: 1500
    // and 1507 would both match.
    for (const Case& c : std::vector<Case>{
             {"the facility's idle bound, no answer", one_second, json::object(), "/silent", false, "Operation too slow"},
             {"the page's idle bound, no answer", {}, {{"idleTimeout", 1000}}, "/silent", false, "Operation too slow"},
             {"the page's idle bound, the body stops", {}, {{"idleTimeout", 1000}}, "/stall", true, "Operation too slow"},
             {"the page's overall bound", {}, {{"timeout", 1500}}, "/silent", false, "Operation timed out after 15"},
         }) {
        SCOPED_TRACE(c.name);
        auto http = facility(std::nullopt, c.limits);
        json args = {{"method", "GET"}, {"url", server.url(c.path)}};
        args.update(c.extra);
        auto [answer, rid] = send(*http, args);
        std::string error;
        // Where the failure shows depends on how far the answer got. Without a head the send
        // itself fails. Once a head was delivered, the byte that came is still handed out and the
        // next read reports the error.
        if (c.head_arrives) {
            ASSERT_TRUE(answer.ok) << answer.json;
            EXPECT_EQ(unbase64(value_of(app_.send(*http, "http.fetch_read_body", {{"rid", rid}})->wait())["data"]), "{");
            error = error_of(app_.send(*http, "http.fetch_read_body", {{"rid", rid}})->wait());
        } else {
            error = error_of(answer);
        }
        // rfind with position 0 looks at the start alone, so the message has to begin with this
        // text. The cause in libcurl's words follows it and is checked separately.
        EXPECT_EQ(error.rfind("error sending request for url (" + server.url(c.path) + "): ", 0), 0u) << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // A failed request is released by its failure; the page does not have to cancel it.
        EXPECT_EQ(http->open_requests(), 0u);
    }
}

TEST_F(HttpFacilityTest, ABodyPausedForTheSlowerReaderOutlastsTheIdleBound) {
    constexpr std::uint64_t kSize = 4ull * 1024 * 1024;
    HttpsServer server(test_ca(), [](const ReceivedRequest&) {
        Reply reply;
        reply.generated = kSize;
        return reply;
    });
    // The 4 MiB body is far larger than both figures, so the transfer cannot finish before
    // somebody reads and has to pause.
    HttpLimits limits{256 * 1024, 64 * 1024};
    limits.idle_timeout = std::chrono::seconds(1);
    auto http = facility(std::nullopt, limits);
    auto [answer, rid] = send(*http, {{"method", "GET"}, {"url", server.url("/big")}});
    ASSERT_TRUE(answer.ok) << answer.json;
    // The buffer fills and the transfer pauses while nobody reads, for longer than the bound.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Three seconds without movement are three times the idle bound. Had the pause counted as idle
    // time, the transfer would have failed and the size would fall short.
    EXPECT_EQ(read_all(*http, rid).size(), kSize);
}

}  // namespace

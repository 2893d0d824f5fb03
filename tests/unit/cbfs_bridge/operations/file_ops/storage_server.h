/*
 * Runs the Node server as a child process and gives the upload tests a small libcurl client for
 * it. The first get() writes the fixture, spawns the child and reads one JSON line from its
 * standard output to learn the two addresses. Tests then call reset(), which seeds the data and
 * stores the access token that register_file() sends. Faults, stored content and the request log
 * go through the control port, apart from the traffic under test. The destructor stops the child
 * and removes its folder.
 */
#pragma once
// The fake server (tests/fake-server) on loopback for the upload tests: started
// once per test binary with a fixture of one user and one data room, reached
// over HTTPS with its test CA, which the upload clients trust through the
// program's extra-CA setting.

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace upload_test {

// A status of 0 means that the exchange failed; `body` may then hold part of an answer. Text that
// is not JSON makes json() return a discarded value instead of throwing, and at() on that value
// throws.
struct HttpAnswer {
    long status = 0;
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Without v2 only `file_id` is filled; the other fields keep their empty defaults.
struct Session {
    std::string file_id, upload_permit, upload_part_url, complete_upload_url;
    std::int64_t part_size = 0;
};

class StorageServer {
public:
    // The one server of the test binary; none (the test skips) without node or the built server.
    static StorageServer* get() {
        // The static is initialised once, even with several threads calling. A failed start is
        // kept as null, so later tests skip at once instead of trying again.
        static std::unique_ptr<StorageServer> server = [] {
            auto s = std::unique_ptr<StorageServer>(new StorageServer());
            return s->start() ? std::move(s) : nullptr;
        }();
        return server.get();
    }
    ~StorageServer() {
        // The check matters because kill() with -1 would signal every process the user may signal.
        // waitpid then makes sure the child has ended before its folder is removed.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    const std::string& url() const { return url_; }
    const std::string& ca_file() const { return ca_file_; }

    // One request on a connection of its own, to the server's port or (`to_control`) its
    // plain control port, whose connections the server does not count.
    HttpAnswer request(const std::string& method, const std::string& path, const std::string& body = "",
                       const std::vector<std::string>& headers = {}, bool to_control = false) {
        HttpAnswer answer;
        // A new handle for each request means no connection is reused, so a request to the main
        // port shows up in connections() as one more.
        CURL* easy = curl_easy_init();
        const std::string full = (to_control ? control_url_ : url_) + path;
        curl_slist* list = nullptr;
        // The append call returns the head of the list, which must be kept, and the list has to
        // live until the transfer is over.
        for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
        list = curl_slist_append(list, "Content-Type: application/json");
        curl_easy_setopt(easy, CURLOPT_URL, full.c_str());
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file_.c_str());
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
        // Keeps libcurl from using signals for timeouts, which would not suit a process with
        // several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
        // libcurl does not copy this body, so it must outlive the transfer. The explicit size lets
        // it contain zero bytes and makes an empty POST send a length of 0. The custom method
        // above still decides the verb, so PUT and PATCH work through the same options.
        if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        }
        // The plus turns the lambda into a plain function pointer, which the variadic setopt
        // needs. Returning less than `s * n` would abort the transfer.
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
            static_cast<std::string*>(u)->append(d, s * n);
            return s * n;
        });
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer.body);
        if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
        curl_slist_free_all(list);
        curl_easy_cleanup(easy);
        return answer;
    }
    // A null body is sent as no text at all, not as the word null.
    nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
        return request(method, "/__control" + path, body.is_null() ? "" : body.dump(), {}, true).json();
    }
    // TLS connections the server accepted since the last reset.
    long connections() { return control("GET", "/connections").at("accepted").get<long>(); }

    // Seeds the fixture anew (faults and sessions go) with this part size.
    void reset(std::int64_t part_size = 8 * 1024 * 1024) {
        // A copy, because the shared fixture is constant and the part size differs from call to
        // call.
        auto fixture = kFixture;
        fixture["partSize"] = part_size;
        control("POST", "/reset", fixture);
        // Fetched after the seeding, so that it belongs to the new state; tests should read
        // token() again after a reset.
        token_ = control("POST", "/tokens", {{"username", "alice"}}).at("access_token").get<std::string>();
    }
    const std::string& token() const { return token_; }
    void fault(const nlohmann::json& rule) { control("POST", "/faults", rule); }
    std::string content(const std::string& ref) {
        // The reference goes into the URL as it is, so it must not need encoding.
        return request("GET", "/__control/content?ref=" + ref, "", {}, true).body;
    }
    // The requests of the log with that method (any when empty) and path prefix.
    nlohmann::json requests(const std::string& method, const std::string& prefix) {
        // For "POST" and "/datarooms/upload/file" the query is
        // "method=POST&pathPrefix=/datarooms/upload/file"; with an empty method only the prefix
        // part remains.
        const std::string filter = method.empty() ? "" : "method=" + method + "&";
        return control("GET", "/requests?" + filter + "pathPrefix=" + prefix).at("requests");
    }

    // Registers a file in /Room; v2 answers the session.
    Session register_file(const std::string& name, std::int64_t size, bool v2) {
        // Looked up for each registration, because reset() seeds the room anew.
        const std::string room = control("GET", "/find?ref=/Room").at("id").get<std::string>();
        const std::string field = v2 ? "registerFileV2" : "registerFile";
        const std::string selection =
            v2 ? "{ fileId uploadPermit partSize uploadPartUrl completeUploadUrl }" : "{ fileId }";
        nlohmann::json body = {
            {"query", "mutation R($input: RegisterFileInput!) { " + field + "(input: $input) " + selection + " }"},
            {"variables",
             {{"input",
               {{"contentSize", size}, {"name", name}, {"parentId", room}, {"uploadStrategy", "KEEP_BOTH"},
                {"uploadSource", "UPLOAD"}}}}}};
        auto answer = request("POST", "/graphql", body.dump(), {"Authorization: Bearer " + token_}).json();
        // A GraphQL error leaves no such field, and at() throws, so a refused registration ends
        // the test here instead of giving an empty session.
        const auto& data = answer.at("data").at(field);
        Session s;
        s.file_id = data.at("fileId").get<std::string>();
        if (v2) {
            s.upload_permit = data.at("uploadPermit").get<std::string>();
            s.upload_part_url = data.at("uploadPartUrl").get<std::string>();
            s.complete_upload_url = data.at("completeUploadUrl").get<std::string>();
            s.part_size = data.at("partSize").get<std::int64_t>();
        }
        return s;
    }

private:
    StorageServer() = default;

    bool start() {
        namespace fs = std::filesystem;
        const fs::path cli = fs::path(VBD_SOURCE_DIR) / "tests/fake-server/dist/cli.js";
        // Both conditions are checked before a folder or a process is created, so a machine
        // without them skips with nothing to clean up.
        if (!fs::exists(cli) || std::system("command -v node >/dev/null 2>&1") != 0) return false;
        char pattern[] = "/tmp/vbd-upload-test-XXXXXX";
        if (!::mkdtemp(pattern)) return false;
        dir_ = pattern;
        const std::string fixture = (dir_ / "fixture.json").string();
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the child reads it.
        std::ofstream(fixture) << kFixture.dump();
        ca_file_ = (dir_ / "ca.pem").string();
        int out[2];
        if (::pipe(out) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the pipe, its copy of the read end is closed, and
        // its error output is dropped.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::string node = "node", cli_text = cli.string();
        std::vector<std::string> args = {node, cli_text, "--fixture", fixture, "--ca-out", ca_file_, "--json",
                                         "--control-port", "0"};
        // These pointers lead into the strings of `args`, which must neither change nor go away
        // before the spawn. The list ends with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) return false;
        // Read byte by byte up to the newline, so nothing beyond the first line is consumed. The
        // parent has closed its own write end by now; otherwise a child that died early would
        // leave this read waiting for ever.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        // An empty or broken line gives a discarded value and a failed start; get() then drops the
        // object, whose destructor stops the child.
        auto info = nlohmann::json::parse(line, nullptr, false);
        if (!info.is_object()) return false;
        url_ = info.at("url").get<std::string>();
        control_url_ = info.at("controlUrl").get<std::string>();
        ::setenv("VAULTBAYS_DRIVE_EXTRA_CA_FILE", ca_file_.c_str(), 1);
        return true;
    }

    // The braces follow nlohmann's rule that a list of pairs with string keys is an object:
    // {{"username", "alice"}} is one user, and one more pair of braces makes it an array of users.
    inline static const nlohmann::json kFixture = {
        {"users", {{{"username", "alice"}}}},
        {"datarooms", {{{"name", "Room"}, {"roles", {{"alice", {"EDITOR"}}}}, {"children", nlohmann::json::array()}}}},
    };

    std::filesystem::path dir_;
    std::string url_, control_url_, ca_file_, token_;
    pid_t pid_ = -1;
};

}  // namespace upload_test

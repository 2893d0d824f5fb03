// The native body path of a download against curl, from one fast local HTTPS
// server (`openssl s_server -WWW` on loopback, a throwaway certificate), in the
// same run: the HTTP facility's request and `cmd_put_file_data_from_response`
// moving the body into the download task of a real kit mount, as the program
// answers a get_file_content event while `cat` reads the placeholder, against
// `curl -o /dev/null` of the same file. Each round uses a new placeholder, so
// every read is a first read, deleted after the round. Beside them: the facility
// alone (the body read natively and dropped) and a plain write of as many bytes
// to a new file on the same file system, which show what the network and the
// file system take by themselves (on some virtual machines, memory the page cache
// has not used before is slower than the network). Figures per round and
// min / median / max.
//   vbd_download_bench [--size-mib N] [--rounds N] [--dir DIR]

#include "bench/bench_support.h"
#include "platform/test_env.h"
#include "shell/http.h"
#include "src/lib.h"
#include "support/fake_app.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using namespace vbd_bench;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "download_bench: %s\n", what.c_str());
    std::exit(1);
}

// Starts a program in `dir` with its output thrown away.
pid_t start(const std::vector<std::string>& argv, const fs::path& dir, bool quiet = false) {
    const pid_t pid = start_command(argv, dir.string(), quiet);
    if (pid < 0) die("cannot run " + argv[0]);
    return pid;
}

double run(const std::vector<std::string>& argv, const fs::path& dir, bool quiet = false) {
    const auto t = Clock::now();
    if (!finished_well(start(argv, dir, quiet))) die(argv[0] + " failed");
    return seconds_since(t);
}

int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        die("no free loopback port");
    ::close(s);
    return ntohs(a.sin_port);
}

bool accepts(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// The program's grants and scopes; commands and the facility's requests come from window "login".
class BenchApp : public test_support::FakeApp {
public:
    BenchApp() : context_(vbd::generate_context()) {}
    const shell::Context& context() const override { return context_; }

    // Sends a command or facility operation and runs its work on this thread.
    test_support::Answer send(const std::string& command, json payload = json::object()) {
        struct Pending {
            std::mutex mutex;
            std::condition_variable cv;
            std::optional<test_support::Answer> answer;
        };
        auto pending = std::make_shared<Pending>();
        shell::InvokeRequest req;
        req.command = command;
        req.payload = std::move(payload);
        req.window_label = "login";
        req.app = this;
        req.responder = std::make_shared<shell::Responder>(command, [pending](bool ok, std::string text) {
            std::lock_guard lock(pending->mutex);
            pending->answer = test_support::Answer{ok, std::move(text)};
            pending->cv.notify_all();
        });
        if (auto dot = command.find('.'); dot != std::string::npos) {
            if (!facility(command.substr(0, dot))->handle(command.substr(dot + 1), req))
                die(command + " is not handled");
        } else if (!vbd::invoke_handler(req)) {
            die(command + " is not handled");
        }
        req = {};
        run_tasks();
        // The facility answers from its transfer thread.
        std::unique_lock lock(pending->mutex);
        pending->cv.wait(lock, [&] { return pending->answer.has_value(); });
        return *pending->answer;
    }
    test_support::Answer must(const std::string& command, json payload = json::object()) {
        auto answer = send(command, std::move(payload));
        if (!answer.ok) die(command + ": " + answer.json);
        return answer;
    }

private:
    shell::Context context_;
};

struct Round {
    double curl_s = 0, facility_s = 0, write_s = 0, native_s = 0, finalize_s = 0, read_s = 0;
    double user_s = 0, system_s = 0;  // the CPU this process spent on the native path
    json delivery;
};

struct Cpu {
    double user, system;
};
Cpu cpu_now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {s(u.ru_utime), s(u.ru_stime)};
}

// Writes `size` bytes of `block` to a new file in 1 MiB writes, as the kit stores a download;
// answers the seconds the writes took (the flush and the removal are not counted).
double plain_write(const fs::path& file, std::int64_t size, const std::vector<char>& block) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) die("cannot create " + file.string());
    const auto t = Clock::now();
    for (std::int64_t done = 0; done < size;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(block.size(), size - done));
        if (::pwrite(fd, block.data(), n, done) != static_cast<ssize_t>(n)) die("cannot write " + file.string());
        done += static_cast<std::int64_t>(n);
    }
    const double s = seconds_since(t);
    ::fdatasync(fd);
    ::close(fd);
    fs::remove(file);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t size_mib = 1024;
    int rounds = 3;
    std::string dir = "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--size-mib") size_mib = std::max<std::int64_t>(1, std::stoll(argv[i + 1]));
        if (name == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
        if (name == "--dir") dir = argv[i + 1];
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) die("needs /dev/fuse");
    const char* kit_library = std::getenv("VBD_KIT_LIBRARY");
    if (!kit_library || !*kit_library) die("VBD_KIT_LIBRARY must name libcbfssync26.so");
    const std::int64_t size = size_mib * 1048576;

    test_env::ScopedEnv env;
    env.set("TMPDIR", dir);
    test_env::TempDir work;  // the server's files
    test_env::TempDir home;  // the synchronisation root's home
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) env.set(name, std::nullopt);
    env.set("HOME", home.path().string()).set("XDG_DATA_HOME", std::nullopt);

    // The served file: random bytes, so nothing on the way gains by compressing.
    std::vector<char> block(1 << 20);
    {
        std::mt19937_64 random(28);
        for (std::size_t i = 0; i < block.size(); i += 8) {
            const std::uint64_t v = random();
            std::memcpy(block.data() + i, &v, 8);
        }
        std::ofstream out(work.path() / "body.bin", std::ios::binary);
        for (std::int64_t done = 0; done < size; done += static_cast<std::int64_t>(block.size()))
            out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(block.size(), size - done)));
        if (!out) die("cannot write the served file");
    }
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         "key.pem", "-out", "cert.pem", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
        work.path(), true);
    const int port = free_port();
    const pid_t server = start({"openssl", "s_server", "-quiet", "-WWW", "-accept", fmt::format("127.0.0.1:{}", port),
                                "-cert", "cert.pem", "-key", "key.pem"},
                               work.path());
    const auto stop_server = [&] {
        ::kill(server, SIGTERM);
        ::waitpid(server, nullptr, 0);
    };
    for (int i = 0; !accepts(port); ++i) {
        if (i == 100) {
            stop_server();
            die("openssl s_server does not accept connections");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string url = fmt::format("https://127.0.0.1:{}/body.bin", port);
    const fs::path cert = work.path() / "cert.pem";

    BenchApp app;
    app.resource_dir_ = home.path() / "resources";
    fs::create_directories(app.resource_dir_ / "icons/normal");
    std::ofstream(app.resource_dir_ / "icons/normal/icon.ico") << "icon";
    auto app_data = vbd::AppData::create(vbd::AppConfig{"", true});
    app.manage(app_data);
    auto* http = new shell::HttpFacility(std::nullopt, cert);
    app.facilities.emplace_back(http);
    const fs::path root = home.path() / "Vaultbays Drive";
    app.must("cmd_install_and_start_sync");
    app.must("cmd_create_folder", {{"path", "Room"}, {"attributes", 0}, {"creationTime", 1}, {"lastModifiedTime", 1},
                                   {"isPublic", false}});

    std::printf("file: %lld MiB (random bytes) from openssl s_server -WWW on loopback, %d rounds, each a new placeholder\n",
                static_cast<long long>(size_mib), rounds);
    const auto mib_s = [&](double s) { return static_cast<double>(size) / 1048576 / s; };
    std::vector<double> ratios, native_rates, curl_rates, write_rates;
    std::size_t seen = 0;
    for (int round = 1; round <= rounds; ++round) {
        Round r;
        r.curl_s = run({"curl", "-sS", "--fail", "-o", "/dev/null", "--cacert", cert.string(), url}, work.path());
        r.write_s = plain_write(home.path() / "plain.bin", size, block);
        {
            // The facility alone: the body read natively, as the command reads it, and dropped.
            const auto began = Clock::now();
            const auto rid = json::parse(app.must("http.fetch", {{"method", "GET"}, {"url", url}}).json);
            app.must("http.fetch_send", {{"rid", rid}});
            auto taken = http->take_body(rid.get<std::int64_t>(), "login");
            if (!taken.ok()) die(taken.error());
            std::int64_t got = 0;
            for (;;) {
                auto read = (*taken)->read(1 << 20, std::chrono::seconds(30));
                if (read.kind != shell::TakenBody::Read::Kind::Bytes) {
                    if (read.kind != shell::TakenBody::Read::Kind::End) die("the facility's read failed: " + read.error);
                    break;
                }
                got += static_cast<std::int64_t>(read.bytes.size());
            }
            r.facility_s = seconds_since(began);
            if (got != size) die(fmt::format("the facility read {} bytes", got));
        }

        const std::string name = fmt::format("round-{}.bin", round);
        app.must("cmd_create_file", {{"path", "Room/" + name}, {"attributes", 0}, {"size", size}, {"creationTime", 1},
                                     {"lastModifiedTime", 1}});
        const auto read_at = Clock::now();
        const pid_t reader = start({"cat", "Room/" + name}, root);
        bool downloaded = false;
        while (!downloaded) {
            std::vector<std::pair<std::string, std::string>> events = app.emitted_text_copy();
            for (; seen < events.size() && !downloaded; ++seen) {
                if (events[seen].first != "file_system_events") continue;
                const json event = json::parse(events[seen].second);
                const std::string type = event.value("type", ""), task = event.value("taskid", "");
                if (type == "get_datarooms" || type == "get_parent_content") {
                    app.must("cmd_finalize_task", {{"taskId", task}});
                } else if (type == "get_file_content") {
                    // From the request to the last byte in the kit, as curl's time runs from its start to the end.
                    const auto began = Clock::now();
                    const Cpu cpu_at = cpu_now();
                    const auto rid = json::parse(app.must("http.fetch", {{"method", "GET"}, {"url", url}}).json);
                    app.must("http.fetch_send", {{"rid", rid}});
                    auto put = app.send("cmd_put_file_data_from_response",
                                        {{"taskId", task}, {"rid", rid}, {"stallLimitMs", 30'000}});
                    r.native_s = seconds_since(began);
                    const Cpu cpu_end = cpu_now();
                    r.user_s = cpu_end.user - cpu_at.user;
                    r.system_s = cpu_end.system - cpu_at.system;
                    if (!put.ok) {
                        app.send("cmd_finalize_task", {{"taskId", task}, {"errorCode", 0x2100000a}});
                        stop_server();
                        die("the download failed: " + put.json);
                    }
                    r.delivery = json::parse(put.json);
                    const auto finalize_at = Clock::now();
                    app.must("cmd_finalize_task", {{"taskId", task}});
                    r.finalize_s = seconds_since(finalize_at);
                    downloaded = true;
                }
            }
            if (!downloaded) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!finished_well(reader)) die("cat of the downloaded file failed");
        r.read_s = seconds_since(read_at);
        if (r.delivery.value("bytes", std::int64_t{0}) != size) die("the kit received " + r.delivery.dump());
        app.must("cmd_delete_file", {{"path", "Room/" + name}});

        const double ratio = r.curl_s / r.native_s;
        ratios.push_back(ratio);
        native_rates.push_back(mib_s(r.native_s));
        curl_rates.push_back(mib_s(r.curl_s));
        write_rates.push_back(mib_s(r.write_s));
        const auto chunks = r.delivery.value("chunks", 1);
        std::printf("round %d:\n", round);
        std::printf("  curl from openssl s_server:           %6.2f s  %5.0f MiB/s\n", r.curl_s, mib_s(r.curl_s));
        std::printf("  the facility alone (body dropped):    %6.2f s  %5.0f MiB/s\n", r.facility_s, mib_s(r.facility_s));
        std::printf("  plain write to a new file (same FS):  %6.2f s  %5.0f MiB/s\n", r.write_s, mib_s(r.write_s));
        std::printf("  facility into the kit (native path):  %6.2f s  %5.0f MiB/s  (%d chunks of %.0f KiB on average)\n",
                    r.native_s, mib_s(r.native_s), chunks, static_cast<double>(size) / chunks / 1024);
        std::printf("    waiting for the network %.2f s, putting into the kit %.2f s; CPU of the program meanwhile: "
                    "user %.2f s, system %.2f s\n",
                    r.delivery.value("waitMs", 0.0) / 1000, r.delivery.value("putMs", 0.0) / 1000, r.user_s, r.system_s);
        std::printf("  finalize (flushes the file to disk):  %6.2f s;  cat's whole first read: %.2f s\n", r.finalize_s,
                    r.read_s);
        std::printf("  ratio native / curl (throughput): %.2fx\n", ratio);
        std::fflush(stdout);
    }
    const Spread n = spread(native_rates), c = spread(curl_rates), w = spread(write_rates), q = spread(ratios);
    std::printf("over %d rounds (min / median / max):\n", rounds);
    std::printf("  curl:   %.0f / %.0f / %.0f MiB/s\n", c.min, c.median, c.max);
    std::printf("  plain write: %.0f / %.0f / %.0f MiB/s\n", w.min, w.median, w.max);
    std::printf("  native: %.0f / %.0f / %.0f MiB/s\n", n.min, n.median, n.max);
    std::printf("  ratio native / curl: %.2fx / %.2fx / %.2fx  (target >= 0.7x)\n", q.min, q.median, q.max);

    {
        auto manager = app_data->sync_manager->lock_ignoring_poison();
        (void)manager->deactivate();
        (void)manager->dispose();
    }
    stop_server();
    return 0;
}

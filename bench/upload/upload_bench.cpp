// Times the native uploads against curl sending the same bytes to the same
// loopback fake server, in the same run:
//   - a multipart upload, two parts in flight, vs two parallel curl processes
//     PUTting the same parts;
//   - a single-request upload vs `curl -F file=@…`;
// and the peak resident memory during the multipart upload against idle.
// The driver calls the upload steps the commands run, with the file read by
// position from disk in place of the kit.
//   vbd_upload_bench [--size-mib N] [--dir DIR]

#include "cbfs_bridge/operations/file_ops/storage_server.h"
#include "src/cbfs_bridge/operations/file_ops/upload.h"
#include "src/cbfs_bridge/operations/file_ops/upload_v2.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace fo = vbd::cbfs_bridge::operations::file_ops;
using Clock = std::chrono::steady_clock;

namespace {

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int run(const std::string& command) {
    const int rc = std::system(command.c_str());
    if (rc != 0) std::fprintf(stderr, "failed (%d): %s\n", rc, command.c_str());
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t size_mib = 1024;
    std::string dir = "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--size-mib") size_mib = std::stoll(argv[i + 1]);
        if (std::string(argv[i]) == "--dir") dir = argv[i + 1];
    }
    auto* server = upload_test::StorageServer::get();
    if (!server) {
        std::fprintf(stderr, "node or the built fake server (tests/fake-server/dist) is missing\n");
        return 1;
    }
    const std::int64_t size = size_mib * 1024 * 1024;
    const std::string work = dir + "/vbd-upload-bench";
    run("rm -rf '" + work + "' && mkdir -p '" + work + "/parts'");
    const std::string file = work + "/file.bin";
    if (run(fmt::format("head -c {} /dev/urandom > '{}'", size, file)) != 0) return 1;
    const int fd = ::open(file.c_str(), O_RDONLY);
    fo::BlockReader reader = [fd](std::uint64_t position, std::int64_t length) -> vbd::BridgeResult<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> block(static_cast<std::size_t>(length));
        std::size_t done = 0;
        while (done < block.size()) {
            const ssize_t n = ::pread(fd, block.data() + done, block.size() - done, static_cast<off_t>(position + done));
            if (n <= 0) return shell::Err(vbd::BridgeError::upload("short read"));
            done += static_cast<std::size_t>(n);
        }
        return block;
    };
    server->reset();
    (void)fo::build_storage_api_client(fo::STORAGE_CONNECT_TIMEOUT);  // the CA bundle, once

    // ---- multipart, two parts in flight ----
    auto s = server->register_file("multi.bin", size, true);
    const fo::UploadSessionArgs session{s.file_id, s.upload_permit, s.upload_part_url, s.complete_upload_url, s.part_size};
    const auto geometry = fo::part_geometry(size, s.part_size, 1);
    const long idle_kib = rss_kib();
    std::atomic<bool> sampling{true};
    std::atomic<long> peak_kib{idle_kib};
    std::thread sampler([&] {
        while (sampling) {
            peak_kib = std::max(peak_kib.load(), rss_kib());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::atomic<std::int64_t> next{1};
    std::atomic<int> failures{0};
    auto start = Clock::now();
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < 2; ++lane)
        lanes.emplace_back([&] {
            for (std::int64_t n; (n = next++) <= geometry.count;) {
                auto g = fo::part_geometry(size, s.part_size, n);
                fo::PartTransfer part{"1", server->url(), session, n, g.count, g.offset, g.length, fo::STORAGE_EXCHANGE_LIMIT};
                auto outcome = fo::drive_part_upload(part, reader, *fo::build_storage_api_client(fo::STORAGE_CONNECT_TIMEOUT), {});
                if (!outcome.ok() || outcome->status != fo::PartUploadOutcome::Status::Committed) ++failures;
            }
        });
    for (auto& t : lanes) t.join();
    auto completed = fo::complete_upload("1", server->url(), session, fo::STORAGE_CONNECT_TIMEOUT, fo::STORAGE_EXCHANGE_LIMIT);
    const double native_multi = seconds_since(start);
    sampling = false;
    sampler.join();
    if (failures || !completed.ok() || completed->status != fo::PartUploadOutcome::Status::Committed) {
        std::fprintf(stderr, "the native multipart upload failed\n");
        return 1;
    }

    // The same parts by two parallel curl processes.
    auto c = server->register_file("multi-curl.bin", size, true);
    if (run(fmt::format("cd '{}/parts' && split -b {} -d -a 5 '{}' p", work, s.part_size, file)) != 0) return 1;
    std::string jobs;
    for (std::int64_t n = 1; n <= geometry.count; ++n) {
        const std::string part = fmt::format("{}/parts/p{:05}", work, n - 1);
        std::ifstream in(part, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        jobs += fmt::format("curl -sf -o /dev/null --cacert '{}' -H 'Expect:' -H 'X-Upload-Permit: {}' -H 'Content-Digest: {}' "
                            "-H 'Content-Type: application/octet-stream' -T '{}' '{}{}/{}'\n",
                            server->ca_file(), c.upload_permit, fo::content_digest(bytes), part, server->url(),
                            c.upload_part_url, n);
    }
    std::ofstream(work + "/jobs.txt") << jobs;
    start = Clock::now();
    if (run(fmt::format("xargs -P 2 -d '\\n' -I CMD sh -c CMD < '{}/jobs.txt'", work)) != 0) return 1;
    const double curl_multi = seconds_since(start);
    run("rm -rf '" + work + "/parts'");

    // ---- single request ----
    auto v1 = server->register_file("single.bin", size, false);
    fo::RegisteredFileUpload upload;
    upload.task_id = "2";
    upload.file_id = v1.file_id;
    upload.file_size = size;
    upload.base_url = server->url();
    upload.access_token = server->token();
    upload.read = reader;
    start = Clock::now();
    auto single = fo::send_registered_file(upload, fo::build_upload_client());
    const double native_single = seconds_since(start);
    if (!single.ok()) {
        std::fprintf(stderr, "the native single-request upload failed: %s\n", vbd::bridge_error_text(single.error()).c_str());
        return 1;
    }
    auto v1c = server->register_file("single-curl.bin", size, false);
    start = Clock::now();
    if (run(fmt::format("curl -sf -o /dev/null --cacert '{}' -H 'Expect:' -H 'Authorization: Bearer {}' "
                        "-F 'file=@{};type=application/octet-stream' '{}/datarooms/upload/file?fileId={}'",
                        server->ca_file(), server->token(), file, server->url(), v1c.file_id)) != 0)
        return 1;
    const double curl_single = seconds_since(start);
    ::close(fd);
    run("rm -rf '" + work + "'");

    const double mib = static_cast<double>(size_mib);
    std::printf("multipart %lld MiB, %lld parts of %lld MiB, two in flight\n", static_cast<long long>(size_mib),
                static_cast<long long>(geometry.count), static_cast<long long>(s.part_size >> 20));
    std::printf("  native   %7.2f s  %8.1f MiB/s\n", native_multi, mib / native_multi);
    std::printf("  2 x curl %7.2f s  %8.1f MiB/s\n", curl_multi, mib / curl_multi);
    std::printf("  ratio    %.2f x  (target >= 0.80)\n", curl_multi / native_multi);
    std::printf("single request %lld MiB\n", static_cast<long long>(size_mib));
    std::printf("  native   %7.2f s  %8.1f MiB/s\n", native_single, mib / native_single);
    std::printf("  curl -F  %7.2f s  %8.1f MiB/s\n", curl_single, mib / curl_single);
    std::printf("  ratio    %.2f x  (target >= 0.80)\n", curl_single / native_single);
    const double part_mib = static_cast<double>(s.part_size) / 1048576.0;
    std::printf("memory during the multipart upload\n");
    std::printf("  idle %.1f MiB, peak %.1f MiB, growth %.1f MiB; bound idle + 3 x part = %.1f MiB growth\n",
                idle_kib / 1024.0, peak_kib / 1024.0, (peak_kib - idle_kib) / 1024.0, 3 * part_mib);
    return 0;
}

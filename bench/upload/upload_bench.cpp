// Times the native uploads against curl sending the same bytes to the same
// loopback fake server, in the same run:
//   - a multipart upload, two parts in flight, vs two parallel curl processes
//     PUTting the same parts;
//   - a single-request upload vs `curl -F file=@…`;
// and the peak resident memory during the multipart upload against idle.
// The driver calls the upload steps the commands run, with the file read by
// position from disk in place of the kit. Each round runs all four uploads;
// the ratios are printed per round and as min / median / max.
//   vbd_upload_bench [--size-mib N] [--dir DIR] [--rounds R]

#include "bench/bench_support.h"
#include "cbfs_bridge/operations/file_ops/storage_server.h"
#include "src/cbfs_bridge/operations/file_ops/upload.h"
#include "src/cbfs_bridge/operations/file_ops/upload_v2.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace fo = vbd::cbfs_bridge::operations::file_ops;
using namespace vbd_bench;

namespace {

// Finds the resident set line of /proc/self/status and returns its number. The text after the six
// characters of "VmRSS:" is blanks, digits and " kB", and stol skips the blanks and stops at the
// unit. Answers 0 when no such line is found.
long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Hands back the raw status of std::system, so callers can only compare it with 0. The failing
// command is printed in full, because the later steps carry on from files it should have left.
int run(const std::string& command) {
    const int rc = std::system(command.c_str());
    if (rc != 0) std::fprintf(stderr, "failed (%d): %s\n", rc, command.c_str());
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t size_mib = 1024;
    std::string dir = "/tmp";
    int rounds = 5;
    // Options are read as name and value pairs, so a last argument without a value is ignored, as
    // is an unknown name together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--size-mib") size_mib = std::stoll(argv[i + 1]);
        if (std::string(argv[i]) == "--dir") dir = argv[i + 1];
        if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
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
    // pread takes its own position and leaves the descriptor's offset alone, which lets both
    // upload lanes share one fd. It may return fewer bytes than asked, hence the loop. End of file
    // or an error becomes an upload error, so a returned block has exactly the requested length.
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
    (void)fo::build_storage_api_client(fo::STORAGE_CONNECT_TIMEOUT);  // the trusted authorities, once

    // Where a part's time goes besides sending: its read and its digest, one part after another.
    const std::int64_t part_size = server->register_file("probe.bin", size, true).part_size;
    // Part 1 is asked for only to learn the number of parts. Offsets and lengths are worked out
    // for each part where it is used.
    const auto geometry = fo::part_geometry(size, part_size, 1);
    std::vector<std::string> digests;
    double read_s = 0, hash_s = 0;
    for (std::int64_t n = 1; n <= geometry.count; ++n) {
        const auto g = fo::part_geometry(size, part_size, n);
        auto start = Clock::now();
        auto bytes = reader(static_cast<std::uint64_t>(g.offset), g.length);
        read_s += seconds_since(start);
        start = Clock::now();
        // The digest of part n lands at index n - 1. The curl jobs take these ready values, so
        // hashing is no part of curl's timed span.
        digests.push_back(fo::content_digest(*bytes));
        hash_s += seconds_since(start);
    }
    // Writes pieces of one part each, named p00000, p00001 and so on. Part 1 is therefore p00000,
    // which is why the curl jobs format n - 1 with five digits.
    if (run(fmt::format("cd '{}/parts' && split -b {} -d -a 5 '{}' p", work, part_size, file)) != 0) return 1;

    std::vector<double> multi_ratios, single_ratios, native_multi_s, curl_multi_s, native_single_s, curl_single_s;
    long worst_growth_kib = 0;
    long idle_kib = 0;
    for (int round = 1; round <= rounds; ++round) {
        // ---- multipart, two parts in flight ----
        auto s = server->register_file(fmt::format("multi-{}.bin", round), size, true);
        const fo::UploadSessionArgs session{s.file_id, s.upload_permit, s.upload_part_url, s.complete_upload_url, s.part_size};
        // Measured again in each round before the sampler and the lanes start, so growth is
        // counted from that round's own baseline.
        idle_kib = rss_kib();
        std::atomic<bool> sampling{true};
        std::atomic<long> peak_kib{idle_kib};
        std::thread sampler([&] {
            while (sampling) {
                // Only this thread writes the peak, so reading and then storing it loses no
                // update. A rise that comes and goes between two samples 5 ms apart is not seen.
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
                // Both lanes draw part numbers from one counter, so no part is sent twice. With 3
                // parts the lanes draw 1, 2 and 3 between them, then 4 and 5, and both stop.
                for (std::int64_t n; (n = next++) <= geometry.count;) {
                    auto g = fo::part_geometry(size, s.part_size, n);
                    fo::PartTransfer part{"1", server->url(), session, n, g.count, g.offset, g.length, fo::STORAGE_EXCHANGE_LIMIT};
                    auto outcome = fo::drive_part_upload(part, reader, *fo::build_storage_api_client(fo::STORAGE_CONNECT_TIMEOUT), {});
                    if (!outcome.ok() || outcome->status != fo::PartUploadOutcome::Status::Committed) ++failures;
                }
            });
        // Both lanes must be done before the upload is completed, since the completion covers
        // every part of the session.
        for (auto& t : lanes) t.join();
        auto completed = fo::complete_upload("1", server->url(), session, fo::STORAGE_CONNECT_TIMEOUT, fo::STORAGE_EXCHANGE_LIMIT);
        // Taken before the sampler is stopped, so waiting out its last sleep is not counted. The
        // native span includes the completing request, while the curl span below covers the part
        // requests.
        native_multi_s.push_back(seconds_since(start));
        sampling = false;
        sampler.join();
        worst_growth_kib = std::max(worst_growth_kib, peak_kib - idle_kib);
        // Checked only after the sampler is joined: returning while a std::thread is still
        // joinable would end the program through std::terminate.
        if (failures || !completed.ok() || completed->status != fo::PartUploadOutcome::Status::Committed) {
            std::fprintf(stderr, "the native multipart upload failed\n");
            return 1;
        }

        // The same parts by two parallel curl processes.
        auto c = server->register_file(fmt::format("multi-curl-{}.bin", round), size, true);
        std::string jobs;
        // Builds one complete shell command per line. The empty 'Expect:' header stops curl from
        // announcing the body and waiting for a "100 Continue" first, and -f turns an HTTP error
        // into a failing exit code.
        for (std::int64_t n = 1; n <= geometry.count; ++n)
            jobs += fmt::format("curl -sf -o /dev/null --cacert '{}' -H 'Expect:' -H 'X-Upload-Permit: {}' -H 'Content-Digest: {}' "
                                "-H 'Content-Type: application/octet-stream' -T '{}/parts/p{:05}' '{}{}/{}'\n",
                                server->ca_file(), c.upload_permit, digests[static_cast<std::size_t>(n - 1)], work, n - 1,
                                server->url(), c.upload_part_url, n);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before xargs reads it.
        std::ofstream(work + "/jobs.txt") << jobs;
        start = Clock::now();
        // With a newline as the delimiter xargs leaves the quotes in each line alone, and sh -c
        // then parses them. -P 2 matches the two native lanes. A failing curl makes xargs fail
        // too, which ends the benchmark.
        if (run(fmt::format("xargs -P 2 -d '\\n' -I CMD sh -c CMD < '{}/jobs.txt'", work)) != 0) return 1;
        curl_multi_s.push_back(seconds_since(start));

        // ---- single request ----
        auto v1 = server->register_file(fmt::format("single-{}.bin", round), size, false);
        fo::RegisteredFileUpload upload;
        upload.task_id = "2";
        upload.file_id = v1.file_id;
        upload.file_size = size;
        upload.base_url = server->url();
        upload.access_token = server->token();
        upload.read = reader;
        start = Clock::now();
        auto single = fo::send_registered_file(upload, fo::build_upload_client());
        native_single_s.push_back(seconds_since(start));
        if (!single.ok()) {
            std::fprintf(stderr, "the native single-request upload failed: %s\n", vbd::bridge_error_text(single.error()).c_str());
            return 1;
        }
        auto v1c = server->register_file(fmt::format("single-curl-{}.bin", round), size, false);
        start = Clock::now();
        if (run(fmt::format("curl -sf -o /dev/null --cacert '{}' -H 'Expect:' -H 'Authorization: Bearer {}' "
                            "-F 'file=@{};type=application/octet-stream' '{}/datarooms/upload/file?fileId={}'",
                            server->ca_file(), server->token(), file, server->url(), v1c.file_id)) != 0)
            return 1;
        curl_single_s.push_back(seconds_since(start));
        // Curl time over native time, both from the same round. 12 s for curl against 10 s native
        // gives 1.20, so values above 1 mean that the native upload was faster.
        multi_ratios.push_back(curl_multi_s.back() / native_multi_s.back());
        single_ratios.push_back(curl_single_s.back() / native_single_s.back());
        std::printf("round %d: multipart native %.2f s, 2 x curl %.2f s, ratio %.2f; single native %.2f s, curl -F %.2f s, ratio %.2f\n",
                    round, native_multi_s.back(), curl_multi_s.back(), multi_ratios.back(), native_single_s.back(),
                    curl_single_s.back(), single_ratios.back());
        std::fflush(stdout);
        server->reset();  // the stored content goes
    }
    ::close(fd);
    run("rm -rf '" + work + "'");

    const double mib = static_cast<double>(size_mib);
    const auto show = [&](const char* what, const std::vector<double>& seconds) {
        const Spread t = spread(seconds);
        // The rate comes from the median time: 1024 MiB with a median of 8 s prints 128.0 MiB/s.
        std::printf("  %-9s %6.2f / %6.2f / %6.2f s   (median %7.1f MiB/s)\n", what, t.min, t.median, t.max, mib / t.median);
    };
    // Summarises the ratios of the rounds, so the median printed here need not equal the quotient
    // of the two median times. At 0.80 the native upload takes 1.25 times as long as curl.
    const auto show_ratio = [](const std::vector<double>& ratios) {
        const Spread r = spread(ratios);
        std::printf("  ratio     %6.2f / %6.2f / %6.2f x (target >= 0.80)\n", r.min, r.median, r.max);
    };
    std::printf("\n%d rounds, min / median / max\n", rounds);
    std::printf("multipart %lld MiB, %lld parts of %lld MiB, two in flight\n", static_cast<long long>(size_mib),
                static_cast<long long>(geometry.count), static_cast<long long>(part_size >> 20));
    show("native", native_multi_s);
    show("2 x curl", curl_multi_s);
    show_ratio(multi_ratios);
    std::printf("  per part, one after another: read %.1f ms, digest %.1f ms\n", 1000 * read_s / geometry.count,
                1000 * hash_s / geometry.count);
    std::printf("single request %lld MiB\n", static_cast<long long>(size_mib));
    show("native", native_single_s);
    show("curl -F", curl_single_s);
    show_ratio(single_ratios);
    const double part_mib = static_cast<double>(part_size) / 1048576.0;
    std::printf("memory during the multipart uploads\n");
    // The idle figure is the one of the last round and the growth is the largest of all rounds.
    // The bound is printed for comparison and does not change the exit status.
    std::printf("  idle %.1f MiB, largest growth %.1f MiB; bound 3 x part = %.1f MiB\n", idle_kib / 1024.0,
                worst_growth_kib / 1024.0, 3 * part_mib);
    return 0;
}

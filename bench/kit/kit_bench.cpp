// Throughput of the FUSE kit against the backing store, measured in the same run:
// hydration fed by 1 MiB PutItemData chunks, sequential read of a hydrated file
// (from the disk and from the page cache), sequential write of a new file (with
// and without fsync), and `ls -l` of a populated folder. Each figure is measured
// in several rounds, the kit and the plain folder back to back; the ratios of the
// rounds are printed as min / median / max, since plain writes and cold reads
// vary a lot from one round to the next on shared machines.
//
//   vbd_kit_bench [--size-mib N] [--entries N] [--dir DIR] [--rounds N]

#include "bench/bench_support.h"
#include "kit/cbsync.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vbd_bench;
constexpr std::size_t kChunk = 1 << 20;

kit::CBSync* g_kit = nullptr;  // disconnected before any exit: no mount is left behind

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "kit_bench: %s\n", what.c_str());
    if (g_kit) (void)g_kit->Deactivate();
    std::exit(1);
}

// Starts a command in `dir` with its output thrown away.
pid_t start(const std::vector<std::string>& argv, const std::string& dir) {
    const pid_t pid = start_command(argv, dir);
    if (pid < 0) die("cannot run " + argv[0]);
    return pid;
}

// Runs a command with its output thrown away; answers the seconds it took.
double run(const std::vector<std::string>& argv, const std::string& dir) {
    const auto t = Clock::now();
    if (!finished_well(start(argv, dir))) die(argv[0] + " failed");
    return seconds_since(t);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The disk's writeback of an earlier round throttles whichever side writes next;
// each timed write starts with nothing dirty on the file system.
int g_settle_fd = -1;
void settle() {
    if (g_settle_fd >= 0) (void)syncfs(g_settle_fd);
}

double write_file(int fd, std::int64_t size, const std::vector<char>& buf, bool sync) {
    settle();
    auto t = Clock::now();
    for (std::int64_t done = 0; done < size;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, size - done));
        ssize_t w = write(fd, buf.data(), n);
        if (w <= 0) die(std::string("write failed: ") + std::strerror(errno));
        done += w;
    }
    if (sync && fdatasync(fd) != 0) die(std::string("fdatasync failed: ") + std::strerror(errno));
    return seconds_since(t);
}

double read_file(int fd) {
    std::vector<char> buf(kChunk);
    auto t = Clock::now();
    while (true) {
        ssize_t r = read(fd, buf.data(), buf.size());
        if (r < 0) die(std::string("read failed: ") + std::strerror(errno));
        if (r == 0) break;
    }
    return seconds_since(t);
}

// One figure: the kit's and the baseline's value of every round.
struct Row {
    std::string figure;
    std::string unit;
    bool higher_is_better;
    double target;
    std::vector<double> kit, base;
};

void print(const std::vector<Row>& rows, bool each) {
    std::printf("\n%-44s %10s %10s %-6s %20s  %s\n", "figure", "kit", "baseline", "", "ratio min/med/max",
                "target (median)");
    for (const auto& r : rows) {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < r.kit.size(); ++i) ratios.push_back(r.kit[i] / r.base[i]);
        std::sort(ratios.begin(), ratios.end());
        const double med = median(ratios);
        const bool met = r.higher_is_better ? med >= r.target : med <= r.target;
        std::printf("%-44s %10.1f %10.1f %-6s %6.2f %6.2f %6.2f  %s %.2f %s\n", r.figure.c_str(), median(r.kit),
                    median(r.base), r.unit.c_str(), ratios.front(), med, ratios.back(), r.higher_is_better ? ">=" : "<=",
                    r.target, met ? "met" : "NOT MET");
        if (!each) continue;
        for (std::size_t i = 0; i < r.kit.size(); ++i) {
            std::printf("    round %zu %29s %10.1f %10.1f %-6s %6.2f\n", i + 1, "", r.kit[i], r.base[i], r.unit.c_str(),
                        r.kit[i] / r.base[i]);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t size_mib = 1024;
    int entries = 10000;
    int rounds = 5;
    std::string base_dir = "/tmp";
    bool each = false;
    for (int i = 1; i < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--each") {
            each = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) die("option " + a + " needs a value");
        if (a == "--size-mib") size_mib = std::atoll(argv[i + 1]);
        else if (a == "--entries") entries = std::atoi(argv[i + 1]);
        else if (a == "--dir") base_dir = argv[i + 1];
        else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
        else die("unknown option " + a);
    }
    if (size_mib <= 0 || entries <= 0 || rounds <= 0) die("sizes and rounds must be positive");
    const std::int64_t size = size_mib << 20;

    std::string tmpl = base_dir + "/vbd-kit-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) die("cannot make a temporary folder");
    const std::string tmp = tmpl;
    const std::string root = tmp + "/Vaultbays Drive";
    const std::string plain = tmp + "/baseline";
    fs::create_directories(root);
    fs::create_directories(plain + "/list");
    setenv("XDG_DATA_HOME", (tmp + "/data").c_str(), 1);
    // The backing store as the kit sees it: the root folder under the mount.
    int backing = open(root.c_str(), O_PATH | O_DIRECTORY);
    g_settle_fd = open(tmp.c_str(), O_RDONLY | O_DIRECTORY);

    auto created = kit::create_cbsync();
    if (!created) die(created.error().message);
    kit::CBSync& k = *created.value();
    g_kit = &k;
    std::mutex m;
    std::condition_variable cv;
    std::int64_t data_task = 0;
    k.OnGetFileData.Set([&](kit::GetFileDataEvent& e) {
        std::lock_guard l(m);
        data_task = e.task_id;
        e.result_code = kit::codes::Pending;
        cv.notify_all();
    });
    k.OnListDirectory.Set([&](kit::ListDirectoryEvent& e) {
        if (e.path != "/List") return;
        char name[32];
        for (int i = 0; i < entries; ++i) {
            std::snprintf(name, sizeof name, "file-%05d.txt", i);
            (void)k.ListFile(e.task_id, name, 0, 1234, kit::FileTimeUnixEpoch, kit::FileTimeUnixEpoch, kit::FileTimeUnixEpoch);
        }
    });
    // New files are only timed here; their uploads are not.
    k.OnCreateFile.Set([](kit::CreateFileEvent&) {});
    k.OnUpdateFile.Set([](kit::UpdateFileEvent&) {});
    k.OnDeleteFile.Set([](kit::DeleteFileEvent&) {});
    if (!k.SetSyncRootPath(root).ok() || !k.Install().ok()) die("cannot install the root");
    if (auto a = k.Activate(true); !a) die(a.error().message);
    const auto now = kit::FileTimeUnixEpoch;
    if (!k.CreateFolder("\\Bench", 0, now, now, now).ok() || !k.CreateFolder("\\List", 0, now, now, now).ok()) {
        die("cannot create the placeholders");
    }

    std::vector<char> pattern(kChunk);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 131 + 7);
    std::vector<Row> rows;
    const double mib = static_cast<double>(size_mib);

    // Hydration: 1 MiB chunks into the download task, until the bytes are on disk;
    // the baseline writes the same bytes and syncs them.
    std::printf("hydrating %lld MiB, %d rounds...\n", static_cast<long long>(size_mib), rounds);
    Row hydration{"hydration, 1 MiB PutItemData (incl. sync)", "MiB/s", true, 0.5, {}, {}};
    std::span<const std::uint8_t> chunk(reinterpret_cast<const std::uint8_t*>(pattern.data()), pattern.size());
    auto baseline_hydration = [&] {
        int pf = open((plain + "/big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        hydration.base.push_back(mib / write_file(pf, size, pattern, true));
        close(pf);
    };
    for (int round = 0; round < rounds; ++round) {
        // Every other round the baseline goes first: the disk's own swings
        // (writeback of the previous round) fall on both sides alike.
        if (round % 2) baseline_hydration();
        // A new name each round: the last one stays for the reads.
        const std::string name = round + 1 == rounds ? "big" : "big" + std::to_string(round);
        if (!k.CreateFile("\\Bench\\" + name, 0, size, now, now, now).ok()) die("cannot create the placeholder");
        {
            std::lock_guard l(m);
            data_task = 0;
        }
        settle();
        pid_t reader = start({"dd", "if=Bench/" + name, "of=/dev/null", "bs=1", "count=1", "status=none"}, root);
        {
            std::unique_lock l(m);
            if (!cv.wait_for(l, std::chrono::seconds(30), [&] { return data_task != 0; })) die("no download was asked for");
        }
        auto t = Clock::now();
        for (std::int64_t done = 0; done < size; done += kChunk) {
            auto n = static_cast<std::int32_t>(std::min<std::int64_t>(kChunk, size - done));
            if (auto r = k.PutItemData(data_task, chunk, 0, n); !r) die(r.error().message);
        }
        if (auto r = k.FinalizeTask(data_task, 0); !r) die(r.error().message);
        hydration.kit.push_back(mib / seconds_since(t));
        waitpid(reader, nullptr, 0);
        if (name != "big" && !k.DeleteFile("\\Bench\\" + name).ok()) die("cannot delete a hydrated file");
        if (round % 2 == 0) baseline_hydration();
    }
    rows.push_back(std::move(hydration));

    // Sequential read of the hydrated file, from the disk (the file's cached pages
    // dropped, on both sides, before every round) and from the page cache.
    std::printf("reading...\n");
    auto drop = [](int fd) {
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    };
    auto timed_read = [&](bool through_mount, bool cold) {
        int fd = through_mount ? open((root + "/Bench/big").c_str(), O_RDONLY) : openat(backing, "Bench/big", O_RDONLY);
        if (fd < 0) die("cannot open the file");
        if (cold) {
            int b = openat(backing, "Bench/big", O_RDONLY);
            drop(b);
            close(b);
            drop(fd);
        }
        double s = read_file(fd);
        close(fd);
        return mib / s;
    };
    Row cold{"sequential read, hydrated, from disk", "MiB/s", true, 0.55, {}, {}};
    for (int i = 0; i < rounds; ++i) {
        cold.base.push_back(timed_read(false, true));
        cold.kit.push_back(timed_read(true, true));
    }
    rows.push_back(std::move(cold));
    Row warm{"sequential read, hydrated, page cache", "MiB/s", true, 0.45, {}, {}};
    (void)timed_read(false, false);
    (void)timed_read(true, false);
    for (int i = 0; i < rounds; ++i) {
        warm.base.push_back(timed_read(false, false));
        warm.kit.push_back(timed_read(true, false));
    }
    rows.push_back(std::move(warm));

    // Sequential write of a new file, with and without fdatasync at the end.
    std::printf("writing...\n");
    for (bool sync : {false, true}) {
        Row w{sync ? "sequential write, new file, fsync" : "sequential write, new file", "MiB/s", true, sync ? 0.6 : 0.33, {}, {}};
        for (int i = 0; i < rounds; ++i) {
            for (bool through_mount : {i % 2 == 1, i % 2 == 0}) {
                const std::string path = through_mount ? root + "/Bench/new" : plain + "/new";
                int wf = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (wf < 0) die("cannot create a file");
                (through_mount ? w.kit : w.base).push_back(mib / write_file(wf, size, pattern, sync));
                close(wf);
                unlink(path.c_str());
            }
        }
        rows.push_back(std::move(w));
    }

    // ls -l of a populated folder: with the kernel's cache warm, and first after a
    // new mount (which starts with an empty kernel cache).
    std::printf("listing %d entries...\n", entries);
    for (int i = 0; i < entries; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "file-%05d.txt", i);
        int fd = open((plain + "/list/" + name).c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0) die("cannot make the baseline's listing");
        close(fd);
    }
    run({"ls", "List"}, root);  // the listing itself
    run({"ls", "-l", "baseline/list"}, tmp);
    Row ls_warm{"ls -l, populated folder (kernel cache warm)", "ms", false, 1.0, {}, {}};
    for (int i = 0; i < rounds; ++i) {
        ls_warm.base.push_back(run({"ls", "-l", "baseline/list"}, tmp) * 1e3);
        ls_warm.kit.push_back(run({"ls", "-l", "List"}, root) * 1e3);
    }
    Row ls_cold{"ls -l, populated folder (first after mount)", "ms", false, 2.0, {}, {}};
    for (int i = 0; i < rounds; ++i) {
        if (!k.Deactivate().ok() || !k.Activate(true).ok()) die("cannot reconnect the root");
        ls_cold.base.push_back(run({"ls", "-l", "baseline/list"}, tmp) * 1e3);
        ls_cold.kit.push_back(run({"ls", "-l", "List"}, root) * 1e3);
    }
    rows.push_back(std::move(ls_warm));
    rows.push_back(std::move(ls_cold));

    (void)k.Deactivate();
    (void)k.Uninstall();
    close(backing);
    close(g_settle_fd);
    std::printf("\n%lld MiB file, %d-entry folder, %d rounds, in %s", static_cast<long long>(size_mib), entries, rounds,
                base_dir.c_str());
    print(rows, each);
    g_kit = nullptr;
    created.value().reset();
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return 0;
}

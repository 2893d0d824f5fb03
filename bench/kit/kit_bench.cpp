// Throughput of the FUSE kit against the backing store, measured in the same run:
// sequential read of a hydrated file, hydration fed by 1 MiB PutItemData chunks,
// sequential write of a new file, and `ls -l` of a populated folder.
//
//   vbd_kit_bench [--size-mib N] [--entries N] [--dir DIR]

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

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 1 << 20;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

kit::CBSync* g_kit = nullptr;  // disconnected before any exit: no mount is left behind

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "kit_bench: %s\n", what.c_str());
    if (g_kit) (void)g_kit->Deactivate();
    std::exit(1);
}

// Runs a command with its output thrown away; answers the seconds it took.
double run(const std::vector<std::string>& argv, const std::string& dir) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto t = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) die("cannot run " + argv[0]);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    double s = seconds_since(t);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " failed");
    return s;
}

pid_t start(const std::vector<std::string>& argv, const std::string& dir) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) die("cannot run " + argv[0]);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double write_file(int fd, std::int64_t size, const std::vector<char>& buf, bool sync) {
    auto t = Clock::now();
    for (std::int64_t done = 0; done < size;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, size - done));
        ssize_t w = write(fd, buf.data(), n);
        if (w <= 0) die(std::string("write failed: ") + std::strerror(errno));
        done += w;
    }
    if (sync) fdatasync(fd);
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

struct Row {
    std::string figure;
    std::string unit;
    double kit;
    double base;
    bool higher_is_better;
    double target;
};

void print(const std::vector<Row>& rows) {
    std::printf("\n%-46s %14s %14s %8s  %s\n", "figure", "kit", "baseline", "ratio", "target");
    for (const auto& r : rows) {
        double ratio = r.kit / r.base;
        bool met = r.higher_is_better ? ratio >= r.target : ratio <= r.target;
        std::printf("%-46s %10.1f %-3s %10.1f %-3s %8.2f  %s %.1f %s\n", r.figure.c_str(), r.kit, r.unit.c_str(), r.base,
                    r.unit.c_str(), ratio, r.higher_is_better ? ">=" : "<=", r.target, met ? "met" : "NOT MET");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t size_mib = 1024;
    int entries = 10000;
    std::string base_dir = "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--size-mib") size_mib = std::atoll(argv[i + 1]);
        else if (a == "--entries") entries = std::atoi(argv[i + 1]);
        else if (a == "--dir") base_dir = argv[i + 1];
        else die("unknown option " + a);
    }
    if (size_mib <= 0 || entries <= 0) die("sizes must be positive");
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
    if (!k.SetSyncRootPath(root).ok() || !k.Install().ok()) die("cannot install the root");
    if (auto a = k.Activate(true); !a) die(a.error().message);
    const auto now = kit::FileTimeUnixEpoch;
    if (!k.CreateFolder("\\Bench", 0, now, now, now).ok() || !k.CreateFolder("\\List", 0, now, now, now).ok() ||
        !k.CreateFile("\\Bench\\big", 0, size, now, now, now).ok()) {
        die("cannot create the placeholders");
    }

    std::vector<char> pattern(kChunk);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 131 + 7);
    std::vector<Row> rows;
    const double mib = static_cast<double>(size_mib);

    // Hydration: 1 MiB chunks into the download task, until the bytes are on disk.
    std::printf("hydrating %lld MiB...\n", static_cast<long long>(size_mib));
    pid_t reader = start({"dd", "if=Bench/big", "of=/dev/null", "bs=1", "count=1", "status=none"}, root);
    {
        std::unique_lock l(m);
        if (!cv.wait_for(l, std::chrono::seconds(30), [&] { return data_task != 0; })) die("no download was asked for");
    }
    std::span<const std::uint8_t> chunk(reinterpret_cast<const std::uint8_t*>(pattern.data()), pattern.size());
    auto t = Clock::now();
    for (std::int64_t done = 0; done < size; done += kChunk) {
        auto n = static_cast<std::int32_t>(std::min<std::int64_t>(kChunk, size - done));
        if (auto r = k.PutItemData(data_task, chunk, 0, n); !r) die(r.error().message);
    }
    if (auto r = k.FinalizeTask(data_task, 0); !r) die(r.error().message);
    double hydrate = seconds_since(t);
    waitpid(reader, nullptr, 0);
    int pf = open((plain + "/big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    double hydrate_base = write_file(pf, size, pattern, true);
    close(pf);
    rows.push_back({"hydration, 1 MiB PutItemData (incl. sync)", "MiB/s", mib / hydrate, mib / hydrate_base, true, 0.5});

    // Sequential read of the hydrated file, from the disk (the file's cached pages
    // dropped, on both sides) and from the page cache.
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
        return s;
    };
    double base_cold = 1e9, kit_cold = 1e9, base_warm = 1e9, kit_warm = 1e9;
    for (int i = 0; i < 2; ++i) {
        base_cold = std::min(base_cold, timed_read(false, true));
        kit_cold = std::min(kit_cold, timed_read(true, true));
    }
    for (int i = 0; i < 2; ++i) {
        base_warm = std::min(base_warm, timed_read(false, false));
        kit_warm = std::min(kit_warm, timed_read(true, false));
    }
    rows.push_back({"sequential read, hydrated, from disk", "MiB/s", mib / kit_cold, mib / base_cold, true, 0.5});
    rows.push_back({"sequential read, hydrated, page cache", "MiB/s", mib / kit_warm, mib / base_warm, true, 0.5});

    // Sequential write of a new file.
    std::printf("writing...\n");
    double write_base = 1e9, write_kit = 1e9;
    for (int i = 0; i < 2; ++i) {
        int wf = open((plain + "/new").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        write_base = std::min(write_base, write_file(wf, size, pattern, false));
        close(wf);
        unlink((plain + "/new").c_str());
        wf = open((root + "/Bench/new").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        write_kit = std::min(write_kit, write_file(wf, size, pattern, false));
        close(wf);
        unlink((root + "/Bench/new").c_str());
    }
    rows.push_back({"sequential write, new file", "MiB/s", mib / write_kit, mib / write_base, true, 0.4});

    // ls -l of a populated folder.
    std::printf("listing %d entries...\n", entries);
    for (int i = 0; i < entries; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%s/list/file-%05d.txt", plain.c_str(), i);
        close(open(name, O_WRONLY | O_CREAT, 0644));
    }
    run({"ls", "List"}, root);  // the listing itself
    std::vector<double> base_ls, kit_ls;
    for (int i = 0; i < 5; ++i) base_ls.push_back(run({"ls", "-l", "baseline/list"}, tmp));
    // A new mount starts with an empty kernel cache.
    if (!k.Deactivate().ok() || !k.Activate(true).ok()) die("cannot reconnect the root");
    double ls_cold = run({"ls", "-l", "List"}, root);
    for (int i = 0; i < 5; ++i) kit_ls.push_back(run({"ls", "-l", "List"}, root));
    rows.push_back({"ls -l, populated folder (kernel cache warm)", "ms", median(kit_ls) * 1e3, median(base_ls) * 1e3, false, 5});
    rows.push_back({"ls -l, populated folder (first after mount)", "ms", ls_cold * 1e3, median(base_ls) * 1e3, false, 5});

    (void)k.Deactivate();
    (void)k.Uninstall();
    close(backing);
    std::printf("\n%lld MiB file, %d-entry folder, in %s", static_cast<long long>(size_mib), entries, base_dir.c_str());
    print(rows);
    g_kit = nullptr;
    created.value().reset();
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return 0;
}

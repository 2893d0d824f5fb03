// The contract of the cloud-files kit, one table of cases run against the
// in-memory fake and against the FUSE kit on real mounts.

#include "harness.h"
#include "kit/registration.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

// Helper hands this to posix_spawn, so the child process runs with the environment of the test.
extern char** environ;

namespace kittest {
namespace {

namespace fs = std::filesystem;
namespace codes = kit::codes;

constexpr std::int64_t kTime = 133000000000000000LL;  // a Windows file time in 2022

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A file that cannot be opened reads as empty text, so a comparison with content that is not empty
// also proves that the file is there.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A refused setting becomes "error" with its code, so a comparison with a number fails and shows
// the code instead of reading a result that is not there.
std::string pending_tasks(kit::CBSync& k) {
    auto v = k.Config("StatPendingTasks");
    return v ? *v : "error " + std::to_string(v.error().code);
}

// A data room with one placeholder file of the given content length.
void room_with_file(Harness& h, const std::string& file, std::int64_t size) {
    // A failed ASSERT leaves only this helper, not the test that called it. The test goes on
    // without its file, and the helper's failure comes first in the report.
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    ASSERT_TRUE(h.kit().CreateFile(kp("Room/" + file), 0, size, kTime, kTime, kTime).ok());
}

// Makes `Room/name` a hydrated file holding `content`, through a download.
void hydrated_file(Harness& h, const std::string& name, const std::string& content) {
    // `Room` must exist already. The file is created with the exact length of `content`, then the
    // cat below raises GetFileData, and the handler puts the bytes in and answers Ok, which ends
    // the task without a FinalizeTask.
    ASSERT_TRUE(h.kit().CreateFile(kp("Room/" + name), 0, static_cast<std::int64_t>(content.size()), kTime, kTime, kTime).ok());
    h.events.answer("GetFileData", [&h, content](const Event& e) {
        auto b = bytes(content);
        EXPECT_TRUE(h.kit().PutItemData(e.task, b, 0, static_cast<std::int32_t>(b.size())).ok());
        return codes::Ok;
    });
    ASSERT_EQ(h.cat("Room/" + name).out, content);
    // Back to Pending, so a later download in the same test stays open for its own answer instead
    // of getting this content.
    h.events.answer("GetFileData", codes::Pending);
}

struct Case {
    const char* name;
    std::function<void(Harness&)> body;
    // Set for cases that need a mount or processes of their own; the fake skips them. Left out in
    // the table, it means both kits.
    bool fuse_only = false;
};

// ---- 1. registration and activation --------------------------------------------------------

void install_twice_keeps_one_registration(Harness& h) {
    // The identity of a registration is its `namespace_clsid`. It has to stay the same when
    // Install runs twice on one object and when a new object installs the same root.
    ASSERT_TRUE(h.kit().SetSyncRootPath(h.root()).ok());
    ASSERT_TRUE(h.kit().SetSyncRootLabel("Vaultbays Drive").ok());
    ASSERT_TRUE(h.kit().Install().ok());
    auto first = kit::registration::find(h.root());
    ASSERT_TRUE(first.ok() && first->has_value());
    ASSERT_TRUE(h.kit().Install().ok());
    auto all = kit::registration::list();
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].namespace_clsid, (*first)->namespace_clsid);
    EXPECT_EQ((*all)[0].label, "Vaultbays Drive");
    // An iterator equal to the default one is at its end, so this asks that the folder is not
    // empty. The count below then asks for exactly one regular file in it.
    EXPECT_EQ(fs::directory_iterator(h.data_home() + "/vaultbays-drive/sync-roots") != fs::directory_iterator(), true);
    std::size_t files = 0;
    for (auto& e : fs::directory_iterator(h.data_home() + "/vaultbays-drive/sync-roots")) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
    // A new object keeps the identity as well.
    h.recreate();
    ASSERT_TRUE(h.kit().SetSyncRootPath(h.root()).ok());
    ASSERT_TRUE(h.kit().Install().ok());
    EXPECT_EQ((*kit::registration::find(h.root()))->namespace_clsid, (*first)->namespace_clsid);
}

// A path alone is not enough to activate a root, and the refused attempt must leave the kit
// inactive.
void activate_without_install_fails(Harness& h) {
    ASSERT_TRUE(h.kit().SetSyncRootPath(h.root()).ok());
    auto r = h.kit().Activate(true);
    ASSERT_FALSE(r.ok());
    // Compared with the number itself: a changed constant in kit::codes would not change what is
    // checked here.
    EXPECT_EQ(r.error().code, 553648176);
    EXPECT_EQ(h.kit().Active().value(), 0);
    EXPECT_EQ(r.error().message.find(h.root()), std::string::npos) << "messages carry no local paths";
}

void root_path_reads_back_and_is_fixed_while_active(Harness& h) {
    // The root written with a detour through its parent. It leads back to the root because the
    // root's last name is `Vaultbays Drive`. The text is read back as given while the kit is
    // inactive, and in its plain form once it is active.
    const std::string odd = h.root() + "/../" + "Vaultbays Drive";
    ASSERT_TRUE(h.kit().SetSyncRootPath(odd).ok());
    EXPECT_EQ(h.kit().SyncRootPath().value(), odd);
    ASSERT_TRUE(h.start().ok());
    EXPECT_NE(h.kit().Active().value(), 0);
    // Refused while active, and the path read next must still be the root. After Deactivate the
    // same call is accepted.
    EXPECT_FALSE(h.kit().SetSyncRootPath("/elsewhere").ok());
    EXPECT_EQ(h.kit().SyncRootPath().value(), h.root());
    ASSERT_TRUE(h.kit().Deactivate().ok());
    EXPECT_EQ(h.kit().Active().value(), 0);
    EXPECT_TRUE(h.kit().SetSyncRootPath("/elsewhere").ok());
}

void config_accepts_the_bridge_settings(Harness& h) {
    // Each setting is applied twice in a row, since repeating one must not be an error.
    for (const char* s : {"WindowsUpdateIconOnRetrieveErrors=true", "WindowsUpdateIconOnUpdateErrors=true",
                          "ExcludeTemporaryFiles=true", "ExcludedFiles=*.tmp|*.TMP|*.temp|*.ini",
                          "ResetPinnedFiles=true", "LogLevel=3"}) {
        auto r = h.kit().Config(s);
        ASSERT_TRUE(r.ok()) << s;
        ASSERT_TRUE(h.kit().Config(s).ok()) << "setting twice: " << s;
    }
    // Config reads a setting when given its name alone and sets it when given `name=value`.
    EXPECT_EQ(h.kit().Config("ExcludedFiles").value(), "*.tmp|*.TMP|*.temp|*.ini");
    EXPECT_FALSE(h.kit().Config("BuildInfo").value().empty());
    EXPECT_EQ(h.kit().Config("StatPendingTasks").value(), "0");
    // An unknown name, a statistic that can only be read and a value of the wrong kind are all
    // refused instead of being ignored.
    EXPECT_EQ(h.kit().Config("NoSuchSetting=1").error().code, codes::OperationError);
    EXPECT_FALSE(h.kit().Config("StatPendingTasks=3").ok());
    EXPECT_FALSE(h.kit().Config("LogLevel=loud").ok());
}

// ---- 2. downloads ------------------------------------------------------------------------------

void first_read_downloads_once(Harness& h) {
    // One download from start to end: the reader waits on the open task, the bytes are put in by
    // two calls, and finalizing the task lets the reader go.
    ASSERT_TRUE(h.start().ok());
    room_with_file(h, "f", 5);
    h.events.answer("GetFileData", codes::Pending);
    auto cat = h.cat_async("Room/f");
    ASSERT_TRUE(h.events.wait_for("GetFileData", 1));
    auto data = h.events.of("GetFileData");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].path, "/Room/f");
    EXPECT_EQ(data[0].offset, 0);
    EXPECT_EQ(data[0].length, 5);
    EXPECT_EQ(pending_tasks(h.kit()), "1");
    const auto t = data[0].task;
    EXPECT_GT(t, 0);
    // The two numbers are an index into the buffer and a count, not a place in the file, which
    // follows from what was put before. "hel" fills bytes 0 to 2; then index 1 and count 2 take
    // "lo" from "xlo" for bytes 3 and 4.
    ASSERT_TRUE(h.kit().PutItemData(t, bytes("hel"), 0, 3).ok());
    ASSERT_TRUE(h.kit().PutItemData(t, bytes("xlo"), 1, 2).ok());
    ASSERT_TRUE(h.kit().FinalizeTask(t, 0).ok());
    Outcome o = cat->wait();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "hello");
    EXPECT_EQ(pending_tasks(h.kit()), "0");
    // A task ends once: its id is refused from then on, even for the same successful result.
    auto again = h.kit().FinalizeTask(t, 0);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code, 553648133);
    // Hydrated: read again without another download.
    EXPECT_EQ(h.cat("Room/f").out, "hello");
    EXPECT_EQ(h.events.of("GetFileData").size(), 1u);
}

// Looking at a placeholder must cost no transfer. stat, a listing and an open without a read all
// succeed, stat shows the full size, and no GetFileData is raised.
void metadata_and_open_do_not_download(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    room_with_file(h, "f", 5);
    // Left Pending, a download raised by mistake would stay open and show in the task count at the
    // end.
    h.events.answer("GetFileData", codes::Pending);
    Outcome st = h.stat_size("Room/f");
    EXPECT_EQ(st.status, 0) << st.err;
    EXPECT_EQ(st.out, "5\n");
    Outcome l = h.ls_l("Room");
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_NE(l.out.find("f"), std::string::npos);
    EXPECT_EQ(h.open_close("Room/f").status, 0);
    EXPECT_TRUE(h.events.of("GetFileData").empty());
    EXPECT_EQ(pending_tasks(h.kit()), "0");
}

void failed_download_leaves_a_placeholder(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    room_with_file(h, "f", 5);
    h.events.answer("GetFileData", codes::Pending);
    auto cat = h.cat_async("Room/f");
    ASSERT_TRUE(h.events.wait_for("GetFileData", 1));
    const auto t = h.events.of("GetFileData")[0].task;
    ASSERT_TRUE(h.kit().PutItemData(t, bytes("hel"), 0, 3).ok());
    // Reporting the failure is itself a successful call; the error goes to the reader that waits
    // for the task.
    ASSERT_TRUE(h.kit().FinalizeTask(t, codes::NetworkError).ok());
    Outcome o = cat->wait();
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.err.find("Input/output error"), std::string::npos) << o.err;
    // The next read asks again, and nothing of the failed download shows.
    h.events.answer("GetFileData", [&h](const Event& e) {
        // Other letters than the first attempt put in, so a byte left over from "hel" would show
        // in the result.
        auto b = bytes("HELLO");
        EXPECT_TRUE(h.kit().PutItemData(e.task, b, 0, 5).ok());
        return codes::Ok;
    });
    EXPECT_EQ(h.cat("Room/f").out, "HELLO");
    EXPECT_EQ(h.events.of("GetFileData").size(), 2u);
}

// ---- 3. data bounds ---------------------------------------------------------------------------

void put_item_data_checks_bounds(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    room_with_file(h, "f", 3);
    h.events.answer("GetFileData", codes::Pending);
    auto cat = h.cat_async("Room/f");
    ASSERT_TRUE(h.events.wait_for("GetFileData", 1));
    const auto t = h.events.of("GetFileData")[0].task;
    // The buffer has three bytes: {2, 5} runs past its end, {-1, 1} begins before it, {0, -1} has
    // a negative count and {3, 1} begins right at the end.
    for (auto [pos, count] : std::vector<std::pair<int, int>>{{2, 5}, {-1, 1}, {0, -1}, {3, 1}}) {
        auto r = h.kit().PutItemData(t, bytes("abc"), pos, count);
        ASSERT_FALSE(r.ok()) << pos << "," << count;
        EXPECT_EQ(r.error().code, 553648134);
    }
    // The refused calls must not have moved the place where the next bytes go: these three still
    // start at byte 0 and complete the file.
    ASSERT_TRUE(h.kit().PutItemData(t, bytes("xyz"), 0, 3).ok());
    ASSERT_TRUE(h.kit().FinalizeTask(t, 0).ok());
    EXPECT_EQ(cat->wait().out, "xyz") << "refused calls wrote nothing";
    EXPECT_EQ(h.kit().PutItemData(t, bytes("abc"), 0, 3).error().code, codes::InvalidOpId);
}

// A download that does not hold exactly the file's bytes is not the file: the reader
// gets EIO, the file stays a placeholder of its size, and the next read asks again.
void a_download_of_another_length_fails(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    struct Row {
        const char* name;
        std::vector<std::string> chunks;
        // Chunks before this index are accepted. This one and those after it must be refused with
        // OperationDenied.
        std::size_t refused_from;  // the first chunk the kit refuses (chunks.size(): none)
        bool handler_answers;      // the handler answers 0 instead of leaving the task open
    };
    // The file has five bytes. "abc" is taken but leaves it short. After "hello" it is full, so
    // "!" is refused, and finalizing must fail although all five bytes are there. "hello, world"
    // is too long and refused as one piece. In the last row the handler itself claims success
    // after two bytes.
    const std::vector<Row> rows = {
        {"short", {"abc"}, 1, false},
        {"empty", {}, 0, false},
        {"long by a byte", {"hello", "!"}, 1, false},
        {"long in one chunk", {"hello, world"}, 0, false},
        {"short, answered by its handler", {"he"}, 1, true},
    };
    int i = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "f" + std::to_string(i++);
        ASSERT_TRUE(h.kit().CreateFile(kp("Room/" + name), 0, 5, kTime, kTime, kTime).ok());
        // The recorder still holds the events of the earlier rows, so this row's download is the
        // one at index `before`.
        const std::size_t before = h.events.of("GetFileData").size();
        std::vector<std::int32_t> put_codes;
        // In the last row the handler fills the list while the test goes on in its own thread, so
        // both take this lock.
        std::mutex put_mu;
        auto put_all = [&](std::int64_t task) {
            for (const auto& c : row.chunks) {
                auto b = bytes(c);
                auto r = h.kit().PutItemData(task, b, 0, static_cast<std::int32_t>(b.size()));
                std::lock_guard lock(put_mu);
                put_codes.push_back(r.ok() ? 0 : r.error().code);
            }
        };
        if (row.handler_answers) {
            h.events.answer("GetFileData", [&](const Event& e) {
                put_all(e.task);
                return codes::Ok;
            });
        } else {
            h.events.answer("GetFileData", codes::Pending);
        }
        auto cat = h.cat_async("Room/" + name);
        ASSERT_TRUE(h.events.wait_for("GetFileData", before + 1));
        const auto t = h.events.of("GetFileData")[before].task;
        if (!row.handler_answers) {
            put_all(t);
            // Claiming success for the wrong number of bytes fails with a code of its own.
            auto done = h.kit().FinalizeTask(t, 0);
            ASSERT_FALSE(done.ok());
            EXPECT_EQ(done.error().code, codes::FileDataReadError);
        }
        Outcome o = cat->wait();
        EXPECT_NE(o.status, 0) << o.out;
        EXPECT_NE(o.err.find("Input/output error"), std::string::npos) << o.err;
        {
            std::lock_guard lock(put_mu);
            ASSERT_EQ(put_codes.size(), row.chunks.size());
            for (std::size_t c = 0; c < put_codes.size(); ++c)
                EXPECT_EQ(put_codes[c], c < row.refused_from ? 0 : codes::OperationDenied) << "chunk " << c;
        }
        // The refused finalize, or the handler's answer, has ended the task all the same, so its
        // id is no longer known.
        EXPECT_EQ(h.kit().FinalizeTask(t, 0).error().code, codes::InvalidOpId);
        EXPECT_EQ(h.stat_size("Room/" + name).out, "5\n") << "still the placeholder of the listed size";
        h.events.answer("GetFileData", [&h](const Event& e) {
            auto b = bytes("hello");
            EXPECT_TRUE(h.kit().PutItemData(e.task, b, 0, 5).ok());
            return codes::Ok;
        });
        EXPECT_EQ(h.cat("Room/" + name).out, "hello");
        EXPECT_EQ(h.events.of("GetFileData").size(), before + 2) << "the next read asked again";
    }
    EXPECT_EQ(pending_tasks(h.kit()), "0");
}

// A transfer handed to a new page starts again: what the first one wrote is dropped.
void a_restarted_download_starts_at_byte_zero(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    room_with_file(h, "f", 5);
    h.events.answer("GetFileData", codes::Pending);
    auto cat = h.cat_async("Room/f");
    ASSERT_TRUE(h.events.wait_for("GetFileData", 1));
    const auto t = h.events.of("GetFileData")[0].task;
    ASSERT_TRUE(h.kit().PutItemData(t, bytes("HEL"), 0, 3).ok());
    // Three bytes are in already and five more would make eight in a file of five. After the
    // restart the same five bytes fit.
    EXPECT_EQ(h.kit().PutItemData(t, bytes("hello"), 0, 5).error().code, codes::OperationDenied);
    ASSERT_TRUE(h.kit().RestartItemData(t).ok());
    // A second partial start, so that the restart is also shown to work more than once on one
    // task.
    ASSERT_TRUE(h.kit().PutItemData(t, bytes("hel"), 0, 3).ok());
    ASSERT_TRUE(h.kit().RestartItemData(t).ok());
    ASSERT_TRUE(h.kit().PutItemData(t, bytes("hello"), 0, 5).ok());
    ASSERT_TRUE(h.kit().FinalizeTask(t, 0).ok());
    Outcome o = cat->wait();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "hello");
    EXPECT_EQ(h.stat_size("Room/f").out, "5\n");
    // A task that has ended cannot be restarted, and neither can an id that no task has.
    EXPECT_EQ(h.kit().RestartItemData(t).error().code, codes::InvalidOpId);
    EXPECT_EQ(h.kit().RestartItemData(987654321).error().code, codes::InvalidOpId);
}

void local_read_never_pads(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    h.events.answer("CreateFile", codes::Pending);
    ASSERT_EQ(h.write("Room/new.txt", "0123456789").status, 0);
    ASSERT_TRUE(h.events.wait_for("CreateFile", 1));
    const auto t = h.events.of("CreateFile")[0].task;
    // Filled with '#', so that every byte a read touches can be told from one it leaves alone.
    std::vector<std::uint8_t> buf(8, '#');
    // Asks for bytes 6 to 13 of a file that ends after byte 9. The kit must refuse this rather
    // than hand over four bytes and let the caller take the rest for content.
    auto r = h.kit().ReadItemData(t, 6, buf, 0, 8);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, 553648138);
    EXPECT_EQ(h.kit().ReadItemData(t, 11, buf, 0, 1).error().code, 553648138);
    // Here the file has enough bytes but the buffer does not: index 4 plus 8 bytes is 12 in a
    // buffer of 8. That is a different error from reading past the file.
    EXPECT_EQ(h.kit().ReadItemData(t, 0, buf, 4, 8).error().code, codes::OperationDenied);
    // Bytes 6 to 9 go to index 2 to 5 of the buffer, and the '#' on both sides must stay.
    ASSERT_TRUE(h.kit().ReadItemData(t, 6, buf, 2, 4).ok());
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "##6789##");
    ASSERT_TRUE(h.kit().FinalizeTask(t, 0).ok());
    EXPECT_EQ(h.kit().ReadItemData(t, 0, buf, 0, 1).error().code, codes::InvalidOpId);
}

// Descriptors of this process open on `path` (the kit's reads of the backing file).
int descriptors_on(const std::string& path) {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        // An entry can vanish between the listing and this call. The error is dropped, and the
        // empty link that comes back matches no file.
        if (fs::read_symlink(entry.path(), link_ec) == fs::path(path)) ++n;
    }
    return n;
}

// A change waiting for its upload holds no descriptor; one is opened by the task's first
// read and closed when the task ends, however many changes of the file wait at once.
void descriptors_are_held_only_while_a_task_reads(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    const std::string file = h.backing("Room/log.txt");
    h.events.answer("CreateFile", codes::Pending);
    ASSERT_EQ(h.write("Room/log.txt", "line 0\n").status, 0);
    ASSERT_TRUE(h.events.wait_for("CreateFile", 1));
    const auto created = h.events.of("CreateFile")[0].task;
    // The upload task is open, but nothing has been read for it yet.
    EXPECT_EQ(descriptors_on(file), 0);
    std::vector<std::uint8_t> buf(7);
    ASSERT_TRUE(h.kit().ReadItemData(created, 0, buf, 0, 7).ok());
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "line 0\n");
    // At most one, not exactly one, because the fake keeps its content in memory and opens no file
    // at all.
    EXPECT_LE(descriptors_on(file), 1);
    ASSERT_TRUE(h.kit().FinalizeTask(created, 0).ok());
    EXPECT_EQ(descriptors_on(file), 0);

    // Appends whose updates all stay open, none read yet.
    h.events.answer("UpdateFile", codes::Pending);
    std::string content = "line 0\n";
    constexpr int kAppends = 6;
    // Each append waits for its own event before the next one is made, so six separate updates are
    // open at the same time.
    for (int i = 1; i <= kAppends; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        content += line;
        ASSERT_EQ(h.write("Room/log.txt", line, true).status, 0);
        ASSERT_TRUE(h.events.wait_for("UpdateFile", static_cast<std::size_t>(i)));
    }
    auto updates = h.events.of("UpdateFile");
    ASSERT_EQ(updates.size(), static_cast<std::size_t>(kAppends));
    EXPECT_EQ(descriptors_on(file), 0);
    // The newest reads the content as it is now; the others end unread.
    std::vector<std::uint8_t> all(content.size());
    ASSERT_TRUE(h.kit().ReadItemData(updates.back().task, 0, all, 0, static_cast<std::int32_t>(all.size())).ok());
    EXPECT_EQ(std::string(all.begin(), all.end()), content);
    EXPECT_LE(descriptors_on(file), 1);
    // Five of these tasks were never read and one was; all of them have to end in the same way.
    for (const auto& update : updates) ASSERT_TRUE(h.kit().FinalizeTask(update.task, 0).ok());
    EXPECT_EQ(descriptors_on(file), 0);
    EXPECT_EQ(pending_tasks(h.kit()), "0");
    // Read once more after its end: refused, and nothing is opened for it.
    EXPECT_EQ(h.kit().ReadItemData(updates.back().task, 0, all, 0, 1).error().code, codes::InvalidOpId);
    EXPECT_EQ(descriptors_on(file), 0);
}

// ---- 4. local changes wait for the handler ---------------------------------------------------------

struct LocalChange {
    // `prepare` makes the item through the kit's own methods, `act` changes it as a user's program
    // would, and `applied` looks at the folder to see whether the change is there.
    const char* label;
    const char* event;
    std::function<void(Harness&)> prepare;
    std::function<Outcome(Harness&)> act;
    std::function<bool(Harness&)> applied;  // seen through the folder
};

void handler_decides_local_changes(Harness& h) {
    // Makes each kind of change twice: first with a handler that refuses it, then with one that
    // accepts it.
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Other", 0, kTime, kTime, kTime).ok());
    auto exists = [](Harness& hh, const std::string& p) { return hh.stat_size(p).status == 0; };
    const std::vector<LocalChange> changes = {
        {"rm", "DeleteFile", [](Harness& hh) { ASSERT_TRUE(hh.kit().CreateFile("\\Room\\f", 0, 0, kTime, kTime, kTime).ok()); },
         [](Harness& hh) { return hh.rm("Room/f"); }, [&](Harness& hh) { return !exists(hh, "Room/f"); }},
        {"rmdir", "DeleteFolder", [](Harness& hh) { ASSERT_TRUE(hh.kit().CreateFolder("\\Room\\d", 0, kTime, kTime, kTime).ok()); },
         [](Harness& hh) { return hh.rmdir("Room/d"); }, [&](Harness& hh) { return !exists(hh, "Room/d"); }},
        {"mv (rename)", "RenameFile", [](Harness& hh) { ASSERT_TRUE(hh.kit().CreateFile("\\Room\\a", 0, 0, kTime, kTime, kTime).ok()); },
         [](Harness& hh) { return hh.mv("Room/a", "Room/b"); },
         [&](Harness& hh) { return !exists(hh, "Room/a") && exists(hh, "Room/b"); }},
        {"mv (move)", "RenameFile", [](Harness& hh) { ASSERT_TRUE(hh.kit().CreateFile("\\Room\\m", 0, 0, kTime, kTime, kTime).ok()); },
         [](Harness& hh) { return hh.mv("Room/m", "Other/m"); },
         [&](Harness& hh) { return !exists(hh, "Room/m") && exists(hh, "Other/m"); }},
        {"mv (folder)", "RenameFolder", [](Harness& hh) { ASSERT_TRUE(hh.kit().CreateFolder("\\Room\\sub", 0, kTime, kTime, kTime).ok()); },
         [](Harness& hh) { return hh.mv("Room/sub", "Other/sub"); },
         [&](Harness& hh) { return !exists(hh, "Room/sub") && exists(hh, "Other/sub"); }},
        {"mkdir", "CreateFolder", [](Harness&) {}, [](Harness& hh) { return hh.mkdir("Room/new"); },
         [&](Harness& hh) { return exists(hh, "Room/new"); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.label);
        // Runs once for both attempts: the second one works on the item that the refused one must
        // have left in place.
        c.prepare(h);
        // Drops what the preparation and earlier rows recorded, so the counts below concern this
        // attempt alone.
        h.events.clear();
        h.events.answer(c.event, codes::OperationError);
        Outcome refused = c.act(h);
        EXPECT_NE(refused.status, 0);
        EXPECT_NE(refused.err.find("Input/output error"), std::string::npos) << refused.err;
        EXPECT_FALSE(c.applied(h)) << "nothing changes";
        EXPECT_EQ(h.events.of(c.event).size(), 1u);

        h.events.clear();
        h.events.answer(c.event, codes::Ok);
        Outcome done = c.act(h);
        EXPECT_EQ(done.status, 0) << done.err;
        EXPECT_TRUE(c.applied(h));
        auto raised = h.events.changes();
        // A move to another folder must count as one rename, not as a deletion and a creation.
        ASSERT_EQ(raised.size(), 1u) << "exactly one event";
        EXPECT_EQ(raised[0].kind, c.event);
    }
    // The paths the events carry.
    h.events.clear();
    h.events.answer("RenameFile", codes::Ok);
    // The kit's methods are given paths with '\', while the events carry paths with '/' from the
    // root.
    ASSERT_TRUE(h.kit().CreateFile("\\Room\\p", 0, 0, kTime, kTime, kTime).ok());
    ASSERT_EQ(h.mv("Room/p", "Other/q").status, 0);
    auto r = h.events.of("RenameFile");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].path, "/Room/p");
    EXPECT_EQ(r[0].new_path, "/Other/q");
}

void a_pending_change_waits_for_finalize(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    ASSERT_TRUE(h.kit().CreateFile("\\Room\\f", 0, 0, kTime, kTime, kTime).ok());
    h.events.answer("DeleteFile", codes::Pending);
    std::promise<Outcome> done;
    auto result = done.get_future();
    // The deletion blocks until its task is finalized, so it needs a thread of its own while the
    // test answers.
    std::thread rm([&] { done.set_value(h.rm("Room/f")); });
    ASSERT_TRUE(h.events.wait_for("DeleteFile", 1));
    EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout) << "rm waits for the task";
    // Only this answer lets the process go on, and only after it is the file gone.
    ASSERT_TRUE(h.kit().FinalizeTask(h.events.of("DeleteFile")[0].task, 0).ok());
    EXPECT_EQ(result.get().status, 0);
    rm.join();
    EXPECT_NE(h.stat_size("Room/f").status, 0);
}

// ---- 5. written files --------------------------------------------------------------------------------

void closed_file_raises_one_event(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    hydrated_file(h, "old.txt", "old");
    h.events.clear();
    // The handlers keep their tasks open: the writers must end all the same.
    h.events.answer("CreateFile", codes::Pending);
    h.events.answer("UpdateFile", codes::Pending);
    auto started = std::chrono::steady_clock::now();
    // Both writers run to their end while nobody finalizes anything: unlike a deletion, a write is
    // reported after the file is closed and its writer does not wait.
    Outcome created = h.write("Room/new.txt", "fresh content");
    Outcome changed = h.write("Room/old.txt", "+more", true);
    EXPECT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(changed.status, 0) << changed.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_TRUE(h.events.wait_for("CreateFile", 1));
    ASSERT_TRUE(h.events.wait_for("UpdateFile", 1));
    // Time for a second event to arrive if the kit raised one for the same close.
    std::this_thread::sleep_for(200ms);
    auto creates = h.events.of("CreateFile");
    auto updates = h.events.of("UpdateFile");
    ASSERT_EQ(creates.size(), 1u);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(creates[0].path, "/Room/new.txt");
    // "fresh content" has 13 bytes: the event carries the size at the close.
    EXPECT_EQ(creates[0].size, 13);
    EXPECT_EQ(updates[0].path, "/Room/old.txt");
    EXPECT_TRUE(updates[0].flags & kit::change::Content);
    // The two open uploads are the only tasks, since the download that filled `old.txt` ended
    // before.
    EXPECT_EQ(pending_tasks(h.kit()), "2");
    // The content is readable while the task is open.
    std::vector<std::uint8_t> buf(13);
    ASSERT_TRUE(h.kit().ReadItemData(creates[0].task, 0, buf, 0, 13).ok());
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "fresh content");
    std::vector<std::uint8_t> buf2(8);
    ASSERT_TRUE(h.kit().ReadItemData(updates[0].task, 0, buf2, 0, 8).ok());
    EXPECT_EQ(std::string(buf2.begin(), buf2.end()), "old+more");
    ASSERT_TRUE(h.kit().FinalizeTask(creates[0].task, 0).ok());
    ASSERT_TRUE(h.kit().FinalizeTask(updates[0].task, 0).ok());
    EXPECT_EQ(pending_tasks(h.kit()), "0");
    // Now tracked: a change of the new file is an update.
    h.events.answer("UpdateFile", codes::Ok);
    ASSERT_EQ(h.write("Room/new.txt", "again").status, 0);
    ASSERT_TRUE(h.events.wait_for("UpdateFile", 2));
    EXPECT_EQ(h.events.of("CreateFile").size(), 1u);
}

void failed_upload_keeps_the_file(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    h.events.answer("CreateFile", codes::Pending);
    ASSERT_EQ(h.write("Room/keep.txt", "precious").status, 0);
    ASSERT_TRUE(h.events.wait_for("CreateFile", 1));
    // The failure concerns the upload only. The local file keeps its bytes, and from now on it
    // counts as not in sync.
    ASSERT_TRUE(h.kit().FinalizeTask(h.events.of("CreateFile")[0].task, codes::NetworkError).ok());
    EXPECT_EQ(h.cat("Room/keep.txt").out, "precious");
    // Not in sync: the server may not delete it.
    auto del = h.kit().DeleteFile("\\Room\\keep.txt");
    ASSERT_FALSE(del.ok());
    EXPECT_EQ(del.error().code, codes::OperationDenied);
}

// As pending_tasks, for a setting of any name: a refused read becomes text that cannot equal a
// count.
std::string config_value(kit::CBSync& k, const char* name) {
    auto v = k.Config(name);
    return v ? *v : "error " + std::to_string(v.error().code);
}

// The counts of local changes leave reads out; a failed creation is counted until a change is raised again.
void change_counts_leave_reads_out(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    room_with_file(h, "f", 5);
    h.events.answer("GetFileData", codes::Pending);
    auto cat = h.cat_async("Room/f");
    ASSERT_TRUE(h.events.wait_for("GetFileData", 1));
    h.events.answer("CreateFile", codes::Pending);
    ASSERT_EQ(h.write("Room/new.txt", "fresh").status, 0);
    ASSERT_TRUE(h.events.wait_for("CreateFile", 1));
    // Two tasks are open, a download and a creation, but only the creation is a local change.
    EXPECT_EQ(pending_tasks(h.kit()), "2");
    EXPECT_EQ(config_value(h.kit(), "StatPendingChanges"), "1");
    EXPECT_EQ(config_value(h.kit(), "StatUnsyncedChanges"), "0");

    // The failed creation leaves the open changes and moves to the unsynced ones, so it is counted
    // in exactly one of the two at a time.
    ASSERT_TRUE(h.kit().FinalizeTask(h.events.of("CreateFile")[0].task, codes::OperationError).ok());
    EXPECT_EQ(config_value(h.kit(), "StatPendingChanges"), "0");
    EXPECT_EQ(config_value(h.kit(), "StatUnsyncedChanges"), "1");

    // Changed again: the open task carries it, then its success ends the count.
    ASSERT_EQ(h.write("Room/new.txt", "fresher").status, 0);
    ASSERT_TRUE(h.events.wait_for("CreateFile", 2));
    EXPECT_EQ(config_value(h.kit(), "StatPendingChanges"), "1");
    EXPECT_EQ(config_value(h.kit(), "StatUnsyncedChanges"), "0");
    ASSERT_TRUE(h.kit().FinalizeTask(h.events.of("CreateFile")[1].task, 0).ok());
    EXPECT_EQ(config_value(h.kit(), "StatPendingChanges"), "0");
    EXPECT_EQ(config_value(h.kit(), "StatUnsyncedChanges"), "0");
    EXPECT_FALSE(h.kit().Config("StatUnsyncedChanges=1").ok());

    // The download has been open since the start. It is ended here so that the waiting cat
    // returns.
    ASSERT_TRUE(h.kit().FinalizeTask(h.events.of("GetFileData")[0].task, codes::NetworkError).ok());
    cat->wait();
}

// The server lost an uploaded file: it is raised again as a new creation with its bytes.
void marked_unsynced_file_is_created_again(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    ASSERT_TRUE(h.kit().CreateFile("\\Room\\placeholder", 0, 3, kTime, kTime, kTime).ok());
    h.events.answer("CreateFile", codes::Pending);
    ASSERT_EQ(h.write("Room/up.txt", "uploaded").status, 0);
    ASSERT_TRUE(h.events.wait_for("CreateFile", 1));
    const auto first = h.events.of("CreateFile")[0].task;
    EXPECT_TRUE(h.kit().MarkUnsynced("\\Room\\up.txt").ok()) << "an open creation carries it";
    // The creation that was open when the file was marked has succeeded, and the mark alone must
    // not raise a second one.
    ASSERT_TRUE(h.kit().FinalizeTask(first, 0).ok());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(h.events.of("CreateFile").size(), 1u);

    // Now the file is in sync and has no open task, so marking it raises a new creation with a new
    // task id.
    ASSERT_TRUE(h.kit().MarkUnsynced("\\Room\\up.txt").ok());
    ASSERT_TRUE(h.events.wait_for("CreateFile", 2));
    const auto again = h.events.of("CreateFile")[1];
    EXPECT_NE(again.task, first);
    EXPECT_EQ(again.path, "/Room/up.txt");
    EXPECT_EQ(again.size, 8);
    std::vector<std::uint8_t> buf(8);
    ASSERT_TRUE(h.kit().ReadItemData(again.task, 0, buf, 0, 8).ok());
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "uploaded");
    EXPECT_EQ(h.kit().DeleteFile("\\Room\\up.txt").error().code, codes::OperationDenied) << "not in sync now";
    ASSERT_TRUE(h.kit().FinalizeTask(again.task, 0).ok());
    EXPECT_EQ(h.events.of("UpdateFile").size(), 0u);

    struct Refused { const char* path; std::int32_t code; };
    // The root, a folder, a name that does not exist and a placeholder, which has no local bytes
    // to send, are refused. None of these calls may raise an event, which the last count checks.
    for (const Refused& r : {Refused{"\\", codes::OperationDenied}, Refused{"\\Room", codes::OperationError},
                             Refused{"\\Room\\none", codes::FileOrFolderNotFound},
                             Refused{"\\Room\\placeholder", codes::OperationError}}) {
        auto m = h.kit().MarkUnsynced(r.path);
        ASSERT_FALSE(m.ok()) << r.path;
        EXPECT_EQ(m.error().code, r.code) << r.path;
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(h.events.of("CreateFile").size(), 2u);
}

void events_without_a_handler_fail(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    room_with_file(h, "f", 5);
    ASSERT_EQ(h.ls("Room").status, 0);
    // The file and its folder are in place by now. From here on nobody answers these three events,
    // which must count as a failure and not as consent.
    h.kit().OnGetFileData.Clear();
    h.kit().OnCreateFile.Clear();
    h.kit().OnDeleteFile.Clear();
    Outcome read = h.cat("Room/f");
    EXPECT_NE(read.err.find("Input/output error"), std::string::npos) << read.err;
    EXPECT_EQ(h.stat_size("Room/f").out, "5\n") << "still a placeholder, not an empty file";
    EXPECT_NE(h.rm("Room/f").status, 0);
    // The write succeeds even so, because a writer does not wait for the handler; the file only
    // stays out of sync.
    ASSERT_EQ(h.write("Room/new.txt", "unsent").status, 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(h.kit().DeleteFile("\\Room\\new.txt").error().code, codes::OperationDenied) << "not in sync";
}

// Write-only descriptors bypass the page cache: a reader holding the file's pages
// must still see what they wrote, in place, appended and truncated.
void cached_readers_see_new_content(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    hydrated_file(h, "f", "old content");
    h.events.answer("UpdateFile", codes::Ok);
    // `r` stays open through both writes, so its first read has brought the pages into the cache.
    // It must then see "NEW" over the first three bytes, and after that the appended "+tail".
    const char* script =
        "import os, sys\n"
        "p = sys.argv[1]\n"
        "r = open(p, 'rb')\n"
        "seen = [r.read()]\n"
        "for flags, data in ((os.O_WRONLY, b'NEW'), (os.O_WRONLY | os.O_APPEND, b'+tail')):\n"
        "    w = os.open(p, flags)\n"
        "    os.write(w, data)\n"
        "    os.close(w)\n"
        "    r.seek(0)\n"
        "    seen.append(r.read())\n"
        "sys.stdout.write(b'|'.join(seen).decode())\n";
    Outcome o = run_process({"python3", "-c", script, "Room/f"}, h.root(), 10s, nullptr);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "old content|NEW content|NEW content+tail");
    EXPECT_EQ(h.cat("Room/f").out, "NEW content+tail");
    // Replaces 16 bytes by five. An old page or an old size would show the end of the earlier
    // text.
    ASSERT_EQ(h.write("Room/f", "short").status, 0);
    EXPECT_EQ(h.cat("Room/f").out, "short");
    EXPECT_EQ(h.stat_size("Room/f").out, "5\n");
}

// Every 4 KiB block says which block it is, so a block stored at the wrong place shows.
std::string numbered_blocks(std::size_t mib) {
    std::string out;
    out.reserve(mib << 20);
    // The text takes 15 bytes, and the zero that ends it is the 16th byte of each line. 256 lines
    // make a block of 4096 bytes.
    char line[17];
    // One MiB holds 256 blocks of 4 KiB, so shifting by 8 turns MiB into blocks.
    for (std::size_t block = 0; block < (mib << 8); ++block) {
        std::snprintf(line, sizeof line, "block %08zu\n", block);
        for (int i = 0; i < 256; ++i) out.append(line, 16);
    }
    return out;
}

// Empty text means equal. The sizes are compared first, because mismatch goes through both strings
// by the length of the first. The answer names a place, so a failure does not print megabytes of
// content.
std::string first_difference(const std::string& got, const std::string& want) {
    if (got.size() != want.size()) return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
    auto d = std::mismatch(got.begin(), got.end(), want.begin());
    return d.first == got.end() ? "" : "differs at byte " + std::to_string(d.first - got.begin());
}

// A reader going through a file in order finds the pages ahead of it in the cache,
// and every byte where it belongs.
void sequential_readers_are_read_ahead(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    const std::string content = numbered_blocks(48);
    hydrated_file(h, "big", content);
    // Dropped from the cache, then 6 MiB read in order; the file stays open.
    int fd = open((h.root() + "/Room/big").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The download's cat left pages in the cache. They have to go, or they would pass for pages
    // read ahead.
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    std::vector<char> piece(1 << 20);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(read(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    // The mapping is only there for mincore to ask about; the test never reads through it, as that
    // would bring pages in.
    void* map = mmap(nullptr, content.size(), PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    // The kernel itself reads ahead a few hundred KiB at most: these pages are the kit's.
    const std::size_t from = 6656u << 10, count = 512u << 10;
    std::vector<unsigned char> resident(count / 4096);
    bool stored = false;
    // Storing goes on after the read has returned, so the pages are looked for again and again for
    // up to three seconds.
    for (auto until = std::chrono::steady_clock::now() + 3s; !stored && std::chrono::steady_clock::now() < until;) {
        ASSERT_EQ(mincore(static_cast<char*>(map) + from, count, resident.data()), 0);
        // Only the lowest bit says that a page is in memory; the others are not defined.
        stored = std::all_of(resident.begin(), resident.end(), [](unsigned char c) { return c & 1; });
        if (!stored) std::this_thread::sleep_for(20ms);
    }
    munmap(map, content.size());
    close(fd);
    EXPECT_TRUE(stored) << "the pages ahead of the reader are not in the cache";
    // Goes through the whole file, so pages stored ahead are also compared with what belongs
    // there.
    EXPECT_EQ(first_difference(h.cat("Room/big").out, content), "");
}

// Pages stored ahead of a reader never put old bytes over what a writer or a
// truncation changed meanwhile, whether the writer's descriptor is cached or not.
void read_ahead_never_hides_changes(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    hydrated_file(h, "big", numbered_blocks(48));
    // Accepted at once, so the many changes of the writer leave no open tasks behind.
    h.events.answer("UpdateFile", codes::Ok);
    // A reader goes through the file again and again while a writer changes a few
    // bytes just ahead of it, where pages are being stored.
    const char* script =
        "import os, sys, threading\n"
        "p = sys.argv[1]\n"
        "r = os.open(p, os.O_RDONLY)\n"
        "bad, marks, pos, done = [], {}, [0], []\n"
        "def writer():\n"
        "    i = 0\n"
        "    while not done:\n"
        "        at = min(pos[0] + (512 << 10) + (i * 40961) % (6 << 20), 39 << 20) // 16 * 16\n"
        "        w = os.open(p, os.O_RDWR if i % 2 else os.O_WRONLY)\n"
        "        os.pwrite(w, b'<%013d>' % i, at)\n"
        "        os.close(w)\n"
        "        marks[at] = b'<%013d>' % i\n"
        "        i += 1\n"
        "t = threading.Thread(target=writer)\n"
        "t.start()\n"
        "for k in range(12):\n"
        "    os.posix_fadvise(r, 0, 0, os.POSIX_FADV_DONTNEED)\n"
        "    pos[0] = 0\n"
        "    while pos[0] < (40 << 20): pos[0] += len(os.pread(r, 1 << 20, pos[0]))\n"
        "done.append(1)\n"
        "t.join()\n"
        "bad = ['%d' % at for at, m in marks.items() if os.pread(r, len(m), at) != m]\n"
        "if len(bad): bad = ['%d of %d marks hidden' % (len(bad), len(marks))]\n"
        "os.posix_fadvise(r, 0, 0, os.POSIX_FADV_DONTNEED)\n"
        "os.lseek(r, 0, 0)\n"
        "for i in range(3): os.read(r, 1 << 20)\n"
        "os.truncate(p, 30 << 20)\n"
        "size = os.stat(p).st_size\n"
        "os.lseek(r, 0, 0)\n"
        "n = 0\n"
        "while True:\n"
        "    b = os.read(r, 1 << 20)\n"
        "    if not b: break\n"
        "    n += len(b)\n"
        "if size != 30 << 20 or n != 30 << 20: bad.append('truncated to %d, read %d' % (size, n))\n"
        "sys.stdout.write(' '.join(bad[:5]) or 'ok')\n";
    // Each mark is 15 bytes long and starts at a multiple of 16, so two marks never overlap in
    // part, and `marks` keeps the last one for each place. Odd rounds write through a read-write
    // descriptor, even ones through a write-only one. The script prints "ok" only if every mark
    // reads back and the later truncation to 30 MiB holds for the open reader.
    Outcome o = run_process({"python3", "-c", script, "Room/big"}, h.root(), 30s, nullptr);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "ok");
    // A new process must find the shortened file too, not just the reader that was open during the
    // truncation.
    EXPECT_EQ(h.cat("Room/big").out.size(), 30u << 20);
}

void writing_a_placeholder(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    ASSERT_TRUE(h.kit().CreateFile("\\Room\\emptied", 0, 5, kTime, kTime, kTime).ok());
    ASSERT_TRUE(h.kit().CreateFile("\\Room\\appended", 0, 5, kTime, kTime, kTime).ok());
    h.events.answer("UpdateFile", codes::Ok);
    // Truncated on open: nothing to fetch.
    ASSERT_EQ(h.write("Room/emptied", "new").status, 0);
    // The old five bytes are thrown away by the open, so asking the server for them would be
    // wasted.
    EXPECT_TRUE(h.events.of("GetFileData").empty());
    EXPECT_EQ(h.cat("Room/emptied").out, "new");
    // Appended: the content comes first.
    h.events.answer("GetFileData", [&h](const Event& e) {
        auto b = bytes("hello");
        EXPECT_TRUE(h.kit().PutItemData(e.task, b, 0, 5).ok());
        return codes::Ok;
    });
    ASSERT_EQ(h.write("Room/appended", "!", true).status, 0);
    EXPECT_EQ(h.events.of("GetFileData").size(), 1u);
    EXPECT_EQ(h.cat("Room/appended").out, "hello!");
    ASSERT_TRUE(h.events.wait_for("UpdateFile", 2));
    // These commands work on the mounted folder itself, so there is nothing to ask the fake.
    if (h.fuse()) {
        // Links and special files have no place in the folder.
        for (std::vector<std::string> cmd : {std::vector<std::string>{"ln", "-s", "emptied", "Room/link"},
                                             {"ln", "Room/emptied", "Room/hard"},
                                             {"mkfifo", "Room/fifo"}}) {
            Outcome o = run_process(cmd, h.root(), 5s, nullptr);
            EXPECT_NE(o.status, 0) << cmd[0];
            EXPECT_NE(o.err.find("Operation not permitted"), std::string::npos) << o.err;
        }
    }
}

// ---- 6. item methods ------------------------------------------------------------------------------------

// The kernel may keep a listed folder's entries; the server's changes still show,
// also for names the kernel never looked up.
void listings_follow_server_changes(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    ASSERT_TRUE(h.kit().CreateFile("\\Room\\a", 0, 1, kTime, kTime, kTime).ok());
    ASSERT_TRUE(h.kit().CreateFile("\\Room\\b", 0, 1, kTime, kTime, kTime).ok());
    // Repeated with new names, so that each round starts from a listing the kernel may have kept
    // from the round before.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::string n = std::to_string(round);
        // Listed before the change: this gives the kernel entries to keep, and a stale copy would
        // show in the next listing.
        ASSERT_EQ(h.ls("Room").status, 0);
        ASSERT_TRUE(h.kit().CreateFile(kp("Room/new" + n), 0, 1, kTime, kTime, kTime).ok());
        // The line break after the name keeps "new1" from matching "new10".
        EXPECT_NE(h.ls("Room").out.find("new" + n + "\n"), std::string::npos);
        ASSERT_TRUE(h.kit().RenameFile(kp("Room/new" + n), kp("Room/moved" + n), 0).ok());
        Outcome l = h.ls("Room");
        EXPECT_EQ(l.out.find("new" + n + "\n"), std::string::npos);
        EXPECT_NE(l.out.find("moved" + n + "\n"), std::string::npos);
        ASSERT_TRUE(h.kit().DeleteFile(kp("Room/moved" + n)).ok());
        // Compared as a whole, so a name left over from any earlier round fails the test.
        EXPECT_EQ(h.ls("Room").out, "a\nb\n");
    }
}

void item_methods_raise_no_events(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    ASSERT_EQ(h.ls("Room").status, 0);  // listed: the folder is populated
    ASSERT_TRUE(h.kit().CreateFile("\\Room\\a", 0, 0, kTime, kTime, kTime).ok());
    ASSERT_TRUE(h.kit().CreateFile("\\Room\\b", 0, 0, kTime, kTime, kTime).ok());
    // A local file whose upload is still open: not in sync.
    h.events.answer("CreateFile", codes::Pending);
    ASSERT_EQ(h.write("Room/unsynced.txt", "x").status, 0);
    ASSERT_TRUE(h.events.wait_for("CreateFile", 1));
    // From here on the recorder is empty, and what the last line finds was raised by the kit's own
    // methods.
    h.events.clear();

    // One file in the folder is not in sync, so the deletion is refused before it begins. Even
    // `a`, which could have been deleted on its own, must still be there.
    auto del = h.kit().DeleteFolder("\\Room", 1);
    ASSERT_FALSE(del.ok());
    EXPECT_EQ(del.error().code, 553648134);
    EXPECT_EQ(h.cat("Room/a").status, 0) << "nothing was deleted";
    EXPECT_EQ(h.cat("Room/unsynced.txt").out, "x");

    auto ren = h.kit().RenameFile("\\Room\\a", "\\Room\\b", 0);
    ASSERT_FALSE(ren.ok());
    EXPECT_EQ(ren.error().code, 553648147);
    // Names are compared without regard to case: `B` collides with the existing `b`.
    EXPECT_EQ(h.kit().RenameFile("\\Room\\a", "\\Room\\B", 0).error().code, codes::FileAlreadyExistsError);
    EXPECT_EQ(h.kit().RenameFile("\\Room\\nope", "\\Room\\c", 0).error().code, codes::FileOrFolderNotFound);
    EXPECT_EQ(h.kit().CreateFile("\\Room\\a", 0, 1, kTime, kTime, kTime).error().code, codes::FileAlreadyExistsError);
    EXPECT_EQ(h.kit().CreateFile("\\Nope\\x", 0, 1, kTime, kTime, kTime).error().code, codes::FileOrFolderNotFound);
    EXPECT_EQ(h.kit().DeleteFolder("\\", 1).error().code, codes::OperationDenied);
    // A folder cannot be moved below itself.
    EXPECT_EQ(h.kit().RenameFolder("\\Room", "\\Room\\inside").error().code, codes::OperationDenied);
    // The path would end up inside the root, but ".." is refused wherever it leads.
    EXPECT_EQ(h.kit().CreateFile("\\Room\\..\\x", 0, 1, kTime, kTime, kTime).error().code, codes::OperationDenied);

    // What succeeds changes the folder without an event.
    ASSERT_TRUE(h.kit().RenameFile("\\Room\\a", "\\Room\\c", 0).ok());
    ASSERT_TRUE(h.kit().DeleteFile("\\Room\\b").ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room\\sub", 0, kTime, kTime, kTime).ok());
    ASSERT_TRUE(h.kit().UpdateFolder("\\Room\\sub", 2, kTime, kTime, kTime).ok());
    ASSERT_TRUE(h.kit().RenameFolder("\\Room\\sub", "\\Room\\sub2").ok());
    ASSERT_TRUE(h.kit().DeleteFolder("\\Room\\sub2", 1).ok());
    Outcome l = h.ls("Room");
    EXPECT_NE(l.out.find("c\n"), std::string::npos);
    EXPECT_EQ(l.out.find("b\n"), std::string::npos);
    // Looks for the common start of both names, so neither `sub` nor its later name `sub2` may be
    // left.
    EXPECT_EQ(l.out.find("sub"), std::string::npos);
    for (const auto& e : h.events.changes()) ADD_FAILURE() << "unexpected event " << e.kind << " " << e.path;
}

// ---- 7. deactivation --------------------------------------------------------------------------------------

void deactivate_with_a_waiting_reader(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    room_with_file(h, "f", 5);
    h.events.answer("GetFileData", codes::Pending);
    auto cat = h.cat_async("Room/f");
    ASSERT_TRUE(h.events.wait_for("GetFileData", 1));
    const auto t = h.events.of("GetFileData")[0].task;

    // This thread calls Deactivate while holding the lock, and the other one needs the same lock
    // to finalize the open task. If Deactivate waited for that finalize, neither could go on.
    std::mutex bridge;  // what the bridge holds around every kit call
    std::unique_lock held(bridge);
    // Starts as true, so the check at the end passes only when the call was made and refused.
    std::atomic<bool> finalized_ok{true};
    std::thread finisher([&] {
        std::lock_guard l(bridge);
        finalized_ok = h.kit().FinalizeTask(t, 0).ok();
    });
    auto started = std::chrono::steady_clock::now();
    auto r = h.kit().Deactivate();
    auto took = std::chrono::steady_clock::now() - started;
    // Only now can the finisher make its call, and it finds that the task has ended.
    held.unlock();
    finisher.join();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_LT(took, 1s);
    EXPECT_FALSE(finalized_ok) << "the task ended with the deactivation";
    ASSERT_TRUE(h.events.wait_for("CancelTask", 1));
    EXPECT_EQ(h.events.of("CancelTask")[0].task, t);
    Outcome o = cat->wait();
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.err.find("Input/output error"), std::string::npos) << o.err;
    EXPECT_FALSE(h.mounted());
    EXPECT_EQ(h.kit().Active().value(), 0);
    // Nothing is raised afterwards.
    auto count = h.events.all().size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(h.events.all().size(), count);
}

void destroying_an_active_kit_disconnects_it(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    room_with_file(h, "f", 5);
    h.events.answer("GetFileData", codes::Pending);
    auto cat = h.cat_async("Room/f");
    ASSERT_TRUE(h.events.wait_for("GetFileData", 1));
    const auto t = h.events.of("GetFileData")[0].task;
    // Handlers outlive the object in the recorder; the kit must not call them after it is gone.
    h.recreate();
    // The object went away without a Deactivate. Its open task must be cancelled all the same, and
    // the reader behind it let go.
    ASSERT_TRUE(h.events.wait_for("CancelTask", 1));
    EXPECT_EQ(h.events.of("CancelTask")[0].task, t);
    Outcome o = cat->wait();
    EXPECT_NE(o.status, 0);
    EXPECT_FALSE(h.mounted());
}

void uninstall_without_reset_leaves_no_placeholders(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    ASSERT_TRUE(h.kit().CreateFile("\\Room\\placeholder.txt", 0, 42, kTime, kTime, kTime).ok());
    hydrated_file(h, "hydrated.txt", "server bytes");
    // No ResetFolder comes before: the uninstall alone has to drop the placeholder, which would be
    // a file without content, and keep what was downloaded.
    ASSERT_TRUE(h.kit().Deactivate().ok());
    ASSERT_TRUE(h.kit().Uninstall().ok());
    // With FUSE the result is looked up on disk once the mount is gone; the fake is asked for its
    // entries.
    if (h.fuse()) {
        EXPECT_EQ(read_file(h.backing("Room/hydrated.txt")), "server bytes");
        EXPECT_FALSE(fs::exists(h.backing("Room/placeholder.txt")));
    } else {
        EXPECT_EQ(h.fake()->Find("/Room/hydrated.txt")->data, "server bytes");
        EXPECT_FALSE(h.fake()->Find("/Room/placeholder.txt"));
    }
    // Without a registration there is nothing to activate.
    EXPECT_EQ(h.kit().Activate(true).error().code, codes::OperationError);
}

// This program in a helper mode (see main.cpp) over `root`, read line by line.
class Helper {
public:
    // Starts this same executable again with a mode and a root, its output going into a pipe. On a
    // failure pid() does not become positive, so a test has to check it before relying on the
    // helper.
    Helper(const char* mode, const std::string& root) {
        char self[4096];
        // readlink does not end the text with a zero, so one byte is kept free for it.
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return;
        self[n] = 0;
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        // The argument list wants writable text, so the root is copied. The copy has to live until
        // posix_spawn has returned.
        std::string r = root;
        char* argv[] = {self, const_cast<char*>(mode), r.data(), nullptr};
        if (posix_spawn(&pid_, self, &fa, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent must give up its write end, or a read would never see the end of the pipe
        // after the child is gone.
        close(out[1]);
        out_ = out[0];
    }
    // Also ends a helper that a failed ASSERT left running, so no process outlives its test.
    ~Helper() {
        kill();
        if (out_ >= 0) close(out_);
    }
    pid_t pid() const { return pid_; }
    // The next line it prints, "" when none comes within `limit`.
    std::string line(std::chrono::milliseconds limit = 10s) {
        // One deadline for the whole line, however many pieces it arrives in.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            // A piece can hold several lines. What follows the first line break stays in `buf_`
            // for the next call, which may then answer without reading.
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd pfd{out_, POLLIN, 0};
            // Less than a whole millisecond left rounds down to 0 and counts as expired.
            if (out_ < 0 || left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return "";
            char chunk[256];
            ssize_t got = read(out_, chunk, sizeof chunk);
            // The end of the pipe gives "" at once, and text without a line break before it is not
            // returned.
            if (got <= 0) return "";
            buf_.append(chunk, static_cast<std::size_t>(got));
        }
    }
    // SIGKILL cannot be caught, so the helper has no chance to unmount or to save anything, as in
    // a crash. Waiting for it afterwards makes sure it is gone. A second call does nothing,
    // because `pid_` is then -1.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buf_;
};

void killed_process_leaves_a_mount_that_activate_clears(Harness& h) {
    // Another process activates the root and is killed.
    Helper helper("--kit-helper-activate", h.root());
    ASSERT_GT(helper.pid(), 0);
    ASSERT_EQ(helper.line(), "ready") << "the helper did not start";
    ASSERT_TRUE(h.mounted());
    helper.kill();
    ASSERT_TRUE(h.mounted()) << "a killed kit leaves its mount";
    // Started in "/", because no process can enter the dead mount as its working folder.
    Outcome dead = run_process({"ls", "--", h.root()}, "/", 5s, nullptr);
    EXPECT_NE(dead.err.find("Transport endpoint is not connected"), std::string::npos) << dead.err;

    ASSERT_TRUE(h.kit().SetSyncRootPath(h.root()).ok());
    ASSERT_TRUE(h.kit().Install().ok());
    // Nothing tells the kit about the mount left behind. It has to notice and remove it by itself,
    // or mounting there would fail.
    auto r = h.kit().Activate(true);
    ASSERT_TRUE(r.ok()) << r.error().message;
    Outcome alive = h.ls(".");
    EXPECT_EQ(alive.status, 0) << alive.err;
}

// ---- 8. names, exclusions and safe saves ----------------------------------------------------------------

void bad_names_are_refused(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    ASSERT_TRUE(h.kit().CreateFile("\\Room\\Report.txt", 0, 0, kTime, kTime, kTime).ok());
    // Reserved characters, control characters, a space or dot at the end and bytes that are not
    // UTF-8 are bad in themselves. `report.TXT` is a good name that differs from the existing
    // `Report.txt` only in case. The literal with "\x01" is cut in two because a 'b' right after
    // it would be read as another hex digit.
    const std::vector<std::string> bad = {"a\\b", "a:b", "a*b", "a?b", "a\"b", "a<b", "a>b", "a|b",
                                          std::string("a\x01") + "b", "tab\tname", "trailing ", "trailing.",
                                          "\xff\xfe", "report.TXT"};
    for (const auto& name : bad) {
        SCOPED_TRACE(name);
        Outcome w = h.write("Room/" + name, "x");
        EXPECT_NE(w.status, 0);
        Outcome m = h.mkdir("Room/" + name);
        EXPECT_NE(m.status, 0);
        if (name == "a\\b") {
            // In a kit path the backslash separates names: nothing to ask the methods.
        } else if (name != "report.TXT") {
            EXPECT_EQ(h.kit().CreateFile(kp("Room/" + name), 0, 0, kTime, kTime, kTime).error().code, codes::OperationDenied);
            EXPECT_EQ(h.kit().CreateFolder(kp("Room/" + name), 0, kTime, kTime, kTime).error().code, codes::OperationDenied);
        } else {
            EXPECT_EQ(h.kit().CreateFile(kp("Room/" + name), 0, 0, kTime, kTime, kTime).error().code,
                      codes::FileAlreadyExistsError);
            EXPECT_NE(m.err.find("File exists"), std::string::npos) << m.err;
        }
        // `report.TXT` is left out here, since for `Report.txt` it would only change the case of
        // the file's own name.
        if (name != "report.TXT") EXPECT_NE(h.mv("Room/Report.txt", "Room/" + name).status, 0);
    }
    // The source of all the refused renames is still there under its old name.
    EXPECT_EQ(h.cat("Room/Report.txt").status, 0);
    for (const auto& e : h.events.changes()) ADD_FAILURE() << "unexpected event " << e.kind << " " << e.path;
}

void excluded_files_raise_no_events(Harness& h) {
    ASSERT_TRUE(h.kit().Config("ExcludeTemporaryFiles=true").ok());
    ASSERT_TRUE(h.kit().Config("ExcludedFiles=*.tmp|*.TMP|*.temp|*.ini").ok());
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    // Some names match the configured patterns. Others, such as `backup~`, `.doc.swp` and
    // `draft.Temp`, do not and are left out by ExcludeTemporaryFiles.
    for (const char* name : {"x.tmp", "Y.TMP", "desktop.ini", ".doc.swp", ".~lock.a.odt#", ".goutputstream-ABC", "backup~",
                             "~$Report.docx", "notes.BAK", "draft.Temp", "z.Tmp", "Main.java___jb_tmp___",
                             "Main.java___jb_old___"}) {
        SCOPED_TRACE(name);
        std::string p = std::string("Room/") + name;
        ASSERT_EQ(h.write(p, "scratch").status, 0);
        ASSERT_EQ(h.write(p, "more", true).status, 0);
        // The new name ends in `.tmp`, so the file stays among the excluded ones for all four
        // steps: written, appended to, renamed and deleted.
        ASSERT_EQ(h.mv(p, p + ".x.tmp").status, 0);
        ASSERT_EQ(h.rm(p + ".x.tmp").status, 0);
    }
    // The patterns hold for folders as well.
    ASSERT_EQ(h.mkdir("Room/build.tmp").status, 0);
    ASSERT_EQ(h.rmdir("Room/build.tmp").status, 0);
    std::this_thread::sleep_for(200ms);
    for (const auto& e : h.events.changes()) ADD_FAILURE() << "unexpected event " << e.kind << " " << e.path;
    // Patterns are case-sensitive: "*.INI" is not excluded.
    ASSERT_EQ(h.write("Room/x.INI", "kept").status, 0);
    EXPECT_TRUE(h.events.wait_for("CreateFile", 1));
}

void safe_save_updates_the_target(Harness& h) {
    ASSERT_TRUE(h.kit().Config("ExcludedFiles=*.tmp").ok());
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    hydrated_file(h, "x", "v1");
    h.events.clear();
    h.events.answer("UpdateFile", codes::Pending);
    // The way many editors save: the new content goes into a file beside the target, which is then
    // renamed over it.
    ASSERT_EQ(h.write("Room/x.tmp", "v2 saved safely").status, 0);
    // The source is excluded and the target is already known to the server, so the rename has to
    // be reported as new content of `x`.
    ASSERT_EQ(h.mv("Room/x.tmp", "Room/x").status, 0);
    ASSERT_TRUE(h.events.wait_for("UpdateFile", 1));
    std::this_thread::sleep_for(100ms);
    auto raised = h.events.changes();
    ASSERT_EQ(raised.size(), 1u) << "no CreateFile, no RenameFile";
    EXPECT_EQ(raised[0].kind, "UpdateFile");
    EXPECT_EQ(raised[0].path, "/Room/x");
    // "v2 saved safely" has 15 bytes; the old "v1" had two.
    EXPECT_EQ(raised[0].size, 15);
    EXPECT_EQ(h.cat("Room/x").out, "v2 saved safely");
    std::vector<std::uint8_t> buf(15);
    ASSERT_TRUE(h.kit().ReadItemData(raised[0].task, 0, buf, 0, 15).ok());
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "v2 saved safely");
}

// A new file no handler has seen, written and renamed over a file whose creation
// is still open (git's lock file put in place): no rename is raised for it, the
// open creation is cancelled, and the one creation raised names the final path
// and reads the final content. Deleted before it is raised, it raises nothing.
void unreported_file_renamed_while_open(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    h.events.answer("CreateFile", codes::Pending);
    ASSERT_EQ(h.write("Room/HEAD", "first").status, 0);
    ASSERT_TRUE(h.events.wait_for("CreateFile", 1));
    const std::int64_t first = h.events.of("CreateFile")[0].task;
    // Cleared while the first creation is still open, so that CreateFile and CancelTask are both
    // counted from the rename on.
    h.events.clear();
    // The rename happens inside the `with` block, while the lock file is still open and its close
    // has reported nothing yet.
    const char* lock_and_rename = R"(
import os, sys
with open(sys.argv[1] + '.lock', 'w') as f:
    f.write('the final content')
    f.flush()
    os.rename(sys.argv[1] + '.lock', sys.argv[1])
)";
    Outcome o = h.start_process({"python3", "-c", lock_and_rename, "Room/HEAD"})->wait(30s);
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_TRUE(h.events.wait_for("CreateFile", 1));
    ASSERT_TRUE(h.events.wait_for("CancelTask", 1));
    EXPECT_EQ(h.events.of("CancelTask")[0].task, first);
    EXPECT_TRUE(h.events.of("RenameFile").empty()) << "the page never heard of the lock file";
    auto created = h.events.of("CreateFile");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].path, "/Room/HEAD");
    // "the final content" has 17 bytes, so the event was raised after the write and not for the
    // old "first".
    EXPECT_EQ(created[0].size, 17);
    std::vector<std::uint8_t> buf(17);
    ASSERT_TRUE(h.kit().ReadItemData(created[0].task, 0, buf, 0, 17).ok());
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "the final content");
    EXPECT_EQ(h.cat("Room/HEAD").out, "the final content");

    h.events.clear();
    // The file is unlinked before it is closed: at the close there is nothing left to report.
    const char* write_and_remove = R"(
import os, sys
with open(sys.argv[1], 'w') as f:
    f.write('gone')
    os.unlink(sys.argv[1])
)";
    o = h.start_process({"python3", "-c", write_and_remove, "Room/scratch"})->wait(30s);
    ASSERT_EQ(o.status, 0) << o.err;
    std::this_thread::sleep_for(200ms);
    for (const auto& e : h.events.changes()) ADD_FAILURE() << "unexpected event " << e.kind << " " << e.path;
}

// ---- 9. nobody waits forever ---------------------------------------------------------------------------------

void interrupting_the_last_waiter_cancels(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    room_with_file(h, "f", 5);
    h.events.answer("GetFileData", codes::Pending);
    auto cat = h.cat_async("Room/f");
    ASSERT_TRUE(h.events.wait_for("GetFileData", 1));
    const auto t = h.events.of("GetFileData")[0].task;
    // Gives cat time to be inside its read, so the interrupt meets a waiting request.
    std::this_thread::sleep_for(50ms);
    cat->interrupt();
    Outcome o = cat->wait(5s);
    EXPECT_NE(o.status, 0);
    // A status of -1 stands for a process that did not end within the wait.
    EXPECT_NE(o.status, -1) << "cat ended";
    ASSERT_TRUE(h.events.wait_for("CancelTask", 1));
    EXPECT_EQ(h.events.of("CancelTask")[0].task, t);
    // With its only reader gone the task has ended, and bytes that arrive late are refused.
    EXPECT_EQ(h.kit().PutItemData(t, bytes("hello"), 0, 5).error().code, codes::InvalidOpId);
    EXPECT_EQ(pending_tasks(h.kit()), "0");
}

// Readers that catch SIGINT (dd, Python) as well as one that dies of it, on a
// file of one page and on one the kernel reads ahead in several requests.
void ctrl_c_ends_any_waiting_reader(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    h.events.answer("GetFileData", codes::Pending);
    struct Reader {
        const char* name;
        std::vector<std::string> argv;  // "@" stands for the file
    };
    const std::vector<Reader> readers = {
        {"cat", {"cat", "--", "@"}},
        {"dd", {"dd", "if=@", "of=/dev/null", "bs=1M", "status=none"}},
        {"python", {"python3", "-c", "import sys\nwith open(sys.argv[1], 'rb') as f: f.read()", "@"}},
    };
    std::size_t n = 0;
    for (const auto& r : readers) {
        // Five bytes fit into one page. For 8 MiB the kernel sends several requests, and all of
        // them have to be let go by one interrupt.
        for (std::int64_t size : {std::int64_t{5}, std::int64_t{8} << 20}) {
            SCOPED_TRACE(std::string(r.name) + ", " + std::to_string(size) + " bytes");
            const std::string file = "Room/" + std::string(r.name) + std::to_string(size);
            ASSERT_TRUE(h.kit().CreateFile(kp(file), 0, size, kTime, kTime, kTime).ok());
            std::vector<std::string> argv = r.argv;
            for (auto& a : argv) {
                // Replaced inside the argument, since dd takes the file as `if=@`.
                if (auto at = a.find('@'); at != std::string::npos) a.replace(at, 1, file);
            }
            auto reader = h.start_process(argv);
            // Counts over all readers and sizes: every round may add one download and no more.
            ASSERT_TRUE(h.events.wait_for("GetFileData", ++n, 10s));
            const auto t = h.events.of("GetFileData").back().task;
            std::this_thread::sleep_for(50ms);
            reader->interrupt();
            Outcome o = reader->wait(3s);
            EXPECT_NE(o.status, -1) << "the reader ended";
            // Also dd and Python, which catch the signal, must report that they did not read the
            // file.
            EXPECT_NE(o.status, 0);
            ASSERT_TRUE(h.events.wait_for("CancelTask", n));
            EXPECT_EQ(h.events.of("CancelTask").back().task, t);
            EXPECT_EQ(h.kit().PutItemData(t, bytes("hello"), 0, 5).error().code, codes::InvalidOpId);
            EXPECT_EQ(pending_tasks(h.kit()), "0");
        }
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(h.events.of("GetFileData").size(), n) << "an interrupted read starts no second download";
}

void unanswered_task_times_out(Harness& h) {
    // Half a second, set before the start, so the test does not have to wait for the normal limit.
    ASSERT_TRUE(h.kit().Config("TaskTimeout=0.5").ok());
    ASSERT_TRUE(h.start().ok());
    room_with_file(h, "f", 5);
    h.events.answer("GetFileData", codes::Pending);
    auto started = std::chrono::steady_clock::now();
    Outcome o = h.cat("Room/f");
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.err.find("Input/output error"), std::string::npos) << o.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_TRUE(h.events.wait_for("CancelTask", 1));
    EXPECT_EQ(h.events.of("CancelTask")[0].task, h.events.of("GetFileData")[0].task);
    EXPECT_EQ(pending_tasks(h.kit()), "0");
    // A handler that keeps calling in time is not cut off.
    h.events.answer("GetFileData", [&h](const Event& e) {
        // The handler answers Pending and this thread does the rest. Its five pauses of 200 ms add
        // up to a second, twice the limit, but each is shorter than the limit, so every call has
        // to start the time anew.
        std::thread([&h, t = e.task] {
            for (int i = 0; i < 5; ++i) {
                std::this_thread::sleep_for(200ms);
                // One byte per call: five calls fill the file with "hhhhh".
                auto b = bytes("h");
                (void)h.kit().PutItemData(t, b, 0, 1);
            }
            (void)h.kit().FinalizeTask(t, 0);
        }).detach();
        return codes::Pending;
    });
    EXPECT_EQ(h.cat("Room/f").out, "hhhhh");
}

// ---- 10. leaving -------------------------------------------------------------------------------------------

void reset_and_uninstall_leave_plain_files(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    // Never listed, so nobody knows what the server has in it. It must not stay behind as a folder
    // that looks empty.
    ASSERT_TRUE(h.kit().CreateFolder("\\Room\\Unlisted", 0, kTime, kTime, kTime).ok());
    ASSERT_TRUE(h.kit().CreateFile("\\Room\\placeholder.txt", 0, 42, kTime, kTime, kTime).ok());
    hydrated_file(h, "hydrated.txt", "server bytes");
    h.events.answer("CreateFile", codes::Pending);
    ASSERT_EQ(h.write("Room/local.txt", "my bytes").status, 0);
    ASSERT_TRUE(h.events.wait_for("CreateFile", 1));

    // Withdraws what only the server has, while the downloaded file and the local one that was
    // never uploaded keep their bytes.
    ASSERT_TRUE(h.kit().ResetFolder("\\").ok());
    ASSERT_TRUE(h.events.wait_for("CancelTask", 1)) << "the open upload task is withdrawn";
    ASSERT_TRUE(h.kit().Deactivate().ok());
    ASSERT_TRUE(h.kit().Uninstall().ok());
    EXPECT_FALSE(kit::registration::find(h.root())->has_value());
    if (h.fuse()) {
        EXPECT_FALSE(h.mounted());
        EXPECT_EQ(read_file(h.backing("Room/hydrated.txt")), "server bytes");
        EXPECT_EQ(read_file(h.backing("Room/local.txt")), "my bytes");
        EXPECT_FALSE(fs::exists(h.backing("Room/placeholder.txt")));
        EXPECT_FALSE(fs::exists(h.backing("Room/Unlisted")));
        // Plain: no state of the kit is left on them.
        for (const char* p : {"Room/hydrated.txt", "Room/local.txt", "Room", ""}) {
            char v[8];
            EXPECT_LT(getxattr(h.backing(p).c_str(), "user.vaultbays-drive.kit", v, sizeof v), 0) << p;
        }
        // The kit's own data folder may be gone or empty, but it may not hold anything.
        EXPECT_FALSE(fs::exists(h.data_home() + "/vaultbays-drive/kit") &&
                     fs::directory_iterator(h.data_home() + "/vaultbays-drive/kit") != fs::directory_iterator());
    } else {
        EXPECT_EQ(h.fake()->Find("/Room/hydrated.txt")->data, "server bytes");
        EXPECT_FALSE(h.fake()->Find("/Room/hydrated.txt")->tracked);
        EXPECT_EQ(h.fake()->Find("/Room/local.txt")->data, "my bytes");
        EXPECT_FALSE(h.fake()->Find("/Room/placeholder.txt"));
        EXPECT_FALSE(h.fake()->Find("/Room/Unlisted"));
    }
}

void state_survives_reactivation(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    hydrated_file(h, "kept.txt", "downloaded once");
    ASSERT_TRUE(h.kit().CreateFile("\\Room\\later.txt", 0, 3, kTime, kTime, kTime).ok());
    // Refused at once: the creation has no open task left, but the file is still owed to the
    // server.
    h.events.answer("CreateFile", codes::OperationError);
    ASSERT_EQ(h.write("Room/retry.txt", "again").status, 0);
    ASSERT_TRUE(h.events.wait_for("CreateFile", 1));
    // Lets the refusal take effect before the kit is deactivated.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(h.kit().Deactivate().ok());
    h.events.clear();
    h.events.answer("CreateFile", codes::Ok);
    // The same root again, without a new Install: downloaded content, placeholders, listed folders
    // and the failed creation must all have been kept.
    ASSERT_TRUE(h.kit().Activate(true).ok());
    // The failed creation is raised again; listings are not repeated.
    ASSERT_TRUE(h.events.wait_for("CreateFile", 1));
    EXPECT_EQ(h.events.of("CreateFile")[0].path, "/Room/retry.txt");
    EXPECT_EQ(h.cat("Room/kept.txt").out, "downloaded once");
    // Reading `kept.txt` again must not need the server, though the kit was off in between.
    EXPECT_TRUE(h.events.of("GetFileData").empty());
    EXPECT_TRUE(h.events.of("ListDirectory").empty());
    EXPECT_EQ(h.stat_size("Room/later.txt").out, "3\n");
}

void state_survives_in_the_database(Harness& h) {
    // Set before the start, which happens inside the other test. All of that test has to hold with
    // this way of storing too.
    ASSERT_TRUE(h.kit().Config("ForceMetadataDatabase=true").ok());
    state_survives_reactivation(h);
    bool found = false;
    for (auto& e : fs::directory_iterator(h.data_home() + "/vaultbays-drive/kit")) {
        found = found || e.path().extension() == ".db";
    }
    EXPECT_TRUE(found) << "the states live in the SQLite file";
}

// The kit's own process is answered from what is local: no event, no waiting.
void own_process_is_answered_locally(Harness& h) {
    ASSERT_TRUE(h.kit().Config("ExcludedFiles=*.ini").ok());
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    ASSERT_TRUE(h.kit().CreateFile("\\Room\\f", 0, 5, kTime, kTime, kTime).ok());
    // Left Pending, a request passed on to a handler would be recorded as an event and would not
    // be answered.
    h.events.answer("ListDirectory", codes::Pending);
    h.events.answer("GetFileData", codes::Pending);
    auto started = std::chrono::steady_clock::now();
    // These calls come from the test's own process, which is the kit's process as well. Waiting
    // for a handler here could block the thread that has to answer.
    EXPECT_TRUE(fs::exists(h.root() + "/Room"));
    EXPECT_TRUE(fs::is_regular_file(h.root() + "/Room/f"));
    EXPECT_EQ(fs::file_size(h.root() + "/Room/f"), 5u);
    // Opening succeeds, but the read fails at once instead of starting a download.
    std::ifstream in(h.root() + "/Room/f");
    char c;
    EXPECT_FALSE(in.get(c)) << "a placeholder has no local content to give";
    {
        // The inner block closes the file before it is looked for. Its name matches the excluded
        // pattern.
        std::ofstream ini(h.root() + "/Room/desktop.ini");
        ini << "[.ShellClassInfo]\n";
    }
    EXPECT_TRUE(fs::exists(h.root() + "/Room/desktop.ini"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(h.events.all().empty()) << h.events.all().front().kind;
    // The server may delete a folder holding only what the program itself wrote there.
    EXPECT_TRUE(h.kit().DeleteFile("\\Room\\f").ok());
    EXPECT_TRUE(h.kit().DeleteFolder("\\Room", 1).ok());
}

// ---- 11. items the server removes or replaces under open files -------------------------------------

// Every 16-byte line starts with `mark`, so two versions of a file never look alike.
std::string version(std::size_t mib, char mark) {
    std::string v = numbered_blocks(mib);
    // Replaces the first letter of each line; the block number after it stays, so a misplaced
    // block still shows.
    for (std::size_t i = 0; i < v.size(); i += 16) v[i] = mark;
    return v;
}

// The server replaces a file (DeleteFile, CreateFile) that a process is reading: that
// reader keeps the bytes it opened, and whoever opens or looks at the name afterwards
// gets the new version at once, also while a request in another folder holds that
// folder (and with it a cache invalidation there).
void replaced_file_keeps_its_reader(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Other", 0, kTime, kTime, kTime).ok());
    ASSERT_TRUE(h.kit().CreateFile("\\Other\\x", 0, 0, kTime, kTime, kTime).ok());
    std::string old = version(2, 'A');
    hydrated_file(h, "f", old);
    // The second round does the same while an `rm` in another folder is waiting for its answer.
    for (bool busy : {false, true}) {
        if (busy && !h.fuse()) break;  // the fake keeps no caches to hold up
        SCOPED_TRACE(busy ? "a request pending in another folder" : "nothing else pending");
        std::unique_ptr<Running> rm;
        if (busy) {
            h.events.answer("DeleteFile", codes::Pending);
            rm = h.start_process({"rm", "--", "Other/x"});
            ASSERT_TRUE(h.events.wait_for("DeleteFile", 1));
            // Its invalidation waits for the folder that rm holds.
            ASSERT_TRUE(h.kit().CreateFile("\\Other\\y", 0, 0, kTime, kTime, kTime).ok());
        }
        int reader = -1;
        if (h.fuse()) {
            // Not passed on to the processes started below: they come to the name afresh.
            reader = open((h.root() + "/Room/f").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(reader, 0);
            // Half is read before the replacement and half after it, so the second half cannot be
            // something the reader already had.
            std::string head(old.size() / 2, '\0');
            ASSERT_EQ(pread(reader, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
            ASSERT_EQ(head, old.substr(0, head.size()));
        }
        // The versions have 2, 3 and 4 MiB, so the new one always differs from the old one in
        // size, and stat alone shows which of them it sees.
        const std::string fresh = version(busy ? 4 : 3, busy ? 'C' : 'B');
        ASSERT_TRUE(h.kit().DeleteFile("\\Room\\f").ok());
        ASSERT_TRUE(h.kit().CreateFile("\\Room\\f", 0, static_cast<std::int64_t>(fresh.size()), kTime, kTime, kTime).ok());
        EXPECT_EQ(h.stat_size("Room/f").out, std::to_string(fresh.size()) + "\n");
        h.events.answer("GetFileData", [&h, fresh](const Event& e) {
            auto b = bytes(fresh);
            EXPECT_TRUE(h.kit().PutItemData(e.task, b, 0, static_cast<std::int32_t>(b.size())).ok());
            return codes::Ok;
        });
        // A new process that opens the name must get the new version by a download of its own,
        // while the first reader still holds the old file.
        Outcome fresh_read = h.cat("Room/f");
        EXPECT_EQ(fresh_read.status, 0) << fresh_read.err;
        EXPECT_EQ(first_difference(fresh_read.out, fresh), "") << "a fresh opener gets the new version";
        if (reader >= 0) {
            std::string tail(old.size() - old.size() / 2, '\0');
            // The rest of the old version, read through the descriptor opened before the
            // replacement.
            EXPECT_EQ(pread(reader, tail.data(), tail.size(), static_cast<off_t>(old.size() / 2)),
                      static_cast<ssize_t>(tail.size()));
            EXPECT_EQ(first_difference(tail, old.substr(old.size() / 2)), "") << "the reader keeps its version";
            close(reader);
        }
        if (busy) {
            // The folder's entries still follow the server meanwhile.
            ASSERT_TRUE(h.kit().CreateFile("\\Room\\a", 0, 0, kTime, kTime, kTime).ok());
            ASSERT_EQ(h.stat_size("Room/a").status, 0);
            ASSERT_TRUE(h.kit().RenameFile("\\Room\\a", "\\Room\\b", 0).ok());
            bool gone = false;
            // Each try starts a new process. The name has to go while the other folder is still
            // held, as the waiting `rm` is only answered afterwards.
            for (auto until = std::chrono::steady_clock::now() + 10s; !gone && std::chrono::steady_clock::now() < until;) {
                gone = h.stat_size("Room/a").status != 0;
                if (!gone) std::this_thread::sleep_for(50ms);
            }
            EXPECT_TRUE(gone) << "the renamed name stays while another folder is busy";
            ASSERT_TRUE(h.kit().FinalizeTask(h.events.of("DeleteFile")[0].task, 0).ok());
            EXPECT_EQ(rm->wait().status, 0);
        }
        // The version just downloaded is the old one for the next round.
        old = fresh;
    }
}

// Waits until a child process has made `file`, at most `limit`.
bool wait_for_file(const std::string& file, std::chrono::milliseconds limit) {
    // The files waited for lie beside the root and not in it, so looking for them makes no request
    // to the kit.
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (access(file.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// "key value" lines, as the helper scripts below print them.
std::map<std::string, std::string> lines_of(const std::string& out) {
    // Cuts at the first space: "bare error 116" puts "error 116" under "bare". A line without a
    // space gets an empty value, and a repeated key keeps its last one.
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const auto sp = line.find(' ');
        m[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    return m;
}

// Folders each held by a process whose rm waits for the host's answer, with a change
// from the server queued there (its entry invalidation waits for the folder's lock,
// which rm holds) until release().
class BusyFolders {
public:
    // The folders must exist. First an `rm` is started in each of them and all their events are
    // awaited, so every folder is locked. Only then is `queued` created in each, and its
    // invalidation has to wait behind that lock.
    BusyFolders(Harness& h, std::vector<std::string> folders) : h_(h), folders_(std::move(folders)) {
        // Only the deletions of the `held` files stay open. Any other deletion is accepted at
        // once, so a test can still delete elsewhere.
        h.events.answer("DeleteFile", [this](const Event& e) {
            for (const auto& f : folders_)
                if (e.path == "/" + f + "/held") return codes::Pending;
            return codes::Ok;
        });
        // Deletions recorded earlier in the test do not count towards the ones awaited here.
        const std::size_t before = h.events.of("DeleteFile").size();
        for (const auto& f : folders_) {
            EXPECT_TRUE(h.kit().CreateFile(kp(f + "/held"), 0, 0, kTime, kTime, kTime).ok()) << f;
            rms_.push_back(h.start_process({"rm", "--", f + "/held"}));
        }
        EXPECT_TRUE(h.events.wait_for("DeleteFile", before + folders_.size(), 60s));
        for (const auto& f : folders_) EXPECT_TRUE(h.kit().CreateFile(kp(f + "/queued"), 0, 0, kTime, kTime, kTime).ok()) << f;
    }
    // Twenty top folders, Busy0 to Busy19.
    static std::vector<std::string> make(Harness& h, int count = 20) {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) {
            out.push_back("Busy" + std::to_string(i));
            EXPECT_TRUE(h.kit().CreateFolder(kp(out.back()), 0, kTime, kTime, kTime).ok());
        }
        return out;
    }
    void release() {
        // The record still lists tasks as Pending that an earlier call has finalized. They are
        // refused now, and the result is ignored for that reason.
        for (const auto& e : h_.events.of("DeleteFile"))
            if (e.code == codes::Pending) (void)h_.kit().FinalizeTask(e.task, 0);
        for (auto& rm : rms_) EXPECT_EQ(rm->wait(30s).status, 0) << "a held rm";
        // Emptied, so the destructor does not wait a second time after an explicit release.
        rms_.clear();
    }
    // A failed ASSERT leaves the test early. Without this the `rm` processes would go on waiting
    // for an answer.
    ~BusyFolders() { release(); }

private:
    Harness& h_;
    std::vector<std::string> folders_;
    std::vector<std::unique_ptr<Running>> rms_;
};

// The server deletes folders that processes reached before: one looked up but never
// listed, one listed and held open. However a process comes back to them (its cached
// entry, a descriptor, its working folder, the open folder), it is answered ENOENT or
// ESTALE at once, and no listing is ever asked for, while twenty other folders are busy.
void removed_folder_is_never_listed(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room\\U", 0, kTime, kTime, kTime).ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room\\V", 0, kTime, kTime, kTime).ok());
    // The folder around the root, where the test and the script leave files as signals for each
    // other.
    const std::string sign = fs::path(h.root()).parent_path().string();
    // Takes hold of two folders before it reports ready, and comes back to them after `go`. `U` is
    // reached by its path, from an O_PATH descriptor and as the working folder, `V` through a
    // descriptor opened for listing. Each way prints its name, the error number and the
    // milliseconds it took.
    const char* opener =
        "import errno, os, sys, time\n"
        "ready, go = sys.argv[1:3]\n"
        "root = os.getcwd()\n"
        "entry = os.open('Room/U', os.O_PATH)\n"
        "held = os.open('Room/V', os.O_RDONLY | os.O_DIRECTORY)\n"
        "os.chdir('Room/U')\n"
        "open(ready, 'w').close()\n"
        "for i in range(6000):\n"
        "    if os.path.exists(go): break\n"
        "    time.sleep(0.01)\n"
        "ways = [('cached-entry', lambda: os.listdir(root + '/Room/U')),\n"
        "        ('descriptor', lambda: os.open('.', os.O_RDONLY | os.O_DIRECTORY, dir_fd=entry)),\n"
        "        ('working-folder', lambda: os.listdir('.')),\n"
        "        ('open-folder', lambda: os.listdir(held))]\n"
        "for name, way in ways:\n"
        "    t = time.monotonic()\n"
        "    try:\n"
        "        way()\n"
        "        e = 0\n"
        "    except OSError as x:\n"
        "        e = x.errno\n"
        "    print(name, e, int((time.monotonic() - t) * 1000), flush=True)\n";
    auto proc = h.start_process({"python3", "-c", opener, sign + "/ready", sign + "/go"});
    // The holds must exist before the folders are deleted, or the script would only fail to open
    // them.
    ASSERT_TRUE(wait_for_file(sign + "/ready", 30s));
    BusyFolders busy(h, BusyFolders::make(h));
    // Events before this index belong to the preparation, which may list folders.
    const std::size_t seen = h.events.all().size();
    ASSERT_TRUE(h.kit().DeleteFolder("\\Room\\U", 0).ok());
    ASSERT_TRUE(h.kit().DeleteFolder("\\Room\\V", 0).ok());
    // Given only after both deletions have returned, so every way meets a folder that is already
    // removed.
    std::ofstream(sign + "/go").close();
    Outcome o = proc->wait(20s);
    EXPECT_EQ(o.status, 0) << "the opener did not end: " << o.err;
    auto ways = lines_of(o.out);
    for (const char* way : {"cached-entry", "descriptor", "working-folder", "open-folder"}) {
        SCOPED_TRACE(way);
        ASSERT_TRUE(ways.count(way)) << o.out;
        int err = -1, ms = -1;
        // Both numbers start at -1, so a line that cannot be read fails the check of the error
        // number.
        std::istringstream(ways[way]) >> err >> ms;
        EXPECT_TRUE(err == ENOENT || err == ESTALE) << std::strerror(err);
        EXPECT_LT(ms, 1000);
    }
    auto events = h.events.all();
    std::size_t listings = 0;
    for (std::size_t i = seen; i < events.size(); ++i) {
        listings += events[i].kind == "ListDirectory";
        // A request for a removed folder must not be mistaken for one about the root.
        EXPECT_NE(events[i].path, "/") << events[i].kind << " with the root's path";
    }
    EXPECT_EQ(listings, 0u);
    busy.release();
}

// A change from the server in a folder nothing holds reaches the kernel at once,
// however many other folders are busy: a renamed name is gone, a replaced file gives
// its new bytes and the folder its new times (those before UpdateFolder returns).
void idle_folder_follows_the_server_while_many_are_busy(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    hydrated_file(h, "f", "old bytes");
    ASSERT_TRUE(h.kit().CreateFile("\\Room\\r", 0, 0, kTime, kTime, kTime).ok());
    // Both names are looked up in advance, so the kernel has entries and attributes that could
    // become stale.
    ASSERT_EQ(h.stat_size("Room/r").status, 0);
    ASSERT_EQ(h.stat_size("Room/f").out, "9\n");
    // `Room` is not among them: the folder under test is idle and only the others are held.
    BusyFolders busy(h, BusyFolders::make(h));
    const std::string room = h.root() + "/Room";
    // Within a second, seen from this process (no process start in the way).
    auto within_a_second = [](const std::function<bool()>& done) {
        for (auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until;) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        // One last look after the time is up, in case this thread was not running for a while.
        return done();
    };
    ASSERT_TRUE(h.kit().RenameFile("\\Room\\r", "\\Room\\r2", 0).ok());
    struct stat st{};
    // The error number is checked too, as another failure of stat would not show that the name is
    // gone.
    EXPECT_TRUE(within_a_second([&] { return stat((room + "/r").c_str(), &st) != 0 && errno == ENOENT; }))
        << "the old name stays while other folders are busy";
    constexpr std::int64_t kNewTime = kTime + 36000000000LL;  // an hour later
    ASSERT_TRUE(h.kit().UpdateFolder("\\Room", 0, kTime, kNewTime, kNewTime).ok());
    // File times count steps of 100 ns, ten million to a second. Taking off the epoch's offset
    // first gives Unix seconds.
    const time_t want = (kNewTime - kit::FileTimeUnixEpoch) / 10000000;
    // Its attributes go before the method returns, however busy the machine.
    ASSERT_EQ(stat(room.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, want) << "the folder keeps its old times right after the change";
    // Deleting and creating the name is how the server replaces a file. The new one has 11 bytes
    // instead of 9.
    ASSERT_TRUE(h.kit().DeleteFile("\\Room\\f").ok());
    ASSERT_TRUE(h.kit().CreateFile("\\Room\\f", 0, 11, kTime, kTime, kTime).ok());
    h.events.answer("GetFileData", [&h](const Event& e) {
        auto b = bytes("fresh bytes");
        EXPECT_TRUE(h.kit().PutItemData(e.task, b, 0, static_cast<std::int32_t>(b.size())).ok());
        return codes::Ok;
    });
    Outcome fresh = h.cat("Room/f");
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(fresh.out, "fresh bytes");
    busy.release();
}

// A file the server deleted or replaced while a process holds it open answers that
// process's fstat, fchmod, fchown and futimens from its descriptor, as an unlinked
// open file does on a local file system, also from another of its threads while
// the old name may still lead to it (its folder busy); a file held only by an O_PATH
// descriptor has no handle and stays ESTALE. Nothing of it ever reaches the root folder.
void attributes_of_a_held_removed_file(Harness& h) {
    // The folder itself, as the kit finds it (through the mount the kernel keeps its attributes).
    struct stat before{};
    // Taken before the mount exists and compared at the end, once it is gone again.
    ASSERT_EQ(stat(h.root().c_str(), &before), 0);
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    const std::string sign = fs::path(h.root()).parent_path().string();
    struct Way {
        const char* label;
        bool replaced;
        bool busy;  // the old name's invalidation waits for the folder
    };
    const std::vector<Way> ways = {
        {"deleted", false, false},
        {"replaced", true, false},
        {"replaced while its folder is busy", true, true},
    };
    // One process holds every file, opened by its main thread; the attributes are
    // asked for from another thread, once the host has acted on that file.
    const char* holder =
        "import os, subprocess, sys, threading, time\n"
        "sign, count = sys.argv[1], int(sys.argv[2])\n"
        "def wait(p):\n"
        "    for i in range(6000):\n"
        "        if os.path.exists(p): return\n"
        "        time.sleep(0.01)\n"
        "    sys.exit(3)\n"
        "held = [(os.open('Room/f%d' % n, os.O_RDONLY), os.open('Room/f%d-bare' % n, os.O_PATH)) for n in range(1, count + 1)]\n"
        "open(sign + '/ready', 'w').close()\n"
        "def ask(n, fd, bfd):\n"
        "    out = []\n"
        "    def attempt(name, call):\n"
        "        try:\n"
        "            out.append('%s %s' % (name, call()))\n"
        "        except OSError as e:\n"
        "            out.append('%s error %d' % (name, e.errno))\n"
        "    attempt('fstat', lambda: os.fstat(fd).st_size)\n"
        "    attempt('fchmod', lambda: (os.fchmod(fd, 0o640), oct(os.fstat(fd).st_mode & 0o7777))[1])\n"
        "    attempt('fchown', lambda: (os.fchown(fd, -1, os.getgid()), os.fstat(fd).st_gid == os.getgid())[1])\n"
        "    attempt('futimens', lambda: (os.utime(fd, (1, 1)), int(os.fstat(fd).st_mtime))[1])\n"
        "    attempt('bare', lambda: os.fstat(bfd).st_size)\n"
        "    child = 'import os, sys\\ntry: print(os.fstat(int(sys.argv[1])).st_size)\\nexcept OSError as e: print(\"error\", e.errno)'\n"
        "    attempt('passed', lambda: subprocess.run([sys.executable, '-c', child, str(fd)], pass_fds=[fd],\n"
        "        stdin=subprocess.DEVNULL, capture_output=True).stdout.decode().strip())\n"
        "    with open('%s/out%d.tmp' % (sign, n), 'w') as f: f.write('\\n'.join(out) + '\\n')\n"
        "    os.rename('%s/out%d.tmp' % (sign, n), '%s/out%d' % (sign, n))\n"
        "for n, (fd, bfd) in enumerate(held, 1):\n"
        "    wait('%s/go%d' % (sign, n))\n"
        "    t = threading.Thread(target=ask, args=(n, fd, bfd))\n"
        "    t.start()\n"
        "    t.join()\n";
    std::vector<std::string> contents;
    // Every way has a file of its own and a `-bare` twin that is opened only with O_PATH. All must
    // exist before the script starts, since it opens them first of all.
    for (std::size_t n = 1; n <= ways.size(); ++n) {
        contents.push_back("held content " + std::to_string(n));
        hydrated_file(h, "f" + std::to_string(n), contents.back());
        ASSERT_TRUE(h.kit().CreateFile(kp("Room/f" + std::to_string(n) + "-bare"), 0, 0, kTime, kTime, kTime).ok());
    }
    auto proc = h.start_process({"python3", "-c", holder, sign, std::to_string(ways.size())});
    ASSERT_TRUE(wait_for_file(sign + "/ready", 60s));
    for (std::size_t i = 0; i < ways.size(); ++i) {
        const auto& way = ways[i];
        SCOPED_TRACE(way.label);
        const std::string n = std::to_string(i + 1), file = "Room/f" + n, bare = file + "-bare";
        std::unique_ptr<BusyFolders> busy;
        // Here `Room` itself is held, the folder of the file under test, so its old name may still
        // be in the kernel's cache when the script asks.
        if (way.busy) busy = std::make_unique<BusyFolders>(h, std::vector<std::string>{"Room"});
        ASSERT_TRUE(h.kit().DeleteFile(kp(file)).ok());
        ASSERT_TRUE(h.kit().DeleteFile(kp(bare)).ok());
        if (way.replaced) {
            // 1234 differs from the size of the held content, so an answer taken from the new file
            // would be noticed.
            ASSERT_TRUE(h.kit().CreateFile(kp(file), 0, 1234, kTime, kTime, kTime).ok());
        }
        std::ofstream(sign + "/go" + n).close();
        // The script writes its answers under another name and renames the file at the end, so
        // they are complete as soon as this name exists.
        ASSERT_TRUE(wait_for_file(sign + "/out" + n, 30s));
        auto got = lines_of(read_file(sign + "/out" + n));
        EXPECT_EQ(got["fstat"], std::to_string(contents[i].size())) << "the held file's size";
        // The script reads each value back with fstat after setting it. So the mode, the group and
        // the time have really changed on the held file and were not just accepted.
        EXPECT_EQ(got["fchmod"], "0o640");
        EXPECT_EQ(got["fchown"], "True");
        EXPECT_EQ(got["futimens"], "1");
        EXPECT_EQ(got["bare"], "error " + std::to_string(ESTALE)) << "no handle holds it";
        EXPECT_EQ(got["passed"], std::to_string(contents[i].size())) << "a process it was passed to holds it too";
        // Released before the name is looked up again, as until then it may still lead to the old
        // file.
        if (busy) busy->release();
        // Anyone looking the name up finds what the server put there.
        if (way.replaced) {
            EXPECT_EQ(h.stat_size(file).out, "1234\n");
        }
    }
    Outcome o = proc->wait(20s);
    EXPECT_EQ(o.status, 0) << o.err;
    // With the mount gone, stat reaches the folder itself. Had one of the script's calls landed on
    // the root, its mode, its group or the time 1 would show here.
    ASSERT_TRUE(h.kit().Deactivate().ok());
    struct stat after{};
    ASSERT_EQ(stat(h.root().c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_NE(after.st_mtim.tv_sec, 1);
}

// O_TRUNC empties a file whatever the access mode, as on a local file system, and
// the change is raised; a placeholder needs no download for it.
void read_only_truncating_open_empties_the_file(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    hydrated_file(h, "hydrated", "old content");
    ASSERT_TRUE(h.kit().CreateFile("\\Room\\placeholder", 0, 5, kTime, kTime, kTime).ok());
    h.events.clear();
    h.events.answer("UpdateFile", codes::Ok);
    // Once with content in place and once with none: both have to end up empty and both changes
    // have to be raised.
    for (const char* name : {"hydrated", "placeholder"}) {
        SCOPED_TRACE(name);
        const std::string file = std::string("Room/") + name;
        Outcome o = h.open_close(file, true);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(h.stat_size(file).out, "0\n");
        EXPECT_EQ(h.cat(file).out, "");
    }
    ASSERT_TRUE(h.events.wait_for("UpdateFile", 2));
    // Time for an extra event, so that the count below means exactly one for each file.
    std::this_thread::sleep_for(100ms);
    auto raised = h.events.changes();
    ASSERT_EQ(raised.size(), 2u);
    for (const auto& e : raised) {
        EXPECT_EQ(e.kind, "UpdateFile");
        EXPECT_EQ(e.size, 0) << e.path;
        EXPECT_TRUE(e.flags & kit::change::Content);
    }
    EXPECT_EQ(raised[0].path, "/Room/hydrated");
    EXPECT_EQ(raised[1].path, "/Room/placeholder");
    // The placeholder's five bytes are dropped by the open, so nothing was fetched for them.
    EXPECT_TRUE(h.events.of("GetFileData").empty());
}

// Whether thread `tid` of this process is inside system call `nr` now.
bool in_syscall(pid_t tid, long nr) {
    // The first field of this file is the number of the system call. A thread that is not in one
    // shows the word "running", which cannot be read as a number and so gives false.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long current = -1;
    return static_cast<bool>(in >> current) && current == nr;
}

// A file emptied by a process while FinalizeTask is completing its download (the
// bytes going to disk): the task ends once, as FinalizeTask said, and the file
// holds what the process left in it.
void truncation_while_a_download_is_finished(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    h.events.answer("UpdateFile", codes::Ok);
    struct Way {
        const char* label;
        std::vector<std::string> argv;  // "@" stands for the file
        std::string left;               // what the file holds afterwards
    };
    const std::vector<Way> ways = {
        {"truncation to 0", {"truncate", "-s", "0", "@"}, ""},
        {"O_TRUNC open", {"sh", "-c", "printf new > \"$1\"", "sh", "@"}, "new"},
    };
    // One buffer of 1 MiB, put again and again until the file is full; its content does not matter
    // here.
    const std::vector<std::uint8_t> chunk(1 << 20, 'x');
    int n = 0;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.label);
        // Becomes true once the change has fallen into the time when the bytes are written out.
        // Until then a second file of twice the size is tried.
        bool landed = false;
        // Enough bytes that writing them out takes a while, more until the change comes meanwhile.
        for (std::int64_t size = std::int64_t{256} << 20; size <= (std::int64_t{512} << 20) && !landed; size *= 2) {
            const std::string file = "Room/dl" + std::to_string(++n);
            ASSERT_TRUE(h.kit().CreateFile(kp(file), 0, size, kTime, kTime, kTime).ok());
            h.events.answer("GetFileData", codes::Pending);
            // Reads only the first 4 KiB, which is enough to start the download and to wait for
            // it.
            auto reader = h.start_process({"dd", "if=" + file, "of=/dev/null", "bs=4k", "count=1", "status=none"});
            ASSERT_TRUE(h.events.wait_for("GetFileData", static_cast<std::size_t>(n), 10s));
            const auto t = h.events.of("GetFileData").back().task;
            for (std::int64_t off = 0; off < size; off += static_cast<std::int64_t>(chunk.size()))
                ASSERT_TRUE(h.kit().PutItemData(t, chunk, 0, static_cast<std::int32_t>(chunk.size())).ok());
            std::atomic<pid_t> tid{0};
            std::atomic<bool> done{false};
            // Starts as a failure, so a finisher that never made its call cannot pass for a
            // successful one.
            kit::Status finalized = kit::fail(codes::OperationError, "not called");
            std::thread finisher([&] {
                // Published before FinalizeTask is called, because the test watches this thread to
                // see when it begins writing to disk.
                tid = static_cast<pid_t>(syscall(SYS_gettid));
                finalized = h.kit().FinalizeTask(t, 0);
                done = true;
            });
            while (!done && (tid == 0 || !in_syscall(tid, SYS_fdatasync))) std::this_thread::yield();
            // Copied in each round, as the file that takes the place of "@" has another name every
            // time.
            std::vector<std::string> argv = way.argv;
            for (auto& a : argv)
                if (a == "@") a = file;
            auto change = h.start_process(argv);
            // Its request reaches the kit well within this while the bytes are still written.
            std::this_thread::sleep_for(200ms);
            // Still writing after the pause means that the process asked for its change during the
            // write. If the write was over, the checks below hold too, but a larger file is tried.
            landed = !done && in_syscall(tid, SYS_fdatasync);
            Outcome changed = change->wait();
            finisher.join();
            EXPECT_EQ(changed.status, 0) << changed.err;
            EXPECT_TRUE(finalized.ok()) << finalized.error().message;
            Outcome waited = reader->wait();
            // Whether or not it came in time, the outcome is the same.
            EXPECT_EQ(waited.status, 0) << "the reader waiting for the download is answered by it: " << waited.err;
            // Empty after the truncation and "new" after the shell's write. The bytes of the
            // download must not come back over either of them.
            EXPECT_EQ(h.cat(file).out, way.left);
            EXPECT_EQ(h.stat_size(file).out, std::to_string(way.left.size()) + "\n");
            EXPECT_EQ(h.kit().PutItemData(t, chunk, 0, 1).error().code, codes::InvalidOpId);
            std::this_thread::sleep_for(100ms);
            // Events of earlier files are still recorded, so the check goes by task id and not by
            // count.
            for (const auto& e : h.events.of("CancelTask")) EXPECT_NE(e.task, t) << "the finished task was cancelled";
            bool raised = false;
            // Looked for by path and size for the same reason; the size is the one the process
            // left behind.
            for (const auto& e : h.events.of("UpdateFile"))
                raised = raised || (e.path == "/" + file && e.size == static_cast<std::int64_t>(way.left.size()));
            EXPECT_TRUE(raised) << "the change is raised";
        }
    }
    EXPECT_EQ(pending_tasks(h.kit()), "0");
}

// Deactivate while pages are being stored ahead of a reader, with writers waiting
// for those stores and a reader waiting for a download: every process is answered,
// none is left hanging, and no mount stays behind.
void deactivate_while_pages_are_stored(Harness& h) {
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    hydrated_file(h, "big", numbered_blocks(64));
    ASSERT_TRUE(h.kit().CreateFile("\\Room\\waiting", 0, 5, kTime, kTime, kTime).ok());
    h.events.answer("UpdateFile", codes::Ok);
    h.events.answer("GetFileData", codes::Pending);
    auto download = h.cat_async("Room/waiting");
    // The second event of this kind: the first was the download that filled `big`.
    ASSERT_TRUE(h.events.wait_for("GetFileData", 2));
    // Reads in order (stored ahead) until something fails, at most a few passes.
    const char* reader =
        "import os, sys\n"
        "r = os.open(sys.argv[1], os.O_RDONLY)\n"
        "try:\n"
        "    for k in range(20):\n"
        "        os.posix_fadvise(r, 0, 0, os.POSIX_FADV_DONTNEED)\n"
        "        pos = 0\n"
        "        while True:\n"
        "            n = len(os.pread(r, 1 << 20, pos))\n"
        "            if n == 0: break\n"
        "            pos += n\n"
        "except OSError:\n"
        "    pass\n";
    // Writable opens wait for the stores in progress.
    const char* writer =
        "import os, sys\n"
        "try:\n"
        "    for k in range(4000): os.close(os.open(sys.argv[1], os.O_WRONLY))\n"
        "except OSError:\n"
        "    pass\n";
    // Two readers keep the storing ahead going on one file, and the writer keeps opening that
    // file.
    std::vector<std::unique_ptr<Running>> procs;
    procs.push_back(h.start_process({"python3", "-c", reader, "Room/big"}));
    procs.push_back(h.start_process({"python3", "-c", reader, "Room/big"}));
    procs.push_back(h.start_process({"python3", "-c", writer, "Room/big"}));
    // Lets all three scripts get into the middle of their work before the kit is taken down.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(h.kit().Deactivate().ok());
    EXPECT_FALSE(h.mounted());
    // Their results do not matter, as the scripts end quietly on an error. Only a process that
    // does not end is a failure.
    for (auto& p : procs) EXPECT_NE(p->wait(30s).status, -1) << "a process was left hanging";
    Outcome o = download->wait();
    EXPECT_NE(o.err.find("Input/output error"), std::string::npos) << o.err;
    EXPECT_FALSE(h.mounted());
}

// ---- 12. listings ---------------------------------------------------------------------------------------

// The backing folder underneath the mount, opened before activation: a test reaches it
// as a crash or another program would, without the kit.
struct Underneath {
    int fd = -1;
    // A descriptor taken before the mount stays on the folder below it, while the path leads into
    // the mount afterwards. The object must therefore be made before the kit is started.
    explicit Underneath(const std::string& root) : fd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
    ~Underneath() {
        if (fd >= 0) close(fd);
    }
    // `rel` is looked up from the descriptor and must not begin with '/', or the descriptor would
    // be ignored and the mount asked.
    bool has(const std::string& rel) const {
        struct stat st{};
        return fstatat(fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
};

using Children = std::vector<std::pair<std::string, bool>>;  // name, folder

// The children are reported to an open listing task. Files get the size 3, which later checks read
// back through stat.
void report(Harness& h, std::int64_t task, const Children& children) {
    for (const auto& [name, folder] : children) {
        auto r = folder ? h.kit().ListFolder(task, name, 0, kTime, kTime, kTime)
                        : h.kit().ListFile(task, name, 0, 3, kTime, kTime, kTime);
        EXPECT_TRUE(r.ok()) << name;
    }
}

// The handler of "/Room" reports `children` and answers `code` (Pending: the task stays open).
void list_room_with(Harness& h, Children children, std::int32_t code) {
    // Other folders, the root among them, are answered as empty. The list is copied into the
    // handler, which is called after this function has returned.
    h.events.answer("ListDirectory", [&h, children, code](const Event& e) {
        if (e.path != "/Room") return codes::Ok;
        report(h, e.task, children);
        return code;
    });
}

// The listings of "/Room" raised so far, waiting up to 5 s for at least `count`.
std::vector<Event> room_listings(Harness& h, std::size_t count = 1) {
    // May answer fewer than `count` when the time runs out, so callers check the size. Each pass
    // starts again from all recorded events.
    std::vector<Event> found;
    for (int i = 0; i < 500; ++i) {
        found.clear();
        for (auto& e : h.events.of("ListDirectory"))
            if (e.path == "/Room") found.push_back(e);
        if (found.size() >= count) break;
        std::this_thread::sleep_for(10ms);
    }
    return found;
}

// Sorts by byte value, which puts "Sub" before "a.txt" whatever order ls uses. The expected lists
// are written in that order.
std::vector<std::string> sorted_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The child that will fail stands in the middle, so one child before it and one after it show what
// happens to the rest.
Children three_children() { return {{"a.txt", false}, {"blocked.txt", false}, {"Sub", true}}; }

// A listing whose children cannot all be made (a full disk) is answered as failed, makes
// none of them and leaves the folder unlisted: the next open asks again and lists it whole.
void listing_that_cannot_make_a_child_fails(Harness& h) {
    Underneath under(h.root());
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    if (h.fuse()) {
        // An entry the kit does not know takes the name: the file cannot be made there.
        int fd = openat(under.fd, "Room/blocked.txt", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        close(fd);
    } else {
        h.fake()->FailListedCreation("blocked.txt");
    }
    list_room_with(h, three_children(), codes::Pending);
    // ls waits for the answer to the listing, so it runs beside the test, which gives that answer.
    auto listing = std::async(std::launch::async, [&h] { return h.ls("Room"); });
    auto raised = room_listings(h);
    ASSERT_EQ(raised.size(), 1u);
    const std::int64_t task = raised[0].task;
    // Reports success, but the children only get their names now, and one of them cannot. The call
    // itself has to say so.
    auto answered = h.kit().FinalizeTask(task, codes::Ok);
    ASSERT_FALSE(answered.ok()) << "the listing is answered as failed";
    EXPECT_EQ(answered.error().code, codes::OperationError);
    Outcome first = listing.get();
    EXPECT_NE(first.status, 0) << first.out;
    if (h.fuse()) {
        EXPECT_FALSE(under.has("Room/a.txt")) << "what was made is taken back";
        EXPECT_FALSE(under.has("Room/Sub"));
        // Clears the way for the second listing, which is then expected to succeed with the same
        // three children.
        ASSERT_EQ(unlinkat(under.fd, "Room/blocked.txt", 0), 0);
    } else {
        EXPECT_FALSE(h.fake()->Find("/Room/a.txt"));
        h.fake()->ClearFailures();
    }
    // Asked again, answered whole.
    list_room_with(h, three_children(), codes::Ok);
    Outcome again = h.ls("Room");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(sorted_lines(again.out), (std::vector<std::string>{"Sub", "a.txt", "blocked.txt"}));
    // A second listing was raised, so the failed one did not leave the folder marked as listed.
    EXPECT_EQ(room_listings(h, 2).size(), 2u);
    EXPECT_EQ(h.stat_size("Room/blocked.txt").out, "3\n");
}

// Unnamed files a process holds below the root: listed files made before their answer.
int unnamed_files_below(const std::string& root, const std::string& process = "self") {
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc/" + process + "/fd")) {
        char target[4096];
        // One byte is kept free, though here the length is used and no zero is added. A descriptor
        // closed in the meantime gives no link and is passed over.
        ssize_t len = readlink(e.path().c_str(), target, sizeof target - 1);
        if (len <= 0) continue;
        std::string t(target, static_cast<std::size_t>(len));
        // Linux shows a file without a name as its folder, "/#" with a number, and "(deleted)".
        // The first condition is a prefix test, so only files held right under the root count.
        n += t.rfind(root + "/#", 0) == 0 && t.find("(deleted)") != std::string::npos;
    }
    return n;
}

// Children reported before the answer are made at once but show nowhere, through the mount
// or underneath it, until the answer; a failed or cancelled task takes them back.
void children_reported_before_the_answer(Harness& h) {
    Underneath under(h.root());
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    const Children children = {{"a.txt", false}, {"b.txt", false}, {"Sub", true}};
    struct Ending {
        const char* what;
        // Gets both the task and the waiting process: two endings finalize the task, while the
        // Ctrl-C one interrupts the process.
        std::function<void(std::int64_t task, Running* waiting)> end;
        bool listed;
    };
    const std::vector<Ending> endings = {
        {"failed", [&h](std::int64_t task, Running*) { ASSERT_TRUE(h.kit().FinalizeTask(task, codes::NetworkError).ok()); },
         false},
        {"cancelled by Ctrl-C", [&h](std::int64_t, Running* waiting) {
             waiting->interrupt();
             ASSERT_TRUE(h.events.wait_for("CancelTask", 1));
         }, false},
        {"answered", [&h](std::int64_t task, Running*) { ASSERT_TRUE(h.kit().FinalizeTask(task, codes::Ok).ok()); }, true},
    };
    // Counts the rounds that really run, as the fake leaves one out. Each must raise a listing of
    // its own, which shows that the failed ones left the folder unlisted.
    std::size_t round = 0;
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.what);
        if (!h.fuse() && std::string(ending.what).find("Ctrl-C") != std::string::npos) continue;  // no processes
        list_room_with(h, children, codes::Pending);
        std::unique_ptr<Running> waiting;
        std::future<Outcome> fake_ls;
        if (h.fuse()) waiting = h.start_process({"ls", "-1", "--", "Room"});
        else fake_ls = std::async(std::launch::async, [&h] { return h.ls("Room"); });
        auto raised = room_listings(h, ++round);
        ASSERT_EQ(raised.size(), round);
        if (h.fuse()) {
            // Two, although three children were reported: the third is a folder, which cannot
            // exist without a name.
            EXPECT_EQ(unnamed_files_below(h.root()), 2) << "the files are made as they are reported";
            for (const auto& [name, folder] : children) EXPECT_FALSE(under.has("Room/" + name)) << name;
        } else {
            for (const auto& [name, folder] : children) EXPECT_FALSE(h.fake()->Find("/Room/" + name)) << name;
        }
        ending.end(raised.back().task, waiting.get());
        Outcome o = h.fuse() ? waiting->wait() : fake_ls.get();
        // Checked for all endings: given a name or thrown away, no file may still be held by a
        // descriptor.
        if (h.fuse()) EXPECT_EQ(unnamed_files_below(h.root()), 0) << "nothing is left held";
        if (!ending.listed) {
            EXPECT_NE(o.status, 0);
            for (const auto& [name, folder] : children) {
                if (h.fuse()) EXPECT_FALSE(under.has("Room/" + name)) << name;
                else EXPECT_FALSE(h.fake()->Find("/Room/" + name)) << name;
            }
            // The folder is unlisted again and serves the next ending in the list.
            continue;
        }
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(sorted_lines(o.out), (std::vector<std::string>{"Sub", "a.txt", "b.txt"}));
        if (h.fuse()) {
            EXPECT_TRUE(under.has("Room/a.txt"));
            EXPECT_TRUE(under.has("Room/Sub"));
        }
        EXPECT_EQ(h.stat_size("Room/b.txt").out, "3\n");
    }
}

// Children reported before the answer live only in the reporting process: killed before
// the answer, it leaves none of them on disk and the folder unlisted, so the next kit
// lists it whole.
void killed_before_the_answer_loses_the_reported_children(Harness& h) {
    Underneath under(h.root());
    {
        Helper helper("--kit-helper-list", h.root());
        ASSERT_GT(helper.pid(), 0);
        ASSERT_EQ(helper.line(), "ready") << "the helper did not start";
        // The `ls` waits inside the helper's mount; its listing is what makes the helper report
        // children.
        auto waiting = h.start_process({"ls", "-1", "--", "Room"});
        // The helper prints this after reporting the children and before any answer, so the kill
        // falls between the two.
        ASSERT_EQ(helper.line(), "listed");
        EXPECT_EQ(unnamed_files_below(h.root(), std::to_string(helper.pid())), 2) << "the files are made as reported";
        helper.kill();
        // Detached before the next kit starts: a mount still in the table, its attributes
        // cached, could pass for a live kit.
        std::vector<pid_t> stuck;
        // A plain unmount fails while the waiting `ls` still uses the mount. The second command
        // with `-z` detaches it even so.
        if (run_process({"fusermount3", "-u", "-q", "--", h.root()}, "/", 5s, &stuck).status != 0)
            run_process({"fusermount3", "-u", "-q", "-z", "--", h.root()}, "/", 5s, &stuck);
        ASSERT_FALSE(h.mounted());
        // The waiting ls ends once the connection is gone, taking the last hold on the mount.
        Outcome dead = waiting->wait(10s);
        ASSERT_NE(dead.status, -1) << "the ls still waits in the dead mount";
        EXPECT_NE(dead.status, 0) << dead.out;
    }
    for (const char* name : {"a.txt", "b.txt", "Sub"}) EXPECT_FALSE(under.has(std::string("Room/") + name)) << name;
    ASSERT_TRUE(under.has("Room"));
    std::vector<std::string> left;
    // Lists the real folder, so something left there under an unexpected name is found as well.
    for (auto& e : fs::directory_iterator(h.backing("Room"))) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();

    auto r = h.start();
    ASSERT_TRUE(r.ok()) << r.error().message;
    // Leaves out `b.txt`, which the killed helper had reported, so a leftover of that listing
    // would show in the next `ls`.
    list_room_with(h, {{"a.txt", false}, {"Sub", true}}, codes::Ok);
    Outcome again = h.ls("Room");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(sorted_lines(again.out), (std::vector<std::string>{"Sub", "a.txt"})) << "only what the new listing reports";
    EXPECT_EQ(room_listings(h).size(), 1u) << "the folder was still unlisted";
    EXPECT_TRUE(under.has("Room/a.txt"));
    EXPECT_FALSE(under.has("Room/b.txt"));
}

// ---- 10. what a kill leaves to the next start --------------------------------------------------

// Lets `act` work in the folder under the kit of another process, which accepts every
// deletion and rename, answers the tasks of names starting with "answered" and is
// then killed, its mount detached. On the fake, the fake itself plays that process
// and is crashed. Answers the changes that process was told of, as lines.
std::vector<std::string> in_a_killed_process(Harness& h, const std::function<void()>& act) {
    // Filled with lines of one form for both kits, the kind of change and its paths, so callers
    // can compare them without asking which kit ran.
    std::vector<std::string> told;
    if (h.fuse()) {
        // The helper needs the root for itself. The caller has to activate its own kit again
        // afterwards.
        EXPECT_TRUE(h.kit().Deactivate().ok());
        Helper helper("--kit-helper-changes", h.root());
        EXPECT_GT(helper.pid(), 0);
        EXPECT_EQ(helper.line(), "ready") << "the helper did not start";
        act();
        // Raised again at its start, or answered: its lines come within a moment.
        for (std::string l = helper.line(1500ms); !l.empty(); l = helper.line(1500ms))
            if (l.rfind("answered ", 0) != 0) told.push_back(l);
        // Killed without a deactivation, so only what it had already stored can reach the next
        // start.
        helper.kill();
        std::vector<pid_t> stuck;
        // Tries a plain unmount first and detaches the mount only if it is still in use.
        if (run_process({"fusermount3", "-u", "-q", "--", h.root()}, "/", 5s, &stuck).status != 0)
            run_process({"fusermount3", "-u", "-q", "-z", "--", h.root()}, "/", 5s, &stuck);
        EXPECT_FALSE(h.mounted());
    } else {
        // Two crashes: this one stands for the change to the other process, the one at the end for
        // its kill.
        h.fake()->Crash();
        h.events.clear();
        EXPECT_TRUE(h.kit().Activate(true).ok());
        act();
        std::this_thread::sleep_for(300ms);
        for (const Event& e : h.events.changes()) {
            const std::string name = e.path.substr(e.path.rfind('/') + 1);
            // The same rule that the helper follows: only names that start with "answered" get
            // their task finished, and all others stay owed.
            if (name.rfind("answered", 0) == 0) EXPECT_TRUE(h.kit().FinalizeTask(e.task, codes::Ok).ok()) << e.path;
            told.push_back(e.kind + " " + e.path + (e.new_path.empty() ? "" : " " + e.new_path));
        }
        h.fake()->Crash();
    }
    // Drops what the other process was told, so later counts see only what the next activation
    // raises.
    h.events.clear();
    return told;
}

// The deletions and renames raised by this kit since its activation, as lines, once
// `count` of them came (at most 5 s).
std::vector<std::string> raised_changes(Harness& h, std::size_t count, std::chrono::milliseconds limit = 5s) {
    // Creations and updates are left out, so a test that expects only deletions and renames is not
    // disturbed by them. Fewer than `count` lines come back when the time runs out.
    std::vector<std::string> out;
    for (auto i = 0ms; i < limit; i += 10ms) {
        out.clear();
        for (const Event& e : h.events.changes())
            if (e.kind.rfind("Delete", 0) == 0 || e.kind.rfind("Rename", 0) == 0)
                out.push_back(e.kind + " " + e.path + (e.new_path.empty() ? "" : " " + e.new_path));
        if (out.size() >= count) break;
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);  // and nothing more
    return out;
}

// `files` has to name everything in `dir`, because the fake removes the files one by one before
// the folder. With FUSE a real `rm -r` finds them itself.
void rm_r(Harness& h, const std::string& dir, const std::vector<std::string>& files) {
    if (h.fuse()) {
        auto rm = h.start_process({"rm", "-r", "--", dir});
        EXPECT_EQ(rm->wait().status, 0);
        return;
    }
    for (const auto& f : files) EXPECT_EQ(h.rm(dir + "/" + f).status, 0);
    EXPECT_EQ(h.rmdir(dir).status, 0);
}

// A synced tree, every folder listed: Room/{a.txt, answered.txt, Empty/, Q1/{1,2,3}.txt, Sub/{x,gone}.txt}.
void synced_tree(Harness& h) {
    // Set before the start; a later test relies on it when a file is renamed to a `.tmp` name.
    ASSERT_TRUE(h.kit().Config("ExcludeTemporaryFiles=true").ok());
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.kit().CreateFolder("\\Room", 0, kTime, kTime, kTime).ok());
    for (const char* d : {"Room/Empty", "Room/Q1", "Room/Sub"})
        ASSERT_TRUE(h.kit().CreateFolder(kp(d), 0, kTime, kTime, kTime).ok());
    for (const char* f : {"Room/a.txt", "Room/answered.txt", "Room/Q1/1.txt", "Room/Q1/2.txt", "Room/Q1/3.txt", "Room/Sub/x.txt",
                          "Room/Sub/gone.txt"})
        ASSERT_TRUE(h.kit().CreateFile(kp(f), 0, 3, kTime, kTime, kTime).ok());
    // Lists every folder now, so no listing has to be answered in the middle of the changes that
    // follow.
    for (const char* d : {"Room", "Room/Empty", "Room/Q1", "Room/Sub"}) ASSERT_EQ(h.ls(d).status, 0) << d;
}

// A deletion or rename the handler accepted lives on until its task is answered: a
// kill before that leaves it to the next activation, which raises it again, in order.
void changes_accepted_before_a_kill_are_raised_again(Harness& h) {
    Underneath under(h.root());
    synced_tree(h);
    auto told = in_a_killed_process(h, [&] {
        EXPECT_EQ(h.rm("Room/a.txt").status, 0);
        EXPECT_EQ(h.rm("Room/answered.txt").status, 0);
        EXPECT_EQ(h.rmdir("Room/Empty").status, 0);
        rm_r(h, "Room/Q1", {"1.txt", "2.txt", "3.txt"});
        EXPECT_EQ(h.mv("Room/Sub/x.txt", "Room/x.txt").status, 0);
        // Taken out of what the server hears of: nothing of it is owed there.
        EXPECT_EQ(h.mv("Room/Sub/gone.txt", "Room/Sub/gone.txt.tmp").status, 0);
    });
    // Two deleted files, the folder `Empty`, three files of `Q1`, `Q1` itself and two renames make
    // nine.
    ASSERT_EQ(told.size(), 9u);
    if (h.fuse()) {
        EXPECT_FALSE(under.has("Room/a.txt"));
        EXPECT_FALSE(under.has("Room/Q1"));
        EXPECT_TRUE(under.has("Room/x.txt"));
    }

    ASSERT_TRUE(h.kit().Activate(true).ok());
    // Two of the nine are no longer owed, which leaves seven.
    auto again = raised_changes(h, 7);
    // Each as it was made, in the order made; the answered one is not among them.
    std::vector<std::string> expected = told;
    // Its task was finished before the kill, so the server already knows of it.
    std::erase(expected, "DeleteFile /Room/answered.txt");
    std::erase(expected, "RenameFile /Room/Sub/gone.txt /Room/Sub/gone.txt.tmp");
    EXPECT_EQ(again, expected);
    ASSERT_EQ(again.size(), 7u);
    // The order is checked at single places as well: the first change, the folder `Q1` after its
    // three files, and the rename at the end.
    EXPECT_EQ(again.front(), "DeleteFile /Room/a.txt");
    EXPECT_EQ(again[5], "DeleteFolder /Room/Q1") << "its files first";
    EXPECT_EQ(again.back(), "RenameFile /Room/Sub/x.txt /Room/x.txt");
    if (h.fuse()) EXPECT_FALSE(under.has("Room/a.txt")) << "nothing comes back on disk";
    EXPECT_FALSE(h.stat_size("Room/a.txt").ok());

    // Answered now, these are gone for good; the others are raised at the next start again.
    std::vector<std::string> left;
    for (const Event& e : h.events.changes()) {
        // Answers the four deletions in and of `Q1` and the one of `a.txt`, and leaves `Empty` and
        // the rename open.
        const bool answer = e.path.rfind("/Room/Q1", 0) == 0 || e.path == "/Room/a.txt";
        if (answer) {
            EXPECT_TRUE(h.kit().FinalizeTask(e.task, codes::Ok).ok()) << e.path;
            EXPECT_EQ(h.kit().FinalizeTask(e.task, codes::Ok).error().code, codes::InvalidOpId) << "answered once";
        } else {
            left.push_back(e.kind + " " + e.path + (e.new_path.empty() ? "" : " " + e.new_path));
        }
    }
    // Does nothing in the folder: the next process only starts, is told what is still owed, and is
    // killed in turn.
    auto next = in_a_killed_process(h, [] {});
    EXPECT_EQ(next, left);
    EXPECT_EQ(next, (std::vector<std::string>{"DeleteFolder /Room/Empty", "RenameFile /Room/Sub/x.txt /Room/x.txt"}));
}

// A rename accepted after deletions or renames below its source takes them along: raised
// again, they come after it and name the items where it put them, which is where the
// program knows them once told of it (and where the server has them once it is answered).
// Changes of nothing below it keep their place.
void owed_changes_below_a_renamed_folder_follow_it(Harness& h) {
    synced_tree(h);
    // Its name begins with "answered", so renaming this folder gets its answer, while the deletion
    // of `f.txt` inside it does not.
    ASSERT_TRUE(h.kit().CreateFolder(kp("Room/answered-box"), 0, kTime, kTime, kTime).ok());
    ASSERT_TRUE(h.kit().CreateFile(kp("Room/answered-box/f.txt"), 0, 3, kTime, kTime, kTime).ok());
    ASSERT_EQ(h.ls("Room/answered-box").status, 0);
    auto told = in_a_killed_process(h, [&] {
        EXPECT_EQ(h.mv("Room/Q1/1.txt", "Room/Q1/one.txt").status, 0);
        EXPECT_EQ(h.rm("Room/Sub/x.txt").status, 0);
        EXPECT_EQ(h.rm("Room/a.txt").status, 0);
        EXPECT_EQ(h.mv("Room/Sub", "Room/Sub2").status, 0);             // never answered
        EXPECT_EQ(h.rm("Room/answered-box/f.txt").status, 0);
        EXPECT_EQ(h.mv("Room/answered-box", "Room/box").status, 0);    // answered
    });
    ASSERT_EQ(told.size(), 6u);
    ASSERT_TRUE(h.kit().Activate(true).ok());
    // `x.txt` was deleted before `Sub` was renamed. Now the rename comes first and the deletion
    // names the file under `Sub2`. `f.txt` is named under `box`, though the rename to it was
    // answered and is not raised again. `1.txt` and `a.txt` lie below neither folder and keep
    // their order.
    EXPECT_EQ(raised_changes(h, 5), (std::vector<std::string>{
                                        "RenameFile /Room/Q1/1.txt /Room/Q1/one.txt",
                                        "RenameFolder /Room/Sub /Room/Sub2",
                                        "DeleteFile /Room/Sub2/x.txt",
                                        "DeleteFile /Room/a.txt",
                                        "DeleteFile /Room/box/f.txt",
                                    }));
}

// Records belong to the folder they were made in: a root removed and made again
// before the start turns none of them into deletions.
void records_of_a_removed_root_are_dropped(Harness& h) {
    synced_tree(h);
    auto told = in_a_killed_process(h, [&] { EXPECT_EQ(h.rm("Room/a.txt").status, 0); });
    ASSERT_EQ(told, (std::vector<std::string>{"DeleteFile /Room/a.txt"}));
    // The path stays the same but the folder is a new one. It is empty, and the missing files must
    // not be taken for deletions.
    fs::remove_all(h.root());
    fs::create_directories(h.root());
    ASSERT_TRUE(h.kit().Activate(true).ok());
    // Nothing is expected, so this waits for the full second before it passes.
    EXPECT_TRUE(raised_changes(h, 1, 1s).empty());
}

const std::vector<Case>& cases() {
    // Built at the first call, so it is ready for whoever asks first, the instantiation below
    // included. A test function that is missing here is never run.
    static const std::vector<Case> table = {
        {"InstallTwiceKeepsOneRegistration", install_twice_keeps_one_registration},
        {"ActivateWithoutInstallFails", activate_without_install_fails},
        {"RootPathReadsBackAndIsFixedWhileActive", root_path_reads_back_and_is_fixed_while_active},
        {"ConfigAcceptsTheBridgeSettings", config_accepts_the_bridge_settings},
        {"FirstReadDownloadsOnce", first_read_downloads_once},
        {"MetadataAndOpenDoNotDownload", metadata_and_open_do_not_download},
        {"FailedDownloadLeavesAPlaceholder", failed_download_leaves_a_placeholder},
        {"PutItemDataChecksBounds", put_item_data_checks_bounds},
        {"ADownloadOfAnotherLengthFails", a_download_of_another_length_fails},
        {"ARestartedDownloadStartsAtByteZero", a_restarted_download_starts_at_byte_zero},
        {"LocalReadNeverPads", local_read_never_pads},
        {"HandlerDecidesLocalChanges", handler_decides_local_changes},
        {"APendingChangeWaitsForFinalize", a_pending_change_waits_for_finalize},
        {"ClosedFileRaisesOneEvent", closed_file_raises_one_event},
        {"FailedUploadKeepsTheFile", failed_upload_keeps_the_file},
        {"ChangeCountsLeaveReadsOut", change_counts_leave_reads_out},
        {"MarkedUnsyncedFileIsCreatedAgain", marked_unsynced_file_is_created_again},
        {"EventsWithoutAHandlerFail", events_without_a_handler_fail},
        {"WritingAPlaceholder", writing_a_placeholder},
        {"CachedReadersSeeNewContent", cached_readers_see_new_content, true},
        {"SequentialReadersAreReadAhead", sequential_readers_are_read_ahead, true},
        {"ReadAheadNeverHidesChanges", read_ahead_never_hides_changes, true},
        {"ItemMethodsRaiseNoEvents", item_methods_raise_no_events},
        {"ListingsFollowServerChanges", listings_follow_server_changes},
        {"DeactivateWithAWaitingReader", deactivate_with_a_waiting_reader},
        {"DestroyingAnActiveKitDisconnectsIt", destroying_an_active_kit_disconnects_it},
        {"UninstallWithoutResetLeavesNoPlaceholders", uninstall_without_reset_leaves_no_placeholders},
        {"KilledProcessLeavesAMountThatActivateClears", killed_process_leaves_a_mount_that_activate_clears, true},
        {"BadNamesAreRefused", bad_names_are_refused},
        {"ExcludedFilesRaiseNoEvents", excluded_files_raise_no_events},
        {"SafeSaveUpdatesTheTarget", safe_save_updates_the_target},
        {"UnreportedFileRenamedWhileOpen", unreported_file_renamed_while_open, true},
        {"InterruptingTheLastWaiterCancels", interrupting_the_last_waiter_cancels, true},
        {"CtrlCEndsAnyWaitingReader", ctrl_c_ends_any_waiting_reader, true},
        {"UnansweredTaskTimesOut", unanswered_task_times_out},
        {"ResetAndUninstallLeavePlainFiles", reset_and_uninstall_leave_plain_files},
        {"StateSurvivesReactivation", state_survives_reactivation},
        {"StateSurvivesInTheDatabase", state_survives_in_the_database, true},
        {"OwnProcessIsAnsweredLocally", own_process_is_answered_locally, true},
        {"ReplacedFileKeepsItsReader", replaced_file_keeps_its_reader},
        {"AttributesOfAHeldRemovedFile", attributes_of_a_held_removed_file, true},
        {"RemovedFolderIsNeverListed", removed_folder_is_never_listed, true},
        {"IdleFolderFollowsTheServerWhileManyAreBusy", idle_folder_follows_the_server_while_many_are_busy, true},
        {"ReadOnlyTruncatingOpenEmptiesTheFile", read_only_truncating_open_empties_the_file},
        {"TruncationWhileADownloadIsFinished", truncation_while_a_download_is_finished, true},
        {"DeactivateWhilePagesAreStored", deactivate_while_pages_are_stored, true},
        {"ListingThatCannotMakeAChildFails", listing_that_cannot_make_a_child_fails},
        {"ChildrenReportedBeforeTheAnswer", children_reported_before_the_answer},
        {"KilledBeforeTheAnswerLosesTheReportedChildren", killed_before_the_answer_loses_the_reported_children, true},
        {"ChangesAcceptedBeforeAKillAreRaisedAgain", changes_accepted_before_a_kill_are_raised_again},
        {"OwedChangesBelowARenamedFolderFollowIt", owed_changes_below_a_renamed_folder_follow_it},
        {"RecordsOfARemovedRootAreDropped", records_of_a_removed_root_are_dropped, true},
        {"DescriptorsAreHeldOnlyWhileATaskReads", descriptors_are_held_only_while_a_task_reads},
    };
    return table;
}

// The parameter is a position in the table and the kind of kit to run that case against.
class KitContract : public ::testing::TestWithParam<std::tuple<std::size_t, KitKind>> {};

TEST_P(KitContract, Holds) {
    const Case& c = cases()[std::get<0>(GetParam())];
    const KitKind kind = std::get<1>(GetParam());
    // Shown as skipped, not left out, so the list of tests has the same cases for both kits.
    if (kind == KitKind::Fake && c.fuse_only) GTEST_SKIP() << "a property of real mounts and processes";
    if (kind == KitKind::Fuse) {
        std::string why;
        // A machine without a usable FUSE skips with the reason it was given and does not fail.
        if (!fuse_available(&why)) GTEST_SKIP() << why;
    }
    // A harness for this one case, destroyed when the case ends, so no case builds on what another
    // has left.
    Harness h(kind);
    c.body(h);
}

INSTANTIATE_TEST_SUITE_P(Table, KitContract,
                         ::testing::Combine(::testing::Range<std::size_t>(0, cases().size()),
                                            ::testing::Values(KitKind::Fake, KitKind::Fuse)),
                         [](const auto& info) {
                             // Gives names such as `FirstReadDownloadsOnce_Fake`. googletest wants
                             // each name once and made of letters, digits and underscores, so the
                             // names in the table must be unique and without spaces.
                             return std::string(cases()[std::get<0>(info.param)].name) +
                                    (std::get<1>(info.param) == KitKind::Fake ? "_Fake" : "_Fuse");
                         });

}  // namespace
}  // namespace kittest

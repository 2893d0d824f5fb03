// Real file operations in the mounted folder, done by other processes as a
// user does them, against the events the page receives; the test plays the
// page: it answers listings from a small server tree and finalises tasks.

#include "fuse_fixture.h"

#include "shell/log.h"
#include "shell/opener.h"
#include "src/cbfs_bridge/registries.h"
#include "src/logging_plugin.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using fuse_test::json;
using fuse_test::Outcome;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// One instant serves as creation and modification date of every listed item; no test compares
// dates.
constexpr std::int64_t kWhen = 1700000000000;  // 2023-11-14, Unix milliseconds

// Filled by position, so the field order matters: {"doc.txt", false, 3} is a file of 3 bytes. The
// size is listed as written here and is not taken from the content, so a row with both must agree
// by hand: "one\ntwo\n" goes with 8.
struct Item {
    std::string name;
    bool folder = false;
    std::int64_t size = 0;
    bool is_public = false;
    // When left empty, a download request for the file gets no answer and its task stays open.
    std::string content;  // served when the file is downloaded
};

struct Seen {
    json event;
    // Kept beside the parsed form because key order and repeated deliveries can only be judged on
    // the exact text.
    std::string text;  // as the page received it
    // The time of the polling pass that found the event, shared by all events of that pass; it can
    // lag the emission by a poll interval.
    Clock::time_point at;
};

// Plays the page on the test's own thread. Commands run in other processes while pump() polls the
// emitted events, appends them to `seen` and answers listings and transfers through the same
// commands a page would send. Tests fill `server` before the first listing, act through run(), let
// time pass with settle(), then read `seen`, `uploaded` and the log. Nothing is answered unless
// pump() is running, so a command that needs the page must go through run() or be pumped for.
class FuseEvents : public fuse_test::FuseFixture {
protected:
    void SetUp() override {
        FuseFixture::SetUp();
        if (IsSkipped()) return;
        // A `gio` that records its arguments instead of talking to a desktop.
        fs::create_directories(home.path() / "bin");
        gio_log = home.path() / "gio.log";
        // Appends one line per call with all arguments joined by spaces, so a test can search for
        // a path followed by its attribute name.
        std::ofstream(home.path() / "bin/gio") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << gio_log.string() << "'\n";
        fs::permissions(home.path() / "bin/gio", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        // Placed in front so that this `gio` is found before an installed one; the rest of PATH
        // stays, as the commands under test still need the usual tools.
        env.set("PATH", (home.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
        fs::create_directories(app.resource_dir_ / "icons/public-link-folder");
        std::ofstream(app.resource_dir_ / "icons/public-link-folder/public-link-folder.ico") << "icon";
        app.facilities.push_back(
            std::make_unique<shell::OpenerFacility>(std::make_unique<test_support::RecordingOpener>(launches)));
        // The sink holds its own share of the log state, so a line logged late by another thread
        // never touches a destroyed fixture.
        shell::log::set_sink([state = log_state](const shell::log::Record& r) {
            std::lock_guard lock(state->mutex);
            state->lines.emplace_back(r.message);
        });
        start();
    }
    void TearDown() override {
        // The sink is taken out before the base tears down, so the recorder is no longer installed
        // while the rest shuts down.
        shell::log::set_sink({});
        FuseFixture::TearDown();
    }

    // Runs a shell command in the synchronisation root from another process,
    // playing the page until it ends.
    Outcome run(const std::string& command, std::chrono::milliseconds limit = 10s) {
        // Waiting on the command directly would hang: an `ls` blocks in the mount until the page
        // answers, and the page is this very thread. So the command runs aside and the events are
        // pumped until it has ended.
        auto done = run_async(command);
        const bool ended = pump([&] { return done.wait_for(0s) == std::future_status::ready; }, limit);
        EXPECT_TRUE(ended) << command << " did not end";
        if (!ended) {
            // Ends whatever waits on the mount before failing.
            auto manager = app_data->sync_manager->lock_ignoring_poison();
            (void)manager->deactivate();
        }
        return done.get();
    }
    // Takes in the page's new events, answers listings from `server`, and
    // returns once `done` holds (true) or the limit passed (false).
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        while (true) {
            // The whole history is copied on each pass and `taken` marks how far it was read.
            // Events that arrive during the pass lie beyond this copy and are picked up by the
            // next one.
            const auto texts = app.emitted_text_copy();
            const auto now = Clock::now();
            for (std::size_t i = taken; i < texts.size(); ++i) {
                if (texts[i].first != "file_system_events") continue;
                seen.push_back(Seen{json::parse(texts[i].second), texts[i].second, now});
                // The event is recorded and `taken` still moves past it, so it is not answered
                // later; only a new delivery of it can be.
                if (!app.page_listening) continue;  // nobody there to answer
                // The reference into `seen` stays valid because neither answer function appends to
                // it.
                answer_listing(seen.back().event);
                answer_transfer(seen.back().event);
            }
            taken = texts.size();
            // Tested after the new events were taken in, so a condition may look at `seen`, and
            // before the deadline, so one that holds in the last pass still counts. At least one
            // pass is made whatever the limit.
            if (done()) return true;
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(5ms);
        }
    }
    // Uses up the whole time while still answering the page's events. Tests call it after an
    // expected event to catch an extra one, or to let a delay run out.
    void settle(std::chrono::milliseconds time) {
        pump([] { return false; }, time);
    }

    // Sends one command per item and then finalises the task, which is what completes the listing.
    // Events of other types are left alone.
    void answer_listing(const json& event) {
        const std::string type = event.value("type", "");
        if (type != "get_datarooms" && type != "get_parent_content") return;
        const std::string task = event["taskid"];
        // A path without an entry gets an empty list here, so its listing is finalised with no
        // items and the folder shows as empty.
        for (const Item& item : server[event["path"].get<std::string>()]) {
            fuse_test::Answer listed;
            if (type == "get_datarooms")
                listed = send("cmd_list_dataroom",
                              {{"taskId", task}, {"name", item.name}, {"createdAt", kWhen}, {"isPublic", item.is_public}});
            else if (item.folder)
                listed = send("cmd_list_folder", {{"taskId", task},
                                                  {"name", item.name},
                                                  {"createdAt", kWhen},
                                                  {"lastModifiedDate", kWhen},
                                                  {"isPublic", item.is_public}});
            else
                listed = send("cmd_list_file", {{"taskId", task},
                                                {"name", item.name},
                                                {"size", item.size},
                                                {"createdAt", kWhen},
                                                {"lastModifiedDate", kWhen}});
            EXPECT_TRUE(listed.ok) << listed.json;
        }
        // Comes after the last item, because the task takes no more once it is finalised.
        auto finalized = send("cmd_finalize_task", {{"taskId", task}});
        EXPECT_TRUE(finalized.ok) << finalized.json;
    }

    // Downloads are served from the server tree; uploads are answered by
    // `verdict` (none: the task stays open), a successful one read first.
    void answer_transfer(const json& event) {
        const std::string type = event.value("type", "");
        const std::string task = event.value("taskid", "");
        const std::string path = event.value("path", "");
        if (type == "get_file_content") {
            // Splits the path at its last slash: "/Room/a.txt" gives the parent "/Room" and the
            // name "a.txt". For an item directly below the root the slash is at 0 and the parent
            // would be empty, so "/" is used.
            const auto slash = path.rfind('/');
            for (const Item& item : server[slash == 0 ? "/" : path.substr(0, slash)]) {
                if (item.name != path.substr(slash + 1) || item.content.empty()) continue;
                json bytes = json::array();
                // Read as unsigned, so that a byte such as 0xE9 is sent as 233 and not as a
                // negative number.
                for (unsigned char c : item.content) bytes.push_back(c);
                // The whole content goes in one piece from position 0, and the task is finalised
                // only after it.
                EXPECT_TRUE(send("cmd_put_file_data", {{"taskId", task},
                                                       {"fileContent", bytes},
                                                       {"position", 0},
                                                       {"count", item.content.size()}})
                                .ok);
                EXPECT_TRUE(send("cmd_finalize_task", {{"taskId", task}}).ok);
            }
            return;
        }
        // Without a verdict the uploads stay open and the test finalises them itself. Deletions,
        // renames and moves are never answered here.
        if (!verdict || (type != "create_file" && type != "update_file" && type != "create_folder")) return;
        const auto code = verdict(event);
        if (!code) return;
        json finalize = {{"taskId", task}};
        // A refused upload is finalised with its code and never read, so `uploaded` has no entry
        // from it.
        if (*code != 0) {
            finalize["errorCode"] = *code;
        } else if (type != "create_folder") {
            // Read before the task is finalised, since the data is reached through the open task.
            // The size announced in the event is the buffer size, so one request covers the file.
            auto read = send("cmd_get_file_data",
                             {{"taskId", task}, {"position", 0}, {"bufferSize", event["fileMetaData"]["size"]}});
            EXPECT_TRUE(read.ok) << read.json;
            std::string bytes;
            if (read.ok)
                for (const auto& b : json::parse(read.json)) bytes.push_back(static_cast<char>(b.get<int>()));
            // Keyed by the path in the event; a later upload of the same path replaces the bytes.
            uploaded[path] = bytes;
        }
        auto finalized = send("cmd_finalize_task", finalize);
        EXPECT_TRUE(finalized.ok) << finalized.json;
    }
    // The page's events about local changes, in a compact form.
    std::vector<std::string> changes_since(std::size_t first, bool first_deliveries_only = false) const {
        std::vector<std::string> out;
        for (std::size_t i = first; i < seen.size(); ++i) {
            const json& e = seen[i].event;
            const std::string type = e.value("type", "");
            // Requests for listings and contents depend on what the system happens to look up, so
            // they are not counted as changes.
            if (type.rfind("get_", 0) == 0) continue;
            // The search starts at the very first event, not at `first`, so a repeat of something
            // an earlier row received is dropped too. The text includes the task id, so a second
            // creation of the same path under another task still counts.
            if (first_deliveries_only && std::any_of(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(i),
                                                     [&](const Seen& s) { return s.text == seen[i].text; }))
                continue;
            std::string line = type + " " + e.value("path", "");
            if (e.contains("fileMetaData")) line += " " + std::to_string(e["fileMetaData"]["size"].get<std::int64_t>());
            if (e.contains("newName")) line += " " + e["newName"].get<std::string>();
            if (e.contains("newPath")) line += " " + e["newPath"].get<std::string>();
            out.push_back(line);
        }
        return out;
    }
    // Without a kit instance, as after an uninstall, there is nothing open and the answer is "0".
    // A failed query gives "?", which no expected value matches, so it cannot pass for zero.
    std::string kit_open_tasks() {
        auto manager = app_data->sync_manager->lock_ignoring_poison();
        auto cbfs = manager->get_cbfs_instance();
        if (!cbfs.ok()) return "0";
        auto count = (*cbfs)->Config("StatPendingTasks");
        return count ? count.value() : "?";
    }
    // Returns the first match, or an empty string when there is none. That suffices while each
    // path is created once in a test.
    std::string task_of(const std::string& type, const std::string& path) const {
        for (const auto& s : seen)
            if (s.event.value("type", "") == type && s.event.value("path", "") == path) return s.event["taskid"];
        return "";
    }
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    static std::string read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Decides how an upload or folder creation ends: no value leaves the task open, 0 accepts it,
    // and another number is sent back as the error code.
    std::function<std::optional<std::int32_t>(const json&)> verdict;
    std::map<std::string, std::string> uploaded;  // path -> bytes the page read for its upload

    // Returns copies in order of arrival, so a result stays usable while later pumping makes
    // `seen` grow.
    std::vector<Seen> of_type(const std::string& type) const {
        std::vector<Seen> out;
        for (const auto& s : seen)
            if (s.event.value("type", "") == type) out.push_back(s);
        return out;
    }
    // Counts lines, not occurrences: a line that holds the fragment twice adds one.
    int count_logged(const std::string& fragment) const {
        std::lock_guard lock(log_state->mutex);
        int n = 0;
        for (const auto& line : log_state->lines) n += line.find(fragment) != std::string::npos;
        return n;
    }
    bool logged(const std::string& fragment) const { return count_logged(fragment) > 0; }
    static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
    // The page gets task ids as decimal strings while the registry is keyed by number, hence the
    // conversion.
    static bool open_task(const std::string& id) {
        return vbd::cbfs_bridge::PendingTaskRegistry::instance().contains(std::stoll(id));
    }

    // Lines are written by whichever thread logs and read by the test's thread, so each access
    // takes the mutex.
    struct LogState {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<LogState> log_state = std::make_shared<LogState>();
    // Keyed by the path in the page's request: "/" holds the rooms, "/Room" what lies in that
    // room. Change an entry only before its path is first listed, as the kit keeps the answer.
    std::map<std::string, std::vector<Item>> server;
    std::vector<Seen> seen;
    // Number of emitted texts already read, including those of other event names.
    std::size_t taken = 0;
    fs::path gio_log;
    test_support::Launches launches;
};

TEST_F(FuseEvents, ListingsAskThePageAndShowWhatItListed) {
    server["/"] = {{"Room", true}};
    server["/Room"] = {{"doc.txt", false, 3}, {"Sub", true}};

    auto top = run("ls");
    EXPECT_EQ(top.status, 0);
    EXPECT_EQ(top.out, "Room\n");
    ASSERT_FALSE(seen.empty());
    // Fixes the exact text the page receives: the id as a string, the order of the keys and no
    // spaces.
    EXPECT_TRUE(std::regex_match(seen[0].text, std::regex(R"(\{"taskid":"[0-9]+","path":"/","type":"get_datarooms"\})")))
        << seen[0].text;

    auto room = run("ls Room");
    // The server listed doc.txt first; `ls` sorts, and this order with the capital first relies on
    // plain byte collation.
    EXPECT_EQ(room.out, "Sub\ndoc.txt\n");
    auto listed = of_type("get_parent_content");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].event["path"], "/Room");
    // Finalising the listing in answer_listing() is what ended this task.
    EXPECT_FALSE(open_task(listed[0].event["taskid"]));

    // Listed once: the kit keeps what the page said.
    EXPECT_EQ(run("ls Room").out, "Sub\ndoc.txt\n");
    EXPECT_EQ(of_type("get_parent_content").size(), 1u);
}

// A room that leaves the list takes along what the page asked for and whatever
// else below it the server does not have, such as a file whose upload was refused.
TEST_F(FuseEvents, KeepingARoomsItemsTakesWhatTheKitHoldsUnsyncedBelowIt) {
    server["/"] = {{"Room", true}, {"Other", true}};
    // Both rooms are listed first, so what is written next is new to them and not part of a
    // listing.
    ASSERT_EQ(run("ls Room Other >/dev/null").status, 0);
    ASSERT_EQ(run("printf a > Room/asked.txt && mkdir Room/Dir && printf b > Room/Dir/in.txt && "
                  "printf c > Other/stays.txt")
                  .status,
              0);
    const fs::path recovery = home.path() / "Vaultbays Drive (unsynced files)";
    // Names only asked.txt; Dir and Dir/in.txt are taken because the room is given as well. That
    // makes the 3 items expected below, the folder counting as one.
    auto kept = send("cmd_keep_unsynced_items", {{"items", {"Room/asked.txt"}}, {"room", "Room"}});
    ASSERT_TRUE(kept.ok) << kept.json;
    EXPECT_EQ(json::parse(kept.json),
              (json{{"unsyncedItems", 3}, {"recoveryFolder", recovery.string()}, {"failed", json::array()}}));
    EXPECT_EQ(read_file(recovery / "Room/asked.txt"), "a");
    EXPECT_EQ(read_file(recovery / "Room/Dir/in.txt"), "b");
    EXPECT_FALSE(fs::exists(root / "Room/asked.txt"));
    EXPECT_FALSE(fs::exists(root / "Room/Dir"));
    // The other room's file is just as unsynced, yet it stays in place because only "Room" was
    // named.
    EXPECT_EQ(read_file(root / "Other/stays.txt"), "c");
    EXPECT_FALSE(fs::exists(recovery / "Other"));
}

TEST_F(FuseEvents, CreationsInAFolderBeingCreatedWaitForItAndShareItsOutcome) {
    server["/"] = {{"Room", true}};
    // No verdict is set, so both folder tasks stay open until the test finalises them, one with
    // success and one with an error.
    EXPECT_EQ(run("mkdir Room/New Room/Bad").status, 0);
    auto folders = of_type("create_folder");
    ASSERT_EQ(folders.size(), 2u);
    std::map<std::string, std::string> folder_task;
    for (const auto& f : folders) folder_task[f.event["path"]] = f.event["taskid"];
    ASSERT_TRUE(folder_task.count("/Room/New") && folder_task.count("/Room/Bad"));

    EXPECT_EQ(run("echo hi > Room/New/a.txt && echo no > Room/Bad/b.txt").status, 0);
    // Reported 5 s after they settle, then held by their folders.
    ASSERT_TRUE(pump([&] { return count_logged("[BLOCKED]") >= 2; }, 8s));
    // Both creations are past their delay by now, so only the open folder tasks can be holding
    // them back.
    EXPECT_TRUE(of_type("create_file").empty());

    ASSERT_TRUE(send("cmd_finalize_task", {{"taskId", folder_task["/Room/New"]}}).ok);
    ASSERT_TRUE(pump([&] { return !of_type("create_file").empty(); }, 2s));
    auto created = of_type("create_file");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].event["path"], "/Room/New/a.txt");
    // The released creation has a task of its own, which stays open although the folder's has
    // ended.
    EXPECT_NE(created[0].event["taskid"], folder_task["/Room/New"]);
    EXPECT_TRUE(open_task(created[0].event["taskid"]));
    EXPECT_TRUE(logged("[UNBLOCK] Successfully unblocked and re-emitted 1 child event(s)"));

    // The folder failed on the server: its held creation fails with the same code.
    std::string held;
    {
        // The second held creation never reaches the page, so its id is only found in the log: of
        // the two tasks logged as waiting, it is the one that was not released. The block ends the
        // lock before the next command, whose own log lines need the same mutex.
        std::lock_guard lock(log_state->mutex);
        std::smatch m;
        for (const auto& line : log_state->lines)
            if (std::regex_search(line, m, std::regex(R"(\[BLOCKED\] Task ([0-9]+) waiting)")) &&
                m[1].str() != created[0].event["taskid"].get<std::string>())
                held = m[1].str();
    }
    ASSERT_FALSE(held.empty());
    EXPECT_TRUE(open_task(held));
    ASSERT_TRUE(send("cmd_finalize_task", {{"taskId", folder_task["/Room/Bad"]}, {"errorCode", 0x21000015}}).ok);
    // Leaves time for a wrongly released creation to show up before the count is checked.
    settle(300ms);
    EXPECT_FALSE(open_task(held));
    EXPECT_EQ(of_type("create_file").size(), 1u);
    EXPECT_EQ(send("cmd_finalize_task", {{"taskId", held}}).ok, false) << "the kit ended it";
}

TEST_F(FuseEvents, ChangesAreReportedOnceAfterTheySettle) {
    server["/"] = {{"Room", true}};
    server["/Room"] = {{"synced.txt", false, 2}, {"doc.txt", false, 2}};
    ASSERT_EQ(run("ls Room >/dev/null").status, 0);

    // A file appended every 3 s: one creation with the final size, 5 s after the last write.
    ASSERT_EQ(run("printf 1 > Room/new.txt").status, 0);
    // Meanwhile two changes of a synced file 1 s apart, and a safe save onto another.
    ASSERT_EQ(run("printf v1 > Room/synced.txt").status, 0);
    // Counts towards the first 3 s gap between writes to new.txt, together with the 2 s below.
    // Each gap stays under the 5 s delay, so every append restarts the wait.
    settle(1s);
    // Falls within the delay of the first write, so a single update is due, with the 3 bytes of
    // "v22".
    ASSERT_EQ(run("printf v22 > Room/synced.txt").status, 0);
    ASSERT_EQ(run("printf saved > Room/doc.txt.bak && mv Room/doc.txt.bak Room/doc.txt").status, 0);
    settle(2s);
    Clock::time_point last_write;
    for (const char* more : {"2", "3", "4"}) {
        ASSERT_EQ(run(std::string("printf ") + more + " >> Room/new.txt").status, 0);
        last_write = Clock::now();
        // No pause after the last append, so that the wait for the report starts at once.
        if (std::string(more) != "4") settle(3s);
    }
    ASSERT_TRUE(pump([&] { return !of_type("create_file").empty(); }, 7s));
    settle(300ms);

    auto created = of_type("create_file");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].event["path"], "/Room/new.txt");
    EXPECT_EQ(created[0].event["fileMetaData"]["size"], 4);
    const double after = seconds(created[0].at - last_write);
    // The end of the write is seen up to a poll (5 ms) after the file was closed.
    EXPECT_GE(after, 4.99);
    EXPECT_LE(after, 5.2);
    EXPECT_TRUE(open_task(created[0].event["taskid"]));

    auto updated = of_type("update_file");
    // Exactly two: synced.txt and doc.txt. Their order is not part of the test, so they are looked
    // up by path.
    ASSERT_EQ(updated.size(), 2u);
    std::map<std::string, json> by_path;
    for (const auto& u : updated) by_path[u.event["path"]] = u.event;
    ASSERT_TRUE(by_path.count("/Room/synced.txt"));
    EXPECT_EQ(by_path["/Room/synced.txt"]["fileMetaData"]["size"], 3);
    // The safe save is a change of its target; its scratch name never reaches the page.
    ASSERT_TRUE(by_path.count("/Room/doc.txt"));
    EXPECT_EQ(by_path["/Room/doc.txt"]["fileMetaData"]["size"], 5);
    EXPECT_TRUE(of_type("rename_item").empty());
    EXPECT_TRUE(of_type("move_item").empty());

    // The page uploads what it was told about and ends the tasks.
    for (const auto& e : {created[0].event, by_path["/Room/synced.txt"], by_path["/Room/doc.txt"]}) {
        const std::string task = e["taskid"];
        // The tasks are still open here, and the bytes must be read before each is finalised.
        auto read = send("cmd_get_file_data",
                         {{"taskId", task}, {"position", 0}, {"bufferSize", e["fileMetaData"]["size"]}});
        EXPECT_TRUE(read.ok) << read.json;
        EXPECT_TRUE(send("cmd_finalize_task", {{"taskId", task}}).ok);
        EXPECT_FALSE(open_task(task));
    }
}

TEST_F(FuseEvents, DeletionsAreReportedAsWhatWasReallyDeleted) {
    server["/"] = {{"Room", true}, {"Other", true}};
    server["/Room"] = {{"F", true}, {"x", false, 1}, {"y", false, 1}};
    server["/Room/F"] = {{"f1.txt", false, 1}, {"Sub", true}};
    server["/Room/F/Sub"] = {{"g.txt", false, 1}};
    server["/Other"] = {{"z", false, 1}};

    // A group is due 2 s after its own deletions, which all lie between these two instants.
    const auto started = Clock::now();
    // `rm -r` removes f1.txt, Sub/g.txt and Sub before F itself, yet only /Room/F may be reported
    // for them. With x, y and z that makes four events.
    ASSERT_EQ(run("rm -r Room/F && rm Room/x Room/y && rm Other/z").status, 0);
    const auto removed = Clock::now();
    EXPECT_FALSE(fs::exists(root / "Room/F"));
    ASSERT_TRUE(pump([&] { return of_type("delete_item").size() >= 4; }, 4s));
    // The wait above ends at four; this one lets a fifth, such as a report for /Room/F/Sub, arrive
    // and fail the comparison.
    settle(500ms);

    // A multiset, so that a deletion reported twice is not hidden; the order between groups is
    // left open.
    std::multiset<std::string> paths;
    for (const auto& d : of_type("delete_item")) {
        paths.insert(d.event["path"].get<std::string>());
        // Measured from before the first deletion, this is the lower bound of the 2 s delay; the
        // next check, from after the last one, is the upper bound with a second to spare.
        EXPECT_GE(seconds(d.at - started), 1.9) << d.text;
        EXPECT_LE(seconds(d.at - removed), 3.0) << d.text;
        EXPECT_FALSE(open_task(d.event["taskid"]));
    }
    EXPECT_EQ(paths, (std::multiset<std::string>{"/Other/z", "/Room/F", "/Room/x", "/Room/y"}));
}

// A deletion happens on disk only once its report is sure to reach a page: now,
// or kept for the next one; with too many waiting it is refused and the file stays.
TEST_F(FuseEvents, ADeletionWhileNoPageListensIsKeptOrRefused) {
    namespace ev = vbd::cbfs_bridge::events;
    server["/"] = {{"Room", true}};
    server["/Room"] = {{"a.txt", false, 1}, {"b.txt", false, 1}};
    ASSERT_EQ(run("ls Room >/dev/null").status, 0);

    app.set_page_listening(false);
    ASSERT_EQ(run("rm Room/a.txt").status, 0);
    EXPECT_FALSE(fs::exists(root / "Room/a.txt"));
    settle(2500ms);  // past the deletion group's time
    ASSERT_EQ(ev::kept_events().waiting, 1u) << "kept, not dropped";

    // Starts at 1 because the deletion of a.txt already takes one place; the fillers bring the
    // number waiting exactly to the bound.
    for (std::size_t i = 1; i < ev::kKeptEventBound; ++i) ASSERT_TRUE(ev::emit_cbfs_error("filler").ok());
    const auto refused = run("rm Room/b.txt");
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.out.find("Input/output error"), std::string::npos) << refused.out;
    EXPECT_TRUE(fs::exists(root / "Room/b.txt")) << "refused, so still on disk";

    const std::size_t before = seen.size();
    app.set_page_listening(true);
    // The kept events come in the order they were made, so the deletion is the first of them and
    // the fillers follow.
    ASSERT_TRUE(pump([&] { return seen.size() >= before + ev::kKeptEventBound; }, 10s));
    EXPECT_EQ(seen[before].event["type"], "delete_item");
    EXPECT_EQ(seen[before].event["path"], "/Room/a.txt");
    // Listened to again, the same deletion is made and reported.
    ASSERT_EQ(run("rm Room/b.txt").status, 0);
    ASSERT_TRUE(pump([&] { return of_type("delete_item").size() == 2; }, 4s));
    EXPECT_EQ(of_type("delete_item").back().event["path"], "/Room/b.txt");
}

TEST_F(FuseEvents, RenamesAndMovesAreReportedWithoutAnOpenTask) {
    server["/"] = {{"Room", true}};
    server["/Room"] = {{"a.txt", false, 1}, {"Sub", true}};

    // Checked right after the command, with no settling: a rename is reported without the delay
    // that writes have.
    ASSERT_EQ(run("mv Room/a.txt Room/b.txt").status, 0);
    auto renamed = of_type("rename_item");
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed[0].event["path"], "/Room/a.txt");
    // A rename carries the bare new name, a move the full new path.
    EXPECT_EQ(renamed[0].event["newName"], "b.txt");
    EXPECT_FALSE(open_task(renamed[0].event["taskid"]));

    ASSERT_EQ(run("mv Room/b.txt Room/Sub/").status, 0);
    auto moved = of_type("move_item");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].event["path"], "/Room/b.txt");
    EXPECT_EQ(moved[0].event["newPath"], "/Room/Sub/b.txt");
    EXPECT_EQ(moved[0].event["itemType"], "file");
    EXPECT_FALSE(open_task(moved[0].event["taskid"]));
    EXPECT_EQ(run("ls Room/Sub").out, "b.txt\n");
}

// A folder the page puts back on disk (a move into another room it cannot carry) takes the
// deletions still waiting below it back along, though no task is open: reported where the
// user moved it, they would name what the page has no row for, and the server would keep it.
TEST_F(FuseEvents, APutBackTakesTheDeletionsWaitingBelowItBack) {
    server["/"] = {{"Room", true}, {"Other", true}};
    server["/Room"] = {{"Sub", true}};
    server["/Room/Sub"] = {{"deep", true}, {"keep.txt", false, 1}};
    server["/Room/Sub/deep"] = {{"x.txt", false, 1}};
    server["/Other"] = {};
    ASSERT_EQ(run("ls Room/Sub/deep Other >/dev/null").status, 0);

    // Both steps must fall within the 2 s in which the deletion of `deep` is still waiting, so
    // that the move carries a waiting deletion along.
    ASSERT_EQ(run("rm -r Room/Sub/deep && mv Room/Sub Other/Sub").status, 0);
    ASSERT_EQ(of_type("move_item").size(), 1u);
    // Command paths are relative to the root and have no leading slash, unlike those in events.
    // This too must come before the deletion is due.
    auto put_back = send("cmd_move_item", {{"oldPath", "Other/Sub"}, {"newPath", "Room/Sub"}, {"itemType", "folder"}});
    ASSERT_TRUE(put_back.ok) << put_back.json;
    EXPECT_TRUE(fs::exists(root / "Room/Sub/keep.txt"));

    ASSERT_TRUE(pump([&] { return !of_type("delete_item").empty(); }, 4s));
    settle(300ms);
    const auto deleted = of_type("delete_item");
    ASSERT_EQ(deleted.size(), 1u);
    // Had the deletion stayed with the moved folder, the path would be /Other/Sub/deep.
    EXPECT_EQ(deleted[0].event["path"], "/Room/Sub/deep");
}

TEST_F(FuseEvents, PublicFoldersGetTheirIconAndTheFolderOpensInTheFileManager) {
    server["/"] = {{"Room", true}};
    server["/Room"] = {{"Shared", true, 0, true}, {"Private", true}};
    ASSERT_EQ(run("ls Room").out, "Private\nShared\n");
    std::string call;
    // Reads the log anew on each poll and leaves the text in `call` for the check further down;
    // until the script has run, the file is missing and the text empty.
    auto gio_called = [&] {
        std::ifstream gio(gio_log);
        call.assign(std::istreambuf_iterator<char>(gio), {});
        return !call.empty();
    };
    ASSERT_TRUE(pump([&] { return fs::exists(root / "Room/Shared/desktop.ini") && gio_called(); }, 3s));
    EXPECT_FALSE(fs::exists(root / "Room/Private/desktop.ini"));
    EXPECT_NE(call.find((root / "Room/Shared").string() + " metadata::custom-icon"), std::string::npos) << call;
    // desktop.ini is ours: it never reaches the page.
    settle(200ms);
    EXPECT_TRUE(of_type("create_file").empty());

    // The space in the folder's name must be escaped in the URL. Both forms of the command are
    // expected to open this same folder.
    const std::string url = "file://" + home.path().string() + "/Vaultbays%20Drive";
    ASSERT_TRUE(send("cmd_open_in_file_explorer").ok);
    ASSERT_TRUE(send("cmd_open_in_file_explorer", {{"openUserPath", true}}).ok);
    EXPECT_EQ(launches.urls, (std::vector<std::string>{url, url}));
}


// Local changes as users and their programs make them, each ending with the
// page told exactly what happened, in order, and no kit task left open.
TEST_F(FuseEvents, EveryLocalChangeReachesThePageOnceInOrder) {
    static constexpr std::int32_t kFailed = 0x21000030;
    server["/"] = {{"R1", true}, {"R2", true}, {"R3", true}, {"R4", true},
                   {"R5", true}, {"R6", true}, {"R7", true}, {"R8", true}, {"R9", true}};
    server["/R1"] = {{"sheet.xlsx", false, 3, false, "old"}};
    server["/R2"] = {{"notes.txt", false, 8, false, "one\ntwo\n"}};
    server["/R4"] = {{"x.txt", false, 0}, {"Sub", true}};
    server["/R7"] = {{"synced.txt", false, 1, false, "s"}, {"changed.txt", false, 0}};
    // R8 is left out on purpose: a later row needs a room whose first listing still has to ask the
    // page.
    ASSERT_EQ(run("ls R1 R2 R3 R4 R4/Sub R5 R6 R7 R9 >/dev/null").status, 0);

    // The page accepts what it is told unless a row says otherwise.
    auto accept_all = [](const json&) -> std::optional<std::int32_t> { return 0; };
    auto quiet_for = [&](std::chrono::milliseconds time) { settle(time); };
    const fs::path kept = home.path() / "Vaultbays Drive (unsynced files)";
    // Expected when the first recovery folder is already there from an earlier uninstall.
    const fs::path kept_again = home.path() / "Vaultbays Drive (unsynced files 2)";

    // For each row the loop sets `page`, runs `act`, compares the page's events with `events` and
    // then runs `check`.
    struct Row {
        const char* name;
        std::function<std::optional<std::int32_t>(const json&)> page;  // null: accept all
        std::function<void()> act;
        std::vector<std::string> events;
        std::function<void()> check;
        // The page went away meanwhile: what it had is given again, and only first deliveries count.
        bool page_went_away = false;
    };
    // Lives outside the rows because the verdict that counts with it is called once per event and
    // must remember the earlier calls.
    int creations_seen = 0;
    const std::vector<Row> rows = {
        {"a spreadsheet's save is the change of the sheet",
         nullptr,
         [&] {
             // The new bytes are written under a scratch name, the old sheet is moved aside, the
             // new one takes its place and the old one is removed. None of the scratch names may
             // show up in an event.
             ASSERT_EQ(run("printf NEWBYTES > R1/1A2B3C4D && mv R1/sheet.xlsx R1/5E6F7A8B.tmp && "
                           "mv R1/1A2B3C4D R1/sheet.xlsx && rm R1/5E6F7A8B.tmp")
                           .status,
                       0);
             // Longer than the 5 s of a write and the 2 s of a deletion, so a wrong report of
             // either kind would have arrived too.
             quiet_for(6500ms);
         },
         {"update_file /R1/sheet.xlsx 8"},
         [&] {
             EXPECT_EQ(read_file(root / "R1/sheet.xlsx"), "NEWBYTES");
             EXPECT_EQ(uploaded["/R1/sheet.xlsx"], "NEWBYTES");
         }},
        {"an editor's new file renamed over the old one is only the old one's change",
         nullptr,
         [&] {
             // `sed -i` writes a new file and renames it over the old one. Replacing "two" by "2"
             // turns 8 bytes into 6.
             ASSERT_EQ(run("sed -i s/two/2/ R2/notes.txt").status, 0);
             quiet_for(6500ms);
         },
         {"update_file /R2/notes.txt 6"},
         [&] {
             EXPECT_EQ(read_file(root / "R2/notes.txt"), "one\n2\n");
             EXPECT_EQ(uploaded["/R2/notes.txt"], "one\n2\n");
             EXPECT_EQ(run("ls R2").out, "notes.txt\n");
         }},
        {"changes below a folder being created wait for it and report the final size",
         [](const json& e) -> std::optional<std::int32_t> {
             if (e["type"] == "create_folder") return std::nullopt;  // still being created
             return 0;
         },
         [&] {
             ASSERT_EQ(run("mkdir R3/New && printf 1 > R3/New/f.txt").status, 0);
             // Lets the creation come due and be held by the open folder, so the append below
             // changes a file whose creation is already waiting.
             quiet_for(6000ms);
             ASSERT_EQ(run("printf 2345 >> R3/New/f.txt").status, 0);
             quiet_for(6000ms);
             // Ends the folder's task and with it the hold: one creation follows with 1 + 4 = 5
             // bytes, not one per write.
             ASSERT_TRUE(send("cmd_finalize_task", {{"taskId", task_of("create_folder", "/R3/New")}}).ok);
             quiet_for(500ms);
         },
         {"create_folder /R3/New", "create_file /R3/New/f.txt 5"},
         [&] { EXPECT_EQ(uploaded["/R3/New/f.txt"], "12345"); }},
        {"a file held below a folder being created and moved out of it is reported at its new place",
         [](const json& e) -> std::optional<std::int32_t> {
             if (e["type"] == "create_folder") return std::nullopt;  // still being created
             return 0;
         },
         [&] {
             // Earlier rows have logged holds as well, so the wait below is for a count above this
             // one.
             const int blocked = count_logged("[BLOCKED]");
             ASSERT_EQ(run("mkdir R9/New && printf 1 > R9/New/f.txt").status, 0);
             ASSERT_TRUE(pump([&] { return count_logged("[BLOCKED]") > blocked; }, 7s));
             // The page never heard of the file, so no move is reported, only a creation at the
             // new place. The folder it did hear of is first cancelled and then deleted.
             ASSERT_EQ(run("mv R9/New/f.txt R9/f.txt && rm -r R9/New").status, 0);
             quiet_for(3000ms);
         },
         {"create_folder /R9/New", "create_file /R9/f.txt 1", "cancel_task /R9/New", "delete_item /R9/New"},
         [&] {
             EXPECT_EQ(uploaded["/R9/f.txt"], "1");
             EXPECT_EQ(read_file(root / "R9/f.txt"), "1");
         }},
        {"what is renamed or moved while it waits is reported once, at its new path",
         nullptr,
         [&] {
             // x.txt is known to the server, so its rename is reported at once and its change
             // later under the new name. The two files below are new, so only their final paths
             // are reported.
             ASSERT_EQ(run("printf 12 > R4/x.txt && mv R4/x.txt R4/y.txt").status, 0);
             // Pauses of 1 s keep the three delays apart and thereby fix the order of the expected
             // events.
             quiet_for(1000ms);
             ASSERT_EQ(run("printf abc > R4/a.txt && mv R4/a.txt R4/b.txt").status, 0);
             quiet_for(1000ms);
             ASSERT_EQ(run("printf abcd > R4/c.txt && mv R4/c.txt R4/Sub/c.txt").status, 0);
             quiet_for(6500ms);
         },
         {"rename_item /R4/x.txt y.txt", "update_file /R4/y.txt 2", "create_file /R4/b.txt 3",
          "create_file /R4/Sub/c.txt 4"},
         [&] { EXPECT_EQ(uploaded["/R4/Sub/c.txt"], "abcd"); }},
        {"a file is known to the server only once its creation was accepted",
         [&](const json& e) -> std::optional<std::int32_t> {
             // The counter moves only for file creations: the first is refused, the one after the
             // restart accepted.
             if (e["type"] == "create_file" && creations_seen++ == 0) return kFailed;
             return 0;
         },
         [&] {
             ASSERT_EQ(run("printf 1 > R5/n.txt").status, 0);
             quiet_for(1000ms);
             ASSERT_EQ(run("printf 23 >> R5/n.txt").status, 0);
             quiet_for(6500ms);
             {
                 // The block gives up the manager's lock before the start command is sent.
                 auto manager = app_data->sync_manager->lock_ignoring_poison();
                 ASSERT_TRUE(manager->deactivate().ok());
             }
             ASSERT_TRUE(send("cmd_start_sync").ok);
             quiet_for(6500ms);
         },
         {"create_file /R5/n.txt 3", "create_file /R5/n.txt 3"},
         [&] { EXPECT_EQ(uploaded["/R5/n.txt"], "123"); }},
        {"withdrawn tasks end, and the page hears only of those it knew; what waits for a page reaches the next one",
         [](const json& e) -> std::optional<std::int32_t> {
             if (e["type"] == "create_folder") return std::nullopt;
             return 0;
         },
         [&] {
             // Earlier rows logged holds of their own: wait for this row's.
             const int blocked = count_logged("[BLOCKED]");
             ASSERT_EQ(run("mkdir R6/New && printf 1 > R6/New/f.txt").status, 0);
             ASSERT_TRUE(pump([&] { return count_logged("[BLOCKED]") > blocked; }, 7s));
             // The page knew the folder and is told of its cancellation; the held creation of
             // f.txt ends without a word to it.
             ASSERT_EQ(run("rm -r R6/New").status, 0);
             quiet_for(3000ms);
             // While no page listens, a listing waits and a creation is kept, both for the next page.
             app.set_page_listening(false);
             // Started without waiting, because this listing cannot end until a page listens
             // again.
             auto listing = run_async("ls R8");
             ASSERT_EQ(run("printf 1 > R6/late.txt").status, 0);
             // Past the 5 s delay, so the creation comes due while nobody listens.
             quiet_for(6000ms);
             EXPECT_EQ(listing.wait_for(0s), std::future_status::timeout) << "the listing waits for a page";
             app.set_page_listening(true);
             ASSERT_TRUE(pump([&] { return listing.wait_for(0s) == std::future_status::ready; }, 5s));
             EXPECT_EQ(listing.get().status, 0);
             quiet_for(1000ms);
         },
         {"create_folder /R6/New", "cancel_task /R6/New", "delete_item /R6/New", "create_file /R6/late.txt 1"},
         [&] {
             // The count covers the whole test so far, so no earlier row may log this line.
             EXPECT_EQ(count_logged("[FS EVENT EMITTER] No page is listening: "), 2);
             EXPECT_EQ(uploaded["/R6/late.txt"], "1") << "made while no page listened";
         },
         true},
        {"uninstalling keeps what never reached the server",
         [](const json& e) -> std::optional<std::int32_t> {
             if (e["type"] == "update_file") return std::nullopt;  // still uploading
             // The 0 becomes an optional that holds 0, which accepts the task; it does not mean
             // leaving it open.
             return e["type"] == "create_file" ? std::optional<std::int32_t>(kFailed) : 0;
         },
         [&] {
             // Reading synced.txt brings its content to disk, which shows that a downloaded file
             // is not mistaken for an unsynced one.
             ASSERT_EQ(run("cat R7/synced.txt >/dev/null && printf new > R7/new.txt").status, 0);
             // Keeps the creation due before the update, as the expected order has it.
             quiet_for(500ms);
             ASSERT_EQ(run("printf changed > R7/changed.txt").status, 0);
             quiet_for(6500ms);
             // Two items are unsynced: new.txt, whose creation was refused, and changed.txt, whose
             // upload is still open. Only the latter has a task left to cancel.
             auto removed = send("cmd_uninstall_sync");
             ASSERT_TRUE(removed.ok) << removed.json;
             EXPECT_EQ(json::parse(removed.json),
                       (json{{"unsyncedItems", 2}, {"recoveryFolder", kept.string()}}));
             // A second run keeps its own.
             start();
             ASSERT_EQ(run("ls R7 >/dev/null && printf two > R7/two.txt").status, 0);
             quiet_for(6500ms);
             removed = send("cmd_uninstall_sync");
             ASSERT_TRUE(removed.ok) << removed.json;
             EXPECT_EQ(json::parse(removed.json),
                       (json{{"unsyncedItems", 1}, {"recoveryFolder", kept_again.string()}}));
         },
         {"create_file /R7/new.txt 3", "update_file /R7/changed.txt 7", "cancel_task /R7/changed.txt",
          "create_file /R7/two.txt 3"},
         [&] {
             EXPECT_EQ(read_file(kept / "R7/new.txt"), "new");
             EXPECT_EQ(read_file(kept / "R7/changed.txt"), "changed");
             EXPECT_FALSE(fs::exists(kept / "R6/late.txt")) << "it reached the page once one listened";
             EXPECT_FALSE(fs::exists(kept / "R7/synced.txt")) << "the server has it";
             EXPECT_EQ(read_file(kept_again / "R7/two.txt"), "two");
             // The root may be gone or left as an empty folder; both count as uninstalled.
             EXPECT_TRUE(!fs::exists(root) || fs::is_empty(root));
             EXPECT_TRUE(logged("Moved 2 unsynced item(s) of the sync folder"));
         }},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Set before the row acts, since its events are answered while `act` is still running.
        verdict = row.page ? row.page : accept_all;
        // Marks where this row's events begin; what earlier rows received is left out of the
        // comparison.
        const std::size_t first = seen.size();
        // A failed ASSERT inside leaves only the lambda, so the comparisons below still run and
        // the next row follows.
        row.act();
        EXPECT_EQ(changes_since(first, row.page_went_away), row.events);
        row.check();
        // Holds after every row, whether its tasks were accepted, refused or withdrawn; a task
        // left open here would carry over into the next row.
        EXPECT_EQ(kit_open_tasks(), "0");
    }
}

}  // namespace

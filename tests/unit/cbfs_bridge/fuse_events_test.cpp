// Real file operations in the mounted folder, done by other processes as a
// user does them, against the events the page receives; the test plays the
// page: it answers listings from a small server tree and finalises tasks.

#include "fuse_fixture.h"

#include "shell/log.h"
#include "shell/opener.h"
#include "src/cbfs_bridge/registries.h"
#include "src/logging_plugin.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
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

constexpr std::int64_t kWhen = 1700000000000;  // 2023-11-14, Unix milliseconds

struct Item {
    std::string name;
    bool folder = false;
    std::int64_t size = 0;
    bool is_public = false;
};

struct Seen {
    json event;
    std::string text;  // as the page received it
    Clock::time_point at;
};

class FuseEvents : public fuse_test::FuseFixture {
protected:
    void SetUp() override {
        FuseFixture::SetUp();
        if (IsSkipped()) return;
        // A `gio` that records its arguments instead of talking to a desktop.
        fs::create_directories(home.path() / "bin");
        gio_log = home.path() / "gio.log";
        std::ofstream(home.path() / "bin/gio") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << gio_log.string() << "'\n";
        fs::permissions(home.path() / "bin/gio", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        env.set("PATH", (home.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
        fs::create_directories(app.resource_dir_ / "icons/public-link-folder");
        std::ofstream(app.resource_dir_ / "icons/public-link-folder/public-link-folder.ico") << "icon";
        app.facilities.push_back(
            std::make_unique<shell::OpenerFacility>(std::make_unique<test_support::RecordingOpener>(launches)));
        shell::log::set_sink([state = log_state](const shell::log::Record& r) {
            std::lock_guard lock(state->mutex);
            state->lines.emplace_back(r.message);
        });
        start();
    }
    void TearDown() override {
        shell::log::set_sink({});
        FuseFixture::TearDown();
    }

    // Runs a shell command in the synchronisation root from another process,
    // playing the page until it ends.
    Outcome run(const std::string& command, std::chrono::milliseconds limit = 10s) {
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
            const auto texts = app.emitted_text_copy();
            const auto now = Clock::now();
            for (std::size_t i = taken; i < texts.size(); ++i) {
                if (texts[i].first != "file_system_events") continue;
                seen.push_back(Seen{json::parse(texts[i].second), texts[i].second, now});
                answer_listing(seen.back().event);
            }
            taken = texts.size();
            if (done()) return true;
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(5ms);
        }
    }
    void settle(std::chrono::milliseconds time) {
        pump([] { return false; }, time);
    }

    void answer_listing(const json& event) {
        const std::string type = event.value("type", "");
        if (type != "get_datarooms" && type != "get_parent_content") return;
        const std::string task = event["taskid"];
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
        auto finalized = send("cmd_finalize_task", {{"taskId", task}});
        EXPECT_TRUE(finalized.ok) << finalized.json;
    }

    std::vector<Seen> of_type(const std::string& type) const {
        std::vector<Seen> out;
        for (const auto& s : seen)
            if (s.event.value("type", "") == type) out.push_back(s);
        return out;
    }
    int count_logged(const std::string& fragment) const {
        std::lock_guard lock(log_state->mutex);
        int n = 0;
        for (const auto& line : log_state->lines) n += line.find(fragment) != std::string::npos;
        return n;
    }
    bool logged(const std::string& fragment) const { return count_logged(fragment) > 0; }
    static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
    static bool open_task(const std::string& id) {
        return vbd::cbfs_bridge::PendingTaskRegistry::instance().contains(std::stoll(id));
    }

    struct LogState {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<LogState> log_state = std::make_shared<LogState>();
    std::map<std::string, std::vector<Item>> server;
    std::vector<Seen> seen;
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
    EXPECT_TRUE(std::regex_match(seen[0].text, std::regex(R"(\{"taskid":"[0-9]+","path":"/","type":"get_datarooms"\})")))
        << seen[0].text;

    auto room = run("ls Room");
    EXPECT_EQ(room.out, "Sub\ndoc.txt\n");
    auto listed = of_type("get_parent_content");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].event["path"], "/Room");
    EXPECT_FALSE(open_task(listed[0].event["taskid"]));

    // Listed once: the kit keeps what the page said.
    EXPECT_EQ(run("ls Room").out, "Sub\ndoc.txt\n");
    EXPECT_EQ(of_type("get_parent_content").size(), 1u);
}

TEST_F(FuseEvents, CreationsInAFolderBeingCreatedWaitForItAndShareItsOutcome) {
    server["/"] = {{"Room", true}};
    EXPECT_EQ(run("mkdir Room/New Room/Bad").status, 0);
    auto folders = of_type("create_folder");
    ASSERT_EQ(folders.size(), 2u);
    std::map<std::string, std::string> folder_task;
    for (const auto& f : folders) folder_task[f.event["path"]] = f.event["taskid"];
    ASSERT_TRUE(folder_task.count("/Room/New") && folder_task.count("/Room/Bad"));

    EXPECT_EQ(run("echo hi > Room/New/a.txt && echo no > Room/Bad/b.txt").status, 0);
    // Reported 5 s after they settle, then held by their folders.
    ASSERT_TRUE(pump([&] { return count_logged("[BLOCKED]") >= 2; }, 8s));
    EXPECT_TRUE(of_type("create_file").empty());

    ASSERT_TRUE(send("cmd_finalize_task", {{"taskId", folder_task["/Room/New"]}}).ok);
    ASSERT_TRUE(pump([&] { return !of_type("create_file").empty(); }, 2s));
    auto created = of_type("create_file");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].event["path"], "/Room/New/a.txt");
    EXPECT_NE(created[0].event["taskid"], folder_task["/Room/New"]);
    EXPECT_TRUE(open_task(created[0].event["taskid"]));
    EXPECT_TRUE(logged("[UNBLOCK] Successfully unblocked and re-emitted 1 child event(s)"));

    // The folder failed on the server: its held creation fails with the same code.
    std::string held;
    {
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
    settle(1s);
    ASSERT_EQ(run("printf v22 > Room/synced.txt").status, 0);
    ASSERT_EQ(run("printf saved > Room/doc.txt.bak && mv Room/doc.txt.bak Room/doc.txt").status, 0);
    settle(2s);
    Clock::time_point last_write;
    for (const char* more : {"2", "3", "4"}) {
        ASSERT_EQ(run(std::string("printf ") + more + " >> Room/new.txt").status, 0);
        last_write = Clock::now();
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

    ASSERT_EQ(run("rm -r Room/F && rm Room/x Room/y && rm Other/z").status, 0);
    const auto removed = Clock::now();
    EXPECT_FALSE(fs::exists(root / "Room/F"));
    ASSERT_TRUE(pump([&] { return of_type("delete_item").size() >= 4; }, 4s));
    settle(500ms);

    std::multiset<std::string> paths;
    for (const auto& d : of_type("delete_item")) {
        paths.insert(d.event["path"].get<std::string>());
        EXPECT_GE(seconds(d.at - removed), 1.9) << d.text;
        EXPECT_LE(seconds(d.at - removed), 3.0) << d.text;
        EXPECT_FALSE(open_task(d.event["taskid"]));
    }
    EXPECT_EQ(paths, (std::multiset<std::string>{"/Other/z", "/Room/F", "/Room/x", "/Room/y"}));
}

TEST_F(FuseEvents, RenamesAndMovesAreReportedWithoutAnOpenTask) {
    server["/"] = {{"Room", true}};
    server["/Room"] = {{"a.txt", false, 1}, {"Sub", true}};

    ASSERT_EQ(run("mv Room/a.txt Room/b.txt").status, 0);
    auto renamed = of_type("rename_item");
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed[0].event["path"], "/Room/a.txt");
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

TEST_F(FuseEvents, PublicFoldersGetTheirIconAndTheFolderOpensInTheFileManager) {
    server["/"] = {{"Room", true}};
    server["/Room"] = {{"Shared", true, 0, true}, {"Private", true}};
    ASSERT_EQ(run("ls Room").out, "Private\nShared\n");
    std::string call;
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

    const std::string url = "file://" + home.path().string() + "/Vaultbays%20Drive";
    ASSERT_TRUE(send("cmd_open_in_file_explorer").ok);
    ASSERT_TRUE(send("cmd_open_in_file_explorer", {{"openUserPath", true}}).ok);
    EXPECT_EQ(launches.urls, (std::vector<std::string>{url, url}));
}

}  // namespace

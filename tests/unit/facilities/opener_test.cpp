/*
 * Checks which URLs and paths the opener facility lets through, and in what form they reach its
 * backend. The backend is a recorder that notes each launch and reports success, so nothing opens
 * on the desktop. Each test sends commands through the app harness and compares both the answer
 * and the record, since a refusal must also leave no launch behind. The path tests steer the
 * allowed folders through HOME and XDG_DATA_HOME, which the fixture saves at construction and puts
 * back afterwards.
 */
#include "shell/opener.h"

#include "facility_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using facility_test::App;
using facility_test::error_of;
using facility_test::json;
using facility_test::TempDir;
using facility_test::value_of;

// Records what would have been launched.
struct Launches {
    std::vector<std::string> urls;
    // One entry for each reveal call, holding all the items of that call.
    std::vector<std::vector<fs::path>> revealed;
};

// The facility owns its backend, so the recorder writes into a Launches kept outside, where the
// test can still read it. That object has to outlive the recorder.
class RecordingOpener : public shell::OpenerBackend {
public:
    explicit RecordingOpener(Launches& launches) : launches_(launches) {}
    shell::Status<> open_url(const std::string& url) override {
        launches_.urls.push_back(url);
        return shell::ok();
    }
    shell::Status<> reveal(const std::vector<fs::path>& items) override {
        launches_.revealed.push_back(items);
        return shell::ok();
    }

private:
    Launches& launches_;
};

// Tells an unset variable (nullopt) from one set to nothing, and copies the text, because a later
// setenv may invalidate the pointer getenv gave.
std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void put_env(const char* name, const std::optional<std::string>& value) {
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

class OpenerTest : public ::testing::Test {
protected:
    // Runs after a failed assertion as well, so changed folders do not leak into later tests of
    // the process.
    void TearDown() override {
        put_env("HOME", saved_home_);
        put_env("XDG_DATA_HOME", saved_data_);
    }

    json open_path_answer(const std::string& path, bool& ok) {
        auto answer = app_.call(opener_, "opener.open_path", {{"path", path}});
        ok = answer.ok;
        return json::parse(answer.json);
    }

    // Members are initialised before the test body runs, so these hold the values from before any
    // change.
    const std::optional<std::string> saved_home_ = get_env("HOME");
    const std::optional<std::string> saved_data_ = get_env("XDG_DATA_HOME");
    TempDir dir_;
    App app_;
    Launches launches_;
    // Declared after `launches_`, so the facility and its recorder are destroyed before the record
    // they refer to.
    shell::OpenerFacility opener_{std::make_unique<RecordingOpener>(launches_)};
};

TEST_F(OpenerTest, UrlsOpenOnlyWithinTheOperationAndFacilityScopes) {
    struct Case {
        std::string url;
        bool allowed;
    };
    // An https, http, mailto or tel address passes; other schemes are refused, and so is a bare
    // path, which has no scheme at all.
    const std::vector<Case> cases = {
        {"https://server.example/oauth2/authorize?client_id=c&state=s", true},
        {"https://help.example/docs", true},
        {"http://help.example/docs", true},
        {"mailto:support@example.com", true},
        {"tel:+491234", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://files.example/x", false},
        {"vaultbays-drive://callback?code=x", false},
        {"/etc/passwd", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto answer = app_.call(opener_, "opener.open_url", {{"url", c.url}});
        if (c.allowed)
            EXPECT_EQ(value_of(answer), nullptr);
        else
            EXPECT_EQ(error_of(answer), "Not allowed to open url " + c.url);
    }
    // The expected launches are the allowed cases in table order. One comparison thus shows that
    // each was opened once, unchanged, and that no refused one got through.
    std::vector<std::string> opened;
    for (const auto& c : cases)
        if (c.allowed) opened.push_back(c.url);
    EXPECT_EQ(launches_.urls, opened);

    EXPECT_EQ(error_of(app_.call(opener_, "opener.open_url", {{"url", "https://x.example"}, {"with", "firefox"}})),
              "Opening with a chosen program is not supported");
    // The scheme is one that passes above; sent under "other" the command is refused, so the URL
    // alone does not decide.
    EXPECT_EQ(error_of(app_.send(opener_, "opener.open_url", {{"url", "https://x.example"}}, "other")->wait()),
              "Not allowed to open url https://x.example");
    // Neither the chosen program nor the refused sender led to a launch.
    EXPECT_EQ(launches_.urls.size(), opened.size());
}

TEST_F(OpenerTest, PathsAreResolvedBeforeTheScopeCheck) {
    // The temporary folder may itself lie behind a symlink. The facility answers with resolved
    // paths, so the expected ones must start from a resolved root.
    const fs::path root = fs::canonical(dir_.path());
    const fs::path home = root / "home";
    const fs::path data = root / "data";
    const fs::path outside = root / "outside";
    // The last folder is built by joining strings, which makes it a sibling of the data folder and
    // not a child. A scope check by plain text prefix would let it in.
    for (const auto& d : {home / "Vaultbays Drive" / "Room", data / "Tavex" / "Database", outside,
                          fs::path(data.string() + "-evil")})
        fs::create_directories(d);
    std::ofstream(outside / "secret.txt") << "x";
    // One link leads out of the data folder, one leads into it from outside, and one is a second
    // name for the folder itself.
    fs::create_directory_symlink(outside, data / "escape");
    fs::create_directory_symlink(data / "Tavex", outside / "into-data");
    fs::create_directory_symlink(data, root / "data-link");
    put_env("HOME", home.string());

    struct Case {
        const char* what;
        std::string path;
        // The path as it must be launched, after resolution, which may differ from the one given.
        std::optional<fs::path> opened;  // none: refused
        std::string data_home = {};     // XDG_DATA_HOME when not the data folder
    };
    // The two allowed places differ: the data folder counts with everything below it, the sync
    // root only as itself. What decides is where a path ends up: Tavex/../../outside below the
    // data folder resolves to root/outside and is refused, while outside/into-data resolves into
    // the data folder and passes.
    const std::vector<Case> cases = {
        {"the data folder itself", data.string(), data},
        {"a folder below it", (data / "Tavex" / "Database").string(), data / "Tavex" / "Database"},
        {"the sync root", (home / "Vaultbays Drive").string(), home / "Vaultbays Drive"},
        {"the sync root with a trailing slash", (home / "Vaultbays Drive").string() + "/", home / "Vaultbays Drive"},
        {"below the sync root", (home / "Vaultbays Drive" / "Room").string(), std::nullopt},
        {"out of the sync root by ..", (home / "Vaultbays Drive" / "..").string(), std::nullopt},
        {"out of the data folder by ..", (data / "Tavex" / ".." / ".." / "outside").string(), std::nullopt},
        {"out of the data folder by a symlink", (data / "escape" / "secret.txt").string(), std::nullopt},
        {"a sibling sharing the name's start", data.string() + "-evil", std::nullopt},
        {"into the data folder by a symlink", (outside / "into-data").string(), data / "Tavex"},
        {"a data folder that is itself a symlink", (data / "Tavex").string(), data / "Tavex",
         (root / "data-link").string()},
        {"the home folder", home.string(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The facility was built before this is set, so it has to read the variable when the
        // command runs.
        put_env("XDG_DATA_HOME", c.data_home.empty() ? data.string() : c.data_home);
        // Each case is checked against its own launch only.
        launches_.urls.clear();
        auto answer = app_.call(opener_, "opener.open_path", {{"path", c.path}});
        if (c.opened) {
            EXPECT_EQ(value_of(answer), nullptr);
            std::string url = "file://" + c.opened->string();
            // Spaces are the only characters encoded here: `/t/a b` becomes `/t/a%20b`. The loop
            // ends because the replacement holds no space.
            for (auto at = url.find(' '); at != std::string::npos; at = url.find(' ')) url.replace(at, 1, "%20");
            EXPECT_EQ(launches_.urls, std::vector<std::string>{url});
        } else {
            EXPECT_EQ(error_of(answer), "Not allowed to open path " + c.path);
            EXPECT_TRUE(launches_.urls.empty());
        }
    }

    // The path lies inside the data folder, yet it cannot be resolved, so the failure to resolve
    // is reported and not a refusal by scope.
    const std::string missing = (data / "nothing-here").string();
    EXPECT_EQ(error_of(app_.call(opener_, "opener.open_path", {{"path", missing}})),
              "Path " + missing + " cannot be resolved: No such file or directory");
    // A relative path is turned down as such and not looked up from the working directory.
    EXPECT_EQ(error_of(app_.call(opener_, "opener.open_path", {{"path", "Vaultbays Drive"}})),
              "Path Vaultbays Drive is not absolute");
}

TEST_F(OpenerTest, RevealShowsTheResolvedItems) {
    const fs::path folder = fs::canonical(dir_.path()) / "a";
    fs::create_directories(folder / "b");
    std::ofstream(folder / "b" / "f.txt") << "x";
    // Goes down, up and down again, so it names f.txt by a path that differs from its resolved
    // form.
    const std::string dotted = (folder / "b" / ".." / "b" / "f.txt").string();

    EXPECT_EQ(value_of(app_.call(opener_, "opener.reveal_item_in_dir", {{"path", dotted}})), nullptr);
    EXPECT_EQ(value_of(app_.call(opener_, "opener.reveal_item_in_dir",
                                 {{"paths", {(folder / "b").string(), dotted}}})),
              nullptr);
    // Two calls, two entries: `path` gives a list of one, `paths` keeps its items together and in
    // the order given.
    EXPECT_EQ(launches_.revealed, (std::vector<std::vector<fs::path>>{{folder / "b" / "f.txt"},
                                                                       {folder / "b", folder / "b" / "f.txt"}}));
    const std::string missing = (folder / "gone").string();
    EXPECT_EQ(error_of(app_.call(opener_, "opener.reveal_item_in_dir", {{"path", missing}})),
              "Path " + missing + " cannot be resolved: No such file or directory");
    // The failed call revealed nothing.
    EXPECT_EQ(launches_.revealed.size(), 2u);
}

}  // namespace

/*
 * Feeds records to a started logging facility and compares the complete text of the log file, and
 * in the main test also of standard output. A LineCase holds both the record and its expected
 * line, and expected_text joins those lines, so missing, extra or reordered output fails the
 * comparison. The remaining tests cover the level setting, local time, creating and reopening the
 * log folder, and the choice of its location from the environment.
 */
#include "logging_support.h"

#include <sys/stat.h>

#include <vector>

namespace logging_test {
namespace {

// The expected text leaves out the time stamp and the line break, which expected_text adds.
struct LineCase {
    Level level;
    const char* target;
    const char* file;
    int line;
    const char* message;
    const char* expected;  // nullptr: filtered out
};

// A single stamp fits all lines only because the tests using this write every record at kT0.
// Filtered rows add nothing, not even an empty line.
std::string expected_text(const std::vector<LineCase>& cases) {
    std::string text;
    for (const auto& c : cases)
        if (c.expected != nullptr) text += std::string(kLocalStamp) + " " + c.expected + "\n";
    return text;
}

using LoggingLines = LogHarness;

// Paths are shown from "src/" on with forward slashes: "/home/me/vbd/src/lib.cpp" becomes
// "src/lib.cpp", and a path without that folder stays whole. For page targets the name before "@"
// is kept, then the path without its query and at most two trailing position parts:
// "src/x.ts:1:2:3" becomes "src/x.ts:1". An empty name leaves two spaces after "Frontend". Without
// "@" or "src/" only the bare "Frontend" remains.
TEST_F(LoggingLines, EachRecordBecomesItsLineInTheFileAndOnStandardOutput) {
    // Filters go by whole module names. "curl" passes errors only, and so does "curl::cookies"
    // below it, while "curl::http1", "curl::http2" and "curl::connect" are silent even for errors.
    // "curl::http2::stream" inherits that silence. "curlish" merely begins with the same letters,
    // so its Info record is written.
    const std::vector<LineCase> cases = {
        // The program's own code: shortened source file and line.
        {Level::Debug, "vaultbays_drive_lib::cbfs_bridge::commands", "src\\cbfs_bridge\\commands\\mod.rs", 506,
         "start_sync command called", "DEBUG [Backend src/cbfs_bridge/commands/mod.rs:506] start_sync command called"},
        {Level::Warn, "vaultbays_drive_lib::config::proxy", "src\\config\\proxy.rs", 31, "w",
         "WARN [Backend src/config/proxy.rs:31] w"},
        {Level::Error, "vaultbays_drive_lib::x", "/home/me/vbd/src/lib.cpp", 12, "e",
         "ERROR [Backend src/lib.cpp:12] e"},
        {Level::Info, "vaultbays_drive_lib::shell", "/build/shell/application.cpp", 7, "i",
         "INFO [Backend /build/shell/application.cpp:7] i"},
        // No file or no line: the target stands in.
        {Level::Info, "vaultbays_drive_lib::translation", "", 0, "no file",
         "INFO [Backend vaultbays_drive_lib::translation] no file"},
        {Level::Info, "vaultbays_drive_lib::translation", "src/translation.cpp", 0, "no line",
         "INFO [Backend vaultbays_drive_lib::translation] no line"},
        // The crate root has no ':' after its name, so it is shown as a bare target.
        {Level::Info, "vaultbays_drive_lib", "src/lib.cpp", 3, "root", "INFO [vaultbays_drive_lib] root"},
        // Page records.
        {Level::Info, "webview", "", 0, "bare", "INFO [webview] bare"},
        {Level::Info, "webview:init@http://localhost:1420/src/ui/page.js?v=2:42:7", "", 0, "q",
         "INFO [Frontend init src/ui/page.js] q"},
        {Level::Info, "webview:load@app://localhost/src/api/client.ts:10:4", "", 0, "lc",
         "INFO [Frontend load src/api/client.ts] lc"},
        {Level::Info, "webview:@app://localhost/src/a.ts:3", "", 0, "anon", "INFO [Frontend  src/a.ts] anon"},
        {Level::Info, "webview:f@app://localhost/src/x.ts:", "", 0, "colon", "INFO [Frontend f src/x.ts] colon"},
        {Level::Info, "webview:f@app://localhost/src/x.ts:1:2:3", "", 0, "three", "INFO [Frontend f src/x.ts:1] three"},
        {Level::Info, "webview:fn@http://localhost/assets/index.js:1:2", "", 0, "no src", "INFO [Frontend] no src"},
        {Level::Info, "webview:no-at-sign/src/a.ts", "", 0, "no at", "INFO [Frontend] no at"},
        {Level::Warn, "webview:console", "src\\shell\\main.ts", 9, "c", "WARN [Console src/shell/main.ts] c"},
        {Level::Warn, "webview:console", "", 0, "c2", "WARN [Console] c2"},
        // Library records under their filters.
        {Level::Info, "curl", "", 0, "dropped", nullptr},
        {Level::Error, "curl", "", 0, "kept", "ERROR [curl] kept"},
        {Level::Warn, "curl::cookies", "", 0, "dropped", nullptr},
        {Level::Error, "curl::cookies", "", 0, "kept", "ERROR [curl::cookies] kept"},
        {Level::Info, "sqlite::wal", "", 0, "dropped", nullptr},
        {Level::Error, "sqlite", "", 0, "kept", "ERROR [sqlite] kept"},
        {Level::Error, "openssl", "", 0, "off", nullptr},
        {Level::Error, "curl::http1", "", 0, "off", nullptr},
        {Level::Error, "curl::http2::stream", "", 0, "off", nullptr},
        {Level::Error, "curl::connect", "", 0, "off", nullptr},
        {Level::Info, "curlish", "", 0, "not a submodule", "INFO [curlish] not a submodule"},
        {Level::Debug, "some_lib::module", "", 0, "lib", "DEBUG [some_lib::module] lib"},
        // The overall level.
        {Level::Trace, "vaultbays_drive_lib::x", "src/x.cpp", 1, "trace", nullptr},
        {Level::Trace, "webview", "", 0, "trace", nullptr},
        {Level::Debug, "webview", "", 0, "debug", "DEBUG [webview] debug"},
    };

    auto& facility = start();
    for (const auto& c : cases)
        facility.write(Record{c.level, c.target, c.file, c.line, c.message, kT0});

    // One expected text serves both outputs, so the file and standard output must match to the
    // byte.
    const std::string expected = expected_text(cases);
    EXPECT_EQ(active_text(), expected);
    EXPECT_EQ(console_text(), expected);
}

TEST_F(LoggingLines, AGivenLevelMovesTheOverallLimitButNotTheModuleFilters) {
    struct Case {
        std::optional<Level> level;
        std::vector<LineCase> records;
    };
    // At Trace the program's own trace record appears, but a curl Debug record is still held to
    // that module's stricter limit. At Warn the program's Info record disappears, while a curl
    // error meets both limits and stays.
    const std::vector<Case> cases = {
        {Level::Trace,
         {{Level::Trace, "vaultbays_drive_lib::x", "src/x.cpp", 2, "t", "TRACE [Backend src/x.cpp:2] t"},
          {Level::Debug, "curl", "", 0, "d", nullptr},
          {Level::Trace, "openssl", "", 0, "t", nullptr}}},
        {Level::Warn,
         {{Level::Info, "vaultbays_drive_lib::x", "src/x.cpp", 2, "i", nullptr},
          {Level::Warn, "webview", "", 0, "w", "WARN [webview] w"},
          {Level::Error, "curl", "", 0, "e", "ERROR [curl] e"}}},
    };
    for (const auto& c : cases) {
        // Dereferences the optional, so each row must name a level.
        SCOPED_TRACE(std::string(shell::log::level_name(*c.level)));
        // Existing log files are appended to, so without this the second pass would also find the
        // first pass's lines.
        fs::remove_all(dir_);
        auto& facility = start(c.level);
        for (const auto& r : c.records) facility.write(Record{r.level, r.target, r.file, r.line, r.message, kT0});
        EXPECT_EQ(active_text(), expected_text(c.records));
    }
}

TEST_F(LoggingLines, TheLineShowsLocalTimeAndNativeMessagesUnchanged) {
    auto& facility = start();
    // One second before midnight UTC on New Year's Eve is 00:59:59 on 1 January in the tests' time
    // zone, an hour ahead. Day, month and year must all follow the local clock.
    facility.write(Record{Level::Info, "webview", "", 0, "late", utc(2024, 12, 31, 23, 59, 59)});
    // Leading and trailing spaces and the control character must come out as written. The space
    // after \x7f also ends the hex escape, which would otherwise take in any hex digits that
    // follow.
    facility.write(Record{Level::Info, "webview", "", 0, "  spaced\x7f  ", kT0});
    EXPECT_EQ(active_text(), "[2025-01-01 00:59:59] INFO [webview] late\n"
                             "[2025-01-31 14:05:09] INFO [webview]   spaced\x7f  \n");
}

TEST_F(LoggingLines, TheLogFolderIsCreatedPrivateAndExistingFilesAreAppended) {
    // Creates only the parent, so the log folder itself is made by start and the mode checked
    // below is the one that start gave it.
    fs::create_directories(dir_.parent_path());
    start();
    struct stat st {};
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    // The mask drops the file type but keeps all permission and special bits, so access for group
    // or others would fail the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    facility_->write(Record{Level::Info, "webview", "", 0, "one", kT0});

    // Ends the first facility before the second one opens the same folder, as a restart of the
    // program would. The first line must survive it.
    facility_.reset();
    start();
    facility_->write(Record{Level::Info, "webview", "", 0, "two", kT0});
    EXPECT_EQ(active_text(), std::string(kLocalStamp) + " INFO [webview] one\n" + kLocalStamp + " INFO [webview] two\n");
}

TEST_F(LoggingLines, StartFailsWhenTheFolderCannotBeCreated) {
    fs::create_directories(root_ / "Tavex");
    // The folder to be created lies below this name, and a plain file cannot contain one.
    write_file(root_ / "Tavex" / "Vaultbays Drive", "a file where the folder belongs");
    auto& facility = make();
    auto started = facility.start();
    ASSERT_FALSE(started.ok());
    // Only the start of the explanation is fixed; the remaining text may vary.
    EXPECT_NE(started.error().find("Failed to create the log folder"), std::string::npos) << started.error();
}

TEST(LoggingFolder, LiesUnderTheLocalApplicationDataFolder) {
    struct Case {
        const char* xdg_data_home;
        const char* home;
        const char* expected;  // nullptr: cannot be composed
    };
    // An absolute XDG_DATA_HOME wins over HOME. A relative one is ignored, as if it were unset,
    // and the path is built from HOME and ".local/share". With neither variable set there is no
    // folder to name.
    const Case cases[] = {
        {"/data/me", "/home/me", "/data/me/Tavex/Vaultbays Drive/Logs"},
        {nullptr, "/home/me", "/home/me/.local/share/Tavex/Vaultbays Drive/Logs"},
        {"relative/data", "/home/me", "/home/me/.local/share/Tavex/Vaultbays Drive/Logs"},
        {nullptr, nullptr, nullptr},
    };
    const char* old_data = std::getenv("XDG_DATA_HOME");
    const char* old_home = std::getenv("HOME");
    // Copies the values, because the pointers from getenv may no longer be valid once the variable
    // is changed. An empty optional records that a variable was unset, which differs from being
    // set to an empty text.
    const std::optional<std::string> saved_data = old_data ? std::optional<std::string>(old_data) : std::nullopt;
    const std::optional<std::string> saved_home = old_home ? std::optional<std::string>(old_home) : std::nullopt;
    // A null value removes the variable. The same helper sets up each row and puts the saved
    // environment back after the loop, so later tests in this process see the original values.
    auto set = [](const char* name, const char* value) {
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    };
    for (const Case& c : cases) {
        set("XDG_DATA_HOME", c.xdg_data_home);
        set("HOME", c.home);
        auto folder = vbd::logging_plugin::log_folder();
        if (c.expected) {
            ASSERT_TRUE(folder.ok()) << folder.error();
            EXPECT_EQ(folder.value(), fs::path(c.expected));
        } else {
            EXPECT_FALSE(folder.ok());
        }
    }
    set("XDG_DATA_HOME", saved_data ? saved_data->c_str() : nullptr);
    set("HOME", saved_home ? saved_home->c_str() : nullptr);
}

}  // namespace
}  // namespace logging_test

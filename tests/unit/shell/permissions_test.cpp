/*
 * Checks the shell's decisions about access and addresses: which operations a window may call,
 * which scope entries come with them, how glob patterns match, and which resource a request path
 * leads to. The permission tests take their table from the application's own generated context, so
 * they pin its real grants and must be updated when those change. The glob and path tests need no
 * context and work on literal inputs.
 */
#include "shell/permissions.h"
#include "shell/scheme_handler.h"
#include "shell/context.h"
#include "src/lib.h"

#include <gtest/gtest.h>

namespace {

TEST(PermissionTable, GrantsOfTheApplication) {
    const auto table = vbd::generate_context().permissions;
    EXPECT_EQ(table.granted_operation_count(), 164u);
    // 139 and 29 add up to 168, more than the total of 164: the counts per pattern overlap and are
    // not meant to sum to it.
    EXPECT_EQ(table.operation_count_for_pattern("login"), 139u);
    EXPECT_EQ(table.operation_count_for_pattern("*"), 29u);

    struct Case {
        const char* operation;
        const char* window;
        bool allowed;
    };
    // The second field is the name of the calling window. Names with an empty half, no dot or an
    // unknown facility are simply not allowed; they raise no error.
    const Case cases[] = {
        {"sql.load", "login", true},
        {"http.fetch", "login", true},
        {"opener.open_path", "login", true},
        {"store.load", "login", true},
        {"event.listen", "login", true},
        // A second window may use events and stores only.
        {"store.set", "other", true},
        {"event.emit", "other", true},
        {"sql.load", "other", false},
        {"http.fetch", "other", false},
        // The page cannot move, resize, show, hide or close its window.
        {"window.set_size", "login", false},
        {"window.hide", "login", false},
        {"window.close", "login", false},
        {"window.set_position", "login", false},
        {"window.title", "login", true},
        {"window.toggle_maximize", "login", true},
        // Malformed or unknown names.
        {"store", "login", false},
        {"store.", "login", false},
        {".load", "login", false},
        {"nothing.load", "login", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(table.allows(c.operation, c.window), c.allowed) << c.operation << " from " << c.window;
}

TEST(PermissionTable, ScopesCombineOperationAndFacilityEntries) {
    const auto table = vbd::generate_context().permissions;
    auto http = table.scope_for("http.fetch", "login");
    // ASSERT, because the lines below index the first entry.
    ASSERT_EQ(http.allow.size(), 1u);
    EXPECT_EQ(http.allow[0]["url"], "https://*:*");
    EXPECT_EQ(http.allow[0]["methods"], nlohmann::json({"GET", "POST"}));

    auto open_url = table.scope_for("opener.open_url", "login");
    std::vector<std::string> urls;
    for (const auto& entry : open_url.allow) urls.push_back(entry["url"]);
    // Vectors are compared in order, so this fixes the sequence of the entries as well as their
    // content.
    EXPECT_EQ(urls, (std::vector<std::string>{"https://*/oauth2/authorize?*", "mailto:*", "tel:*", "http://*", "https://*"}));

    // A window without the grant gets an empty list, not an error.
    EXPECT_TRUE(table.scope_for("http.fetch", "other").allow.empty());
}

TEST(GlobMatch, StarsAndQuestionMarks) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // The whole text has to match, so login does not match login2. A star may stand for nothing:
    // "*a*b" matches "ab" and "a**" matches "a". For "*a*b*" on "xaxxbx" the middle star has to
    // take "xx". The empty pattern matches only the empty text.
    const Case cases[] = {
        {"*", "login", true},     {"login", "login", true},  {"login", "login2", false},
        {"log?n", "login", true}, {"l*n", "login", true},    {"l*x", "login", false},
        {"*a*b*", "xaxxbx", true}, {"*a*b", "ab", true},     {"", "", true},
        {"", "x", false},         {"a**", "a", true},
    };
    for (const Case& c : cases) EXPECT_EQ(shell::glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(AppScheme, ResourceForRequestPath) {
    const shell::AssetRecord assets{":/web", "app", "localhost", "index.html"};
    struct Case {
        const char* path;
        const char* resource;
    };
    // Paths that name a file map below the prefix, while the page's routes all get index.html so
    // that the page can resolve them. qwebchannel.js is the exception, coming from Qt's own
    // resources. A path with a . or .. segment gives an empty resource name.
    const Case cases[] = {
        {"/", ":/web/index.html"},
        {"", ":/web/index.html"},
        {"/dataroomselection", ":/web/index.html"},  // history-mode routes
        {"/settings/account", ":/web/index.html"},
        {"/assets/index-1.js", ":/web/assets/index-1.js"},
        {"/favicon.svg", ":/web/favicon.svg"},
        {"/qwebchannel.js", ":/qtwebchannel/qwebchannel.js"},
        {"/../secret.txt", ""},
        {"/assets/./x.js", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shell::AppSchemeHandler::resource_for(assets, c.path).toStdString(), c.resource) << c.path;
}

}  // namespace

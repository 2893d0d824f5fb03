// The store facility seen from the page: the operations "store.<operation>"
// of the permission table, their arguments and answers.

#include "store_support.h"

#include "src/lib.h"

#include <optional>
#include <ostream>
#include <set>

namespace test_support {
// Declared in Answer's own namespace so that argument-dependent lookup finds it from inside
// GoogleTest. The comparison is on JSON text, which works because nlohmann::json keeps object keys
// sorted: equal values dump to equal strings.
static bool operator==(const Answer& a, const Answer& b) { return a.ok == b.ok && a.json == b.json; }
// GoogleTest finds this by the same lookup and uses it to show both answers when a comparison
// fails.
static void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok " : "error ") << a.json; }
}  // namespace test_support

namespace {

using namespace store_test;
using test_support::Answer;

// Plays the page: operations go through the facility's handle function, and their answers are
// gathered here. send stops before the spawned tasks run, so a test can look at the state in
// between, while call runs them and returns the final answer.
class StorePage : public StoreTest {
protected:
    // Sends one operation; the answer may wait for the spawned tasks.
    std::optional<Answer>& send(const std::string& operation, json payload) {
        // The slot is created before the request, which keeps a reference to it and may fill it in
        // only when the tasks run.
        answers_.emplace_back();
        std::optional<Answer>& answer = answers_.back();
        auto req = app.request("store." + operation, std::move(payload), answer);
        // handle returns whether it knows the operation, not whether the operation succeeded.
        // Success or failure arrives in the answer.
        EXPECT_TRUE(facility().handle(operation, req)) << operation;
        return answer;
    }
    // Sends one operation and runs what it spawned.
    Answer call(const std::string& operation, json payload) {
        auto& answer = send(operation, std::move(payload));
        app.run_tasks();
        EXPECT_TRUE(answer.has_value()) << operation;
        // A missing answer has already been reported as a failure. The substitute lets the test
        // carry on instead of throwing on an empty optional.
        return answer.value_or(Answer{false, "no answer"});
    }

private:
    // A deque, because adding at its end leaves references to earlier elements valid. With a
    // vector, a second send could move an answer that a waiting task still has to write.
    std::deque<std::optional<Answer>> answers_;
};

Answer ok(json value) { return {true, value.dump()}; }
// Errors reach the page as JSON strings, so the text is dumped to get the same quotes and escapes.
Answer error(const std::string& text) { return {false, json(text).dump()}; }

TEST_F(StorePage, AChangeFromThePageIsVisibleAtOnceAndAnsweredOnceSaved) {
    auto& answer = send("set", {{"store", "auth"}, {"key", "oAuthToken"}, {"value", {{"accessToken", "t"}}},
                                {"client", "page-1"}});
    // Native readers see it before the save has run.
    EXPECT_EQ(*store("auth")->get("oAuthToken"), json({{"accessToken", "t"}}));
    // At this point the change exists only in memory: the page has no answer and the disk has no
    // file until the tasks run.
    EXPECT_FALSE(answer.has_value());
    EXPECT_FALSE(fs::exists(folder / "auth.json"));

    app.run_tasks();
    EXPECT_EQ(answer, ok(nullptr));
    EXPECT_EQ(reloaded("auth"), json({{"oAuthToken", {{"accessToken", "t"}}}}));
    auto events = app.events();
    ASSERT_EQ(events.size(), 1u);
    // The client named in the request comes back as the source, so a page can tell its own change
    // from those of others.
    EXPECT_EQ(events[0].payload,
              json({{"store", "auth"}, {"state", {{"oAuthToken", {{"accessToken", "t"}}}}}, {"source", "page-1"}}));
}

TEST_F(StorePage, Reads) {
    ASSERT_TRUE(store("dataroomSelection")->set("deselectedDatarooms", {"a", "b"}).ok());
    ASSERT_TRUE(store("dataroomSelection")->set("dataroomSelectionCompleted", true).ok());
    const json state = {{"dataroomSelectionCompleted", true}, {"deselectedDatarooms", {"a", "b"}}};
    const json id = {{"store", "dataroomSelection"}};
    struct Case {
        const char* operation;
        json payload;
        Answer expected;
    };
    // The order of the rows matters. Loading "neverWritten" gives an empty object and also
    // registers the store, which is why the last row lists it although it has no file.
    const Case cases[] = {
        {"load", id, ok(state)},
        {"get_store_state", id, ok(state)},
        {"get", {{"store", "dataroomSelection"}, {"key", "deselectedDatarooms"}}, ok({"a", "b"})},
        {"get", {{"store", "dataroomSelection"}, {"key", "nope"}}, error("key not found: nope")},
        {"has", {{"store", "dataroomSelection"}, {"key", "dataroomSelectionCompleted"}}, ok(true)},
        {"has", {{"store", "dataroomSelection"}, {"key", "nope"}}, ok(false)},
        {"keys", id, ok({"dataroomSelectionCompleted", "deselectedDatarooms"})},
        {"load", {{"store", "neverWritten"}}, ok(json::object())},
        {"get_store_path", id, ok((folder / "dataroomSelection.json").string())},
        {"get_store_collection_path", json::object(), ok(folder.string())},
        {"get_store_ids", json::object(), ok({"dataroomSelection", "neverWritten"})},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.operation, c.payload), c.expected) << c.operation << " " << c.payload;
}

TEST_F(StorePage, Changes) {
    ASSERT_TRUE(store("user")->set("user", {{"uuid", "u"}}).ok());
    ASSERT_TRUE(store("user")->set("other", 1).ok());
    struct Case {
        const char* operation;
        json payload;
        Answer expected;
        json state_after;
    };
    // Each row starts from the state the row before it left. The patch turns user {"uuid":"u"} and
    // other 1 into user null, other 1 and extra "x": keys it does not name stay, and a null is
    // stored, where a JSON merge patch would delete the key. The second delete of "extra" answers
    // false and changes nothing.
    const Case cases[] = {
        {"patch", {{"store", "user"}, {"state", {{"user", nullptr}, {"extra", "x"}}}}, ok(nullptr),
         {{"user", nullptr}, {"other", 1}, {"extra", "x"}}},
        {"delete", {{"store", "user"}, {"key", "extra"}}, ok(true), {{"user", nullptr}, {"other", 1}}},
        {"delete", {{"store", "user"}, {"key", "extra"}}, ok(false), {{"user", nullptr}, {"other", 1}}},
        {"set", {{"store", "user"}, {"key", "other"}, {"value", nullptr}}, ok(nullptr), {{"user", nullptr}, {"other", nullptr}}},
        {"clear", {{"store", "user"}}, ok(nullptr), json::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        EXPECT_EQ(call(c.operation, c.payload), c.expected);
        EXPECT_EQ(store("user")->lock().state(), c.state_after);
        // Compared with the disk after every row, so a change that was answered but not saved
        // would be caught at the row that caused it.
        EXPECT_EQ(reloaded("user"), c.state_after);
    }

    // The clear above left the store empty, so a value is put back to give destroy something to
    // remove.
    ASSERT_TRUE(store("user")->set("user", 1).ok());
    EXPECT_EQ(call("destroy", {{"store", "user"}}), ok(nullptr));
    EXPECT_FALSE(fs::exists(folder / "user.json"));
    EXPECT_EQ(store("user")->lock().state(), json::object());
}

TEST_F(StorePage, ArgumentErrors) {
    struct Case {
        const char* operation;
        json payload;
        std::string expected;
    };
    // Every row but the last fails on a missing or wrongly typed argument, and the message names
    // both the argument and the command. The client may be left out, but must be a string when it
    // is given. In the last row the arguments are well formed and the id itself is refused.
    const Case cases[] = {
        {"load", json::object(), "invalid args `store` for command `store.load`: command store.load missing required key store"},
        {"get", {{"store", 5}, {"key", "k"}},
         "invalid args `store` for command `store.get`: invalid type: integer `5`, expected a string"},
        {"get", {{"store", "auth"}}, "invalid args `key` for command `store.get`: command store.get missing required key key"},
        {"set", {{"store", "auth"}, {"key", "k"}},
         "invalid args `value` for command `store.set`: command store.set missing required key value"},
        {"patch", {{"store", "auth"}, {"state", {1, 2}}},
         "invalid args `state` for command `store.patch`: invalid type: sequence, expected a map"},
        {"set", {{"store", "auth"}, {"key", "k"}, {"value", 1}, {"client", 7}},
         "invalid args `client` for command `store.set`: invalid type: integer `7`, expected a string"},
        {"save_some", {{"stores", "auth"}},
         "invalid args `stores` for command `store.save_some`: invalid type: string \"auth\", expected a sequence"},
        {"load", {{"store", "../auth"}}, "invalid store id \"../auth\": only letters, digits, '-' and '_' are allowed"},
    };
    // The row with client 7 has a valid store, key and value. It may still publish nothing, so all
    // arguments must be checked before the store is touched.
    for (const Case& c : cases) EXPECT_EQ(call(c.operation, c.payload), error(c.expected)) << c.payload;
    // No change was made by any of them.
    EXPECT_TRUE(app.events().empty());
}

TEST_F(StorePage, EveryGrantedOperationIsAnswered) {
    std::vector<std::string> operations;
    const auto context = vbd::generate_context();
    // The list comes from the generated permission table and not from this test, so an operation
    // granted there without a handler fails here.
    for (const auto& grant : context.permissions.grants())
        if (grant.facility == "store") operations.insert(operations.end(), grant.operations.begin(), grant.operations.end());
    // Pins the size of the table: 9 of the 25 operations are refused below, which leaves 16 that
    // must work. Granting another one means deciding which group it belongs to.
    ASSERT_EQ(operations.size(), 25u);

    const std::set<std::string> unsupported = {"unload", "allow_save", "deny_save", "allow_sync", "deny_sync",
                                               "set_autosave", "set_save_strategy", "set_store_collection_path",
                                               "set_store_options"};
    // One payload carries the arguments of all operations, so each finds what it needs and must
    // ignore the rest.
    const json payload = {{"store", "s"}, {"key", "k"}, {"value", 1}, {"state", json::object()}, {"stores", {"s"}}};
    for (const auto& operation : operations) {
        Answer answer = call(operation, payload);
        if (unsupported.count(operation)) {
            EXPECT_FALSE(answer.ok) << operation;
            // Only the start of the message is fixed. The reason after the colon differs and is
            // not checked.
            EXPECT_EQ(json::parse(answer.json).get<std::string>().rfind("store." + operation + " is not supported: ", 0), 0u)
                << answer.json;
        } else {
            // The operations share the store "s" and run in the order of the table, so "k" may be
            // absent when get is reached. That error still counts as an answer.
            EXPECT_TRUE(answer.ok || answer.json == json("key not found: k").dump()) << operation << ": " << answer.json;
        }
    }
    std::optional<Answer> none;
    auto req = app.request("store.frobnicate", json::object(), none);
    // An unknown operation is turned down by the return value, which leaves it to the caller to
    // report it.
    EXPECT_FALSE(facility().handle("frobnicate", req));
}

TEST_F(StorePage, AChangeWhoseSaveFailsIsRejectedButKeptAndSavedLater) {
    fs::create_directories(folder.parent_path());
    write_text(folder, "in the way");
    Answer failed = call("set", {{"store", "auth"}, {"key", "oAuthToken"}, {"value", nullptr}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(json::parse(failed.json).get<std::string>().rfind("failed to save store auth: ", 0), 0u) << failed.json;
    // Comparing with nullptr tests for a JSON null. The key has to exist for get to succeed, so
    // the rejected change is still in memory.
    EXPECT_EQ(*store("auth")->get("oAuthToken"), nullptr);

    fs::remove(folder);
    // Sends no new value: save_some has to find the change that the failed save left behind.
    auto& pending = send("save_some", {{"stores", {"auth"}}});
    EXPECT_FALSE(pending.has_value());  // saved off the main thread
    app.run_tasks();
    EXPECT_EQ(pending, ok(nullptr));
    EXPECT_EQ(reloaded("auth"), json({{"oAuthToken", nullptr}}));
}

}  // namespace

// The store facility seen from native code: loading, the lock, changes that
// are published and saved, the files on disk.

#include "store_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace {

using namespace store_test;

using StoreNative = StoreTest;

// Walks one change through the whole path: guard, commit, event, file, and a fresh load of that
// file.
TEST_F(StoreNative, ANativeChangeIsVisiblePublishedSavedAndReloaded) {
    auto s = store("baseUrl");
    {
        // The inner block ends the guard before the store is read again through s.
        auto guard = s->lock();
        guard.set("value", "https://server.example");
        ASSERT_TRUE(guard.commit().ok());
    }
    EXPECT_EQ(*s->get("value"), "https://server.example");

    auto events = app.events();
    // Asserted rather than expected, because the next lines index the first event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "store://change");
    // The source is null because no page client made this change. A set from the page that names a
    // client carries that name here instead.
    EXPECT_EQ(events[0].payload,
              json({{"store", "baseUrl"}, {"state", {{"value", "https://server.example"}}}, {"source", nullptr}}));

    // The raw file shows the format on disk. The reload on the next line shows that a new facility
    // accepts it.
    EXPECT_EQ(json::parse(read_text(folder / "baseUrl.json")), json({{"value", "https://server.example"}}));
    EXPECT_EQ(reloaded("baseUrl"), json({{"value", "https://server.example"}}));
}

TEST_F(StoreNative, TheSameStoreIsAnsweredForAnIdAndAMissingKeyIsReported) {
    // These compare shared pointers, so equality means one shared Store object and not two stores
    // with equal contents.
    EXPECT_EQ(store("auth"), store("auth"));
    EXPECT_NE(store("auth"), store("proxy"));
    auto missing = store("auth")->get("oAuthToken");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "key not found: oAuthToken");
}

TEST_F(StoreNative, GuardOperations) {
    auto s = store("sync");
    auto guard = s->lock();
    // Patches three keys of different kinds into an empty store. The edits that follow stay under
    // the same guard until the single commit.
    guard.patch({{"a", 1}, {"b", {{"nested", true}}}, {"c", nullptr}});
    EXPECT_EQ(guard.keys(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(guard.has("c"));  // a null value is a value
    EXPECT_EQ(*guard.get("b"), json({{"nested", true}}));
    EXPECT_TRUE(guard.remove("a"));
    // The first remove reports that the key was there, the second that there was nothing left to
    // remove.
    EXPECT_FALSE(guard.remove("a"));
    // For a missing key find answers with a null pointer, while get answers with an error.
    EXPECT_EQ(guard.find("a"), nullptr);
    // The state ends as the empty object it began as, yet commit still publishes one event. An
    // event therefore marks that edits were made, not that the final state differs from the first.
    guard.clear();
    EXPECT_EQ(guard.state(), json::object());
    ASSERT_TRUE(guard.commit().ok());
    // All of it was one change.
    EXPECT_EQ(app.events().size(), 1u);
    EXPECT_EQ(reloaded("sync"), json::object());
}

TEST_F(StoreNative, WritingTheValueAKeyHoldsChangesNothing) {
    auto s = store("proxy");
    ASSERT_TRUE(s->set("url", "").ok());
    struct stat before {};
    // The inode is the evidence that no save ran. A save puts a new file under the name while the
    // old one still exists, so even one rewrite with identical bytes would give another number.
    ASSERT_EQ(::stat((folder / "proxy.json").c_str(), &before), 0);
    // Drops the event of the first set, so that the check below covers the second one alone.
    app.forget_events();

    ASSERT_TRUE(s->set("url", "").ok());
    EXPECT_TRUE(app.events().empty());
    struct stat after {};
    ASSERT_EQ(::stat((folder / "proxy.json").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(StoreNative, ANativeTextThatIsNotUtf8IsPublishedAndSavedWithReplacementCharacters) {
    // The hex escape ends after FF because 'o' is not a hex digit. The byte 0xFF cannot occur in
    // valid UTF-8.
    ASSERT_TRUE(store("proxy")->set("url", "http://pr\xFFoxy").ok());
    // RecordingApp dumps the payload with the default strict handler, which throws on invalid
    // UTF-8. The bad byte must therefore be replaced before the event is emitted.
    EXPECT_EQ(app.events().back().payload["state"]["url"], "http://pr\uFFFDoxy");
    EXPECT_EQ(reloaded("proxy")["url"], "http://pr\uFFFDoxy");
}

TEST_F(StoreNative, FolderAndFilesArePrivateWhateverTheUmask) {
    // With a umask of 0 no permission bits are masked off, so the modes checked below must come
    // from the store code itself. The umask belongs to the whole process, hence the restore after
    // the save.
    const mode_t old = ::umask(0);
    ASSERT_TRUE(store("auth")->set("oAuthToken", {{"accessToken", "t"}}).ok());
    ::umask(old);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "auth.json"), 0600u);
}

TEST_F(StoreNative, AFolderAndAFileOpenToOthersAreMadePrivate) {
    fs::create_directories(folder);
    // Permissions are set explicitly, since the modes given at creation depend on the umask of
    // whoever runs the tests.
    fs::permissions(folder, fs::perms(0755));
    write_text(folder / "auth.json", R"({"oAuthToken":null})");
    fs::permissions(folder / "auth.json", fs::perms(0644));

    auto s = store("auth");
    EXPECT_EQ(mode_of(folder / "auth.json"), 0600u);  // on load
    ASSERT_TRUE(s->set("oAuthToken", {{"accessToken", "t"}}).ok());
    EXPECT_EQ(mode_of(folder), 0700u);  // on save
    EXPECT_EQ(mode_of(folder / "auth.json"), 0600u);
}

TEST_F(StoreNative, ASaveReplacesTheFileAndLeavesNoTemporaryFile) {
    auto s = store("user");
    ASSERT_TRUE(s->set("user", "first").ok());
    // A second name for the old file: an in-place write would change it too.
    fs::create_hard_link(folder / "user.json", root / "old-user.json");
    // The hard link keeps pointing at the old inode. If the save swaps in a new file, the link
    // still reads "first" while the store's own name reads "second".
    ASSERT_TRUE(s->set("user", "second").ok());

    EXPECT_EQ(json::parse(read_text(root / "old-user.json")), json({{"user", "first"}}));
    EXPECT_EQ(json::parse(read_text(folder / "user.json")), json({{"user", "second"}}));
    // The listing holds every name in the folder, so a leftover temporary file would show up as a
    // second entry.
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"user.json"}));
}

TEST_F(StoreNative, TemporaryFilesOfAnInterruptedSaveAreRemovedOnLoad) {
    fs::create_directories(folder);
    // The text stops in the middle of a string, as a write that was cut short would leave it.
    write_text(folder / "auth.json.tmp-AbC123", R"({"oAuthToken":{"accessToken":"half)");
    // This name begins with "auth" but belongs to the store "authx". Cleaning up by the bare id as
    // prefix, without the ".json.tmp-" part, would delete it.
    write_text(folder / "authx.json.tmp-AbC123", "other store's");
    store("auth");
    // The one remaining name also shows that loading a store without a file does not create one.
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"authx.json.tmp-AbC123"}));
}

TEST_F(StoreNative, AnUnreadableFileIsKeptAsideAndTheStoreStartsEmpty) {
    const std::string secret = "tok-SECRET-1234";
    struct Case {
        const char* what;
        std::string text;
        const char* problem;
    };
    // In the first row the text ends inside the token string. In the third the repeated key sits
    // in the nested object, so checking only the top level would miss it. An empty file counts as
    // broken JSON, not as an empty store.
    const Case cases[] = {
        {"not JSON", R"({"oAuthToken":{"accessToken":")" + secret, "not valid JSON at byte"},
        {"not an object", R"(["oAuthToken",")" + secret + R"("])", "the text is not a JSON object"},
        {"a repeated key", R"({"oAuthToken":{"accessToken":")" + secret + R"(","accessToken":"b"}})",
         "a key is repeated within one object"},
        {"empty", "", "not valid JSON at byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = root / "case";
        // Each case starts from a fresh folder, so the single name expected below cannot come from
        // an earlier round.
        fs::remove_all(dir);
        fs::create_directories(dir);
        write_text(dir / "auth.json", c.text);
        LogCapture log;
        shell::StoreFacility f(dir);
        auto s = f.store("auth");
        ASSERT_TRUE(s.ok());
        EXPECT_EQ((*s)->lock().state(), json::object());

        auto names = names_in(dir);
        // One name means the bad file was moved and not copied: auth.json itself is gone.
        ASSERT_EQ(names.size(), 1u);
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. The rest of the name is left open.
        EXPECT_EQ(names[0].rfind("auth.json.corrupt-", 0), 0u) << names[0];
        // The content is kept byte for byte, so the data can still be recovered by hand.
        EXPECT_EQ(read_text(dir / names[0]), c.text);

        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("WARN"), std::string::npos);
        EXPECT_NE(lines[0].find(c.problem), std::string::npos) << lines[0];
        // The log line has to name the file that was set aside, or nobody could find it from the
        // log.
        EXPECT_NE(lines[0].find(names[0]), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find(secret), std::string::npos) << lines[0];
        // Looks for a fragment as well, since an excerpt that cuts the token short would pass the
        // check for the full text.
        EXPECT_EQ(lines[0].find("SECRET"), std::string::npos) << lines[0];
    }
}

TEST_F(StoreNative, LoadAndSaveFailuresAreReportedWithTheStoreId) {
    fs::create_directories(folder / "auth.json");  // a folder where the file should be
    // A file that cannot be read fails the load, unlike one with bad content, which is set aside
    // and leaves an empty store.
    auto unreadable = facility().store("auth");
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error(), "failed to load store auth: Is a directory");

    // Works as root too: the store folder's parent is a regular file.
    write_text(root / "file", "x");
    shell::StoreFacility blocked(root / "file" / "State");
    auto s = blocked.store("baseUrl");
    // Loading succeeds although the folder can never be created: no file to read means an empty
    // store. The trouble appears only at the first save.
    ASSERT_TRUE(s.ok());
    auto saved = (*s)->set("value", "https://a.example");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().rfind("failed to save store baseUrl: cannot create the store folder: ", 0), 0u)
        << saved.error();
    // The change stays visible and is saved once saving works again.
    EXPECT_EQ(*(*s)->get("value"), "https://a.example");
}

TEST_F(StoreNative, AFailedSaveIsRetriedBySaveAll) {
    auto s = store("baseUrl");
    fs::create_directories(folder.parent_path());
    // A regular file now has the store folder's name, so the folder cannot be created until it is
    // removed.
    write_text(folder, "in the way");
    ASSERT_FALSE(s->set("value", "https://a.example").ok());
    fs::remove(folder);
    // No further change is made after the failure, so the store must itself remember that it has
    // something unsaved.
    ASSERT_TRUE(facility().save_all().ok());
    EXPECT_EQ(reloaded("baseUrl"), json({{"value", "https://a.example"}}));
}

TEST_F(StoreNative, StoreIdsAreFileNamesSoOnlyASafeAlphabetIsAccepted) {
    // Refusing dots and slashes keeps an id inside the folder, and keeps it from looking like the
    // store's own ".json.tmp-" and ".json.corrupt-" names.
    for (const char* id : {"", "../auth", "a/b", ".hidden", "a b", "auth.json", "é"}) {
        auto s = facility().store(id);
        ASSERT_FALSE(s.ok()) << id;
        EXPECT_NE(s.error().find("invalid store id"), std::string::npos) << s.error();
    }
    for (const char* id : {"auth", "dataroomSelection", "release-flags_2"}) EXPECT_TRUE(facility().store(id).ok()) << id;
}

TEST_F(StoreNative, StoreIdsNameLoadedAndSavedStores) {
    fs::create_directories(folder);
    write_text(folder / "user.json", "{}");
    write_text(folder / "notes.txt", "{}");
    write_text(folder / "auth.json.corrupt-20250101T000000Z", "x");
    store("baseUrl");
    // "baseUrl" is listed because it is loaded, though it has no file, and "user" because of its
    // file, though it was not loaded. The text file and the set-aside file do not count.
    EXPECT_EQ(facility().store_ids(), (std::vector<std::string>{"baseUrl", "user"}));
}

TEST_F(StoreNative, ConcurrentWritersAndReadersLoseNoChange) {
    auto s = store("sync");
    constexpr int kWriters = 4;
    constexpr int kRounds = 50;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            for (int i = 1; i <= kRounds; ++i) {
                auto guard = s->lock();
                // Rounds start at 1 and each writer has its own key, so every write stores a new
                // value. Writing an equal value would publish nothing and break the event count
                // below.
                guard.set("writer" + std::to_string(w), i);
                EXPECT_TRUE(guard.commit().ok());
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds * kWriters; ++i) {
            auto guard = s->lock();
            // The guard is held across keys and get, so a key just listed cannot vanish before it
            // is read.
            for (const auto& key : guard.keys()) EXPECT_TRUE(guard.get(key)->is_number());
        }
    });
    for (auto& t : threads) t.join();

    json expected = json::object();
    // Each writer's last round writes 50, so the result is writer0 to writer3, all at 50.
    for (int w = 0; w < kWriters; ++w) expected["writer" + std::to_string(w)] = kRounds;
    EXPECT_EQ(reloaded("sync"), expected);
    // Events leave in the order of the changes: the last one holds the final state.
    EXPECT_EQ(app.events().back().payload["state"], expected);
    // 4 writers times 50 rounds gives 200 commits, each with its own event.
    EXPECT_EQ(app.events().size(), static_cast<std::size_t>(kWriters * kRounds));
}

TEST_F(StoreNative, AStoreHeldAfterItsFacilityIsGoneStillSavesButPublishesNothing) {
    std::shared_ptr<shell::Store> held;
    {
        shell::StoreFacility f(folder);
        // Attached on purpose: the silence checked below then comes from the facility's end and
        // not from a missing application.
        f.attach(app);
        // The shared pointer keeps the store alive after the block has destroyed the facility.
        held = *f.store("auth");
    }
    ASSERT_TRUE(held->set("oAuthToken", nullptr).ok());
    EXPECT_TRUE(app.events().empty());
    EXPECT_EQ(reloaded("auth"), json({{"oAuthToken", nullptr}}));
}

TEST_F(StoreNative, DestroyEmptiesTheStoreAndRemovesItsFile) {
    auto s = store("user");
    ASSERT_TRUE(s->set("user", {{"uuid", "u"}}).ok());
    ASSERT_TRUE(s->destroy().ok());
    EXPECT_EQ(s->lock().state(), json::object());
    EXPECT_FALSE(fs::exists(folder / "user.json"));
    EXPECT_EQ(app.events().back().payload["state"], json::object());
    // The same object stays usable after destroy, and the next change creates the file again.
    ASSERT_TRUE(s->set("user", nullptr).ok());
    EXPECT_EQ(reloaded("user"), json({{"user", nullptr}}));
}

TEST_F(StoreNative, NoStoreValueReachesTheLog) {
    const std::string secret = "tok-SECRET-5678";
    LogCapture log;
    // A failing save, a successful one, and a load: all the paths that log.
    write_text(root / "file", "x");
    shell::StoreFacility blocked(root / "file" / "State");
    {
        auto guard = (*blocked.store("auth"))->lock();
        guard.set("oAuthToken", {{"accessToken", secret}});
    }  // the guard's own save fails and is logged
    ASSERT_TRUE(store("auth")->set("oAuthToken", {{"accessToken", secret}}).ok());
    reloaded("auth");
    // The change left unsaved in the blocked facility is tried again here, so the returned error
    // text is checked as well as the log.
    auto retried = blocked.save_all();
    ASSERT_FALSE(retried.ok());
    EXPECT_EQ(retried.error().find(secret), std::string::npos);

    auto lines = log.lines();
    // Without this check the loop below would pass even if nothing had been captured.
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

}  // namespace

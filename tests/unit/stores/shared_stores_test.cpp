// The native side's use of the shared stores: the start-up writes of the base
// URL and the proxy, and the token reader for uploads.

#include "store_support.h"

#include "src/stores/auth.h"
#include "src/stores/base_url.h"

#include <chrono>
#include <cstdint>

namespace {

using namespace store_test;
using namespace std::chrono;
using vbd::stores::TokenError;

// ---- the start-up writes ----------------------------------------------------

using StoreWrites = StoreTest;

// A missing value is stored as an empty string and not as null or an absent key, so a reader
// always finds a text after the write.
TEST_F(StoreWrites, BaseUrlAndProxyAreWrittenAsTextsEmptyWhenNone) {
    struct Case {
        std::optional<std::string> given;
        std::string stored;
        std::vector<std::string> log;
    };
    const Case base_url_cases[] = {
        {"https://server.example/app", "https://server.example/app",
         {"INFO [vaultbays_drive_lib::stores::base_url] Base URL written to shared store"}},
        {std::nullopt, "",
         {"INFO [vaultbays_drive_lib::stores::base_url] Base URL written to shared store as empty (unresolved)"}},
    };
    for (const Case& c : base_url_cases) {
        // Created anew for each case, so lines from the case before are not counted.
        LogCapture log;
        ASSERT_TRUE(vbd::stores::write_base_url_to_store(app, c.given).ok());
        EXPECT_EQ(reloaded("baseUrl"), json({{"value", c.stored}}));
        EXPECT_EQ(log.lines(), c.log);
    }
    // The empty lists are expectations too: writing the proxy logs nothing, while writing the base
    // URL logs one line, worded differently when there is no value.
    const Case proxy_cases[] = {{"http://proxy:3128/", "http://proxy:3128/", {}}, {std::nullopt, "", {}}};
    for (const Case& c : proxy_cases) {
        LogCapture log;
        ASSERT_TRUE(vbd::stores::write_proxy_to_store(app, c.given).ok());
        EXPECT_EQ(reloaded("proxy"), json({{"url", c.stored}}));
        EXPECT_EQ(log.lines(), c.log);
    }
    // The page hears of both.
    auto events = app.events();
    // Fatal, because back() on an empty list is undefined.
    ASSERT_FALSE(events.empty());
    // The proxy write without a value came last, so its event carries an empty url. The event
    // holds the whole state of the store, and its source is null.
    EXPECT_EQ(events.back().payload, json({{"store", "proxy"}, {"state", {{"url", ""}}}, {"source", nullptr}}));
}

// The write sets one key in the store and does not replace the store's content: "other" is still
// there afterwards.
TEST_F(StoreWrites, AWriteKeepsTheOtherKeysOfTheStore) {
    ASSERT_TRUE(store("baseUrl")->set("other", 1).ok());
    ASSERT_TRUE(vbd::stores::write_base_url_to_store(app, std::string("https://a.example")).ok());
    EXPECT_EQ(reloaded("baseUrl"), json({{"other", 1}, {"value", "https://a.example"}}));
}

TEST_F(StoreWrites, FailuresCarryTheStoreFacilitysText) {
    test_support::FakeApp bare;  // no store facility
    // With no facility registered the call returns an error, and each function puts the name of
    // its own store in front of the reason.
    auto no_facility = vbd::stores::write_base_url_to_store(bare, std::nullopt);
    ASSERT_FALSE(no_facility.ok());
    EXPECT_EQ(no_facility.error(), "Failed to access base URL store: the store facility is not registered");
    auto no_facility_proxy = vbd::stores::write_proxy_to_store(bare, std::nullopt);
    ASSERT_FALSE(no_facility_proxy.ok());
    EXPECT_EQ(no_facility_proxy.error(), "Failed to access proxy store: the store facility is not registered");

    // A directory in place of the store's file makes loading fail, before anything could be
    // written.
    fs::create_directories(folder / "baseUrl.json");
    auto unreadable = vbd::stores::write_base_url_to_store(app, std::nullopt);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error(), "Failed to access base URL store: failed to load store baseUrl: Is a directory");

    // Here a plain file takes the place of the folder that should hold the stores. Loading gets
    // through and it is the save that fails, as the expected text shows.
    fs::remove_all(folder);
    fs::create_directories(folder.parent_path());
    write_text(folder, "in the way");
    auto unsaved = vbd::stores::write_proxy_to_store(app, std::string("http://proxy:3128"));
    ASSERT_FALSE(unsaved.ok());
    // rfind from position 0 gives 0 only if the text starts with the prefix. The rest is the
    // system's own wording and is left open.
    EXPECT_EQ(unsaved.error().rfind("Failed to access proxy store: failed to save store proxy: ", 0), 0u)
        << unsaved.error();
}

// ---- the token reader -------------------------------------------------------

using TokenReader = StoreTest;

constexpr std::int64_t kNow = 1735689600123;  // 2025-01-01T00:00:00.123Z
// Lies 999 microseconds past kNow, so the cases also show that the clock is cut to whole
// milliseconds: a token expiring at kNow still counts. The cast is needed because the clock's tick
// differs between platforms.
const system_clock::time_point kNowTime =
    system_clock::time_point(duration_cast<system_clock::duration>(milliseconds(kNow) + microseconds(999)));

// Folds a result into one text, so the table below needs a single expected string for both success
// and failure.
std::string answer_text(const shell::Result<std::string, TokenError>& r) {
    return r.ok() ? "token " + r.value() : "error " + r.error().text();
}

TEST_F(TokenReader, StoredValues) {
    struct Case {
        const char* what;
        json value;
        std::string expected;
    };
    // A token is an object or an array of exactly three: access token, refresh token, expiry.
    // Expiry is compared in whole milliseconds, so kNow passes and kNow - 1 is expired.
    // 9223372036854775808 is 2^63, one more than an int64 can hold. For a text of the wrong type
    // the message says only "string" and leaves the content out, since that may be the token
    // itself.
    const Case cases[] = {
        {"object", {{"accessToken", "A"}, {"refreshToken", "R"}, {"expiresAt", kNow + 60000}}, "token A"},
        {"other keys ignored, refresh and expiry optional", {{"idToken", "i"}, {"scope", {"openid"}}, {"accessToken", "A"}},
         "token A"},
        {"null refresh and expiry", {{"accessToken", "A"}, {"refreshToken", nullptr}, {"expiresAt", nullptr}}, "token A"},
        {"expiry at the current millisecond", {{"accessToken", "A"}, {"expiresAt", kNow}}, "token A"},
        {"one millisecond earlier", {{"accessToken", "A"}, {"expiresAt", kNow - 1}}, "error Access token has expired"},
        {"array of three", {"A", nullptr, kNow}, "token A"},
        {"array of three, expired", {"A", "R", kNow - 1}, "error Access token has expired"},
        {"signed out", nullptr, "error User is not logged in (no OAuth token)"},
        {"no access token", {{"refreshToken", "R"}}, "error Failed to deserialize token: missing field `accessToken`"},
        {"access token not a text", {{"accessToken", 5}},
         "error Failed to deserialize token: invalid type: integer `5`, expected a string"},
        {"refresh token not a text", {{"accessToken", "A"}, {"refreshToken", false}},
         "error Failed to deserialize token: invalid type: boolean `false`, expected a string"},
        {"expiry with a fraction", {{"accessToken", "A"}, {"expiresAt", 1.5}},
         "error Failed to deserialize token: invalid type: floating point `1.5`, expected i64"},
        {"expiry written as a float", {{"accessToken", "A"}, {"expiresAt", 1735689600123.0}},
         "error Failed to deserialize token: invalid type: floating point `1735689600123.0`, expected i64"},
        {"expiry past i64", {{"accessToken", "A"}, {"expiresAt", 9223372036854775808ull}},
         "error Failed to deserialize token: invalid value: integer `9223372036854775808`, expected i64"},
        {"expiry as a text", {{"accessToken", "A"}, {"expiresAt", "soon"}},
         "error Failed to deserialize token: invalid type: string, expected i64"},
        {"array of two", {"A", nullptr},
         "error Failed to deserialize token: invalid length 2, expected struct OAuth2Token with 3 elements"},
        {"array of four", {"A", nullptr, kNow, 1},
         "error Failed to deserialize token: invalid length 4, expected fewer elements in array"},
        {"a bare text, not quoted back", "eyJ-raw-token",
         "error Failed to deserialize token: invalid type: string, expected struct OAuth2Token"},
        {"a number", 42, "error Failed to deserialize token: invalid type: integer `42`, expected struct OAuth2Token"},
    };
    auto auth = store("auth");
    for (const Case& c : cases) {
        // Each case overwrites the same key, so the cases do not depend on one another.
        ASSERT_TRUE(auth->set("oAuthToken", c.value).ok());
        EXPECT_EQ(answer_text(vbd::stores::read_oauth_token(app, kNowTime)), c.expected) << c.what;
    }
}

TEST_F(TokenReader, TheErrorKinds) {
    test_support::FakeApp bare;
    auto no_facility = vbd::stores::read_oauth_token(bare);
    ASSERT_FALSE(no_facility.ok());
    EXPECT_EQ(no_facility.error().kind(), TokenError::Kind::StoreAccess);
    EXPECT_EQ(no_facility.error().text(), "Failed to access store: the store facility is not registered");

    // A fresh profile: the store exists but holds no token yet.
    auto fresh = vbd::stores::read_oauth_token(app);
    ASSERT_FALSE(fresh.ok());
    EXPECT_EQ(fresh.error().kind(), TokenError::Kind::Deserialize);
    EXPECT_EQ(fresh.error().text(), "Failed to deserialize token: key not found: oAuthToken");

    // A stored null means signed out, while a key that was never written, as above, is a
    // deserialize error. Callers can tell the two apart by the kind.
    ASSERT_TRUE(store("auth")->set("oAuthToken", nullptr).ok());
    EXPECT_EQ(vbd::stores::read_oauth_token(app).error().kind(), TokenError::Kind::NotLoggedIn);
    // Expiry 0 is the start of 1970 and thus in the past by the real clock, which the call uses
    // when no time is passed.
    ASSERT_TRUE(store("auth")->set("oAuthToken", {{"accessToken", "A"}, {"expiresAt", 0}}).ok());
    EXPECT_EQ(vbd::stores::read_oauth_token(app).error().kind(), TokenError::Kind::Expired);
}

TEST_F(TokenReader, AStoreThatCannotBeLoadedIsAStoreAccessFailure) {
    // The directory has to be there before the first read, as that is what loads the store.
    fs::create_directories(folder / "auth.json");
    auto r = vbd::stores::read_oauth_token(app);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Failed to access store: failed to load store auth: Is a directory");
}

TEST_F(TokenReader, ATokenWrittenByThePageIsReadFromTheFileAfterARestart) {
    fs::create_directories(folder);
    // Writes the file directly and not through the store, so the token can reach the reader only
    // by being loaded from disk.
    write_text(folder / "auth.json", json({{"oAuthToken", {{"accessToken", "A"}, {"expiresAt", kNow}}}}).dump());
    EXPECT_EQ(answer_text(vbd::stores::read_oauth_token(app, kNowTime)), "token A");
}

TEST_F(TokenReader, ARepeatedKeyIsRefusedAndNotLogged) {
    fs::create_directories(folder);
    // Both tokens begin with "tok-", so the search through the log below catches either one.
    write_text(folder / "auth.json", R"({"oAuthToken":{"accessToken":"tok-ONE","accessToken":"tok-TWO"}})");
    LogCapture log;
    auto r = vbd::stores::read_oauth_token(app);
    ASSERT_FALSE(r.ok());
    // Neither token is picked: the answer is the same as for a store that has no such key.
    EXPECT_EQ(r.error().text(), "Failed to deserialize token: key not found: oAuthToken");
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("tok-"), std::string::npos) << line;
}

TEST(UnixMillis, WholeMillisecondsSinceTheEpochAndZeroBefore) {
    struct Case {
        system_clock::duration since_epoch;
        std::int64_t expected;
    };
    // Fractions are cut off and not rounded: 1999 microseconds give 1. Times before the epoch give
    // 0 and not a negative number, whether they are one millisecond or a year early.
    const Case cases[] = {
        {duration_cast<system_clock::duration>(milliseconds(kNow) + microseconds(999)), kNow},
        {seconds(1), 1000},
        {duration_cast<system_clock::duration>(microseconds(1999)), 1},
        {system_clock::duration::zero(), 0},
        {-duration_cast<system_clock::duration>(milliseconds(1)), 0},
        {-duration_cast<system_clock::duration>(hours(24 * 365)), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vbd::stores::unix_millis(system_clock::time_point(c.since_epoch)), c.expected)
            << c.since_epoch.count();
}

}  // namespace

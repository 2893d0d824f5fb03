/*
 * Checks how the arguments of an invoke request are decoded and how a Responder gives its answer.
 * The table cases go through decode, which parses nothing itself: it puts the JSON under a fixed
 * command, picks the args function by the case's kind and turns value or error into one string to
 * compare. The plain tests after it cover payloads the table cannot express and the rule that a
 * command is answered once, even when its Responder is simply dropped.
 */
#include "shell/ipc.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using nlohmann::json;
namespace args = shell::args;

shell::InvokeRequest request_with(json payload) {
    shell::InvokeRequest req;
    // The expected error texts contain this name, in kPrefix and in the missing-key messages, so
    // they must change together.
    req.command = "cmd_test";
    req.payload = std::move(payload);
    return req;
}

// Decodes `key` of `payload` as `kind`; answers the value as JSON text or the error.
std::string decode(const std::string& kind, const json& payload) {
    auto req = request_with(payload);
    const char* key = "k";
    // Reads value() only when the result is ok and error() otherwise. The converter is passed in
    // because optional results need a different one from plain results.
    auto show = [](const auto& result, auto to_json) -> std::string {
        return result.ok() ? "ok:" + to_json(result.value()) : "err:" + result.error();
    };
    // Dumping as JSON keeps the type visible: a text comes out in quotes, with its own quotes
    // escaped, and a number does not.
    auto plain = [](const auto& v) { return json(v).dump(); };
    // An empty optional prints as the bare word none, which is not valid JSON and so cannot be
    // confused with a decoded value.
    auto opt = [](const auto& v) { return v ? json(*v).dump() : std::string("none"); };
    if (kind == "text") return show(args::text(req, key), plain);
    if (kind == "int32") return show(args::int32(req, key), plain);
    if (kind == "int64") return show(args::int64(req, key), plain);
    if (kind == "boolean") return show(args::boolean(req, key), plain);
    if (kind == "bytes") return show(args::byte_array(req, key), plain);
    if (kind == "opt_int32") return show(args::optional_int32(req, key), opt);
    if (kind == "opt_bool") return show(args::optional_boolean(req, key), opt);
    // The result is the position in this list, so normal gives 0 and info gives 1; reordering the
    // list changes the expected numbers.
    if (kind == "icon") return show(args::unit_variant(req, key, {"normal", "info"}), plain);
    // Matches no expected text in the table, so a mistyped kind fails its case instead of passing
    // unnoticed.
    return "unknown kind";
}

struct Case {
    const char* kind;
    const char* payload;  // JSON text of the argument object
    // Either the full text that decode returns, such as ok:7, or detail: followed by the part of
    // the error that comes after kPrefix.
    const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.kind << " " << c.payload; }

const std::string kPrefix = "err:invalid args `k` for command `cmd_test`: ";

class DecodeTable : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeTable, DecodesOrNamesTheFault) {
    const Case& c = GetParam();
    std::string expected = c.expected;
    // detail: has 7 characters, and these are swapped for kPrefix. So "detail:invalid type: null,
    // expected i32" becomes "err:invalid args `k` for command `cmd_test`: invalid type: null,
    // expected i32".
    if (expected.rfind("detail:", 0) == 0) expected = kPrefix + expected.substr(7);
    EXPECT_EQ(decode(c.kind, json::parse(c.payload)), expected) << c.kind << " " << c.payload;
}

// The number cases sit on both sides of each limit: 2147483647 is an int32 and 2147483648 is an
// invalid value, not an invalid type. A floating point number is refused even when it is whole, as
// 5.0 is. For the optional kinds a missing key and null both mean none, but a wrong type is still
// an error. A variant may be given as its name or as an object with that name as key, and its case
// matters.
INSTANTIATE_TEST_SUITE_P(
    ArgumentKinds, DecodeTable,
    ::testing::Values(
        // text
        Case{"text", R"({"k":"a\"b"})", R"(ok:"a\"b")"},
        Case{"text", R"({})", "detail:command cmd_test missing required key k"},
        Case{"text", R"({"k":null})", "detail:invalid type: null, expected a string"},
        Case{"text", R"({"k":5})", "detail:invalid type: integer `5`, expected a string"},
        // int32
        Case{"int32", R"({"k":-2147483648})", "ok:-2147483648"},
        Case{"int32", R"({"k":2147483647})", "ok:2147483647"},
        Case{"int32", R"({"k":2147483648})", "detail:invalid value: integer `2147483648`, expected i32"},
        Case{"int32", R"({"k":-2147483649})", "detail:invalid value: integer `-2147483649`, expected i32"},
        Case{"int32", R"({})", "detail:command cmd_test missing required key k"},
        Case{"int32", R"({"k":null})", "detail:invalid type: null, expected i32"},
        Case{"int32", R"({"k":"7"})", "detail:invalid type: string \"7\", expected i32"},
        Case{"int32", R"({"k":1.5})", "detail:invalid type: floating point `1.5`, expected i32"},
        // int64
        Case{"int64", R"({"k":2147483648})", "ok:2147483648"},
        Case{"int64", R"({"k":-9223372036854775808})", "ok:-9223372036854775808"},
        Case{"int64", R"({"k":9223372036854775807})", "ok:9223372036854775807"},
        Case{"int64", R"({"k":9223372036854775808})",
             "detail:invalid value: integer `9223372036854775808`, expected i64"},
        Case{"int64", R"({"k":5.0})", "detail:invalid type: floating point `5.0`, expected i64"},
        Case{"int64", R"({"k":"12"})", "detail:invalid type: string \"12\", expected i64"},
        Case{"int64", R"({"k":null})", "detail:invalid type: null, expected i64"},
        Case{"int64", R"({})", "detail:command cmd_test missing required key k"},
        // boolean
        Case{"boolean", R"({"k":false})", "ok:false"},
        Case{"boolean", R"({"k":1})", "detail:invalid type: integer `1`, expected a boolean"},
        Case{"boolean", R"({"k":"true"})", "detail:invalid type: string \"true\", expected a boolean"},
        Case{"boolean", R"({"k":null})", "detail:invalid type: null, expected a boolean"},
        Case{"boolean", R"({})", "detail:command cmd_test missing required key k"},
        // byte array
        Case{"bytes", R"({"k":[]})", "ok:[]"},
        Case{"bytes", R"({"k":[0,127,255]})", "ok:[0,127,255]"},
        Case{"bytes", R"({"k":[1,256]})", "detail:invalid value: integer `256`, expected u8"},
        Case{"bytes", R"({"k":[-1]})", "detail:invalid value: integer `-1`, expected u8"},
        Case{"bytes", R"({"k":["a"]})", "detail:invalid type: string \"a\", expected u8"},
        Case{"bytes", R"({"k":"AAE="})", "detail:invalid type: string \"AAE=\", expected a sequence"},
        Case{"bytes", R"({"k":null})", "detail:invalid type: null, expected a sequence"},
        Case{"bytes", R"({})", "detail:command cmd_test missing required key k"},
        // optional int32
        Case{"opt_int32", R"({})", "ok:none"},
        Case{"opt_int32", R"({"k":null})", "ok:none"},
        Case{"opt_int32", R"({"k":553648176})", "ok:553648176"},
        Case{"opt_int32", R"({"k":2147483648})", "detail:invalid value: integer `2147483648`, expected i32"},
        Case{"opt_int32", R"({"k":"1"})", "detail:invalid type: string \"1\", expected i32"},
        // optional boolean
        Case{"opt_bool", R"({})", "ok:none"},
        Case{"opt_bool", R"({"k":null})", "ok:none"},
        Case{"opt_bool", R"({"k":true})", "ok:true"},
        Case{"opt_bool", R"({"k":0})", "detail:invalid type: integer `0`, expected a boolean"},
        // icon variant
        Case{"icon", R"({"k":"normal"})", "ok:0"},
        Case{"icon", R"({"k":"info"})", "ok:1"},
        Case{"icon", R"({"k":{"info":null}})", "ok:1"},
        Case{"icon", R"({"k":"Info"})", "detail:unknown variant `Info`, expected `normal` or `info`"},
        Case{"icon", R"({"k":3})", "detail:invalid type: integer `3`, expected a unit variant name"},
        Case{"icon", R"({"k":null})", "detail:invalid type: null, expected a unit variant name"},
        Case{"icon", R"({})", "detail:command cmd_test missing required key k"}),
    [](const ::testing::TestParamInfo<Case>& info) {
        // Test names must be unique and may hold only letters, digits and underscores. The index
        // tells cases of one kind apart: the first is text_0.
        return std::string(info.param.kind) + "_" + std::to_string(info.index);
    });

TEST(DecodeArguments, ExtraKeysAreIgnored) {
    // nlohmann::json makes an object of a list whose entries are all pairs starting with a string,
    // while {1, 2} stays an array.
    auto req = request_with(json{{"k", "x"}, {"id", 42}, {"other", {1, 2}}});
    auto value = args::text(req, "k");
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(value.value(), "x");
}

TEST(DecodeArguments, BytesPayloadIsRefusedForEveryKind) {
    shell::InvokeRequest req;
    req.command = "cmd_test";
    // Raw bytes in place of a JSON object have no keys to look up. This is an error even for the
    // optional kind, which would otherwise answer none, and for byte_array, which does not take
    // the bytes as its value.
    req.payload = std::vector<std::uint8_t>{1, 2, 3};
    const std::string expected =
        "invalid args `k` for command `cmd_test`: command cmd_test expected a value for key k but the IPC call "
        "used a bytes payload";
    EXPECT_EQ(args::text(req, "k").error(), expected);
    EXPECT_EQ(args::optional_int32(req, "k").error(), expected);
    EXPECT_EQ(args::byte_array(req, "k").error(), expected);
}

TEST(Responder, AnswersExactlyOnce) {
    // Both live outside the inner block because the callback refers to them and may run as late as
    // the Responder's destructor. Checking them after the block shows that the destructor adds no
    // second answer.
    int calls = 0;
    std::string last;
    {
        shell::Responder responder("cmd_x", [&](bool ok, std::string json) {
            ++calls;
            last = (ok ? "ok:" : "err:") + json;
        });
        // The first answer wins; the later ones are dropped whether they reject or resolve.
        responder.resolve_json("null");
        responder.reject("late");
        responder.resolve_json("true");
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(last, "ok:null");
}

TEST(Responder, ErrorTextBecomesAJsonString) {
    std::string last;
    shell::Responder responder("cmd_x", [&](bool, std::string json) { last = json; });
    // reject takes plain text while resolve_json takes finished JSON. Parsing the answer back to
    // the same text shows that quotes and backslashes were escaped on the way.
    responder.reject("quote \" and \\ backslash");
    EXPECT_EQ(json::parse(last).get<std::string>(), "quote \" and \\ backslash");
}

TEST(Responder, DroppedUnansweredStillAnswers) {
    // Starts empty so that a callback that never ran can be told from one that ran with an empty
    // text.
    std::optional<std::string> last;
    { shell::Responder responder("cmd_x", [&](bool ok, std::string json) { last = (ok ? "ok:" : "err:") + json; }); }
    ASSERT_TRUE(last.has_value());
    // The answer is a rejection and a JSON string, hence the quotes inside the expected text.
    EXPECT_EQ(*last, R"(err:"Command cmd_x ended without an answer")");
}

}  // namespace

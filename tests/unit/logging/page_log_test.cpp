/*
 * Drives the log command with JSON payloads and checks both the answer sent back and the text that
 * reaches the log file. call() builds a request through FakeApp and hands it to the facility,
 * which fills the optional answer. The table tests run their payloads through one started facility
 * and compare the complete output once at the end, so an extra, missing or misplaced line fails
 * too.
 */
#include "logging_support.h"
#include "support/fake_app.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace logging_test {
namespace {

using nlohmann::json;

class LoggingPageRecord : public LogHarness {
protected:
    // start() has to run first, since facility_ is null until then. The true expected here means
    // only that the operation is known: refused payloads return true as well, and their failure
    // shows in the answer.
    std::optional<test_support::Answer> call(const json& payload) {
        std::optional<test_support::Answer> answer;
        auto request = app_.request("log.log", payload, answer);
        EXPECT_TRUE(facility_->handle("log", request));
        return answer;
    }
    test_support::FakeApp app_;
};

TEST_F(LoggingPageRecord, IsWrittenWithItsWebviewTargetAndAnsweredWithNull) {
    struct Case {
        json payload;
        const char* expected;  // nullptr: filtered out
    };
    const std::vector<Case> cases = {
        {{{"level", 3}, {"message", "hello"}, {"location", "init@app://localhost/src/ui/page.ts:10:2"}},
         "INFO [Frontend init src/ui/page.ts] hello"},
        {{{"level", 1}, {"message", "no location"}}, "ERROR [webview] no location"},
        {{{"level", 2}, {"message", "empty location"}, {"location", ""}}, "WARN [webview] empty location"},
        {{{"level", 4}, {"message", "null location"}, {"location", nullptr}, {"file", nullptr}, {"line", nullptr}},
         "DEBUG [webview] null location"},
        {{{"level", 3}, {"message", "from console"}, {"location", "console"}, {"file", "src/shell/main.ts"},
          {"line", 12}},
         "INFO [Console src/shell/main.ts] from console"},
        {{{"level", 2}, {"message", "console without file"}, {"location", "console"}}, "WARN [Console] console without file"},
        {{{"level", 3}, {"message", "no src"}, {"location", "x@app://localhost/assets/index-1.js:1:1"}},
         "INFO [Frontend] no src"},
        {{{"level", 5}, {"message", "trace is dropped"}}, nullptr},
    };

    start();
    std::string expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        auto answer = call(c.payload);
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(answer->ok);
        EXPECT_EQ(answer->json, "null");
        // A filtered record is still answered with null; it just adds nothing to the expected
        // text.
        if (c.expected) expected += std::string(kLocalStamp) + " " + c.expected + "\n";
    }
    EXPECT_EQ(active_text(), expected);
    EXPECT_EQ(console_text(), expected);
}

TEST_F(LoggingPageRecord, ControlCharactersAreEscapedSoARecordStaysOneLine) {
    struct Case {
        json payload;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {{{"level", 3}, {"message", "ok\n[2025-01-31 14:05:09] ERROR [Backend src/lib.rs:1] forged"}},
         "INFO [webview] ok\\n[2025-01-31 14:05:09] ERROR [Backend src/lib.rs:1] forged"},
        {{{"level", 3}, {"message", "a\r\tb"}}, "INFO [webview] a\\r\\tb"},
        {{{"level", 3}, {"message", "\x1b[31mred\x1b[0m \x7f \x01"}},
         "INFO [webview] \\u001b[31mred\\u001b[0m \\u007f \\u0001"},
        {{{"level", 3}, {"message", "c1 \xc2\x9b\xc2\x85 kept \xc2\xa0\xc3\xa9"}},
         "INFO [webview] c1 \\u009b\\u0085 kept \xc2\xa0\xc3\xa9"},
        {{{"level", 3}, {"message", "m"}, {"location", "f\n@app://localhost/src/a.ts:1:1"}},
         "INFO [Frontend f\\n src/a.ts] m"},
        {{{"level", 3}, {"message", "m"}, {"location", "console"}, {"file", "src/a.ts\nforged"}},
         "INFO [Console src/a.ts\\nforged] m"},
    };

    start();
    std::string expected;
    for (const auto& c : cases) {
        auto answer = call(c.payload);
        ASSERT_TRUE(answer && answer->ok) << c.payload.dump();
        expected += std::string(kLocalStamp) + " " + c.expected + "\n";
    }
    EXPECT_EQ(active_text(), expected);
}

TEST_F(LoggingPageRecord, BadArgumentsAreRefusedAndNothingIsWritten) {
    struct Case {
        json payload;
        const char* error;
    };
    // A value of the wrong JSON type and a number out of range get different messages. The numbers
    // sit just outside the limits: 0 and 6 around 1 to 5, -1 below zero, and 4294967296, one more
    // than a u32 can hold.
    const std::vector<Case> cases = {
        {{{"message", "m"}}, "invalid args `level` for command `log.log`: command log.log missing required key level"},
        {{{"level", 0}, {"message", "m"}},
         "invalid args `level` for command `log.log`: invalid value: integer `0`, expected a level from 1 (error) to 5 (trace)"},
        {{{"level", 6}, {"message", "m"}},
         "invalid args `level` for command `log.log`: invalid value: integer `6`, expected a level from 1 (error) to 5 (trace)"},
        {{{"level", "info"}, {"message", "m"}},
         "invalid args `level` for command `log.log`: invalid type: string \"info\", expected i32"},
        {{{"level", 3}}, "invalid args `message` for command `log.log`: command log.log missing required key message"},
        {{{"level", 3}, {"message", 5}}, "invalid args `message` for command `log.log`: invalid type: integer `5`, expected a string"},
        {{{"level", 3}, {"message", "m"}, {"location", 1}},
         "invalid args `location` for command `log.log`: invalid type: integer `1`, expected a string"},
        {{{"level", 3}, {"message", "m"}, {"file", true}},
         "invalid args `file` for command `log.log`: invalid type: boolean `true`, expected a string"},
        {{{"level", 3}, {"message", "m"}, {"line", -1}},
         "invalid args `line` for command `log.log`: invalid value: integer `-1`, expected u32"},
        {{{"level", 3}, {"message", "m"}, {"line", 4294967296}},
         "invalid args `line` for command `log.log`: invalid value: integer `4294967296`, expected u32"},
        {{{"level", 3}, {"message", "m"}, {"line", "7"}},
         "invalid args `line` for command `log.log`: invalid type: string \"7\", expected u32"},
    };

    start();
    for (const auto& c : cases) {
        auto answer = call(c.payload);
        ASSERT_TRUE(answer.has_value());
        EXPECT_FALSE(answer->ok);
        // The answer carries JSON text, so the message is dumped as a JSON string first, which
        // adds the outer quotes and escapes the ones around info.
        EXPECT_EQ(answer->json, json(c.error).dump());
    }
    EXPECT_EQ(active_text(), "");
}

TEST_F(LoggingPageRecord, OtherOperationsAreNotServed) {
    start();
    std::optional<test_support::Answer> answer;
    // log.log accepts this same payload shape, so the operation name is what makes handle return
    // false.
    auto request = app_.request("log.trace", json{{"level", 3}, {"message", "m"}}, answer);
    EXPECT_FALSE(facility_->handle("trace", request));
    EXPECT_EQ(facility_->name(), "log");
}

}  // namespace
}  // namespace logging_test

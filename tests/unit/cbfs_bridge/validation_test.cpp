/*
 * Feeds tables of inputs to the cbfs_bridge validators and compares each answer with either the
 * normalised value or the exact error text, so rewording a message breaks these tests. Most tests
 * keep input and expected outcome side by side in a local Case struct and loop over the rows,
 * printing a column of the row on failure so that it can be found. Refused inputs go through
 * error_of, which also checks that the error is of the Validation kind. Several rows break more
 * than one rule on purpose and so fix the order in which the rules are applied.
 */
#include "src/cbfs_bridge/validation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace vbd::cbfs_bridge;
using vbd::BridgeError;

// The answer as the page sees it: the value's text or the error's display text.
template <class T>
std::string error_of(const vbd::BridgeResult<T>& result) {
    // An input that was wrongly accepted yields this marker, which matches no expected message, so
    // the comparison fails without reading an error from a successful result.
    if (result.ok()) return "<ok>";
    // EXPECT rather than ASSERT: gtest's fatal assertions need a void function, and the text is
    // still worth comparing when the kind is wrong.
    EXPECT_EQ(result.error().kind, BridgeError::Kind::Validation);
    return vbd::bridge_error_text(result.error());
}

TEST(Validation, TaskIds) {
    struct Case {
        std::string text;
        // Empty when the text must be refused; only then is the error column read.
        std::optional<std::int64_t> value;
        std::string error;
    };
    const std::string format = "Validation error: Invalid task_id format: ";
    // The rows at the 64-bit limits separate parsing from the sign rule. -9223372036854775808
    // still parses and is refused for not being positive, while -9223372036854775809 already fails
    // as too small to parse. White space is not trimmed here, unlike in item names.
    const std::vector<Case> cases = {
        {"42", 42, ""},
        {"+42", 42, ""},
        {"0042", 42, ""},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), ""},
        {"0", std::nullopt, "Validation error: task_id must be positive"},
        {"-5", std::nullopt, "Validation error: task_id must be positive"},
        {"-9223372036854775808", std::nullopt, "Validation error: task_id must be positive"},
        {"", std::nullopt, "Validation error: task_id cannot be empty"},
        {" 42", std::nullopt, format + "invalid digit found in string"},
        {"42 ", std::nullopt, format + "invalid digit found in string"},
        {"4a", std::nullopt, format + "invalid digit found in string"},
        {"+", std::nullopt, format + "invalid digit found in string"},
        {"-", std::nullopt, format + "invalid digit found in string"},
        {"+-1", std::nullopt, format + "invalid digit found in string"},
        {"9223372036854775808", std::nullopt, format + "number too large to fit in target type"},
        {"99999999999999999999", std::nullopt, format + "number too large to fit in target type"},
        {"-9223372036854775809", std::nullopt, format + "number too small to fit in target type"},
    };
    for (const auto& c : cases) {
        auto result = validate_task_id(c.text);
        if (c.value) {
            // Must be fatal, because the next line dereferences the result.
            ASSERT_TRUE(result.ok()) << c.text;
            EXPECT_EQ(*result, *c.value) << c.text;
        } else {
            EXPECT_EQ(error_of(result), c.error) << "'" << c.text << "'";
        }
    }
}

TEST(Validation, ItemNames) {
    struct Case {
        std::string name;
        std::string expected;  // the trimmed name, or the display text of the error
    };
    const std::string invalid = "Validation error: name contains invalid character: ";
    std::string umlauts;
    // Each round adds one character of two bytes. The resulting 400 bytes would break a limit of
    // 255 bytes, so this name passes only if characters are counted.
    for (int i = 0; i < 200; ++i) umlauts += "\xC3\xA4";
    // Trimming comes before the other rules: "notes. " loses its space and is then refused for the
    // period, and a name of white space alone counts as empty. The separator is reported before
    // the other characters, as "a/b<c" shows. The name with a null character needs an explicit
    // length, or the literal would end at "a".
    const std::vector<Case> cases = {
        {"  Report.pdf  ", "Report.pdf"},
        {"\t\xE2\x80\x83notes.txt\xC2\xA0\n", "notes.txt"},  // Unicode white space at both ends
        {"a b", "a b"},
        {umlauts, umlauts},  // 200 characters, 400 bytes
        {std::string(255, 'x'), std::string(255, 'x')},
        {std::string(256, 'x'), "Validation error: name cannot exceed 255 characters"},
        {"", "Validation error: name cannot be empty"},
        {" \t\xE3\x80\x80 ", "Validation error: name cannot be empty"},
        {"a/b", "Validation error: name cannot contain path separator '/'"},
        {"a/b<c", "Validation error: name cannot contain path separator '/'"},
        {std::string("a\0b", 3), "Validation error: name cannot contain null characters"},
        {"a<b", invalid + "'<'"},
        {"a>b", invalid + "'>'"},
        {"a:b", invalid + "':'"},
        {"a\"b", invalid + "'\"'"},
        {"a\\b", invalid + "'\\'"},
        {"a|b", invalid + "'|'"},
        {"a?b", invalid + "'?'"},
        {"a*b", invalid + "'*'"},
        // The first character of the list wins, not the first one in the name.
        {"a*b<c", invalid + "'<'"},
        {"?:x", invalid + "':'"},
        {"notes.", "Validation error: name cannot end with space or period on Windows"},
        {".", "Validation error: name cannot end with space or period on Windows"},
        {"..", "Validation error: name cannot end with space or period on Windows"},
        {"notes. ", "Validation error: name cannot end with space or period on Windows"},
        // Only the listed rules apply: device names and a leading period are names like any other.
        {"CON", "CON"},
        {"nul.txt", "nul.txt"},
        {".hidden", ".hidden"},
    };
    for (const auto& c : cases) {
        auto result = validate_item_name(c.name);
        // Both outcomes share one column, so a name accepted by mistake is compared with the error
        // text and fails.
        if (result.ok())
            EXPECT_EQ(*result, c.expected) << c.name;
        else
            EXPECT_EQ(error_of(result), c.expected) << c.name;
    }
}

TEST(Validation, ItemTypes) {
    EXPECT_EQ(*parse_item_type("file"), vbd::cbfs_bridge::events::ItemType::File);
    EXPECT_EQ(*parse_item_type("folder"), vbd::cbfs_bridge::events::ItemType::Folder);
    // A dataroom is handled as a folder; there is no separate item type for it here.
    EXPECT_EQ(*parse_item_type("dataroom"), vbd::cbfs_bridge::events::ItemType::Folder);
    // The match is exact: case, plural and surrounding space all matter, and the refused text is
    // repeated unchanged in the message.
    for (std::string text : {"File", "FOLDER", "files", " file", "", "directory"})
        EXPECT_EQ(error_of(parse_item_type(text)), "Validation error: Invalid item type: " + text) << text;
}

TEST(Validation, TimestampsBecomeTheNextMillisecondAndFitAFileTime) {
    struct Case {
        std::int64_t millis;
        std::optional<std::int64_t> file_time;
        std::string error;
    };
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // One millisecond is added, then each millisecond counts 10000 units on top of a fixed offset:
    // 1 becomes 2 and gives 116444736000020000. The largest accepted input, 910692730085476, gives
    // 9223372036854770000, just inside 64 bits. One more would give 9223372036854780000, which no
    // longer fits. For kMax even adding the one would overflow, so the range has to be checked
    // before the addition.
    const std::vector<Case> cases = {
        {1, 2 * 10000 + 116444736000000000LL, ""},
        {1700000000000, 1700000000001LL * 10000 + 116444736000000000LL, ""},
        {910692730085476, 910692730085477LL * 10000 + 116444736000000000LL, ""},
        {0, std::nullopt, "Validation error: timestamp must be positive"},
        {-1, std::nullopt, "Validation error: timestamp must be positive"},
        {std::numeric_limits<std::int64_t>::min(), std::nullopt, "Validation error: timestamp must be positive"},
        {910692730085477, std::nullopt, "Validation error: Invalid timestamp: 910692730085477"},
        {kMax, std::nullopt, "Validation error: Invalid timestamp: 9223372036854775807"},
    };
    for (const auto& c : cases) {
        auto instant = validate_timestamp(c.millis);
        if (c.file_time) {
            ASSERT_TRUE(instant.ok()) << c.millis;
            EXPECT_EQ(instant->time_since_epoch().count(), c.millis + 1) << c.millis;
            EXPECT_EQ(to_file_time(*instant), *c.file_time) << c.millis;
            // A sum that wrapped around would show up as a negative file time.
            EXPECT_GT(to_file_time(*instant), 0) << c.millis;
        } else {
            EXPECT_EQ(error_of(instant), c.error) << c.millis;
        }
    }
}

TEST(Validation, FileTimeNowIsTheCurrentTime) {
    // Cutting to whole milliseconds can only move this reading back, so the later one cannot fall
    // below it through rounding.
    auto before = to_file_time(std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()));
    auto now = file_time_now();
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 10LL * 1000 * 10000);  // within ten seconds
}

TEST(Validation, Paths) {
    struct Case {
        std::string path;
        std::string expected;
    };
    const std::string below = "Validation error: path must name an item below the synchronisation root";
    // Accepted paths come out with one leading backslash and backslashes throughout, whichever
    // separator came in. Dots are refused only as a whole segment, so "a..b" and ".hidden" pass
    // while ".." and "." do not. Empty segments are refused too, which rules out doubled and
    // trailing separators.
    const std::vector<Case> cases = {
        {"Room/Folder/a.txt", "\\Room\\Folder\\a.txt"},
        {"/Room/Folder/a.txt", "\\Room\\Folder\\a.txt"},
        {"/Room", "\\Room"},
        {"\\Room", "\\Room"},
        {"Room", "\\Room"},
        {"Room\\mixed/x", "\\Room\\mixed\\x"},
        {"/Room/.hidden", "\\Room\\.hidden"},
        {"/Room/a..b", "\\Room\\a..b"},
        {"", "Validation error: path cannot be empty"},
        {std::string("/Room/a\0b", 9), "Validation error: path cannot contain null characters"},
        {"/", below},
        {"\\", below},
        {"/Room/../etc", below},
        {"..", below},
        {"/Room/..", below},
        {"/Room/./a", below},
        {"Room//a", below},
        {"//Room", below},
        {"/Room/", below},
    };
    for (const auto& c : cases) {
        auto result = validate_path(c.path);
        if (result.ok())
            EXPECT_EQ(*result, c.expected) << c.path;
        else
            EXPECT_EQ(error_of(result), c.expected) << c.path;
    }
}

TEST(Validation, UploadArgs) {
    auto ok = validate_upload_args(" id ", "permit", 5, " https://a/part", "https://a/done");
    // Fatal, since the fields are read through the result below.
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->file_id, " id ");  // kept as received
    EXPECT_EQ(ok->upload_permit, "permit");
    EXPECT_EQ(ok->upload_part_url, " https://a/part");
    EXPECT_EQ(ok->complete_upload_url, "https://a/done");
    EXPECT_EQ(ok->part_size, 5);

    struct Case {
        std::string id, permit;
        std::int64_t size;
        std::string part, complete, error;
    };
    // The row with everything blank must report the file ID, and the one with size 0 and empty
    // URLs must report the size, so the ID is checked first and the size before the URLs. White
    // space alone counts as empty, although accepted values are not trimmed. Both URLs share one
    // message.
    const std::vector<Case> cases = {
        {" \t", "p", 1, "u", "c", "Validation error: File ID must not be empty"},
        {"", "", 0, "", "", "Validation error: File ID must not be empty"},
        {"i", "\xE3\x80\x80", 1, "u", "c", "Validation error: Upload permit must not be empty"},
        {"i", "p", 0, "", "", "Validation error: Invalid part size: 0"},
        {"i", "p", -7, "u", "c", "Validation error: Invalid part size: -7"},
        {"i", "p", 1, " ", "c", "Validation error: Upload URLs must not be empty"},
        {"i", "p", 1, "u", "", "Validation error: Upload URLs must not be empty"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(validate_upload_args(c.id, c.permit, c.size, c.part, c.complete)), c.error) << c.error;
}

}  // namespace

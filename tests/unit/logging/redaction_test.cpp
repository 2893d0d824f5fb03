/*
 * Pins the tokens that stand in for paths and names, so a change to hashing or normalising shows
 * up as a changed literal. Paths are split into parts and report their depth, names are hashed
 * with their separators as given, and each table runs through two functions that have to agree.
 */
#include "src/logging_plugin.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using vbd::logging_plugin::redact_name;
using vbd::logging_plugin::redact_name_slice;
using vbd::logging_plugin::redact_path;
using vbd::logging_plugin::redact_path_lossy;

TEST(LoggingRedaction, PathsGiveStableTokens) {
    struct Case {
        std::string path;
        const char* token;
    };
    // Slash and backslash are equal, and separators at either end do not count. Inner ones do:
    // a//b has an empty middle part, hence depth 3. Letter case matters, and a path of separators
    // alone counts as empty.
    const std::vector<Case> cases = {
        {"Dataroom A/Report.pdf", "path#7519a022b81e9df4(depth=2)"},
        {"\\Dataroom A\\Report.pdf", "path#7519a022b81e9df4(depth=2)"},
        {"//Dataroom A/Report.pdf\\/", "path#7519a022b81e9df4(depth=2)"},
        {"\\a\\b\\c\\d\\e", "path#27286e4e8b6414d0(depth=5)"},
        {"a/b/c/d/e/", "path#27286e4e8b6414d0(depth=5)"},
        {"A/b/c/d/e", "path#4d36694238ee71b0(depth=5)"},
        {"/a//b/", "path#734384827ec2ef40(depth=3)"},
        {"a\\\\b", "path#734384827ec2ef40(depth=3)"},
        {"a", "path#af63dc4c8601ec8c(depth=1)"},
        {"Données/😀", "path#fbe8e92ae9f718cc(depth=2)"},
        // Bytes that are not UTF-8 count as U+FFFD.
        {"\xff", "path#6f6d661b9658624a(depth=1)"},
        {"x\xf0\x9f\x98", "path#e9fd2056ca5b0508(depth=1)"},
        {"", "<empty>"},
        {"\\", "<empty>"},
        {"/", "<empty>"},
        {"\\//\\", "<empty>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redact_path(std::filesystem::path(c.path)), c.token) << c.path;
        EXPECT_EQ(redact_path_lossy(std::filesystem::path(c.path)), c.token) << c.path;
    }
}

TEST(LoggingRedaction, NamesAreHashedAsGiven) {
    struct Case {
        std::string name;
        const char* token;
    };
    // Separators are ordinary characters here, so a/b and a\b differ. C0 80 counts as two
    // ill-formed parts, ED A0 80 as three, and the cut-off E2 82 as one, which is why it shares
    // its token with a real U+FFFD.
    const std::vector<Case> cases = {
        {"a", "name#af63dc4c8601ec8c"},
        {"a/b", "name#e620c3190468cf61"},
        {"a\\b", "name#e6b9b11904eabd96"},
        {"a//b", "name#734384827ec2ef40"},
        {"", "<empty>"},
        // Ill-formed UTF-8: one U+FFFD per maximal ill-formed part.
        {"\xc0\x80", "name#4aa8c8e4b7403347"},
        {"\xe2\x82", "name#6f6d661b9658624a"},
        {"\xed\xa0\x80", "name#63161f5558a00e48"},
        {"\xef\xbf\xbd", "name#6f6d661b9658624a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redact_name(c.name), c.token) << c.name;
        const std::vector<std::uint8_t> bytes(c.name.begin(), c.name.end());
        EXPECT_EQ(redact_name_slice(bytes), c.token) << c.name;
    }
}

}  // namespace

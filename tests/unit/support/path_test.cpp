/*
 * Runs split_all, split_path and is_prefix_of over tables of literal paths, each row pairing an
 * input with the result it must give. EXPECT checks let the remaining rows run after a failure,
 * and the streamed input tells which row broke. split_all keeps empty and dot parts, while
 * split_path drops them and turns a leading separator into a flag that the prefix test depends on.
 */
#include "src/support/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace path = vbd::support::path;
using Parts = std::vector<std::string_view>;

TEST(SplitAll, KeepsEveryPartBetweenSeparators) {
    struct Case {
        const char* in;
        // One part more than there are separators: "a//b/" has three and yields four parts, and ""
        // yields one empty part, not none.
        Parts parts;
    };
    const Case cases[] = {
        {"", {""}},
        {"a", {"a"}},
        {"/", {"", ""}},
        {"/a/b", {"", "a", "b"}},
        {"a//b/", {"a", "", "b", ""}},
        {"\\Room\\a.txt", {"", "Room", "a.txt"}},
        {"Room\\x/y", {"Room", "x", "y"}},  // both separators, mixed
        {"./..", {".", ".."}},
    };
    for (const Case& c : cases) EXPECT_EQ(path::split_all(c.in), c.parts) << c.in;
}

TEST(SplitPath, NamesWithoutEmptyOrDotParts) {
    struct Case {
        const char* in;
        bool absolute;
        Parts names;
    };
    const Case cases[] = {
        {"", false, {}},
        {"/", true, {}},
        {"\\", true, {}},
        {"//R//A/", true, {"R", "A"}},
        {"/R/./A", true, {"R", "A"}},
        {"R/../A", false, {"R", "..", "A"}},
        {"\\Room\\Sub\\f.txt", true, {"Room", "Sub", "f.txt"}},
        {"Room/a b.txt", false, {"Room", "a b.txt"}},
    };
    for (const Case& c : cases) {
        const auto split = path::split_path(c.in);
        EXPECT_EQ(split.absolute, c.absolute) << c.in;
        EXPECT_EQ(split.names, c.names) << c.in;
        // size() counts the root as one part: "/R/./A" has two names and gives 3, while "R/../A"
        // has three names, no root, and also gives 3.
        EXPECT_EQ(split.size(), c.names.size() + (c.absolute ? 1 : 0)) << c.in;
    }
}

TEST(SplitPath, PrefixIsPartWiseAndKeepsAbsoluteApart) {
    struct Case {
        const char* folder;
        const char* item;
        bool prefix;
    };
    const Case cases[] = {
        {"/a/b", "/a/b/c", true},
        {"/a/b", "/a/b", true},      // a path starts with itself
        {"/a/b", "/a/bc", false},    // part-wise, not by characters
        {"/a/b", "\\a\\b\\c", true},  // the separator does not matter
        {"a/b", "/a/b/c", false},    // relative and absolute never match
        {"/", "/a", true},
        {"/a/b/c", "/a/b", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(path::split_path(c.folder).is_prefix_of(path::split_path(c.item)), c.prefix)
            << c.folder << " " << c.item;
}

}  // namespace

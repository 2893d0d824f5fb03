// Which owed deletions and renames a rename accepted after them takes along, and where
// it puts itself among them (both kits share this).

#include "kit/support/names.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using kit::support::OwedChange;

// "D /p" or "R /p /q", oldest first; the last is the rename just accepted.
std::vector<OwedChange> parse(const std::vector<std::string>& lines) {
    std::vector<OwedChange> out;
    for (const std::string& line : lines) {
        std::istringstream in(line);
        std::string kind;
        // A fresh change for each line: a "D" line has no second path, so the last read fails and
        // new_path stays empty.
        OwedChange c;
        in >> kind >> c.path >> c.new_path;
        c.rename = kind == "R";
        out.push_back(c);
    }
    return out;
}

std::vector<std::string> after_follow(const std::vector<std::string>& lines) {
    std::vector<OwedChange> owed = parse(lines);
    // The call rewrites the paths in owed itself and returns the indices in their new order, so
    // the texts below are built from the changed entries.
    const std::vector<std::size_t> order = kit::support::follow_accepted_rename(owed);
    std::vector<std::string> out;
    for (std::size_t i : order)
        out.push_back((owed[i].rename ? "R " : "D ") + owed[i].path + (owed[i].rename ? " " + owed[i].new_path : ""));
    return out;
}

struct Case {
    const char* what;
    std::vector<std::string> owed, expected;
};

TEST(OwedChanges, AnAcceptedRenameTakesAlongWhatLiesBelowItsSourceAndNothingElse) {
    // In the third row the rename moves up to the place of the first change below /R/e: /R/a stays
    // before it, /R/e/x follows it as /R/d/x, and /R/b, which came later, stays later. /R/ee/x is
    // left alone, since a path is below /R/e only past a slash. In the last four rows an earlier
    // change touched the source, a folder above it or the destination, so the list must come back
    // as it went in.
    const std::vector<Case> cases = {
        {"deletions below it, deepest first, as rm -r makes them",
         {"D /R/e/data/img", "D /R/e/data", "R /R/e /R/d"},
         {"R /R/e /R/d", "D /R/d/data/img", "D /R/d/data"}},
        {"moves into and out of it and renames inside it",
         {"R /o/x /R/e/x", "R /R/e/y /o/y", "R /R/e/a /R/e/b", "R /R/e /R/d"},
         {"R /R/e /R/d", "R /o/x /R/d/x", "R /R/d/y /o/y", "R /R/d/a /R/d/b"}},
        {"a change of nothing below it keeps its place before it",
         {"D /R/a", "D /R/ee/x", "D /R/e/x", "D /R/b", "R /R/e /R/d"},
         {"D /R/a", "D /R/ee/x", "R /R/e /R/d", "D /R/d/x", "D /R/b"}},
        {"nothing below it: nothing moves",
         {"D /R/a", "R /R/e /R/d"},
         {"D /R/a", "R /R/e /R/d"}},
        {"the source deleted earlier: what was below it then was another folder's",
         {"D /R/e/x", "D /R/e", "R /R/e /R/d"},
         {"D /R/e/x", "D /R/e", "R /R/e /R/d"}},
        {"the source moved away earlier: the same",
         {"D /R/e/x", "R /R/e /R/old", "R /R/e /R/d"},
         {"D /R/e/x", "R /R/e /R/old", "R /R/e /R/d"}},
        {"a folder above the source renamed earlier",
         {"D /P/e/x", "R /P /R", "R /R/e /R/d"},
         {"D /P/e/x", "R /P /R", "R /R/e /R/d"}},
        {"the destination deleted earlier",
         {"D /R/e/x", "D /R/d", "R /R/e /R/d"},
         {"D /R/e/x", "D /R/d", "R /R/e /R/d"}},
    };
    for (const Case& c : cases) EXPECT_EQ(after_follow(c.owed), c.expected) << c.what;
}

}  // namespace

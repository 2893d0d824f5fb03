#pragma once
// Paths, names, exclusion patterns and time conversions shared by both kits.

#include "kit/cbsync.h"

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace kit::support {

// Components of a method path ("\Room\f" -> {"Room", "f"}; "\" -> {}). Refuses a
// path without the leading "\", a NUL, and "." or ".." components (OperationDenied).
// Doubled and trailing separators are tolerated.
Result<std::vector<std::string>> parse_method_path(std::string_view path);

// "/Room/f", or "/" for the root.
std::string event_path(const std::vector<std::string>& parts);
// "\Room\f", or "\" for the root.
std::string method_path(const std::vector<std::string>& parts);

enum class NameProblem { None, Empty, Dots, TooLong, ForbiddenCharacter, ControlCharacter, TrailingSpaceOrPeriod, NotUtf8 };

// Rules for a name the kit creates: no \ < > : " | ? * /, no control characters,
// no trailing space or period, valid UTF-8, at most 255 bytes, not "." or "..".
NameProblem check_name(std::string_view name);
const char* describe(NameProblem problem);

bool is_valid_utf8(std::string_view text);
// Lower-case form for the case-only-twin test (simple Unicode folding).
std::string fold_case(std::string_view name);

// "*" and "?" patterns, matched against a whole name, case-sensitively.
bool glob_match(std::string_view pattern, std::string_view name);

class Exclusions {
public:
    // `patterns`: "|"-separated; empty parts are ignored.
    void set_patterns(std::string_view patterns);
    void set_exclude_temporary(bool on) { exclude_temporary_ = on; }
    bool excluded(std::string_view name) const;

    // Editors' temporary files: .*.swp, .~lock.*#, .goutputstream-*, *~
    static bool is_temporary(std::string_view name);

private:
    std::vector<std::string> patterns_;
    bool exclude_temporary_ = false;
};

std::int64_t filetime_from_timespec(const struct timespec& ts);
struct timespec timespec_from_filetime(std::int64_t filetime);
std::int64_t filetime_now();

// A deletion or rename a handler accepted whose task has had no answer yet, as the kit
// raises it again after a kill (event paths).
struct OwedChange {
    bool rename = false;
    std::string path, new_path;  // new_path: a rename's destination
};

// `owed` (oldest first) ends with the rename of `path` to `new_path` just accepted. The
// changes before it that name something below its source are raised again after it, at the
// paths it gave them: once told of the rename the program knows those items only there, and
// the server ends the same. Earlier changes of the source or destination themselves (or of
// their folders) end the search: before them those paths named other items. Rewrites the
// paths in place and answers the new order, as indices into `owed`.
std::vector<std::size_t> follow_accepted_rename(std::vector<OwedChange>& owed);

}  // namespace kit::support

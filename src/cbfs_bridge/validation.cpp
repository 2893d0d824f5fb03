/*
 * Checks command arguments and returns either a normalised value or a validation error that names
 * the first rule broken. Ids become integers, names lose their outer white space, paths get
 * backslashes and a leading one, and timestamps become instants. validate_target_name applies the
 * item-name rules to the last part of a rename target. The file-time functions count in 100 ns
 * ticks, and the upper limit in validate_timestamp comes from the same formula, so an accepted
 * timestamp converts without overflow.
 */
#include "src/cbfs_bridge/validation.h"

#include "src/cbfs_bridge/events/cbfs_callbacks.h"

#include "kit/codes.h"
#include "src/support/path.h"
#include "src/support/text.h"

#include <fmt/format.h>

#include <limits>

namespace vbd::cbfs_bridge {
namespace {

using support::text::trim_white_space;

// An ill-formed part counts as one character, as it would once decoded.
std::size_t char_count(std::string_view s) {
    std::size_t count = 0;
    // Steps by whole code points, so the name limit counts characters rather than bytes: "aé" is
    // three bytes but counts as 2.
    for (std::size_t i = 0; i < s.size(); ++count) i += support::text::code_point_at(s, i).length;
    return count;
}

BridgeError invalid(std::string message) { return BridgeError::validation(std::move(message)); }

// The last millisecond whose Windows file time ((ms x 10000) + epoch) still fits in 64 bits.
constexpr std::int64_t kLastFileTimeMillis =
    (std::numeric_limits<std::int64_t>::max() - kit::FileTimeUnixEpoch) / 10000;

}  // namespace

// The whole text must be digits after an optional sign; surrounding spaces are refused. "+7" gives
// 7, while "-7" and "0" parse and then fail the positive check.
BridgeResult<std::int64_t> validate_task_id(std::string_view text) {
    if (text.empty()) return shell::Err(invalid("task_id cannot be empty"));
    auto format_error = [](const char* reason) { return invalid(fmt::format("Invalid task_id format: {}", reason)); };
    std::size_t i = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
        if (text.size() == 1) return shell::Err(format_error("invalid digit found in string"));
    }
    // Accumulate toward the sign so that the most negative value parses too.
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return shell::Err(format_error("invalid digit found in string"));
        int digit = c - '0';
        if (negative) {
            // Tested before multiplying, because signed overflow is undefined. Division truncates
            // toward zero: at -922337203685477580 a digit 8 is accepted and gives the minimum,
            // while a digit 9 makes the bound -922337203685477579 and is refused.
            if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10)
                return shell::Err(format_error("number too small to fit in target type"));
            value = value * 10 - digit;
        } else {
            // The mirror case: at 922337203685477580 a digit 7 is accepted and gives the maximum,
            // while a digit 8 lowers the bound to 922337203685477579 and is refused.
            if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
                return shell::Err(format_error("number too large to fit in target type"));
            value = value * 10 + digit;
        }
    }
    if (value <= 0) return shell::Err(invalid("task_id must be positive"));
    return value;
}

BridgeResult<std::string> validate_item_name(std::string_view name) {
    std::string_view trimmed = trim_white_space(name);
    // Must come before the back() call further down, which is undefined on an empty view.
    if (trimmed.empty()) return shell::Err(invalid("name cannot be empty"));
    if (char_count(trimmed) > 255) return shell::Err(invalid("name cannot exceed 255 characters"));
    if (trimmed.find('/') != std::string_view::npos) return shell::Err(invalid("name cannot contain path separator '/'"));
    if (trimmed.find('\0') != std::string_view::npos) return shell::Err(invalid("name cannot contain null characters"));
    for (char c : {'<', '>', ':', '"', '\\', '|', '?', '*'}) {
        if (trimmed.find(c) != std::string_view::npos)
            return shell::Err(invalid(fmt::format("name contains invalid character: '{}'", c)));
    }
    // Tested on the trimmed name, so "notes. " becomes "notes." and is still refused.
    if (trimmed.back() == ' ' || trimmed.back() == '.')
        return shell::Err(invalid("name cannot end with space or period on Windows"));
    return std::string(trimmed);
}

BridgeResult<Instant> validate_timestamp(std::int64_t millis) {
    if (millis <= 0) return shell::Err(invalid("timestamp must be positive"));
    // Past this the kit's file time would overflow.
    if (millis >= kLastFileTimeMillis) return shell::Err(invalid(fmt::format("Invalid timestamp: {}", millis)));
    // The limit check leaves room for the added millisecond: the largest accepted value,
    // 910692730085476, becomes 910692730085477, the last one that fits.
    return Instant(std::chrono::milliseconds(millis + 1));
}

BridgeResult<std::string> validate_path(std::string_view path) {
    if (path.empty()) return shell::Err(invalid("path cannot be empty"));
    if (path.find('\0') != std::string_view::npos) return shell::Err(invalid("path cannot contain null characters"));
    std::string out;
    out.reserve(path.size() + 1);
    // The extra byte reserved above is for this separator. A path that already starts with either
    // slash gets no second one.
    if (path.front() != '/' && path.front() != '\\') out.push_back('\\');
    for (char c : path) out.push_back(c == '/' ? '\\' : c);
    // Every component must be a real name: no root alone, no "", "." or "..".
    bool below_root = out.size() > 1;
    // The leading separator is skipped because no name stands before it. A ".." is refused rather
    // than resolved, so "Room/../a" fails even though it would stay below the root.
    for (std::string_view part : support::path::split_all(std::string_view(out).substr(1)))
        if (part.empty() || part == "." || part == "..") below_root = false;
    if (!below_root) return shell::Err(invalid("path must name an item below the synchronisation root"));
    return out;
}

// Matches exact lower-case words, so "File" is an error. A data room is handled as a folder from
// here on.
BridgeResult<events::ItemType> parse_item_type(std::string_view text) {
    if (text == "file") return events::ItemType::File;
    if (text == "folder" || text == "dataroom") return events::ItemType::Folder;
    return shell::Err(invalid(fmt::format("Invalid item type: {}", text)));
}

// One millisecond after the Unix epoch is 1000 microseconds, so 10000 ticks, giving
// 116444736000010000.
std::int64_t to_file_time(Instant instant) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(instant.time_since_epoch()).count();
    return micros * 10 + kit::FileTimeUnixEpoch;
}

// Reads the clock directly instead of going through Instant, which would cut the time to whole
// milliseconds.
std::int64_t file_time_now() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(now).count() * 10 + kit::FileTimeUnixEpoch;
}

BridgeResult<UploadArgs> validate_upload_args(const std::string& file_id, const std::string& upload_permit,
                                              std::int64_t part_size, const std::string& upload_part_url,
                                              const std::string& complete_upload_url) {
    // Trimming serves only the emptiness test; the strings are passed on exactly as given, outer
    // spaces included.
    if (trim_white_space(file_id).empty()) return shell::Err(invalid("File ID must not be empty"));
    if (trim_white_space(upload_permit).empty()) return shell::Err(invalid("Upload permit must not be empty"));
    if (part_size <= 0) return shell::Err(invalid(fmt::format("Invalid part size: {}", part_size)));
    if (trim_white_space(upload_part_url).empty() || trim_white_space(complete_upload_url).empty())
        return shell::Err(invalid("Upload URLs must not be empty"));
    // Filled by position in the struct's field order, which puts part_size last, unlike the
    // parameters. Reordering the string fields would swap values without a compile error.
    return UploadArgs{file_id, upload_permit, upload_part_url, complete_upload_url, part_size};
}

BridgeStatus validate_target_name(std::string_view new_path) {
    auto name = events::final_name_of_path(new_path);
    // A path without a final name passes. Otherwise only the verdict is used: the trimmed name is
    // dropped and the caller's path stays unchanged.
    if (!name.ok()) return shell::Unit{};
    auto checked = validate_item_name(*name);
    if (!checked.ok()) return shell::Err(checked.error());
    return shell::Unit{};
}

}  // namespace vbd::cbfs_bridge

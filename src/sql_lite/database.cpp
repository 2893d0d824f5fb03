#include "src/sql_lite/database.h"

#include "platform/known_folders.h"

#include <fmt/format.h>

#include <string_view>
#include <system_error>

namespace vbd::sql_lite {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// Each maximal ill-formed subsequence becomes one U+FFFD, the usual lossy rule,
// so the URL is always valid UTF-8 for the JSON answer.
std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char second_low = 0x80, second_high = 0xBF;
        if (in_range(lead, 0xC2, 0xDF)) {
            length = 2;
        } else if (in_range(lead, 0xE0, 0xEF)) {
            length = 3;
            if (lead == 0xE0) second_low = 0xA0;
            if (lead == 0xED) second_high = 0x9F;
        } else if (in_range(lead, 0xF0, 0xF4)) {
            length = 4;
            if (lead == 0xF0) second_low = 0x90;
            if (lead == 0xF4) second_high = 0x8F;
        }
        std::size_t valid = length == 0 ? 0 : 1;
        while (valid > 0 && valid < length && i + valid < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[i + valid]);
            const bool ok = valid == 1 ? in_range(next, second_low, second_high)
                                       : in_range(next, 0x80, 0xBF);
            if (!ok) break;
            ++valid;
        }
        if (length != 0 && valid == length) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append(kReplacement);
            i += valid == 0 ? 1 : valid;
        }
    }
    return out;
}

}  // namespace

std::filesystem::path database_file_path() {
    return platform::known_folders::local_app_data() / "Tavex" / "Vaultbays Drive" / "Database" /
           "vaultbaysdrive.db";
}

std::string database_url() { return "sqlite:" + to_utf8_lossy(database_file_path().native()); }

bool get_database_url(std::string& answer_or_error) {
    const auto file = database_file_path();
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) {
        answer_or_error = fmt::format("Failed to create database directory: {}", error.message());
        return false;
    }
    answer_or_error = "sqlite:" + to_utf8_lossy(file.native());
    return true;
}

}  // namespace vbd::sql_lite

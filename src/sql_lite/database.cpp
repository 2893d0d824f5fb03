#include "src/sql_lite/database.h"

#include "platform/known_folders.h"
#include "src/support/text.h"

#include <fmt/format.h>

#include <string_view>
#include <system_error>

namespace vbd::sql_lite {

// The URL is always valid UTF-8, for the JSON answer.
using support::text::utf8_lossy;

std::filesystem::path database_file_path() {
    return platform::known_folders::local_app_data() / "Tavex" / "Vaultbays Drive" / "Database" /
           "vaultbaysdrive.db";
}

std::string database_url() { return "sqlite:" + utf8_lossy(database_file_path().native()); }

bool get_database_url(std::string& answer_or_error) {
    const auto file = database_file_path();
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) {
        answer_or_error = fmt::format("Failed to create database directory: {}", error.message());
        return false;
    }
    answer_or_error = "sqlite:" + utf8_lossy(file.native());
    return true;
}

}  // namespace vbd::sql_lite

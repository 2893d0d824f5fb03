#pragma once
// Location of the node database and the URL the web application opens it by.

#include <filesystem>
#include <string>

namespace vbd::sql_lite {

// <local app data>/Tavex/Vaultbays Drive/Database/vaultbaysdrive.db
std::filesystem::path database_file_path();

// "sqlite:" followed by database_file_path() as UTF-8, bytes that are not valid
// UTF-8 replaced by U+FFFD. Touches nothing on disk.
std::string database_url();

// Command body of get_database_url: creates the database folder with every
// missing parent (the folder itself 0700), makes the database file and the
// -wal and -shm files there 0600 (the file made empty when missing), then sets
// answer_or_error to database_url() and returns true; when the folder or a
// file cannot be made so sets the error text and returns false.
bool get_database_url(std::string& answer_or_error);

}  // namespace vbd::sql_lite

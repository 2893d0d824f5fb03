#pragma once
// Linux stand-in for the registry keys of a product, read-only: one text file
// per key.
//   HKLM\Software\<maker>\<product> -> <first of $XDG_CONFIG_DIRS, else /etc/xdg>/<maker>/<product>.conf
//   HKCU\Software\<maker>\<product> -> ${XDG_CONFIG_HOME:-~/.config}/<maker>/<product>.conf
// Each line is `Name=Value`. The value is the rest of the line after the first
// "=", blanks at both ends removed and nothing else interpreted (";", "," and
// quotes are part of it). Blank lines, lines starting with "#" and lines
// without "=" are ignored. Value names compare case-insensitively, as on
// Windows; of repeated names the last line counts. Every value is a string.

#include "shell/result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::registry {

enum class Hive { LocalMachine, CurrentUser };

// The file that stands in for the key Software\<maker>\<product> of the hive.
std::filesystem::path key_file(Hive hive, std::string_view maker, std::string_view product);

class Key {
public:
    // Reads the key's file; the error is the system's text, such as
    // "No such file or directory (os error 2)".
    static shell::Result<Key> open_file(const std::filesystem::path& file);
    static shell::Result<Key> open(Hive hive, std::string_view maker, std::string_view product);

    // The string value of that name; a missing value answers the system's text
    // for a missing file, as Windows does.
    shell::Result<std::string> get_string(std::string_view name) const;

private:
    explicit Key(std::vector<std::pair<std::string, std::string>> values) : values_(std::move(values)) {}

    std::vector<std::pair<std::string, std::string>> values_;
};

}  // namespace platform::registry

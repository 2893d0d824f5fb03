#pragma once
// The native translation table: one locale file beside the program.

#include "shell/result.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vbd::translation {

class Translator {
public:
    // The user's language from the desktop (default "en-US"), falling back to "en".
    static shell::Result<Translator> create(const std::filesystem::path& resource_dir);
    // As `create`, with the preferred languages given (first one counts).
    static shell::Result<Translator> create_for(const std::filesystem::path& resource_dir,
                                                const std::vector<std::string>& preferred_languages);
    explicit Translator(nlohmann::json document) : document_(std::move(document)) {}

    // The text under a dotted key, or `fallback` when it is missing or not a string.
    std::string t(std::string_view key, std::string_view fallback) const;

private:
    nlohmann::json document_;
};

// The bytes of locales/<language>.json in the resource folder.
shell::Result<std::string> load_locale_file(const std::filesystem::path& resource_dir, const std::string& language);

// The desktop's preferred user-interface languages, most preferred first.
std::vector<std::string> preferred_ui_languages();

}  // namespace vbd::translation

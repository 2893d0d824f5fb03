/*
 * Chooses a language, loads its JSON file and looks up texts in it by dotted keys. create asks Qt
 * for the desktop's languages and passes them to create_for, which shortens the first one to its
 * language part, reads and parses that file, and tries English when this fails. An error comes
 * back only when no file could be used. A missing text is no error, since t then answers the
 * caller's fallback.
 */
#include "src/translation.h"

#include "shell/log.h"

#include <QLocale>

#include <fstream>
#include <sstream>

namespace vbd::translation {
namespace {
constexpr const char* kTarget = "vaultbays_drive_lib::translation";
}

std::vector<std::string> preferred_ui_languages() {
    std::vector<std::string> out;
    for (const QString& tag : QLocale::system().uiLanguages()) {
        // The POSIX "C" locale carries no language preference.
        if (tag == QLatin1String("C") || tag == QLatin1String("POSIX")) continue;
        out.push_back(tag.toStdString());
    }
    return out;
}

shell::Result<std::string> load_locale_file(const std::filesystem::path& resource_dir, const std::string& language) {
    const auto path = resource_dir / "locales" / (language + ".json");
    std::ifstream in(path, std::ios::binary);
    if (!in) return shell::Err("failed to read " + path.filename().string() + ": file not found or unreadable");
    std::ostringstream bytes;
    // An empty file sets the fail bit of `bytes`, not of `in`, so it is returned as empty text and
    // refused later by the JSON parser.
    bytes << in.rdbuf();
    if (in.bad()) return shell::Err("failed to read " + path.filename().string());
    return bytes.str();
}

shell::Result<Translator> Translator::create(const std::filesystem::path& resource_dir) {
    return create_for(resource_dir, preferred_ui_languages());
}

shell::Result<Translator> Translator::create_for(const std::filesystem::path& resource_dir,
                                                 const std::vector<std::string>& preferred_languages) {
    const std::string tag = preferred_languages.empty() ? "en-US" : preferred_languages.front();
    // "de-DE" becomes "de"; without a '-' find answers npos and the whole tag is kept.
    const std::string language = tag.substr(0, tag.find('-'));
    VBD_DEBUG(kTarget, "System locale detected: {}, using short locale: {}", tag, language);
    auto load = [&](const std::string& lang) -> shell::Result<nlohmann::json> {
        auto bytes = load_locale_file(resource_dir, lang);
        if (!bytes.ok()) return shell::Err(bytes.error());
        // With exceptions turned off, malformed text comes back as a discarded value, which the
        // next line turns into an error.
        auto document = nlohmann::json::parse(bytes.value(), nullptr, false);
        if (document.is_discarded()) return shell::Err("failed to parse locales/" + lang + ".json: not valid JSON");
        return document;
    };
    auto document = load(language);
    // A broken translation must not stop the program: English is always there.
    if (!document.ok() && language != "en") {
        VBD_WARN(kTarget, "Failed to load locale '{}': {}, falling back to '{}'", language, document.error(), "en");
        document = load("en");
    }
    if (!document.ok()) return shell::Err(document.error());
    return Translator(std::move(document).value());
}

std::string Translator::t(std::string_view key, std::string_view fallback) const {
    const nlohmann::json* current = &document_;
    std::size_t start = 0;
    while (current != nullptr) {
        // Takes one part of the key per round: for "systemTray.show" it enters the object under
        // "systemTray", then looks for "show" in it.
        const std::size_t dot = key.find('.', start);
        const std::string part(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        // The key goes on but a text, number or array was reached, so nothing can lie below it.
        if (!current->is_object()) {
            current = nullptr;
            break;
        }
        auto it = current->find(part);
        current = it == current->end() ? nullptr : &*it;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // A key that stops at an object names a group, not a text, and gives the fallback.
    if (current != nullptr && current->is_string()) return current->get<std::string>();
    return std::string(fallback);
}

}  // namespace vbd::translation

/*
 * Recognises links of the configured schemes among program arguments and registers this program as
 * their handler on a freedesktop desktop. Links from the program's own start are only stored, for
 * the page to fetch with get_current; links handed over later are stored and also sent as an
 * event. The stored list is shared between these paths under a mutex. Registration writes a
 * desktop entry first and then points the user's mimeapps.list at it.
 */
#include "shell/deep_link.h"

#include "platform/atomic_file.h"
#include "platform/known_folders.h"
#include "shell/application.h"
#include "shell/log.h"

#include <QCoreApplication>

#include <fstream>
#include <sstream>

namespace shell {
namespace {

constexpr const char* kTarget = "vaultbays_drive_lib::shell::deep_link";

// A missing or unreadable file gives an empty string, which register_scheme treats like an empty
// mimeapps.list.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

DeepLinkFacility::DeepLinkFacility(std::vector<std::string> schemes, std::filesystem::path executable)
    : schemes_(std::move(schemes)), executable_(std::move(executable)) {}

Status<> DeepLinkFacility::init(Application& app) {
    app_ = &app;
    if (executable_.empty()) executable_ = QCoreApplication::applicationFilePath().toStdString();
    std::vector<std::string> args;
    for (const QString& arg : QCoreApplication::arguments()) args.push_back(arg.toStdString());
    auto links = links_in(args);
    // Without links the stored value stays unset, so get_current answers null rather than an empty
    // array.
    if (!links.empty()) {
        std::lock_guard lock(mutex_);
        current_ = std::move(links);
    }
    return ok();
}

// A link needs the scheme, a colon and at least one more character. For scheme "app", "app:x" (5 >
// 4) matches, "app:" (4) is too short and "apple:x" fails because its fourth character is 'l'. The
// comparison is case-sensitive.
std::vector<std::string> DeepLinkFacility::links_in(const std::vector<std::string>& args) const {
    std::vector<std::string> links;
    for (const auto& arg : args)
        for (const auto& scheme : schemes_)
            if (arg.size() > scheme.size() + 1 && arg.compare(0, scheme.size(), scheme) == 0 && arg[scheme.size()] == ':')
                links.push_back(arg);
    return links;
}

// New links replace the stored ones; arguments without a link leave them alone and answer false.
// The lock is released before emit, so no other code is called while it is held.
bool DeepLinkFacility::handle_arguments(const std::vector<std::string>& args) {
    auto links = links_in(args);
    if (links.empty()) return false;
    {
        std::lock_guard lock(mutex_);
        current_ = links;
    }
    if (app_) (void)app_->emit("deep-link://new-url", nlohmann::json(links));
    return true;
}

bool DeepLinkFacility::handle(std::string_view operation, InvokeRequest& request) {
    // Reading does not clear the links: a reloaded page that asks again gets the same ones.
    if (operation == "get_current") {
        std::lock_guard lock(mutex_);
        request.responder->resolve_json(current_ ? nlohmann::json(*current_).dump() : "null");
        return true;
    }
    if (operation == "register") {
        auto protocol = args::text(request, "protocol");
        if (!protocol.ok()) {
            request.responder->reject(protocol.error());
            return true;
        }
        // Only the schemes of the configuration may be claimed.
        if (std::find(schemes_.begin(), schemes_.end(), protocol.value()) == schemes_.end()) {
            request.responder->reject("scheme " + protocol.value() + " is not configured for this program");
            return true;
        }
        auto registered = register_scheme(protocol.value());
        if (registered.ok())
            request.responder->resolve_json("null");
        else
            request.responder->reject(registered.error());
        return true;
    }
    return false;
}

// Stops at the first failure; schemes registered before it stay registered.
Status<> DeepLinkFacility::register_schemes() {
    for (const auto& scheme : schemes_)
        if (auto registered = register_scheme(scheme); !registered.ok()) return registered;
    return ok();
}

std::string DeepLinkFacility::desktop_exec(const std::filesystem::path& executable) {
    std::string quoted = "\"";
    // Inside quotes ", `, $ and \ take a backslash; the file's string escaping
    // then doubles every backslash. % is the field-code escape.
    for (char c : executable.string()) {
        // A backslash becomes four: the file's string escaping reduces them to two, and the
        // quoting rule reduces those to one. In the same way '$' is written as two backslashes and
        // '$', while "100%" becomes "100%%".
        if (c == '\\')
            quoted += "\\\\\\\\";
        else if (c == '"' || c == '`' || c == '$')
            quoted += std::string("\\\\") + c;
        else if (c == '%')
            quoted += "%%";
        else
            quoted += c;
    }
    // %u stands outside the quotes because field codes are not expanded inside a quoted argument;
    // the launcher puts the link there.
    return quoted + "\" %u";
}

// Copies the text line by line and changes only this type's default. An existing entry is replaced
// in place and further ones are dropped; a section without one gets the entry at its end, when the
// next header or the end of the text is reached. Other sections, such as added associations, pass
// through unchanged.
std::string DeepLinkFacility::with_default_handler(const std::string& mimeapps, const std::string& mime,
                                                   const std::string& desktop_file) {
    std::istringstream in(mimeapps);
    std::string line, out, section;
    bool written = false;
    const std::string entry = mime + "=" + desktop_file;
    auto finish_section = [&] {
        if (section == "[Default Applications]" && !written) {
            out += entry + "\n";
            written = true;
        }
    };
    while (std::getline(in, line)) {
        if (!line.empty() && line.front() == '[') {
            finish_section();
            section = line;
        } else if (section == "[Default Applications]" && line.rfind(mime + "=", 0) == 0) {
            if (!written) out += entry + "\n";
            written = true;
            continue;
        }
        out += line + "\n";
    }
    finish_section();
    // Still unwritten here means the text has no [Default Applications] section, as with an empty
    // file, so one is added at the end.
    if (!written) {
        if (!out.empty() && out.substr(out.size() - 2) != "\n\n") out += "\n";
        out += "[Default Applications]\n" + entry + "\n";
    }
    return out;
}

Status<> DeepLinkFacility::register_scheme(const std::string& scheme) {
    const auto apps = platform::known_folders::local_app_data() / "applications";
    std::error_code ec;
    std::filesystem::create_directories(apps, ec);
    if (ec) return Err("Failed to register the URL scheme: " + ec.message());
    const std::string mime = "x-scheme-handler/" + scheme;
    const std::string desktop =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Vaultbays Drive\n"
        "Exec=" + desktop_exec(executable_) + "\n"
        "Icon=" + (executable_.parent_path() / "icons" / "normal" / "128x128.png").string() + "\n"
        "Terminal=false\n"
        "NoDisplay=true\n"
        "MimeType=" + mime + ";\n";
    // The desktop entry must exist before the association names it. If this write fails,
    // mimeapps.list has not been touched.
    if (auto written = platform::write_file_atomically(apps / desktop_file_name(), desktop, 0644); !written.ok())
        return Err("Failed to register the URL scheme: " + written.error());

    const auto config = platform::known_folders::app_data();
    std::filesystem::create_directories(config, ec);
    const auto mimeapps_file = config / "mimeapps.list";
    // The whole file is read, edited and written back, because it also holds the user's defaults
    // for other programs.
    const std::string updated = with_default_handler(read_file(mimeapps_file), mime, desktop_file_name());
    if (auto written = platform::write_file_atomically(mimeapps_file, updated, 0644); !written.ok())
        return Err("Failed to register the URL scheme: " + written.error());
    VBD_DEBUG(kTarget, "Registered the URL scheme {}", scheme);
    return ok();
}

}  // namespace shell
